// The application on GTK: a GtkApplication (its D-Bus name keeps one instance per session), one
// GtkWindow + WebKitWebView per window definition sharing one web context, the IPC bridge, the
// events and the window host that commands use.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"
#include "framework/invoke_key.h"
#include "framework/json.h"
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
        log::warn("tovra_maps_macos", "Work for the window's thread arrived after the main loop ended; dropped ({} so far)", n);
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
  if (!left.empty()) log::info("tovra_maps_macos", "The main loop ended with {} piece(s) of work for it; dropped", left.size());
  // Dropping the work wakes whoever waits for it (call_main) with an error.
  left.clear();
}

std::shared_ptr<Loop> main_loop() {
  static const std::shared_ptr<Loop> loop = std::make_shared<MainLoop>();
  return loop;
}


namespace {

constexpr const char* kIpcHandler = "tovra";
constexpr guint kFinishStartTimeoutMs = 1500;

class Shell;

struct Window {
  Shell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

class Shell : public WindowHost, public EventSink, public SetupContext {
 public:
  Shell(std::shared_ptr<App> app, WebviewConfig config) : app_(std::move(app)), config_(std::move(config)) {}

  // --- WindowHost (any thread) ---
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
  }

  Result<void> show(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }
  Result<void> hide(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  Result<void> unminimize(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_deiconify(w.window); });
  }
  Result<void> set_focus(std::string_view label) override {
    return with_window(label, [](Window& w) { gtk_window_present(w.window); });
  }
  Result<void> close(std::string_view label) override {
    return with_window(label, [this](Window& w) { request_close(w); });
  }

  // --- EventSink (any thread) ---
  // Events wait in a bounded queue and reach the pages in batches from the main loop, so that a
  // flood of them neither grows memory without end nor holds back the answers to commands.
  void emit(std::string_view event, const OrderedJson& payload) override { queue_event(event, std::nullopt, payload); }

