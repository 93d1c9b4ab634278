/*
 * Sends the Valhalla library's log lines to the program's log. Setup registers a logger factory
 * under a type name, then configures the library with that name. Lines then arrive at one of two
 * Log overloads, which translate the level or printed tag and share one forwarding step.
 */
#include "routing/valhalla_log.h"

#include <mutex>
#include <string>
#include <string_view>

#include <valhalla/midgard/logging.h>

#include "framework/log.h"
#include "routing/commands.h"

namespace tovra::routing {
namespace {

namespace vlog = valhalla::midgard::logging;

constexpr const char* kLoggerType = "tovra_maps_routing";

log::Level level_of(vlog::LogLevel level) {
  switch (level) {
    case vlog::LogLevel::LogError: return log::Level::Error;
    case vlog::LogLevel::LogWarn: return log::Level::Warn;
    case vlog::LogLevel::LogInfo: return log::Level::Info;
    case vlog::LogLevel::LogDebug: return log::Level::Debug;
    case vlog::LogLevel::LogTrace: return log::Level::Trace;
  }
  // Reached only by a value outside the named enumerators, which is then logged as trace.
  return log::Level::Trace;
}

// The library's other entry point names the level by its printed tag, " [WARN] " and the like.
log::Level level_of(std::string_view directive) {
  if (directive.find("[ERROR]") != std::string_view::npos) return log::Level::Error;
  if (directive.find("[WARN]") != std::string_view::npos) return log::Level::Warn;
  if (directive.find("[INFO]") != std::string_view::npos) return log::Level::Info;
  if (directive.find("[DEBUG]") != std::string_view::npos) return log::Level::Debug;
  return log::Level::Trace;
}

class ForwardingLogger final : public vlog::Logger {
 public:
  using vlog::Logger::Logger;
  void Log(const std::string& message, const vlog::LogLevel level) override { forward(level_of(level), message); }
  void Log(const std::string& message, const std::string& directive) override {
    forward(level_of(directive), message);
  }

 private:
  // The message goes in as an argument, not as the format, so braces in it stay plain text.
  static void forward(log::Level level, const std::string& message) { log::emit(level, kLogTarget, "{}", message); }
};

}  // namespace

void send_library_log_to_ours() {
  static std::once_flag once;
  // Later calls do nothing, and a concurrent one waits until the first has finished configuring.
  std::call_once(once, [] {
    vlog::RegisterLogger(kLoggerType, [](const vlog::LoggingConfig& config) -> vlog::Logger* {
      return new ForwardingLogger(config);
    });
    // Must follow the registration: the type given here selects the factory by name.
    vlog::Configure({{"type", kLoggerType}});
  });
}

}  // namespace tovra::routing
