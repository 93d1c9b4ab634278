// The application on GTK: the main lane (the one way onto the window's thread) and the start-up,
// which ties together the parts by job: the windows (gtk_windows), the events (gtk_events), the
// pages' messages (gtk_ipc) and the test driver's session (gtk_automation).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <gio/gunixsocketaddress.h>

#include "framework/gtk/gtk_automation.h"
#include "framework/gtk/gtk_events.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/gtk_ipc.h"
#include "framework/gtk/gtk_windows.h"
#include "framework/log.h"

namespace tovra::gtk {

void scrub_inspector_environment() {
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

namespace {

// Work for the window's thread, run in order from one idle source at a time. Once the loop has
// ended the lane is closed: later work is dropped (with a log line) instead of being run on the
// calling thread, where it would touch the toolkit off its thread.
struct MainLane {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool scheduled = false;
  bool closed = false;
  size_t dropped_after_close = 0;
};

MainLane& main_lane() {
  static MainLane* lane = new MainLane;  // outlives every thread that may still post
  return *lane;
}

// How much one turn of the loop does before it lets input and drawing in again.
constexpr size_t kWorkPerTurn = 256;

gboolean run_main_lane(gpointer) {
  auto& lane = main_lane();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(lane.mutex);
    size_t n = std::min(lane.work.size(), kWorkPerTurn);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(lane.work.front()));
      lane.work.pop_front();
    }
  }
  for (auto& fn : batch) fn();
  std::lock_guard lock(lane.mutex);
  if (lane.work.empty()) {
    lane.scheduled = false;
    return G_SOURCE_REMOVE;
  }
  lane.scheduled = true;
  return G_SOURCE_CONTINUE;
}

class MainLoop : public Loop {
 public:
  Result<void> post(std::function<void()> fn) override { return post_main_later(std::move(fn)); }
};

}  // namespace

// Inside a turn of the loop the thread owns the default context; between turns, and before and
// after the loop, nobody does.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

Result<void> post_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  return post_main_later(std::move(fn));
}

Result<void> post_main_later(std::function<void()> fn) {
  auto& lane = main_lane();
  bool schedule = false;
  {
    std::unique_lock lock(lane.mutex);
    if (lane.closed) {
      size_t n = ++lane.dropped_after_close;
      lock.unlock();
      fn = nullptr;
      if (n == 1 || n % 1000 == 0)
        log::warn("tovra_maps_macos",
                  "Work for the window's thread arrived after the main loop ended; dropped ({} so far)", n);
      return fail(detail::shutting_down());
    }
    lane.work.push_back(std::move(fn));
    schedule = !lane.scheduled;
    lane.scheduled = true;
  }
  if (schedule) {
    // Never g_main_context_invoke: with no loop running it would run the work right here.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_main_lane, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  return {};
}

void close_main_lane() {
  auto& lane = main_lane();
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(lane.mutex);
    lane.closed = true;
    left.swap(lane.work);
  }
  if (!left.empty())
    log::info("tovra_maps_macos", "The main loop ended with {} piece(s) of work for it; dropped", left.size());
  // Dropping the work wakes whoever waits for it (call_main) with an error.
  left.clear();
}

std::shared_ptr<Loop> main_loop() {
  static const std::shared_ptr<Loop> loop = std::make_shared<MainLoop>();
  return loop;
}

namespace {

constexpr guint kFinishStartTimeoutMs = 1500;

// The start-up of the desktop application: the GtkApplication (its D-Bus name keeps one instance
// per session), the web context, the windows in their order, the tray and the set-up step.
class Startup : public SetupContext, public std::enable_shared_from_this<Startup> {
 public:
  Startup(std::weak_ptr<App> app, WebviewConfig config, std::shared_ptr<ShellWindows> windows)
      : app_(std::move(app)), config_(std::move(config)), windows_(std::move(windows)) {}

  void connect(std::shared_ptr<IpcBridge> bridge) { bridge_ = std::move(bridge); }

  // --- SetupContext (window's thread) ---
  Result<std::shared_ptr<TrayMenu>> make_tray_menu(const std::vector<MenuItem>& items) override {
    return detail::make_tray_menu(items);
  }
  Tray* tray(std::string_view id) override { return id == "main" ? tray_.get() : nullptr; }

