#pragma once
// One process-wide logger. Every message carries a target (`tovra_maps_macos`,
// `tovra_maps_macos::storage`, ...); the filter comes from TOVRA_LOG, the colouring from
// TOVRA_LOG_STYLE. A message the filter rejects is never formatted.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tovra::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kAppTarget = "tovra_maps_macos";

struct Directive {
  std::optional<std::string> target;  // none: every target
  Level level = Level::Trace;
};

// The parsed log filter. Parsing never fails: malformed parts land in `problems` and are ignored.
struct Filter {
  std::vector<Directive> directives;
  std::optional<std::string> regex;  // message text must match when set
  std::vector<std::string> problems;

  static Filter parse(std::string_view spec);
  static Filter default_filter();               // errors only, every target
  static Filter default_filter_with(Filter f);  // adds the errors-only default when nothing is left

  // Most verbose level of any directive: nothing above it is even formatted.
  Level max_level() const;
  // Whether a message of this level and target passes the directives (the regex is separate).
  bool enabled(Level level, std::string_view target) const;
};

enum class Colour { Auto, Always, Never };
Colour parse_colour(std::string_view value);

class Logger {
 public:
  Logger(Filter filter, Colour colour, std::FILE* out);
  ~Logger();
  bool enabled(Level level, std::string_view target) const;
  void write(Level level, std::string_view target, std::string_view message);
  Level max_level() const { return max_level_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Level max_level_;
};

// Installs the process-wide logger from TOVRA_LOG and TOVRA_LOG_STYLE; filter problems go to
// standard error. Called once at start-up; safe to call again (tests).
void init_from_env();
// Installs a specific logger (tests).
void install(std::unique_ptr<Logger> logger);
Logger* current();

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Logger* logger = current();
  if (!logger || level > logger->max_level() || !logger->enabled(level, target)) return;
  logger->write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace tovra::log
