/*
 * Turns a text spec into level rules and writes the log lines that pass them. Filter::parse builds
 * a list of directives and an optional regex, keeping complaints about bad parts beside them. A
 * Logger is constructed from that filter, checks level and target in enabled, and applies the
 * regex and formats the line in write. The process-wide logger is owned under a mutex but read
 * through an atomic pointer, so logging threads take no lock to find it.
 */
#include "framework/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <boost/regex.hpp>

namespace tovra::log {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Case does not matter (`WARN` and `warn` agree), but the whole text must be the level's name;
// otherwise the answer is nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
    case Level::Off:
      break;
  }
  return "";
}

// Two missing targets compare equal, so the list holds at most one catch-all: `warn,info` ends as
// the single directive Info.
void add_directive(std::vector<Directive>& list, Directive d) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(list.begin(), list.end(), [&](const Directive& x) { return x.target == d.target; });
  if (same != list.end())
    *same = std::move(d);
  else
    list.push_back(std::move(d));
}

// Readers use only this raw pointer; g_owned holds the ownership and changes only under
// g_install_mutex.
std::atomic<Logger*> g_logger{nullptr};
std::unique_ptr<Logger> g_owned;
std::mutex g_install_mutex;

}  // namespace

Filter Filter::default_filter() {
  Filter f;
  f.directives.push_back({std::nullopt, Level::Error});
  return f;
}

// Text before the first `/` is the directive list, text after it the regex. A second `/` gives up
// the whole spec, leaving the errors-only default and one problem.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  std::string_view mods = spec;
  std::optional<std::string_view> regex_text;
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    mods = spec.substr(0, slash);
    regex_text = spec.substr(slash + 1);
    if (regex_text->find('/') != std::string_view::npos) {
      f.problems.push_back(fmt::format("invalid logging spec '{}', ignoring it (too many '/'s)", spec));
      return default_filter_with(std::move(f));
    }
  }
  size_t start = 0;
  while (start <= mods.size()) {
    size_t comma = mods.find(',', start);
    std::string part =
        trim(mods.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Going past the end stops the loop after the last piece: for `a,b` start goes 0, 2, 4. A
    // trailing comma only yields an empty piece, skipped below.
    start = comma == std::string_view::npos ? mods.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    // A lone word is a level for every target if it names one (`info`), otherwise a target with
    // everything enabled (`net` means `net=trace`).
    if (eq == std::string::npos) {
      if (auto level = parse_level(part))
        add_directive(f.directives, {std::nullopt, *level});
      else
        add_directive(f.directives, {part, Level::Trace});
      continue;
    }
    std::string target = part.substr(0, eq);
    std::string level_text = part.substr(eq + 1);
    if (level_text.find('=') != std::string::npos) {
      f.problems.push_back(fmt::format("invalid logging spec '{}', ignoring it (too many '='s)", part));
      continue;
    }
    Level level = Level::Trace;
    if (!level_text.empty()) {
      auto parsed = parse_level(level_text);
      if (!parsed) {
        f.problems.push_back(fmt::format("invalid logging spec '{}', ignoring it", level_text));
        continue;
      }
      level = *parsed;
    }
    // `=info` therefore means the same as `info`.
    if (target.empty())
      add_directive(f.directives, {std::nullopt, level});
    else
      add_directive(f.directives, {target, level});
  }
  if (regex_text) {
    try {
      // Compiled only to learn whether it is valid; the filter keeps the text and Logger compiles
      // it again. A bad pattern leaves the directives in force.
      boost::regex check{std::string(*regex_text)};
      f.regex = std::string(*regex_text);
    } catch (const std::exception& e) {
      f.problems.push_back(fmt::format("invalid regex filter - {}", e.what()));
    }
  }
  return default_filter_with(std::move(f));
}

Filter Filter::default_filter_with(Filter f) {
  if (f.directives.empty()) f.directives.push_back({std::nullopt, Level::Error});
  return f;
}

