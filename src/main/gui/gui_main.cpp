/*
 * Starts the desktop program and stays in it until the event loop ends. The context is built
 * first, because the add-ons, the command gate and the window configuration all take their
 * settings from it. Page and file requests then pass through scheme handlers, which turn the
 * answers of the given sources into a status, headers and a body read in pieces. Background tasks
 * are stopped only after the loop has returned.
 */
#include "main/gui/gui_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "framework/acl.h"
#include "framework/addons/autostart/autostart.h"
#include "framework/addons/dialog/dialog_addon.h"
#include "framework/addons/menu/menu_gtk.h"
#include "framework/addons/tray/tray_addon.h"
#include "framework/addons/window/window_addon.h"
#include "framework/gtk/notifier_libnotify.h"
#include "framework/gtk/webview_app.h"
#include "framework/log.h"
#include "main/app_commands.h"
#include "main/gui/invoke_gate.h"
#include "main/gui/setup_step.h"
#include "main/gui/shell_handlers.h"
#include "main/gui/web_extension_dir.h"
#include "main/startup.h"

namespace tovra::main::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnScheme = "tovra";
constexpr std::string_view kOwnOrigin = "tovra://localhost";

// Resolves the kernel's link to the running executable. If the link cannot be read, the answer is
// a bare name with no folder in it.
fs::path program_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("tovra-maps") : path;
}

// WebDriver may control the views only in builds made for tests, and only when the test asks.
bool automation_requested() {
#ifdef TOVRA_TEST_AUTOMATION
  const char* value = std::getenv("TOVRA_AUTOMATION");
  // Only the exact value "1" counts; an unset variable or one such as "true" leaves automation
  // off.
  return value && std::string_view(value) == "1";
#else
  return false;
#endif
}

// The maker's service. Test builds let a real-window test put a loopback stand-in in its place.
AppSettings program_settings() {
  auto settings = default_settings();
#ifdef TOVRA_TEST_AUTOMATION
  // An empty variable is treated like an unset one, so the default origin stays.
  if (const char* origin = std::getenv("TOVRA_TEST_SERVICE_ORIGIN"); origin && *origin)
    settings.service_origin = origin;
#endif
  return settings;
}

// Adapts a local file's body to the web view's reader interface. It shares ownership of the
// source, so whatever the source keeps open lasts as long as the response body does. Read errors
// pass through unchanged.
class LocalFileBody : public gtk::BodyReader {
 public:
  explicit LocalFileBody(std::shared_ptr<localfile::BodySource> source) : source_(std::move(source)) {}
  Result<size_t> read(char* buffer, size_t capacity) override { return source_->read(buffer, capacity); }
  std::optional<std::uint64_t> size() const override { return source_->size(); }

 private:
  std::shared_ptr<localfile::BodySource> source_;
};

