#pragma once
// Disaster alerting driven through the real command table over a temporary data directory, with a
// loopback stand-in for the maker's event and alert services, a recording notifier and event
// sink, and pauses shortened so that polling cycles run in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_state.h"
#include "alerts/alerts_db.h"
#include "framework/app.h"
#include "framework/events.h"
#include "framework/log.h"
#include "framework/notifier.h"
#include "main/startup.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tovra::test {

namespace fs = std::filesystem;

// Generous bound that only proves "does not hang".
inline constexpr auto kPatience = std::chrono::seconds(30);

class RecordingNotifier : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
  };
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;

 protected:
  Result<void> deliver(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({std::string(title), std::string(body)});
    return {};
  }
};

// The maker's two services on loopback. Each path answers from a script the test sets; every
// request is recorded by the server.
class StandInService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Answer(const HttpRequest&)>;

  StandInService()
      : server_([this](const HttpRequest& request, HttpConnection& connection) {
          Answer answer = answer_for(request);
          if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
          connection.respond(answer.status, answer.body, {{"Content-Type", "application/json"}});
        }) {}

  void on_events(Script script) {
    std::lock_guard lock(mutex_);
    events_ = std::move(script);
  }
  void on_history(Script script) {
    std::lock_guard lock(mutex_);
    history_ = std::move(script);
  }
  // Answers every event request with these events.
  void list_events(const std::vector<std::string>& events) {
    std::string body = events_body(events);
    on_events([body](const HttpRequest&) { return Answer{200, body}; });
  }
  void list_alerts(const std::vector<std::string>& alerts) {
    std::string body = R"({"alerts":[)";
    for (size_t i = 0; i < alerts.size(); ++i) body += (i ? "," : "") + alerts[i];
    body += "]}";
    on_history([body](const HttpRequest&) { return Answer{200, body}; });
  }

  static std::string events_body(const std::vector<std::string>& events) {
    std::string body = R"({"events":[)";
    for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
    return body + "],\"total_count\":" + std::to_string(events.size()) + "}";
  }

  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> requests_to(const std::string& path) const {
    std::vector<HttpRequest> found;
    for (auto& r : server_.requests())
      if (r.target.rfind(path, 0) == 0) found.push_back(r);
    return found;
  }
  std::string origin() const { return server_.origin(); }

 private:
  Answer answer_for(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target.starts_with("/api/v1/events/recent") && events_) return events_(request);
    if (request.target.starts_with("/api/v1/alerts/history") && history_) return history_(request);
    return Answer{404, "{}"};
  }

  std::mutex mutex_;
  Script events_;
  Script history_;
  HttpServer server_;  // last: it stops before the scripts go
};

// An event record as the service writes it.
inline std::string event_json(const std::string& id, int severity = 3, const std::string& type = "earthquake",
                              const std::string& extra = "") {
  return R"({"id":")" + id + R"(","event_type":")" + type + R"(","title":"Event )" + id +
         R"(","description":null,"severity":)" + std::to_string(severity) +
         R"(,"latitude":35.5,"longitude":-120.25,"magnitude":5.5,"source":"USGS","event_time":"2026-03-01T10:00:00Z","created_at":"2026-03-01T10:01:00Z")" +
         extra + "}";
}

inline std::string alert_json(const std::string& id, const std::string& level = "warning") {
  return R"({"id":")" + id + R"(","event_id":"e-)" + id + R"(","alert_level":")" + level + R"(","title":"Alert )" + id +
         R"(","message":"Message )" + id + R"(","created_at":"2026-03-01T10:02:00Z"})";
}

// Collects log lines of every target and level in memory.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::install(std::make_unique<log::Logger>(log::Filter::parse("trace"), log::Colour::Never, file_));
  }
  // The file stays open: a loop thread may still be writing through the retired logger. It goes
  // with the process.
  ~LogCapture() {
    log::install(std::make_unique<log::Logger>(log::Filter::default_filter(), log::Colour::Never, stderr));
  }
  std::string text() const {
    // Held across the rewind and the seek back, so no line is written in between.
    flockfile(file_);
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    funlockfile(file_);
    return out;
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::FILE* file_;
};

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_app(); }
  void TearDown() override { end_app(); }

  // Ends the application as the program's end does: quit sets every task's token, so the alert
  // loop and a delayed start wake and are joined with the rest.
  void end_app() {
    if (app_) {
      EXPECT_TRUE(app_->runtime().shutdown(std::chrono::seconds(30))) << "a task did not end at quit";
    }
    state_.reset();
    app_.reset();
  }

  // A new application over the same data directory (a restart), talking to the stand-in.
  void start_app() {
    end_app();
    AppSettings settings = main::default_settings();
    settings.service_origin = service_.origin();
    notifier_ = std::make_shared<RecordingNotifier>();
    app_ = main::assemble(settings, [&](App& a) { a.states().manage<Notifier>(notifier_); });
    events_ = std::make_shared<RecordingEventSink>();
    app_->add_event_sink(events_);
    main::setup_data_directory(*app_);
    state_ = app_->states().get<alerts::AlertState>();
    state_->timing.second = std::chrono::milliseconds(1);
    state_->timing.disabled_pause = std::chrono::milliseconds(20);
    state_->timing.request_timeout = std::chrono::seconds(10);
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    app_->invoke(name, std::move(args), {}, [promise](Result<OrderedJson> r) {
      if (!r)
        promise->set_value(fail(r.error()));
      else
        promise->set_value(Json(*r));
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return fail("test: no answer from " + name);
    return future.get();
  }

  Result<OrderedJson> call_ordered(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
    auto future = promise->get_future();
    app_->invoke(name, std::move(args), {}, [promise](Result<OrderedJson> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(kPatience) != std::future_status::ready) return fail("test: no answer from " + name);
    return future.get();
  }

  void register_region(const std::string& tile_code, double north = 40, double south = 30, double east = -110,
                       double west = -125) {
    auto r = call("register_map_for_alerts", {{"tileCode", tile_code},
                                              {"name", "Region " + tile_code},
                                              {"north", north},
                                              {"south", south},
                                              {"east", east},
                                              {"west", west}});
    ASSERT_TRUE(r) << r.error();
  }

  void set_settings(const Json& settings) {
    auto r = call("set_alert_settings", {{"settings", settings}});
    ASSERT_TRUE(r) << r.error();
  }

  // Waits until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  // Waits until the service has seen `count` more event requests than `before`.
  bool cycles_pass(size_t count = 2) {
    size_t before = service_.requests_to("/api/v1/events/recent").size();
    return eventually([&] { return service_.requests_to("/api/v1/events/recent").size() >= before + count; });
  }

  std::vector<std::string> announced_ids() const {
    std::vector<std::string> ids;
    for (const auto& e : events_->events()) {
      if (e.name != "disaster-alert") continue;
      if (e.payload.contains("event"))
        ids.push_back(e.payload["event"]["id"].get<std::string>());
      else
        ids.push_back(e.payload["alert"]["id"].get<std::string>());
    }
    return ids;
  }

  fs::path data_dir() const { return home_.data_dir(); }
  fs::path db_path() const { return data_dir() / "alerts.db"; }

  ScopedDataHome home_;
  StandInService service_;
  std::shared_ptr<App> app_;
  std::shared_ptr<RecordingEventSink> events_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<alerts::AlertState> state_;
};

}  // namespace tovra::test
