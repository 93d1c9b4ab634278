/*
 * Handles window start-up, the online check, and the version and data folder queries. Handlers
 * receive the invocation itself and answer it through resolve or reject, returning right after a
 * rejection so that each call is answered once. The table links them to their names for
 * app_commands().
 */
#include "main/app_commands.h"

#include "framework/app.h"
#include "framework/http_client.h"

namespace tovra::main {
namespace {

void show_main_window(Invocation inv) {
  auto windows = inv.app().windows();
  // Without a window system there is nothing to show, and the call still succeeds.
  if (!windows) return inv.resolve(nullptr);
  // The main window is shown before the splash screen closes; if showing or focusing fails, the
  // splash screen stays open.
  if (windows->has_window("main")) {
    if (auto shown = windows->show("main"); !shown) return inv.reject(shown.error());
    if (auto focused = windows->set_focus("main"); !focused) return inv.reject(focused.error());
  }
  if (windows->has_window("splashscreen")) {
    if (auto closed = windows->close("splashscreen"); !closed) return inv.reject(closed.error());
  }
  inv.resolve(nullptr);
}

void check_online_status(Invocation inv) { inv.resolve(check_online(inv.app().settings().service_origin)); }

void get_app_version(Invocation inv) { inv.resolve(std::string(kAppVersion)); }

void get_data_directory(Invocation inv) {
  auto dir = inv.app().data_dir();
  if (!dir) return inv.reject(dir.error());
  inv.resolve(path_to_text(*dir));
}

const CommandSpec kCommands[] = {
    {"show_main_window", CommandKind::Async, show_main_window},
    {"check_online_status", CommandKind::Async, check_online_status},
    {"get_app_version", CommandKind::Sync, get_app_version},
    {"get_data_directory", CommandKind::Sync, get_data_directory},
};

}  // namespace

std::span<const CommandSpec> app_commands() { return kCommands; }

bool check_online(const std::string& service_origin, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "HEAD";
  request.url = service_origin + "/api/v1/health";
  request.timeout = timeout;
  auto response = http::fetch(request);
  // A failed request, such as a timeout, counts as offline, as does a status like 301 or 503.
  return response && response->status >= 200 && response->status <= 299;
}

}  // namespace tovra::main
