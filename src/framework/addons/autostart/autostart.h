#pragma once
// Start at login on a freedesktop desktop: an autostart entry in
// $XDG_CONFIG_HOME/autostart/<name>.desktop (default ~/.config/autostart) that starts the program
// with fixed arguments. The add-on's commands reach it as "plugin:autostart|COMMAND".
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/result.h"

namespace tovra {
class App;
}

namespace tovra::addons {

class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

class XdgAutostart : public StartAtLogin {
 public:
  // `name`: the entry's file name without ".desktop"; `display_name`: its Name= line.
  XdgAutostart(std::string name, std::string display_name, std::filesystem::path program,
               std::vector<std::string> args);

  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  // Where the entry lives, resolved from the environment on every call.
  Result<std::filesystem::path> entry_path() const;
  // The entry's text.
  std::string entry_text() const;

 private:
  std::string name_;
  std::string display_name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// Quotes one argument for an Exec= line of a desktop entry.
std::string quote_exec_argument(std::string_view argument);

// Registers the add-on under the module name "autostart" with the commands `is_enabled`,
// `enable` and `disable`.
void register_autostart(App& app, std::shared_ptr<StartAtLogin> autostart);

}  // namespace tovra::addons