// An upper bound over all targets: `warn,net=debug` gives Debug, so an Info message for another
// target gets past this bound and is refused by enabled.
Level Filter::max_level() const {
  Level most = Level::Off;
  for (const auto& d : directives) most = std::max(most, d.level);
  return most;
}

// The longest matching target decides, whatever the order; a catch-all counts only when no target
// matches. With `warn,net=debug,net::io=off`, `net::x` gets Debug, `net::io::x` nothing and `ui`
// Warn. Matching is by plain prefix, so `net` covers `network` too.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  size_t best_len = 0;
  for (const auto& d : directives) {
    if (!d.target) {
      if (!best) best = &d;
      continue;
    }
    if (target.starts_with(*d.target) && (!best || !best->target || d.target->size() > best_len)) {
      best = &d;
      best_len = d.target->size();
    }
  }
  return best && level != Level::Off && level <= best->level;
}

Colour parse_colour(std::string_view value) {
  if (value == "always") return Colour::Always;
  if (value == "never") return Colour::Never;
  return Colour::Auto;
}

// Everything but the output stream's use is fixed once the constructor ends, so enabled and write
// read it without the mutex.
struct Logger::Impl {
  Filter filter;
  bool colour = false;
  std::FILE* out = stderr;
  std::optional<boost::regex> regex;
  std::mutex write_mutex;
};

Logger::Logger(Filter filter, Colour colour, std::FILE* out) : impl_(std::make_unique<Impl>()) {
  impl_->out = out;
  impl_->colour = colour == Colour::Always || (colour == Colour::Auto && ::isatty(::fileno(out)));
  // Throws if the pattern does not compile; a filter from Filter::parse carries only patterns that
  // did.
  if (filter.regex) impl_->regex.emplace(*filter.regex);
  // Must be read before the filter is moved from on the next line.
  max_level_ = filter.max_level();
  impl_->filter = std::move(filter);
}

Logger::~Logger() = default;

bool Logger::enabled(Level level, std::string_view target) const { return impl_->filter.enabled(level, target); }

// Does not check the level or target itself: emit asks enabled first.
void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (impl_->regex) {
    // Boost's matcher is not recursive and gives up on runaway patterns instead of crashing;
    // a message it cannot decide on is dropped.
    try {
      if (!boost::regex_search(message.begin(), message.end(), *impl_->regex)) return;
    } catch (const std::exception&) {
      return;
    }
  }
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string line;
  if (impl_->colour) {
    line = fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {}{:<5}\x1b[0m {}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_colour(level),
                       level_name(level), target, message);
  } else {
    line = fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {:<5} {}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), target, message);
  }
  // The line is complete before the lock is taken and goes out in one call, so lines from several
  // threads do not mix. The flush makes each visible at once.
  std::lock_guard lock(impl_->write_mutex);
  std::fwrite(line.data(), 1, line.size(), impl_->out);
  std::fflush(impl_->out);
}

void install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  // The previous logger is kept alive: another thread may still be inside it.
  static std::vector<std::unique_ptr<Logger>> retired;
  // Must come before the assignment below, which would otherwise destroy the old logger.
  if (g_owned) retired.push_back(std::move(g_owned));
  g_owned = std::move(logger);
  g_logger.store(g_owned.get());
}

// Acquire pairs with the store in install, so a thread that sees the pointer also sees the fully
// built logger.
Logger* current() { return g_logger.load(std::memory_order_acquire); }

void init_from_env() {
  const char* spec = std::getenv("TOVRA_LOG");
  const char* style = std::getenv("TOVRA_LOG_STYLE");
  Filter filter = spec ? Filter::parse(spec) : Filter::default_filter();
  // Printed directly, before the filter is moved into the logger that is about to be installed.
  for (const auto& problem : filter.problems) fmt::print(stderr, "warning: {}\n", problem);
  install(std::make_unique<Logger>(std::move(filter), style ? parse_colour(style) : Colour::Auto, stderr));
}

}  // namespace tovra::log
