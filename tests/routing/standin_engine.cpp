/*
 * Plays the routing library from memory: parse_config and create_engine lead to an engine,
 * parse_route_request wraps the request text, and route looks that text up among the canned
 * answers. The library and its engines work on one Shared block under its mutex, where tests also
 * set errors and read counts. Held routes and waiting tests share one condition variable, so
 * changes are announced with notify_all.
 */
#include "routing/standin_engine.h"

#include <fstream>
#include <sstream>

namespace tovra::test {
namespace {

// Empty because create_engine ignores its argument; the text itself is kept in configs.
class StandInConfig final : public routing::ParsedConfig {};

class StandInRequest final : public routing::ParsedRouteRequest {
 public:
  explicit StandInRequest(std::string t) : text(std::move(t)) {}
  std::string text;
};

class StandInEngine final : public routing::Engine {
 public:
  explicit StandInEngine(std::shared_ptr<StandInLibrary::Shared> shared) : shared_(std::move(shared)) {}
  ~StandInEngine() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->engines_alive;
  }

  Result<std::unique_ptr<routing::ParsedRouteRequest>> parse_route_request(std::string_view request_json) override {
    std::lock_guard lock(shared_->mutex);
    std::string text(request_json);
    // Recorded before the canned lookup, so a refused request is listed too.
    shared_->requests.push_back(text);
    if (auto canned = find(text); canned && canned->parse_error) return fail(*canned->parse_error);
    return std::unique_ptr<routing::ParsedRouteRequest>(std::make_unique<StandInRequest>(std::move(text)));
  }

  Result<routing::RouteAnswer> route(routing::ParsedRouteRequest& request) override {
    std::unique_lock lock(shared_->mutex);
    if (shared_->hold_routes) {
      ++shared_->routes_waiting;
      shared_->changed.notify_all();
      // Waiting gives up the mutex, so create_engine can go on while this route is held.
      shared_->changed.wait(lock, [&] { return !shared_->hold_routes; });
      --shared_->routes_waiting;
    }
    auto canned = find(static_cast<StandInRequest&>(request).text);
    if (!canned) return fail("No suitable edges near location");
    if (canned->route_error) return fail(*canned->route_error);
    return canned->answer;
  }

 private:
  // The caller must hold the mutex. An exact match wins over the fallback; with neither, the
  // result is empty, which parse_route_request lets pass and route reports as an error.
  std::optional<CannedRoute> find(const std::string& text) const {
    auto it = shared_->canned.find(text);
    if (it != shared_->canned.end()) return it->second;
    return shared_->fallback;
  }
  std::shared_ptr<StandInLibrary::Shared> shared_;
};

}  // namespace

std::string read_text_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged, as request files serve as lookup keys. A file that
  // cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path valhalla_fixtures() { return std::filesystem::path(TOVRA_FIXTURES_DIR) / "valhalla"; }

void StandInLibrary::can_fixture(const std::filesystem::path& fixtures, const std::string& name) {
  std::string request = read_text_file(fixtures / "requests" / (name + ".json"));
  CannedRoute canned;
  auto answer = fixtures / "answers" / (name + ".json");
  if (std::filesystem::exists(answer)) {
    canned.answer = {read_text_file(answer), routing::AnswerFormat::Json};
  } else {
    // The file's line ending is stripped, or it would show up in the quoted error.
    std::string message = read_text_file(fixtures / "answers" / (name + ".error.txt"));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    canned.route_error = message;
  }
  std::lock_guard lock(shared_->mutex);
  shared_->canned[request] = canned;
}

void StandInLibrary::hold_routes() {
  std::lock_guard lock(shared_->mutex);
  shared_->hold_routes = true;
}

void StandInLibrary::release_routes() {
  std::lock_guard lock(shared_->mutex);
  shared_->hold_routes = false;
  shared_->changed.notify_all();
}

void StandInLibrary::wait_until_route_waiting() {
  std::unique_lock lock(shared_->mutex);
  // There is no time limit, so hold_routes must have been called before the route began.
  shared_->changed.wait(lock, [&] { return shared_->routes_waiting > 0; });
}

Result<std::unique_ptr<routing::ParsedConfig>> StandInLibrary::parse_config(std::string_view config_json) const {
  std::lock_guard lock(shared_->mutex);
  shared_->configs.emplace_back(config_json);
  if (shared_->config_error) return fail(*shared_->config_error);
  auto parsed = parse_json(config_json);
  if (!parsed) return fail(parsed.error());
  return std::unique_ptr<routing::ParsedConfig>(std::make_unique<StandInConfig>());
}

Result<std::unique_ptr<routing::Engine>> StandInLibrary::create_engine(const routing::ParsedConfig&) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->create_error) return fail(*shared_->create_error);
  // This count only grows, while engines_alive falls again in the engine's destructor.
  ++shared_->engines_created;
  ++shared_->engines_alive;
  shared_->changed.notify_all();
  return std::unique_ptr<routing::Engine>(std::make_unique<StandInEngine>(shared_));
}

}  // namespace tovra::test