// Hands out a string held in memory piece by piece. offset_ never passes the string's size, so the
// subtraction in read cannot wrap, and a read at the end answers 0. Ten bytes read with a capacity
// of 4 come as 4, 4, 2 and then 0.
class MemoryBody : public gtk::BodyReader {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    size_t n = std::min(capacity, bytes_.size() - offset_);
    std::copy_n(bytes_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }
  // The full length, however much has been read already.
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

gtk::SchemeHandler local_file_handler(std::function<localfile::Answer(const localfile::Request&)> serve) {
  return [serve = std::move(serve)](const gtk::SchemeRequest& request) {
    auto answer = serve(localfile::Request{request.method, request.uri, request.range});
    gtk::SchemeResponse response;
    response.status = answer.status;
    response.headers = std::move(answer.headers);
    // An answer may come without a body, as for HEAD; wrapping the null pointer would crash on
    // first use.
    if (answer.body) response.body = std::make_shared<LocalFileBody>(std::move(answer.body));
    return response;
  };
}

// The path part of an address of the own origin: no query, no fragment.
std::string own_path(std::string_view uri) {
  std::string_view rest = uri;
  if (rest.starts_with(kOwnOrigin))
    rest.remove_prefix(kOwnOrigin.size());
  else if (auto colon = rest.find("://"); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Cuts at whichever of "?" and "#" comes first, so "/app.js?v=2#top" becomes "/app.js". When
  // neither occurs, the whole text stays. An address with nothing before the query ends up empty
  // and is answered as "/".
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

gtk::SchemeHandler own_page_handler(std::function<Result<assets::Served>(std::string_view)> serve) {
  return [serve = std::move(serve)](const gtk::SchemeRequest& request) {
    gtk::SchemeResponse response;
    auto path = own_path(request.uri);
    auto served = serve(path);
    if (!served) {
      // Any failure to serve becomes a 404 with the error text as its body.
      response.status = 404;
      response.content_type = "text/plain";
      response.body = std::make_shared<MemoryBody>(served.error());
      return response;
    }
    response.content_type = served->mime_type;
    // The length has to be taken before the body is moved out below. HEAD gets the same length,
    // but no body.
    response.headers.emplace_back("Content-Length", std::to_string(served->body.size()));
    if (served->csp) response.headers.emplace_back("Content-Security-Policy", *served->csp);
    if (request.method != "HEAD") response.body = std::make_shared<MemoryBody>(std::move(served->body));
    return response;
  };
}

}  // namespace

int run(const Sources& sources) {
  log::init_from_env();
  log::info(kLogTarget, "Starting Tovra Maps Desktop v{}", kAppVersion);

  // Either variable makes WebKit open an unauthenticated inspector listener, through which any
  // local process could run script in our pages. Only a test's WebDriver session keeps the one
  // it needs, and only in test builds.
  const bool automation = automation_requested();
  if (automation)
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  else
    gtk::scrub_inspector_environment();

  // One object is shared by the registered add-on and the set-up step, so both act on the same
  // login entry.
  auto autostart = std::make_shared<addons::XdgAutostart>("tovra-maps", "Tovra Maps", program_path(),
                                                          std::vector<std::string>{"--minimized"});
  AppContext context;
  // The callback fills the local context through a reference, and the lines after it read that
  // context, so this call must not return before the callback has finished.
  run_on_large_stack("generated-context", [&] {
    context = sources.build_context();
    return true;
  });

  auto settings_for_addons = addon_settings(context);
#ifdef TOVRA_TEST_AUTOMATION
  // Real-window tests route the allowed hosts to their own loopback server.
  if (automation) {
    if (const char* route = std::getenv("TOVRA_TEST_HTTP_CONNECT_TO"))
      settings_for_addons.test_http_connect_to = {route};
    if (const char* ca = std::getenv("TOVRA_TEST_HTTP_CA_FILE")) settings_for_addons.test_http_ca_file = ca;
  }
#endif
  auto app = assemble(program_settings(), [&](App& a) {
    addons::register_headless_addons(a, settings_for_addons);
    addons::register_desktop_addons(a, settings_for_addons);
    addons::dialog::register_dialog(a);
    addons::window::register_window_queries(a);
    addons::ImageScope images{settings_for_addons.grants, settings_for_addons.identifier};
    addons::menu::register_gtk_menu(a, settings_for_addons.product_name, images);
    addons::tray::register_tray(a, images);
    addons::register_autostart(a, autostart);
    a.states().manage(gtk::libnotify_notifier(a.runtime(), "Tovra Maps"));
  });

  gtk::WebviewConfig config;
  config.own_scheme = std::string(kOwnScheme);
  config.own_origin = std::string(kOwnOrigin);
  // Both handlers hold their own copies of the callbacks in sources.
  config.schemes[std::string(kOwnScheme)] = own_page_handler(sources.serve_asset);
  config.schemes["localfile"] = local_file_handler(sources.serve_local_file);
  config.data_page_prefixes = {"localfile:", "http://localfile.localhost"};
  // Pairs the http spelling of local files with the localfile one; the scheme table above has no
  // handler for http.
  config.request_rewrites = {{"http://localfile.localhost/", "localfile://localhost/"}};
  // The stored callback holds the application weakly, so it does not keep it alive. If the
  // application is already gone, set-up succeeds without doing anything.
  std::weak_ptr<App> weak = app;
  // Inside this callback, context is the toolkit's set-up context and hides the application
  // context of the same name outside.
  config.setup = [weak, autostart](gtk::SetupContext& context) -> Result<void> {
    auto a = weak.lock();
    if (!a) return {};
    auto done = run_setup(a, context, autostart);
    // The tray is adopted even when run_setup failed; the failure is returned afterwards.
    addons::tray::adopt_main_tray(*a, context.tray("main"));
    return done;
  };
  config.on_window_event = on_window_event;
  config.on_reopen = show_main;
  config.automation = automation;

  // Installed before the event loop starts, so no page can send a command ahead of the gate.
  app->set_invoke_gate(acl::gate(context.grants));
  config.application_id = context.identifier;
  config.product_name = context.product_name;
  for (const auto& scripts : context.frontend_scripts) config.scripts.push_back(scripts);
  config.windows = context.windows;
  // Empty pixel data leaves the configuration's own icon value untouched; the tray icon is treated
  // alike.
  if (!context.window_icon.rgba.empty()) config.window_icon = context.window_icon;
  if (!context.tray_icon.rgba.empty()) config.tray_icon = context.tray_icon;
  if (auto dir = app->data_dir()) config.website_data_dir = *dir / "webview";
  if (auto extensions = find_web_extensions(program_path())) {
    config.extensions_dir = *extensions;
  } else {
    // A missing extension is logged and start-up goes on. The message indexes both entries, so it
    // relies on web_extension_candidates returning at least two folders.
    auto looked = web_extension_candidates(program_path());
    log::error(kLogTarget, "Web extension {} not found in {:?} or {:?}: local files will not load", kWebExtensionFile,
               looked[0].string(), looked[1].string());
  }

  // The local shared pointer still holds the application after the loop, which keeps it valid for
  // stopping the tasks before the status is returned.
  int status = gtk::run_webview_app(app, std::move(config));
  stop_every_task(*app);
  return status;
}

}  // namespace tovra::main::gui
