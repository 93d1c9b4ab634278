/*
 * Turns a directory key such as "$APPDATA" into a path, using environment variables first and
 * defaults below HOME after them. base_directory picks the rule for a key; xdg and user_dir do the
 * lookups, and expand_variable applies the result to the front of a pattern. Nothing is cached or
 * created here, so a returned directory may not exist. Failures travel back as error results,
 * mostly "unknown path" when HOME is needed but missing.
 */
#include "framework/addons/path/base_dirs.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace tovra::addons {
namespace {

namespace fs = std::filesystem;

// An empty HOME counts as unset; otherwise the fallbacks would become relative paths.
Result<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail("unknown path");
  return fs::path(h);
}

// An XDG base directory: the variable when it holds an absolute path, else HOME/fallback.
Result<fs::path> xdg(const char* variable, const char* fallback) {
  // A relative value is ignored rather than reported, and the fallback applies.
  const char* v = std::getenv(variable);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

// A user folder from user-dirs.dirs ("XDG_MUSIC_DIR="$HOME/Music""); unset: unknown.
Result<fs::path> user_dir(const char* name) {
  // A variable in the environment wins over the file.
  if (const char* v = std::getenv(name); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  auto h = home();
  if (!config || !h) return fail("unknown path");
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line, prefix = std::string(name) + "=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // relative_path drops the leading slash of "/Music"; joining an absolute path would replace
    // the home directory instead of extending it.
    if (value.starts_with("$HOME")) return *h / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return fs::path(value);
  }
  return fail("unknown path");
}

}  // namespace

Result<fs::path> base_directory(const App& app, std::string_view raw, const std::string& identifier) {
  // The dollar sign is optional and case does not matter, so "$APPDATA" and "appdata" are the same
  // key.
  std::string key(raw);
  if (key.starts_with('$')) key.erase(0, 1);
  for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Adds the application's identifier, then the tail if there is one; an error from the base
  // passes through. With HOME=/home/u, no XDG_DATA_HOME and the identifier "app", "applog" gives
  // /home/u/.local/share/app/logs.
  auto under = [&](Result<fs::path> base, std::string_view tail = {}) -> Result<fs::path> {
    if (!base) return base;
    auto out = *base / identifier;
    if (!tail.empty()) out /= tail;
    return out;
  };
  if (key == "resource") return app.data_dir();
  if (key == "appdata" || key == "applocaldata") return under(xdg("XDG_DATA_HOME", ".local/share"));
  if (key == "appconfig") return under(xdg("XDG_CONFIG_HOME", ".config"));
  if (key == "appcache") return under(xdg("XDG_CACHE_HOME", ".cache"));
  if (key == "applog") return under(xdg("XDG_DATA_HOME", ".local/share"), "logs");
  if (key == "data" || key == "localdata") return xdg("XDG_DATA_HOME", ".local/share");
  if (key == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (key == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (key == "log") return xdg("XDG_STATE_HOME", ".local/state");
  if (key == "home") return home();
  if (key == "temp") return fs::temp_directory_path();
  // Has no fallback below HOME: without the variable the key fails.
  if (key == "runtime") {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    if (v && *v) return fs::path(v);
    return fail("unknown path");
  }
  if (key == "exe") {
    const char* v = std::getenv("XDG_BIN_HOME");
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
    auto h = home();
    if (!h) return h;
    return *h / ".local/bin";
  }
  if (key == "font") {
    auto data = xdg("XDG_DATA_HOME", ".local/share");
    if (!data) return data;
    return *data / "fonts";
  }
  static const std::pair<const char*, const char*> kUserDirs[] = {
      {"audio", "XDG_MUSIC_DIR"},        {"desktop", "XDG_DESKTOP_DIR"},  {"document", "XDG_DOCUMENTS_DIR"},
      {"download", "XDG_DOWNLOAD_DIR"},  {"picture", "XDG_PICTURES_DIR"}, {"public", "XDG_PUBLICSHARE_DIR"},
      {"template", "XDG_TEMPLATES_DIR"}, {"video", "XDG_VIDEOS_DIR"}};
  for (const auto& [name, variable] : kUserDirs)
    if (key == name) return user_dir(variable);
  // Quotes the key as the caller wrote it, not the lowered form.
  return fail(fmt::format("unknown base directory: {}", raw));
}

Result<std::string> expand_variable(const App& app, std::string_view pattern, const std::string& identifier) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  auto end = pattern.find('/');
  auto dir = base_directory(app, pattern.substr(0, end), identifier);
  if (!dir) return fail(dir.error());
  return dir->string() + std::string(end == std::string_view::npos ? "" : pattern.substr(end));
}

}  // namespace tovra::addons
