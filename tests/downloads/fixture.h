#pragma once
// Drives the real command table in-process over a temporary data directory, recording events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/events.h"
#include "main/startup.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tovra::test {

namespace fs = std::filesystem;

// Generous bound that only proves "does not hang".
inline constexpr auto kPatience = std::chrono::seconds(60);

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_app(main::default_settings()); }

  void start_app(AppSettings settings) {
    app_ = main::assemble(std::move(settings));
    events_ = std::make_shared<RecordingEventSink>();
    app_->add_event_sink(events_);
    main::setup_data_directory(*app_);
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    app_->invoke(name, std::move(args), {}, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(kPatience) != std::future_status::ready) return fail("test: no answer from " + name);
    return future.get();
  }

  // Waits until an event satisfies `done`; answers every event recorded so far.
  std::vector<RecordingEventSink::Event> wait_for_event(
      const std::function<bool(const RecordingEventSink::Event&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = events_->events();
      for (const auto& e : events)
        if (done(e)) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the awaited event never came";
    return events_->events();
  }

  // Waits for the end of a region-pack download: "Complete" or "download-error".
  std::vector<RecordingEventSink::Event> wait_for_pack_end(const std::string& id) {
    return wait_for_event([&](const auto& e) {
      return (e.name == "download-error" && e.payload["download_id"] == id) ||
             (e.name == "download-progress" && e.payload["region_id"] == id && e.payload["status"] == "Complete");
    });
  }

  fs::path data_dir() const { return home_.data_dir(); }

  ScopedDataHome home_;
  std::shared_ptr<App> app_;
  std::shared_ptr<RecordingEventSink> events_;
};

// Files left in a folder whose names mark them as temporary.
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.ends_with(".part")) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace tovra::test