  void emit_superseding(std::string_view event, std::string_view key, const OrderedJson& payload) override {
    queue_event(event, std::string(key), payload);
  }

  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    queue_event(event, std::nullopt, payload, std::string(window));
  }

  // --- SetupContext (main thread) ---
  Tray* tray(std::string_view id) override { return id == "main" ? tray_.get() : nullptr; }

  int run() {
    const char* id = config_.application_id.c_str();
    GtkApplication* gapp = gtk_application_new(g_application_id_is_valid(id) ? id : nullptr, G_APPLICATION_DEFAULT_FLAGS);
    gapp_ = gapp;
    g_signal_connect(gapp, "activate", detail::callback([](GApplication*, gpointer data) {
                       static_cast<Shell*>(data)->activate();
                     }),
                     this);
    // The one-instance check needs the session bus, the windows need the display and the web
    // context: the bus connection is made on a worker while this thread prepares the others, so
    // the registration below finds it ready instead of waiting for it before anything starts.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, [](GObject*, GAsyncResult* result, gpointer data) {
      static_cast<Shell*>(data)->session_bus_ = g_bus_get_finish(result, nullptr);
    }, this);
    if (gtk_init_check(nullptr, nullptr)) create_context();
    int status = 0;
    {
      // Tasks started from the window's thread complete on it.
      Loop::Scope on_main(main_loop());
      status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
    }
    close_main_lane();
    unanswered_.clear();
    if (exit_code_) status = *exit_code_;
    return status;
  }

  void quit(int code) {
    (void)post_main([this, code] {
      if (!exit_code_) exit_code_ = code;
      if (gapp_) g_application_quit(G_APPLICATION(gapp_));
    });
  }

 private:
  template <class F>
  Result<void> with_window(std::string_view label, F action) {
    std::string name(label);
    return call_main([this, name, action]() -> Result<void> {
      Window* window = nullptr;
      {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(name);
        if (it != windows_.end()) window = it->second.get();
      }
      if (!window) return fail(fmt::format("window not found: {}", name));
      action(*window);
      return {};
    });
  }

  void queue_event(std::string_view event, std::optional<std::string> key, const OrderedJson& payload,
                   std::string window = {}) {
    std::string script = fmt::format(
        "window.__TOVRA_INTERNALS__ && window.__TOVRA_INTERNALS__.emit({}, {});", Json(std::string(event)).dump(),
        payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    if (events_.push(std::string(event), std::move(key), std::move(script), std::move(window)) == EventQueue::Pushed::First)
      schedule_events();
  }

  void schedule_events() {
    std::weak_ptr<Shell> weak = weak_self_;
    (void)post_main_later([weak] {
      if (auto self = weak.lock()) self->deliver_events();
    });
  }

  // One batch per turn of the loop; what is left waits for the next turn.
  void deliver_events() {
    constexpr size_t kEventsPerTurn = 256;
    auto batch = events_.take(kEventsPerTurn);
    std::vector<std::pair<std::string, WebKitWebView*>> views;
    {
      std::lock_guard lock(mutex_);
      for (auto& [label, window] : windows_) views.emplace_back(label, window->view);
    }
    for (const auto& entry : batch)
      for (const auto& [label, view] : views)
        if (entry.window.empty() || entry.window == label)
          webkit_web_view_evaluate_javascript(view, entry.text.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (events_.size() > 0) schedule_events();
  }

  // A close request, from the user or from a command: the handler decides whether it happens.
  void request_close(Window& window) {
    if (!dispatch_close(window)) destroy(window);
  }

  // True when the handler kept the window.
  bool dispatch_close(Window& window) {
    WindowEvent event{window.label, WindowEvent::Kind::CloseRequested, false};
    if (config_.on_window_event) config_.on_window_event(*this, event);
    return event.prevent_close;
  }

  void destroy(Window& window) {
    std::unique_ptr<Window> owned;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(window.label);
      if (it == windows_.end()) return;
      owned = std::move(it->second);
      windows_.erase(it);
    }
    gtk_widget_destroy(GTK_WIDGET(owned->window));
  }

  void window_event(Window& window, WindowEvent::Kind kind) {
    WindowEvent event{window.label, kind, false};
    if (config_.on_window_event) config_.on_window_event(*this, event);
  }

  void activate() {
    if (started_) {
      // Another launch in this session handed over to us.
      finish_start();
      if (config_.on_reopen) config_.on_reopen(*this);
      return;
    }
    started_ = true;
    g_application_hold(G_APPLICATION(gapp_));  // keep running with every window hidden
    if (!context_) create_context();
    // What is on screen at start (the splash) comes first. Hidden windows, the tray and the
    // set-up step wait until its page has painted, so none of them holds it back.
    for (const auto& options : config_.windows)
      if (options.visible) create_window(options);
    Window* first = first_window();
    if (!first) return finish_start();
    g_signal_connect(first->view, "load-changed", detail::callback([](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->first_page_loaded_ = true;
                     }),
                     this);
    first_draw_handler_ = g_signal_connect_after(first->view, "draw", detail::callback([](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                             auto* shell = static_cast<Shell*>(data);
                             if (shell->first_page_loaded_) shell->finish_start_soon();
                             return FALSE;
                           }),
                           this);
    // A page that never finishes loading must not keep the rest from starting.
    g_timeout_add_full(G_PRIORITY_DEFAULT, kFinishStartTimeoutMs, [](gpointer data) -> gboolean {
      static_cast<Shell*>(data)->finish_start();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  // After the frame on screen is drawn, from the loop, not inside the drawing.
  void finish_start_soon() {
    if (finish_queued_) return;
    finish_queued_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
      static_cast<Shell*>(data)->finish_start();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  // The rest of the start: hidden windows, the tray, then the set-up step. Runs once; anything
  // that needs it earlier (a page's message, a second launch, the test driver) runs it first.
  void finish_start() {
    if (finished_start_ || !started_) return;
    finished_start_ = true;
    if (Window* first = first_window(); first && first_draw_handler_) g_signal_handler_disconnect(first->view, first_draw_handler_);
    first_draw_handler_ = 0;
    for (const auto& options : config_.windows)
      if (!options.visible) create_window(options);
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

  // The first window made, while it still exists.
  Window* first_window() {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_)
      if (window.get() == first_view_window_) return first_view_window_;
    return nullptr;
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
    for (auto& [scheme, handler] : config_.schemes) detail::register_scheme(context_, scheme, handler);
    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", detail::callback([](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         static_cast<Shell*>(data)->automation_started(session);
                       }),
                       this);
    }
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", detail::callback([](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       return static_cast<Shell*>(data)->next_automation_view();
                     }),
                     this);
    g_signal_connect(session, "will-close", detail::callback([](WebKitAutomationSession*, gpointer data) {
                       static_cast<Shell*>(data)->quit(0);
                     }),
                     this);
  }

  // The driver asks for a view to start with: the main window's first, then the others.
  WebKitWebView* next_automation_view() {
    finish_start();
    std::lock_guard lock(mutex_);
    std::vector<WebKitWebView*> order;
    if (auto it = windows_.find("main"); it != windows_.end()) order.push_back(it->second->view);
    for (auto& [label, window] : windows_)
      if (label != "main") order.push_back(window->view);
    if (automation_handed_ < order.size()) return order[automation_handed_++];
    return nullptr;
  }

  void create_window(const WindowOptions& options) {
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->label = options.label;
    window->window = GTK_WINDOW(gtk_application_window_new(gapp_));
    gtk_widget_set_name(GTK_WIDGET(window->window), options.label.c_str());  // how add-ons find it
    gtk_window_set_title(window->window, options.title.c_str());
    if (config_.window_icon) {
      if (GdkPixbuf* icon = detail::pixbuf_from(*config_.window_icon)) {
        gtk_window_set_icon(window->window, icon);
        g_object_unref(icon);
      }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : config_.scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(invoke_key_.fill(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    std::string signal = fmt::format("script-message-with-reply-received::{}", kIpcHandler);
    g_signal_connect(content, signal.c_str(),
                     detail::callback([](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* w = static_cast<Window*>(data);
                       w->shell->on_message(*w, value, reply);
                       return TRUE;
                     }),
                     window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler, nullptr);

    // Every view after the first shares the first one's web process: one process for all the
    // windows instead of one each (a hidden splash would otherwise keep its own alive).
    Window* first = first_window();
    WebKitWebView* related = first ? first->view : nullptr;
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                content, "is-controlled-by-automation",
                                                config_.automation ? TRUE : FALSE, "related-view", related, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));

    int width = int(options.width), height = int(options.height);
    if (options.resizable) {
      gtk_window_set_default_size(window->window, width, height);
      if (options.min_width || options.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(options.min_width.value_or(0));
        hints.min_height = int(options.min_height.value_or(0));
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
      }
    } else {
      // A window that cannot be resized takes the size its content asks for.
      gtk_widget_set_size_request(GTK_WIDGET(window->view), width, height);
      gtk_window_set_resizable(window->window, FALSE);
    }
    gtk_window_set_decorated(window->window, options.decorations);
    if (options.center) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);

    g_signal_connect(window->window, "delete-event", detail::callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* w = static_cast<Window*>(data);
                       return w->shell->dispatch_close(*w) ? TRUE : FALSE;
                     }),
                     window.get());
    g_signal_connect(window->window, "destroy", detail::callback([](GtkWidget*, gpointer data) {
                       auto* w = static_cast<Window*>(data);
                       w->shell->forget(*w);
                     }),
                     window.get());
    g_signal_connect(window->window, "focus-in-event", detail::callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* w = static_cast<Window*>(data);
                       w->shell->window_event(*w, WindowEvent::Kind::Focused);
                       return FALSE;
                     }),
                     window.get());
    if (config_.automation) {
      // A page or the driver closing the view is a close request like any other.
      g_signal_connect(window->view, "close", detail::callback([](WebKitWebView*, gpointer data) {
                         auto* w = static_cast<Window*>(data);
                         w->shell->request_close(*w);
                       }),
                       window.get());
    }

    webkit_web_view_load_uri(window->view, options.url.c_str());
    if (options.visible) gtk_widget_show(GTK_WIDGET(window->window));

    std::lock_guard lock(mutex_);
    if (!first_view_window_) first_view_window_ = window.get();
    windows_[options.label] = std::move(window);
  }

  // The toolkit destroyed a window (a close the handler let through, or the application ending).
  void forget(Window& window) {
    std::unique_ptr<Window> owned;
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.label);
    if (it != windows_.end() && it->second.get() == &window) {
      owned = std::move(it->second);
      windows_.erase(it);
    }
    if (owned) retired_.push_back(std::move(owned));  // signal handlers may still hold the pointer
  }

  InvokeSource source_of(const Window& window) const {
    InvokeSource source;
    source.window = window.label;
    const char* uri = webkit_web_view_get_uri(window.view);
    source.url = uri ? uri : "";
    std::string scheme_prefix = config_.own_scheme + ":";
    source.kind = InvokeSource::Kind::Remote;
    if (!config_.own_scheme.empty() && source.url.starts_with(scheme_prefix)) source.kind = InvokeSource::Kind::OwnPage;
    for (const auto& prefix : config_.data_page_prefixes)
      if (source.url.starts_with(prefix)) source.kind = InvokeSource::Kind::LocalFile;
    return source;
  }

  void on_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    finish_start();  // a command may need the set-up step or another window
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // The answer is written out on the thread that gives it; the main thread only hands it over.
    auto answer = [reply, js](Result<OrderedJson> result) {
      std::optional<std::string> text;
      std::string error;
      if (result) text = result->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
      else error = std::move(result).error();
      (void)post_main([reply, js, text = std::move(text), error = std::move(error)] {
        if (text) {
          JSCValue* out = jsc_value_new_string(js, text->c_str());
          webkit_script_message_reply_return_value(reply, out);
          g_object_unref(out);
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    // A message without this run's key did not come from our page scripts: it gets no answer at
    // all, so a frame probing the channel learns nothing.
    std::weak_ptr<Shell> weak = weak_self_;
    auto drop = [reply, js, weak] {
      log::error("tovra_maps_macos", "A message to the native side without this run's invoke key was dropped");
      (void)post_main([reply, js, weak] {
        HeldReply held{reply, js};
        if (auto self = weak.lock()) self->hold_unanswered(std::move(held));
      });
    };
    if (!jsc_value_is_string(value)) return drop();
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);
    // Reading the message (a bulk import can be tens of megabytes) and dispatching it happen on
    // the intake thread, one message at a time, so that commands keep their arrival order.
    auto take = [app = app_, key = invoke_key_, text = std::move(text), source = source_of(window), answer, drop] {
      auto message = parse_json(text);
      if (!message || !message->is_object()) return drop();
      auto carried = message->find("key");
      if (carried == message->end() || !carried->is_string() || !key.matches(carried->get_ref<const std::string&>()))
        return drop();
      if (!message->contains("cmd") || !(*message)["cmd"].is_string()) return answer(fail("invalid IPC message"));
      std::string command = (*message)["cmd"].get<std::string>();
      Json args = message->contains("args") ? std::move((*message)["args"]) : Json::object();
      app->invoke(std::move(command), Payload(std::move(args)), source, answer);
    };
    if (auto taken = intake_.post(std::move(take)); !taken) answer(fail(taken.error()));
  }

  // WebKit answers a released reply with an empty value, so a dropped message's reply is kept
  // unanswered, up to a bound (past it the oldest goes), until the loop ends.
  struct HeldReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
    HeldReply(HeldReply&& other) noexcept : reply(std::exchange(other.reply, nullptr)), js(std::exchange(other.js, nullptr)) {}
    HeldReply& operator=(HeldReply&& other) noexcept {
      std::swap(reply, other.reply);
      std::swap(js, other.js);
      return *this;
    }
    ~HeldReply() {
      if (reply) webkit_script_message_reply_unref(reply);
      if (js) g_object_unref(js);
    }
  };
  static constexpr size_t kHeldRepliesMax = 256;

  void hold_unanswered(HeldReply held) {
    if (unanswered_.size() >= kHeldRepliesMax) unanswered_.pop_front();
    unanswered_.push_back(std::move(held));
  }

  std::shared_ptr<App> app_;
  WebviewConfig config_;
  std::deque<HeldReply> unanswered_;  // main thread only
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Tray> tray_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<Window>> retired_;
  size_t automation_handed_ = 0;
  bool started_ = false;
  Window* first_view_window_ = nullptr;  // the first window made; the others share its web process
  bool first_page_loaded_ = false;
  bool finish_queued_ = false;
  bool finished_start_ = false;
  gulong first_draw_handler_ = 0;
  GDBusConnection* session_bus_ = nullptr;  // kept for the life of the process
  std::optional<int> exit_code_;
  EventQueue events_;
  const InvokeKey invoke_key_ = InvokeKey::generate();
  ElasticPool intake_{"tovra-ipc", 1};

 public:
  std::weak_ptr<Shell> weak_self_;
};

}  // namespace

int run_webview_app(std::shared_ptr<App> app, WebviewConfig config) {
  auto shell = std::make_shared<Shell>(app, std::move(config));
  shell->weak_self_ = shell;
  app->set_window_host(shell);
  app->add_event_sink(shell);
  app->set_exit_handler([weak = std::weak_ptr<Shell>(shell)](int code) {
    if (auto s = weak.lock()) s->quit(code);
  });
  return shell->run();
}

}  // namespace tovra::gtk
