/*
 * Builds each window and its web view, wires their signals, and enters the pair in WindowRegistry,
 * which is where later calls find it by label. Commands hop to the window's thread through
 * with_window(), look the label up there and act on the result. A user's close, a view's close
 * signal and the close command all ask dispatch_close(), whose answer keeps the window or lets it
 * be destroyed; destruction then takes it out of the registry. The object must be owned by a
 * shared_ptr, because signal handlers reach it through a weak pointer.
 */
#include "framework/gtk/gtk_windows.h"

#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"

namespace tovra::gtk {

// Carried by a window's signal handlers; freed with the window.
struct ShellWindows::Entry {
  // Weak, because a window may outlive its ShellWindows. With the owner gone, delete-event answers
  // FALSE and GTK closes the window without asking anyone.
  std::weak_ptr<ShellWindows> owner;
  std::string label;
  GtkWindow* window = nullptr;
  // Copied out of Making, which make() only borrows for the length of the call.
  std::function<bool(const std::string& label)> may_locate;
};

ShellWindows::ShellWindows(std::function<void(WindowHost&, WindowEvent&)> on_event) : on_event_(std::move(on_event)) {}

void ShellWindows::make(const WindowSettings& settings, const Making& how) {
  auto* window = GTK_WINDOW(gtk_application_window_new(how.app));
  gtk_widget_set_name(GTK_WIDGET(window), settings.label.c_str());
  gtk_window_set_title(window, settings.title.c_str());
  // The window takes its own reference on the icon, so ours is dropped at once. If no pixbuf can
  // be made, the window simply gets no icon here.
  if (how.icon) {
    if (GdkPixbuf* icon = detail::pixbuf_from(*how.icon)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }

  WebKitUserContentManager* content =
      how.content_for ? how.content_for(settings.label) : webkit_user_content_manager_new();
  // A related view takes its web context and automation from the first one.
  auto first = this->first();
  // With a first window alive, how.context and how.automation are not used; they count only when
  // first() finds nothing.
  auto* view = first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                                    "related-view", first->view, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", how.context,
                                                    "user-content-manager", content, "is-controlled-by-automation",
                                                    how.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference on the content manager by now; this gives up the one from
  // creation.
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Showing the window later does not show its children, so the view is shown here even when the
  // window starts hidden.
  gtk_widget_show(GTK_WIDGET(view));

  int width = int(settings.width), height = int(settings.height);
  if (settings.resizable) {
    gtk_window_set_default_size(window, width, height);
    if (settings.min_width || settings.min_height) {
      // One minimum may be set without the other: a minimum width of 400 alone gives 400 by 0,
      // which leaves the height unrestricted by the settings.
      GdkGeometry hints{};
      hints.min_width = int(settings.min_width.value_or(0));
      hints.min_height = int(settings.min_height.value_or(0));
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
  } else {
    // A window that cannot be resized takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_window_set_resizable(window, FALSE);
  }
  gtk_window_set_decorated(window, settings.decorations);
  if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  auto* entry = new Entry{weak_from_this(), settings.label, window, how.may_locate};
  // The window frees the entry when it is finalized, which comes after its "destroy" signal, so
  // the handler for that signal can still read it.
  g_object_set_data_full(G_OBJECT(window), "tovra-window", entry,
                         [](gpointer data) { delete static_cast<Entry*>(data); });
  // TRUE stops GTK's default of destroying the window, so it is returned just when the handler set
  // prevent_close.
  g_signal_connect(window, "delete-event", detail::callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* e = static_cast<Entry*>(data);
                     auto owner = e->owner.lock();
                     return owner && owner->dispatch_close(e->label) ? TRUE : FALSE;
                   }),
                   entry);
  // Runs whichever way the window goes, by GTK's default after delete-event or by request_close(),
  // so neither has to touch the registry itself.
  g_signal_connect(window, "destroy", detail::callback([](GtkWidget*, gpointer data) {
                     auto* e = static_cast<Entry*>(data);
                     WindowRegistry::instance().remove(e->label, e->window);
                   }),
                   entry);
  g_signal_connect(window, "focus-in-event", detail::callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* e = static_cast<Entry*>(data);
                     if (auto owner = e->owner.lock()) owner->notify(e->label, WindowEvent::Kind::Focused);
                     // FALSE lets GTK go on with its own focus handling.
                     return FALSE;
                   }),
                   entry);
  // The position (WebKitGTK asks GeoClue) goes to the program's own pages only; every other
  // request keeps WebKit's default, a refusal.
  g_signal_connect(view, "permission-request",
                   detail::callback([](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                     auto* e = static_cast<Entry*>(data);
                     if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;
                     if (e->may_locate && e->may_locate(e->label))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     // Tells WebKit the request has been answered; both branches above end here.
                     return TRUE;
                   }),
                   entry);
  if (how.automation) {
    // A page or the driver closing the view is a close request like any other.
    g_signal_connect(view, "close", detail::callback([](WebKitWebView*, gpointer data) {
                       auto* e = static_cast<Entry*>(data);
                       if (auto owner = e->owner.lock()) owner->request_close(e->label);
                     }),
                     entry);
  }

  // The slash is added here, so a page is named without one in front: "a.html" gives
  // ORIGIN/a.html, while "/a.html" would give two slashes.
  std::string url = fmt::format("{}/{}", how.origin, settings.page);
  webkit_web_view_load_uri(view, url.c_str());
  // The page starts loading even if the window stays hidden until show().
  if (settings.visible) gtk_widget_show(GTK_WIDGET(window));

  WindowRegistry::instance().add(AppWindow{settings.label, window, view});
  // Set once and not moved on to a later window when the first one goes. From then on first() is
  // empty, and further views are made with how.context.
  if (!first_window_) {
    first_window_ = window;
    first_label_ = settings.label;
  }
}