  int run() {
    const char* id = config_.application_id.c_str();
    GtkApplication* gapp =
        gtk_application_new(g_application_id_is_valid(id) ? id : nullptr, G_APPLICATION_DEFAULT_FLAGS);
    gapp_ = gapp;
    g_signal_connect(gapp, "activate",
                     detail::callback([](GApplication*, gpointer data) { static_cast<Startup*>(data)->activate(); }),
                     this);
    // The one-instance check needs the session bus, the windows need the display and the web
    // context: the bus connection is made on a worker while this thread prepares the others, so
    // the registration below finds it ready instead of waiting for it before anything starts.
    register_shared_types();
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<Startup*>(data)->session_bus_ = g_bus_get_finish(result, nullptr);
        },
        this);
    if (gtk_init_check(nullptr, nullptr)) create_context();
    int status = 0;
    {
      // Tasks started from the window's thread complete on it.
      Loop::Scope on_main(main_loop());
      status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
    }
    close_main_lane();
    release_instance_name();
    if (bridge_) bridge_->close();
    if (exit_code_) status = *exit_code_;
    return status;
  }

  void quit(int code) {
    log::info(log::kAppTarget, "Quitting with status {}", code);
    (void)post_main([self = shared_from_this(), code] {
      if (!self->exit_code_) self->exit_code_ = code;
      if (self->gapp_) g_application_quit(G_APPLICATION(self->gapp_));
    });
  }

  // The rest of the start: hidden windows, the tray, then the set-up step. Runs once; anything
  // that needs it earlier (a page's message, a second launch, the test driver) runs it first.
  void finish_start() {
    if (finished_start_ || !started_) return;
    finished_start_ = true;
    if (auto first = windows_->first(); first && first_draw_handler_)
      g_signal_handler_disconnect(first->view, first_draw_handler_);
    first_draw_handler_ = 0;
    for (const auto& settings : config_.windows)
      if (!settings.visible) make_window(settings);
    if (config_.tray_icon) tray_ = detail::make_tray("main", *config_.tray_icon, config_.product_name);
    if (config_.setup) {
      if (auto done = config_.setup(*this); !done) {
        std::fprintf(stderr, "error while running %s: the set-up step failed: %s\n", config_.product_name.c_str(),
                     done.error().c_str());
        exit_code_ = EXIT_FAILURE;
        g_application_quit(G_APPLICATION(gapp_));
      }
    }
  }

 private:
  void activate() {
    if (started_) {
      // Another launch in this session handed over to us.
      finish_start();
      if (config_.on_reopen) config_.on_reopen(*windows_);
      return;
    }
    started_ = true;
    g_application_hold(G_APPLICATION(gapp_));  // keep running with every window hidden
    if (!context_) create_context();
    // What is on screen at start (the splash) comes first. Hidden windows, the tray and the
    // set-up step wait until its page has painted, so none of them holds it back.
    for (const auto& settings : config_.windows)
      if (settings.visible) make_window(settings);
    auto first = windows_->first();
    if (!first) return finish_start();
    g_signal_connect(first->view, "load-changed",
                     detail::callback([](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Startup*>(data)->first_page_loaded_ = true;
                     }),
                     this);
    first_draw_handler_ = g_signal_connect_after(first->view, "draw",
                                                 detail::callback([](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                                                   auto* startup = static_cast<Startup*>(data);
                                                   if (startup->first_page_loaded_) startup->finish_start_soon();
                                                   return FALSE;
                                                 }),
                                                 this);
    // A page that never finishes loading must not keep the rest from starting.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFinishStartTimeoutMs,
        [](gpointer data) -> gboolean {
          static_cast<Startup*>(data)->finish_start();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // GLib registers a type on first use, and a type with interfaces takes the lock that class
  // initialisation holds. WebKit's web-context classes make socket addresses while they are being
  // initialised here, as the bus connection does on its worker: were that worker the first to
  // register those types, each thread would wait for the other for good. They are registered
  // here, before the worker starts.
  static void register_shared_types() {
    g_type_ensure(G_TYPE_INET_ADDRESS);
    g_type_ensure(G_TYPE_INET_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_PROXY_ADDRESS);
    g_type_ensure(G_TYPE_NATIVE_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_UNIX_SOCKET_ADDRESS);
    g_type_ensure(G_TYPE_NETWORK_ADDRESS);
    g_type_ensure(G_TYPE_SOCKET_CLIENT);
    g_type_ensure(G_TYPE_SOCKET_CONNECTION);
  }

  // The single-instance name goes as soon as the loop has ended: stopping the tasks may take a
  // while, and a start meanwhile would hand over to this instance, which no longer answers.
  void release_instance_name() {
    const char* id = gapp_ ? g_application_get_application_id(G_APPLICATION(gapp_)) : nullptr;
    if (!session_bus_ || !id) return;
    constexpr int kReplyTimeoutMs = 2000;
    GVariant* reply = g_dbus_connection_call_sync(
        session_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kReplyTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  // After the frame on screen is drawn, from the loop, not inside the drawing.
  void finish_start_soon() {
    if (finish_queued_) return;
    finish_queued_ = true;
    (void)post_main_later([self = shared_from_this()] { self->finish_start(); });
  }

  void make_window(const WindowSettings& settings) {
    ShellWindows::Making how;
    how.app = gapp_;
    how.context = context_;
    how.origin = config_.own_origin;
    how.automation = config_.automation;
    how.icon = config_.window_icon;
    if (bridge_)
      how.content_for = [bridge = bridge_](const std::string& label) { return bridge->content_manager(label); };
    if (bridge_)
      how.may_locate = [weak = std::weak_ptr(bridge_)](const std::string& label) {
        auto bridge = weak.lock();
        return bridge && bridge->source_of(label).kind == InvokeSource::Kind::OwnPage;
      };
    windows_->make(settings, how);
  }

  void create_context() {
    WebKitWebsiteDataManager* manager = nullptr;
    if (config_.website_data_dir.empty()) {
      // No place to keep it (the data directory cannot be resolved): web storage lives in memory.
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      std::error_code ec;
      std::filesystem::create_directories(config_.website_data_dir, ec);
      auto data = (config_.website_data_dir / "data").string();
      auto cache = (config_.website_data_dir / "cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (!config_.extensions_dir.empty()) {
      webkit_web_context_set_web_extensions_directory(context_, config_.extensions_dir.c_str());
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
      for (const auto& [from, to] : config_.request_rewrites)
        g_variant_builder_add(&builder, "(ss)", from.c_str(), to.c_str());
      webkit_web_context_set_web_extensions_initialization_user_data(context_, g_variant_builder_end(&builder));
    }
    for (auto& [scheme, handler] : config_.schemes) detail::register_scheme(context_, scheme, handler, app_);
    if (config_.automation) {
      std::weak_ptr<Startup> weak = weak_from_this();
      allow_automation(
          context_, config_.product_name,
          [weak] {
            if (auto self = weak.lock()) self->finish_start();
          },
          [weak] {
            if (auto self = weak.lock()) self->quit(0);
          });
    }
  }

  std::weak_ptr<App> app_;  // for the run time of the scheme tasks; never held
  WebviewConfig config_;
  std::shared_ptr<ShellWindows> windows_;
  std::shared_ptr<IpcBridge> bridge_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Tray> tray_;
  bool started_ = false;
  bool first_page_loaded_ = false;
  bool finish_queued_ = false;
  bool finished_start_ = false;
  gulong first_draw_handler_ = 0;
  GDBusConnection* session_bus_ = nullptr;  // kept for the life of the process
  std::optional<int> exit_code_;
};

}  // namespace

int run_webview_app(std::shared_ptr<App> app, WebviewConfig config) {
  // The parts by job, none holding the application: the windows and the events are the
  // application's (it holds them), the bridge reaches it weakly, the start-up ties them together.
  auto windows = std::make_shared<ShellWindows>(config.on_window_event);
  auto events = std::make_shared<EventPump>();
  PageKinds kinds{config.own_scheme, config.data_page_prefixes};
  auto scripts = config.scripts;
  auto startup = std::make_shared<Startup>(app, std::move(config), windows);
  std::weak_ptr<Startup> weak = startup;
  startup->connect(std::make_shared<IpcBridge>(app, std::move(kinds), std::move(scripts), [weak] {
    if (auto s = weak.lock()) s->finish_start();
  }));
  app->set_window_host(windows);
  app->add_event_sink(events);
  app->set_exit_handler([weak](int code) {
    if (auto s = weak.lock()) s->quit(code);
  });
  return startup->run();
}

}  // namespace tovra::gtk
