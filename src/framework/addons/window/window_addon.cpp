/*
 * Answers pages' questions about the application's GTK windows, such as state, geometry, theme and
 * monitors, and can toggle maximising. register_window_queries builds the command tables and hands
 * them to register_commands under the modules "window" and "webview". Entries about one window are
 * wrapped by query, which takes a label from the call, then finds the window and runs the entry
 * inside gtk::call_main, since GTK calls belong on the thread that runs its main loop. Window and
 * monitor geometry is reported as GDK's logical value times the integer scale factor. Depending on
 * the entry, something absent is answered with JSON null or with an error.
 */
#include "framework/addons/window/window_addon.h"

#include <gtk/gtk.h>

#include <future>

#include <fmt/format.h>

#include "framework/gtk/main_lane.h"
#include "framework/gtk/window_registry.h"

namespace tovra::addons::window {
namespace {

using Query = std::function<Result<OrderedJson>(GtkWindow*)>;

// The application's windows, from the one registry, in label order.
std::vector<std::pair<std::string, GtkWindow*>> app_windows() {
  // Both callers run this inside gtk::call_main, and a new caller has to do the same before
  // touching the window pointers.
  std::vector<std::pair<std::string, GtkWindow*>> out;
  for (const auto& w : gtk::WindowRegistry::instance().all()) out.emplace_back(w.label, w.window);
  return out;
}

// Picks the window a call is about: a string "label" in a JSON object payload, otherwise the
// sender's own window. A payload that is not JSON, not an object, or has a label of another type,
// such as {"label": 5}, falls back to the sender without an error.
std::string label_of(const Invocation& inv) {
  const auto& payload = inv.payload();
  if (std::holds_alternative<Json>(payload)) {
    const Json& args = std::get<Json>(payload);
    // The order of these tests matters: operator[] on a const object must not be used with a
    // missing key, so contains comes first.
    if (args.is_object() && args.contains("label") && args["label"].is_string())
      return args["label"].get<std::string>();
  }
  return inv.source().window;
}

// Turns a function on a GtkWindow into a command. The label is read from the invocation first,
// then the lookup and q run together in one gtk::call_main step, so no window pointer is carried
// from one thread to another. Both lambdas hold q by value, because the command outlives this
// function.
AddonCommand query(Query q) {
  return answering_async([q](const Invocation& inv) -> Result<OrderedJson> {
    std::string label = label_of(inv);
    return gtk::call_main([label, q]() -> Result<OrderedJson> {
      // An unknown label, or one whose window is already gone from the lookup, ends in the error
      // below, so q can rely on a non-null window.
      if (GtkWindow* w = gtk::find_window(label)) return q(w);
      return fail(fmt::format("window not found: {}", label));
    });
  });
}

// A window that is not yet realized has no GdkWindow. Its state then counts as no bits set, so
// every flag built on this reads false instead of failing.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

// The window's web view: its only child, or the last child of a box below a menu bar.
GtkWidget* web_view_of(GtkWindow* w) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
  if (child && GTK_IS_BOX(child)) {
    // gtk_container_get_children returns a new list that the caller owns, while the widgets in it
    // still belong to the container. That is why the list is freed below and the child is not.
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    // An empty box gives a null list, for which g_list_last returns null too, and the result is
    // then nullptr. Callers must check for that.
    GList* last = g_list_last(children);
    child = last ? GTK_WIDGET(last->data) : nullptr;
    g_list_free(children);
  }
  return child;
}

OrderedJson size(int width, int height) { return OrderedJson{{"width", width}, {"height", height}}; }
OrderedJson position(int x, int y) { return OrderedJson{{"x", x}, {"y", y}}; }

// Describes a monitor in device pixels. GDK gives geometry in logical pixels, so a monitor of 1920
// by 1080 at scale 2 is reported as 3840 by 2160, and its origin is multiplied in the same way. A
// null monitor becomes JSON null, which lets callers pass on GDK's result unchecked.
OrderedJson monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // GDK may not know the model. The null pointer has to become JSON null here, because a JSON
  // string cannot be built from it.
  return OrderedJson{{"name", model ? OrderedJson(model) : OrderedJson(nullptr)},
                     {"size", size(r.width * scale, r.height * scale)},
                     {"position", position(r.x * scale, r.y * scale)},
                     {"scaleFactor", scale}};
}

// Builds a command that fails on each call with the same text, formatted once at registration,
// such as "window|activity_name is not available on this platform".
AddonCommand unavailable(std::string module, std::string command) {
  return answering([text = fmt::format("{}|{} is not available on this platform", module, command)](
                       const Invocation&) -> Result<OrderedJson> { return fail(text); });
}

