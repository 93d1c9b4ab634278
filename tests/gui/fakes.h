#pragma once
// Stand-ins for the desktop in headless tests: a window host that records what was asked of it,
// a start-at-login switch with scripted answers, a tray that keeps what the set-up step gave it.
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/addons/autostart/autostart.h"
#include "framework/gtk/webview_app.h"
#include "framework/windows.h"

namespace tovra::test {

class RecordingWindows : public WindowHost {
 public:
  explicit RecordingWindows(std::set<std::string> labels = {"main", "splashscreen"}) : labels_(std::move(labels)) {}

  std::vector<std::string> calls;  // "show main", "hide splashscreen", ...
  std::set<std::string> failing;   // operations that fail: "show", "unminimize", ...

  bool has_window(std::string_view label) const override { return labels_.contains(std::string(label)); }
  Result<void> show(std::string_view label) override { return record("show", label); }
  Result<void> hide(std::string_view label) override { return record("hide", label); }
  Result<void> unminimize(std::string_view label) override { return record("unminimize", label); }
  Result<void> set_focus(std::string_view label) override { return record("focus", label); }
  Result<void> close(std::string_view label) override { return record("close", label); }

 private:
  Result<void> record(const std::string& op, std::string_view label) {
    calls.push_back(op + " " + std::string(label));
    if (failing.contains(op)) return fail(op + " failed");
    return {};
  }
  std::set<std::string> labels_;
};

class ScriptedStartAtLogin : public addons::StartAtLogin {
 public:
  Result<bool> enabled = false;
  bool enable_fails = false;
  int enable_calls = 0;

  Result<bool> is_enabled() override { return enabled; }
  Result<void> enable() override {
    ++enable_calls;
    if (enable_fails) return fail("cannot switch on");
    enabled = true;
    return {};
  }
  Result<void> disable() override {
    enabled = false;
    return {};
  }
};

// A menu as the set-up step built it.
class RecordedMenu : public gtk::TrayMenu {
 public:
  explicit RecordedMenu(std::vector<gtk::MenuItem> items) : items(std::move(items)) {}
  std::vector<gtk::MenuItem> items;
};

// Keeps what the set-up step gave it; `failing` names the settings that answer an error
// ("tooltip", "menu", "left click"), which must not stop the others.
class RecordingTray : public gtk::Tray {
 public:
  std::optional<std::string> tooltip;
  std::vector<gtk::MenuItem> menu;
  std::optional<bool> menu_on_left_click;
  std::set<std::string> failing;
  std::vector<std::string> calls;  // in order
  std::function<void(const MenuEvent&)> menu_handler;
  std::function<void(const TrayIconEvent&)> tray_handler;

  Result<void> set_tooltip(std::string_view text) override {
    calls.push_back("tooltip");
    if (failing.contains("tooltip")) return fail("no tooltips here");
    tooltip = std::string(text);
    return {};
  }
  Result<void> set_menu(std::shared_ptr<gtk::TrayMenu> built) override {
    calls.push_back("menu");
    if (failing.contains("menu")) return fail("the menu cannot be attached");
    if (auto* recorded = dynamic_cast<RecordedMenu*>(built.get())) menu = recorded->items;
    return {};
  }
  Result<void> set_show_menu_on_left_click(bool show) override {
    calls.push_back("left click");
    if (failing.contains("left click")) return fail("not supported here");
    menu_on_left_click = show;
    return {};
  }
  void on_menu_event(std::function<void(const MenuEvent&)> handler) override {
    calls.push_back("menu handler");
    menu_handler = std::move(handler);
  }
  void on_tray_event(std::function<void(const TrayIconEvent&)> handler) override {
    calls.push_back("tray handler");
    tray_handler = std::move(handler);
  }
};

class FakeSetupContext : public gtk::SetupContext {
 public:
  RecordingTray* main_tray = nullptr;
  bool menu_fails = false;
  int menus_built = 0;
  Result<std::shared_ptr<gtk::TrayMenu>> make_tray_menu(const std::vector<gtk::MenuItem>& items) override {
    if (menu_fails) return fail("menu creation failed");
    ++menus_built;
    return std::shared_ptr<gtk::TrayMenu>(std::make_shared<RecordedMenu>(items));
  }
  gtk::Tray* tray(std::string_view id) override { return id == "main" ? main_tray : nullptr; }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace tovra::test
