#pragma once
// The application's windows on GTK: each made from its WindowSettings as a GtkWindow holding one
// WebKitWebView, entered in the window registry, and reachable through the WindowHost that
// commands use. A close request, from the user or from a command, goes through the window-event
// handler, which decides whether it happens.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/gtk/webview_app.h"
#include "framework/gtk/window_registry.h"
#include "framework/windows.h"

namespace tovra::gtk {

class ShellWindows : public WindowHost, public std::enable_shared_from_this<ShellWindows> {
 public:
  // What making a window needs besides its settings.
  struct Making {
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    std::string origin;  // the application's own origin; a window loads ORIGIN/PAGE
    bool automation = false;
    std::optional<Pixels> icon;
    // A new content manager (page scripts and message handler) for the view of a window.
    std::function<WebKitUserContentManager*(const std::string& label)> content_for;
    // Whether the page now in a window may know the position (the program's own pages, which
    // record tracks from it). Without it every view keeps WebKit's refusal.
    std::function<bool(const std::string& label)> may_locate;
  };

  explicit ShellWindows(std::function<void(WindowHost&, WindowEvent&)> on_event);

  // Window's thread. Every view after the first shares the first one's web process.
  void make(const WindowSettings& settings, const Making& how);
  // The first window made, while it exists.
  std::optional<AppWindow> first() const;

  // WindowHost, from any thread.
  bool has_window(std::string_view label) const override;
  Result<void> show(std::string_view label) override;
  Result<void> hide(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> set_focus(std::string_view label) override;
  Result<void> close(std::string_view label) override;

  struct Entry;

 private:
  template <class F>
  Result<void> with_window(std::string_view label, F action);
  // True when the handler kept the window.
  bool dispatch_close(const std::string& label);
  void request_close(const std::string& label);
  void notify(const std::string& label, WindowEvent::Kind kind);

  std::function<void(WindowHost&, WindowEvent&)> on_event_;
  std::string first_label_;  // window's thread only
  GtkWindow* first_window_ = nullptr;
};

}  // namespace tovra::gtk