// Adapts a yes-or-no test to the Query shape, so that query can wrap it like the other entries.
Query flag(std::function<bool(GtkWindow*)> f) {
  return [f](GtkWindow* w) -> Result<OrderedJson> { return OrderedJson(f(w)); };
}

// Finds the monitor that contains a point given in the same scaled coordinates that monitor_json
// reports. The first match wins, and a point outside all monitors is answered with JSON null, not
// an error.
Result<OrderedJson> monitor_from_point(const Invocation&, double x, double y) {
  return gtk::call_main([x, y]() -> Result<OrderedJson> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return fail("there is no display");
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      int s = gdk_monitor_get_scale_factor(m);
      // The right and bottom edges are exclusive, so neighbours do not both claim a shared edge.
      // With two monitors 1920 wide side by side at scale 1, x = 1919 is on the first and x = 1920
      // on the second.
      if (x >= r.x * s && x < (r.x + r.width) * s && y >= r.y * s && y < (r.y + r.height) * s) return monitor_json(m);
    }
    return OrderedJson(nullptr);
  });
}

}  // namespace

void register_window_queries(App& app) {
  // Makes a query that tests one GdkWindowState bit. It builds on state_of, so a window that is
  // not realized answers false.
  auto state = [](GdkWindowState bit) { return flag([bit](GtkWindow* w) { return (state_of(w) & bit) != 0; }); };
  std::map<std::string, AddonCommand, std::less<>> window{
      {"get_all_windows", answering_async([](const Invocation&) -> Result<OrderedJson> {
         return gtk::call_main([]() -> Result<OrderedJson> {
           OrderedJson labels = OrderedJson::array();
           for (auto& [name, w] : app_windows()) labels.push_back(name);
           return labels;
         });
       })},
      {"title", query([](GtkWindow* w) -> Result<OrderedJson> {
         const char* t = gtk_window_get_title(w);
         // A window without a title gives a null pointer, which is answered as an empty string.
         return OrderedJson(t ? t : "");
       })},
      {"is_visible", query(flag([](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; }))},
      {"is_focused", query(flag([](GtkWindow* w) { return gtk_window_is_active(w) != 0; }))},
      {"is_decorated", query(flag([](GtkWindow* w) { return gtk_window_get_decorated(w) != 0; }))},
      {"is_resizable", query(flag([](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; }))},
      {"is_maximizable", query(flag([](GtkWindow* w) { return gtk_window_get_resizable(w) != 0; }))},
      {"is_minimizable", query(flag([](GtkWindow*) { return true; }))},
      {"is_closable", query(flag([](GtkWindow* w) { return gtk_window_get_deletable(w) != 0; }))},
      {"is_enabled", query(flag([](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0; }))},
      {"is_maximized", query(state(GDK_WINDOW_STATE_MAXIMIZED))},
      {"is_minimized", query(state(GDK_WINDOW_STATE_ICONIFIED))},
      {"is_fullscreen", query(state(GDK_WINDOW_STATE_FULLSCREEN))},
      {"is_always_on_top", query(state(GDK_WINDOW_STATE_ABOVE))},
      {"scale_factor", query([](GtkWindow* w) -> Result<OrderedJson> {
         // GTK 3 has integer scale factors here. The conversion makes the JSON value a
         // floating-point number.
         return OrderedJson(double(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
       })},
      {"inner_size", query([](GtkWindow* w) -> Result<OrderedJson> {
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         // The allocation is in logical pixels: 800 by 600 at scale 2 is answered as 1600 by 1200.
         return size(gtk_widget_get_allocated_width(GTK_WIDGET(w)) * scale,
                     gtk_widget_get_allocated_height(GTK_WIDGET(w)) * scale);
       })},
      {"outer_size", query([](GtkWindow* w) -> Result<OrderedJson> {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         // Without a GdkWindow there is no frame to measure, so this fails instead of answering a
         // size of zero.
         if (!g) return fail("the window is not shown");
         GdkRectangle r;
         // The frame extents take in the window manager's title bar and borders, which the
         // allocation used by inner_size does not.
         gdk_window_get_frame_extents(g, &r);
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return size(r.width * scale, r.height * scale);
       })},
      {"inner_position", query([](GtkWindow* w) -> Result<OrderedJson> {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         if (!g) return fail("the window is not shown");
         int x = 0, y = 0;
         // The origin is that of the GdkWindow itself in root coordinates, without the window
         // manager's frame. outer_position uses the frame's corner instead.
         gdk_window_get_origin(g, &x, &y);
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return position(x * scale, y * scale);
       })},
      {"outer_position", query([](GtkWindow* w) -> Result<OrderedJson> {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         if (!g) return fail("the window is not shown");
         GdkRectangle r;
         gdk_window_get_frame_extents(g, &r);
         int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
         return position(r.x * scale, r.y * scale);
       })},
      {"theme", query([](GtkWindow*) -> Result<OrderedJson> {
         gboolean dark = FALSE;
         gchar* name = nullptr;
         // g_object_get hands out a copy of the theme name, which has to be freed below, and its
         // argument list must end with nullptr.
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                      nullptr);
         // Either the explicit preference or a theme name such as "Adwaita-dark" is enough. The
         // name may be null, so it is checked before a string_view is made from it. The match is
         // case-sensitive and knows the two spellings tested here.
         bool is_dark = dark || (name && std::string_view(name).find("dark") != std::string_view::npos) ||
                        (name && std::string_view(name).find("Dark") != std::string_view::npos);
         g_free(name);
         return OrderedJson(is_dark ? "dark" : "light");
       })},
      {"current_monitor", query([](GtkWindow* w) -> Result<OrderedJson> {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
         // Unlike the size and position queries, a window that is not realized is no error here:
         // it has no current monitor, so the answer is null.
         if (!g) return OrderedJson(nullptr);
         return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(g), g));
       })},
      {"primary_monitor", query([](GtkWindow* w) -> Result<OrderedJson> {
         // GDK returns null when no primary monitor is configured, and monitor_json turns that
         // into JSON null.
         return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w))));
       })},
      {"available_monitors", query([](GtkWindow* w) -> Result<OrderedJson> {
         GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
         OrderedJson out = OrderedJson::array();
         for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
           out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
         return out;
       })},
      {"monitor_from_point", Command(Lane::Worker, decoded<monitor_from_point>("x", "y"))},
      {"cursor_position", query([](GtkWindow* w) -> Result<OrderedJson> {
         GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
         // A display may have no seat, and a seat may have no pointer. Both cases end in the same
         // error.
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!pointer) return fail("there is no pointer");
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         return position(x, y);
       })},
      {"internal_toggle_maximize", query([](GtkWindow* w) -> Result<OrderedJson> {
         // A window of fixed size is left as it is, and the call still succeeds with null, so the
         // page cannot tell this case from a toggle.
         if (!gtk_window_get_resizable(w)) return OrderedJson(nullptr);
         if (gtk_window_is_maximized(w))
           gtk_window_unmaximize(w);
         else
           gtk_window_maximize(w);
         return OrderedJson(nullptr);
       })},
      {"activity_name", unavailable("window", "activity_name")},
      {"scene_identifier", unavailable("window", "scene_identifier")},
  };
  register_commands(app, "window", std::move(window));

  register_commands(app, "webview",
                    {
                        {"get_all_webviews", answering_async([](const Invocation&) -> Result<OrderedJson> {
                           return gtk::call_main([]() -> Result<OrderedJson> {
                             OrderedJson out = OrderedJson::array();
                             // A window has one web view, which goes by the window's label, so
                             // both members carry the same name.
                             for (auto& [name, w] : app_windows())
                               out.push_back(OrderedJson{{"windowLabel", name}, {"label", name}});
                             return out;
                           });
                         })},
                        // Each window holds exactly one web view, filling it but for a menu bar.
                        {"webview_position", query([](GtkWindow* w) -> Result<OrderedJson> {
                           GtkWidget* child = web_view_of(w);
                           if (!child) return fail("the window holds no web view");
                           GtkAllocation a;
                           gtk_widget_get_allocation(child, &a);
                           int scale = gtk_widget_get_scale_factor(child);
                           // A web view placed directly in the window is at 0, 0 by definition.
                           // Inside a box its allocation gives the offset: below a menu bar 25
                           // logical pixels high, at scale 2, y is 50.
                           return position(child == gtk_bin_get_child(GTK_BIN(w)) ? 0 : a.x * scale,
                                           child == gtk_bin_get_child(GTK_BIN(w)) ? 0 : a.y * scale);
                         })},
                        {"webview_size", query([](GtkWindow* w) -> Result<OrderedJson> {
                           GtkWidget* child = web_view_of(w);
                           if (!child) return fail("the window holds no web view");
                           // The size is that of the web view widget, so a menu bar above it is
                           // not counted, whereas inner_size measures the whole window.
                           int scale = gtk_widget_get_scale_factor(child);
                           return size(gtk_widget_get_allocated_width(child) * scale,
                                       gtk_widget_get_allocated_height(child) * scale);
                         })},
                        {"internal_toggle_devtools", answering([](const Invocation&) -> Result<OrderedJson> {
                           return fail("the developer tools are not available in this build");
                         })},
                    });
}

}  // namespace tovra::addons::window
