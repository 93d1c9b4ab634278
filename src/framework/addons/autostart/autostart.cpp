/*
 * Turns start at login on and off by writing or removing one desktop entry, and treats the
 * presence of that file as the setting itself. The three operations first resolve the path from
 * the environment, and enabling then writes text built from the program path and its arguments.
 * That text passes through two layers of escaping, in a fixed order. The registered add-on maps
 * page commands onto the StartAtLogin interface, so it does not depend on the desktop-entry
 * implementation.
 */
#include "framework/addons/autostart/autostart.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/durable_file.h"

namespace tovra::addons {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(std::string name, std::string display_name, fs::path program, std::vector<std::string> args)
    : name_(std::move(name)),
      display_name_(std::move(display_name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

Result<fs::path> XdgAutostart::entry_path() const {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("unknown path");
    config = fs::path(home) / ".config";
  }
  return config / "autostart" / (name_ + ".desktop");
}

// The first pass decides on quoting, because the second may add backslashes only inside quotes.
// `a$b` becomes `"a\$b"`, `50%` becomes `50%%` without quotes, and an empty argument becomes `""`
// so that it is not lost.
std::string quote_exec_argument(std::string_view argument) {
  // Desktop entries: arguments with reserved characters go in double quotes, where the quote,
  // backtick, dollar and backslash are escaped with a backslash; a literal % is written %%.
  bool needs_quotes = argument.empty();
  for (char c : argument) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
  }
  std::string out;
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (!needs_quotes) return out;
  return "\"" + out + "\"";
}

std::string XdgAutostart::entry_text() const {
  std::string exec = quote_exec_argument(program_.string());
  for (const auto& arg : args_) exec += " " + quote_exec_argument(arg);
  // The general escape rules of desktop entries apply on top of the Exec quoting.
  std::string escaped;
  // Each backslash is doubled after quoting, so the `"a\$b"` from above is stored as `"a\\$b"`.
  // Reversing the two steps would give a different text.
  for (char c : exec) {
    if (c == '\\')
      escaped += "\\\\";
    else
      escaped += c;
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\nStartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      display_name_, escaped);
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // A missing file is not an error for this overload; it gives false and leaves `ec` clear. The
  // contents are not read.
  bool exists = fs::exists(*path, ec);
  if (ec) return fail(ec.message());
  return exists;
}

// Enabling again rewrites the entry, which brings a changed program path or arguments up to date.
Result<void> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  // Replaced whole, so a half-written entry never starts anything; what an interrupted earlier
  // write left beside it goes first.
  remove_stale_temps_beside(*path);
  if (auto done = replace_file_contents(*path, entry_text()); !done) return fail(done.error());
  return {};
}

Result<void> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // Removing an absent file sets no error, so disabling twice succeeds.
  fs::remove(*path, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Each branch resolves or rejects the invocation once, unknown commands included.
void register_autostart(App& app, std::shared_ptr<StartAtLogin> autostart) {
  app.register_addon("autostart", [autostart](std::string_view command, Invocation inv) {
    if (command == "is_enabled") {
      auto enabled = autostart->is_enabled();
      if (!enabled)
        inv.reject(enabled.error());
      else
        inv.resolve(*enabled);
      return true;
    }
    if (command == "enable" || command == "disable") {
      auto done = command == "enable" ? autostart->enable() : autostart->disable();
      if (!done)
        inv.reject(done.error());
      else
        inv.resolve(nullptr);
      return true;
    }
    inv.reject(fmt::format("Command {} not found", command));
    return true;
  });
}

}  // namespace tovra::addons
