#pragma once
// A stand-in for the routing library in tests: answers route requests with canned answers of
// the real library (or any other shape a test gives it), records what it was asked, and can
// hold a route until the test lets it go.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "routing/engine.h"

namespace tovra::test {

// What the stand-in answers for one request text.
struct CannedRoute {
  std::optional<std::string> parse_error;  // the library refuses the request
  std::optional<std::string> route_error;  // the library cannot route it
  routing::RouteAnswer answer;
};

class StandInLibrary : public routing::EngineLibrary {
 public:
  // Shared by the library and every engine it made.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> configs;           // configuration texts parsed
    std::vector<std::string> requests;          // request texts parsed, in order
    std::map<std::string, CannedRoute> canned;  // by request text
    std::optional<CannedRoute> fallback;        // for any other request
    std::optional<std::string> config_error;
    std::optional<std::string> create_error;
    int engines_created = 0;
    int engines_alive = 0;
    bool hold_routes = false;  // routes wait until released
    int routes_waiting = 0;
  };

  StandInLibrary() : shared_(std::make_shared<Shared>()) {}
  Shared& shared() const { return *shared_; }

  // Answers a request with a fixture's recorded answer (or its recorded error message).
  void can_fixture(const std::filesystem::path& fixtures, const std::string& name);

  void hold_routes();
  void release_routes();
  void wait_until_route_waiting();

  Result<std::unique_ptr<routing::ParsedConfig>> parse_config(std::string_view config_json) const override;
  Result<std::unique_ptr<routing::Engine>> create_engine(const routing::ParsedConfig& config) const override;

 private:
  std::shared_ptr<Shared> shared_;
};

std::string read_text_file(const std::filesystem::path& path);
std::filesystem::path valhalla_fixtures();

}  // namespace tovra::test