// The stored pointer may dangle once the window is destroyed, so it is compared and not followed;
// the registry supplies the live window. Comparing it as well as the label tells a later window
// under the same label from the first.
std::optional<AppWindow> ShellWindows::first() const {
  if (!first_window_) return std::nullopt;
  auto found = WindowRegistry::instance().find(first_label_);
  if (!found || found->window != first_window_) return std::nullopt;
  return found;
}

// Asks the registry straight from the calling thread, without waiting for the main loop; the
// window may be gone by the time the caller acts on the answer.
bool ShellWindows::has_window(std::string_view label) const { return WindowRegistry::instance().contains(label); }

template <class F>
Result<void> ShellWindows::with_window(std::string_view label, F action) {
  // Lookup and action run in one go on the window's thread, so no other main loop work can destroy
  // the window between them. The caller waits for the outcome, and gets an error for an unknown
  // label or an ended loop.
  return call_main([name = std::string(label), action]() -> Result<void> {
    auto window = WindowRegistry::instance().find(name);
    if (!window) return fail(fmt::format("window not found: {}", name));
    action(*window);
    return {};
  });
}

Result<void> ShellWindows::show(std::string_view label) {
  return with_window(label, [](const AppWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Result<void> ShellWindows::hide(std::string_view label) {
  return with_window(label, [](const AppWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Result<void> ShellWindows::unminimize(std::string_view label) {
  return with_window(label, [](const AppWindow& w) { gtk_window_deiconify(w.window); });
}

// gtk_window_present() also shows a hidden window and restores a minimized one, which unminimize()
// alone does not do for a hidden window.
Result<void> ShellWindows::set_focus(std::string_view label) {
  return with_window(label, [](const AppWindow& w) { gtk_window_present(w.window); });
}

// Succeeds once the request has been made, even if the handler then keeps the window.
Result<void> ShellWindows::close(std::string_view label) {
  return with_window(label, [self = shared_from_this()](const AppWindow& w) { self->request_close(w.label); });
}

// The handler runs before this returns and answers by changing the event. With no handler
// prevent_close stays false, and the close goes ahead.
bool ShellWindows::dispatch_close(const std::string& label) {
  WindowEvent event{label, WindowEvent::Kind::CloseRequested, false};
  if (on_event_) on_event_(*this, event);
  return event.prevent_close;
}

// A close request, from the user or from a command: the handler decides whether it happens.
void ShellWindows::request_close(const std::string& label) {
  if (dispatch_close(label)) return;
  // Looked up afresh, since the handler may already have destroyed the window.
  // gtk_widget_destroy() sends no delete-event, so the handler is not asked a second time.
  if (auto window = WindowRegistry::instance().find(label)) gtk_widget_destroy(GTK_WIDGET(window->window));
}

// For events that only inform: whatever the handler puts in prevent_close is ignored.
void ShellWindows::notify(const std::string& label, WindowEvent::Kind kind) {
  WindowEvent event{label, kind, false};
  if (on_event_) on_event_(*this, event);
}

}  // namespace tovra::gtk
