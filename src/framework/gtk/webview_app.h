#pragma once
// The desktop application on GTK 3 + WebKitGTK 4.1: windows of web views built from plain
// definitions, custom URL schemes, the IPC bridge into App::invoke, events to every page, the tray
// icon and one instance per user session. No toolkit type appears in this header.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/result.h"
#include "framework/shell_events.h"
#include "framework/windows.h"

namespace tovra::gtk {

using Pixels = IconPixels;

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::optional<std::string> range;  // the Range header, when sent
};

// A response body read in pieces on a worker thread; a failed read fails the load.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
  // Its length in bytes when known up front: a small body is then read whole on the worker.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> content_type;
  std::shared_ptr<BodyReader> body;  // none: empty body
};

// Runs on a worker thread; may block on the disk.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct MenuItem {
  std::string id;
  std::string label;
};

// A tray menu, built before the icon it goes on; a chosen item reaches that icon's menu handler.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> set_tooltip(std::string_view text) = 0;
  virtual Result<void> set_menu(std::shared_ptr<TrayMenu> menu) = 0;
  // On: a left click opens the menu. Off: it goes to the tray event handler instead.
  virtual Result<void> set_show_menu_on_left_click(bool show) = 0;
  virtual void on_menu_event(std::function<void(const MenuEvent&)> handler) = 0;
  virtual void on_tray_event(std::function<void(const TrayIconEvent&)> handler) = 0;
};

// What the set-up step gets from the framework.
class SetupContext {
 public:
  virtual ~SetupContext() = default;
  virtual Result<std::shared_ptr<TrayMenu>> make_tray_menu(const std::vector<MenuItem>& items) = 0;
  virtual Tray* tray(std::string_view id) = 0;
};

struct WebviewConfig {
  std::string application_id;  // D-Bus name that keeps one instance per session
  std::string product_name;
  // Created when the loop is ready: the visible ones first, in this order; the hidden ones after
  // the first visible page has painted. All share the first window's web process. Each loads its
  // page from `own_origin`.
  std::vector<WindowSettings> windows;
  std::vector<std::string> scripts;  // injected at document start into every page, in order
  // Schemes by name. Pages of `own_scheme` are the application's own pages, served from
  // `own_origin` ("SCHEME://HOST").
  std::string own_scheme;
  std::string own_origin;
  std::map<std::string, SchemeHandler> schemes;
  // Address prefixes of pages that are data, not the application's own code.
  std::vector<std::string> data_page_prefixes;
  std::filesystem::path website_data_dir;  // web storage, kept across starts
  std::filesystem::path extensions_dir;    // web-process extensions; empty: none
  // Request addresses rewritten in the web process before they are sent: (from prefix, to prefix).
  std::vector<std::pair<std::string, std::string>> request_rewrites;
  std::optional<Pixels> window_icon;
  std::optional<Pixels> tray_icon;  // creates the tray icon "main"
  bool automation = false;          // WebDriver may control the views
  // Called once on the loop thread after every window and the tray exist; an error ends the
  // application.
  std::function<Result<void>(SetupContext&)> setup;
  std::function<void(WindowHost&, WindowEvent&)> on_window_event;
  // Another launch in the same session handed over to this instance.
  std::function<void(WindowHost&)> on_reopen;
};

// Runs the application until it exits and answers the exit status. A second instance in the same
// session hands over to the first one (which shows its main window) and answers 0.
int run_webview_app(std::shared_ptr<App> app, WebviewConfig config);

// Removes the variables through which WebKit would open an unauthenticated inspector listener.
void scrub_inspector_environment();

}  // namespace tovra::gtk
