// The tray icon on a real display and a D-Bus session of the test's own. As a StatusNotifierItem
// it registers with a watcher stand-in (and again when a watcher comes back), shows its
// properties, announces its changes, turns the host's clicks into tray events and exports its
// menu over DBusMenu. Without a watcher it is an XEmbed icon whose buttons make the same events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "framework/gtk/desktop_libraries.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/gtk_tray.h"
#include "framework/log.h"
#include "gui/own_display.h"

namespace tovra::test {
namespace {

using namespace std::chrono_literals;
using Button = TrayIconEvent::Button;
using State = TrayIconEvent::ButtonState;
using Kind = TrayIconEvent::Kind;

// The limit for one pump_until call, not for a whole test. A wait ends as soon as its condition
// holds, so the length costs time only when something fails.
constexpr auto kDeadline = 30s;

// Runs the loop until `done` holds; false when the deadline passed first.
template <class F>
bool pump_until(F done) {
  // The condition is tested before the clock, so one that already holds succeeds without running
  // the loop at all.
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration doesn't block. A blocking one could wait for an event past the deadline, so
    // the loop sleeps for 1 ms only when nothing was ready and then looks at the condition again.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

using Variant = std::shared_ptr<GVariant>;
Variant own(GVariant* v) {
  return Variant(v ? g_variant_ref_sink(v) : nullptr, [](GVariant* p) {
    // A shared_ptr made from a null pointer and a deleter still calls that deleter, so the null
    // has to be caught here.
    if (p) g_variant_unref(p);
  });
}
std::string printed(const Variant& v) {
  if (!v) return "<none>";
  // FALSE leaves out type annotations, so expected values can be written as plain GVariant text: a
  // string as 'Active', a tooltip as ('', [], 'Tovra Maps', '').
  gchar* text = g_variant_print(v.get(), FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// Someone else on the session bus, with a connection of its own. Its calls are answered by this
// process's loop, which runs while it waits.
class Peer {
 public:
  Peer() {
    GError* error = nullptr;
    // A private connection, not the shared one from g_bus_get_sync, gives the peer a unique name
    // different from the tray's. The message-bus flag makes GIO say hello to the bus, without
    // which there would be no unique name.
    bus_ = g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
  }
  // Derived destructors run before this one, so they can still use bus_ to take back names,
  // objects and subscriptions before it is closed.
  virtual ~Peer() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  // The reply, or the error's text.
  std::pair<Variant, std::string> call(const std::string& dest, const std::string& path, const char* interface,
                                       const char* method, GVariant* args) {
    struct Out {
      bool done = false;
      Variant reply;
      std::string error;
    } out;
    // The call has to be asynchronous: the tray answers from this same thread's main loop, and a
    // synchronous call would block that loop until it timed out. The callback writes to `out` on
    // this stack frame, so it must run before the function returns. The call gives up after 10000
    // ms, well inside the 30 s that pump_until allows, so a missing answer arrives as an error
    // while `out` still exists.
    g_dbus_connection_call(
        bus_, dest.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Out*>(data);
          GError* error = nullptr;
          out->reply = own(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          if (error) out->error = error->message;
          g_clear_error(&error);
          out->done = true;
        },
        &out);
    EXPECT_TRUE(pump_until([&] { return out.done; })) << method;
    return {out.reply, out.error};
  }

  Variant property(const std::string& dest, const std::string& path, const char* name) {
    auto [reply, error] = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_EQ(error, "") << name;
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    // Get wraps the value in a variant inside a tuple. Unwrapping it lets callers compare the bare
    // value, such as 'Active'.
    g_variant_get(reply.get(), "(v)", &boxed);
    return own(boxed);
  }

 protected:
  GDBusConnection* bus_ = nullptr;
};

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// The desktop's StatusNotifierWatcher, as far as an item sees it: it takes registrations and
// hears what items announce.
class WatcherStandIn : public Peer {
 public:
  std::vector<std::pair<std::string, std::string>> registrations;  // (sender, what it registered)
  std::vector<std::string> heard;  // "NewIcon", "NewStatus Passive", "PropertiesChanged ItemIsMenu", ...

  WatcherStandIn() {
    // Parsed once and shared by every watcher the binary makes, so it is never freed.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer self) {
          const char* service = nullptr;
          // Both declared methods take a single string, so one format fits either. "&s" only
          // borrows the text from args, and emplace_back copies it into a std::string before args
          // goes away.
          g_variant_get(args, "(&s)", &service);
          if (std::string_view(method) == "RegisterStatusNotifierItem")
            static_cast<WatcherStandIn*>(self)->registrations.emplace_back(sender, service);
          // Host registrations are answered too, though not recorded. Without a reply the caller
          // would wait until its call timed out.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) -> GVariant* {
          std::string_view n = name;
          if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (n == "ProtocolVersion") return g_variant_new_int32(0);
          // Reached for RegisteredStatusNotifierItems, the one declared property not handled
          // above; it is always reported as an empty list.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    // The object and both subscriptions are in place before the name is requested below. An item
    // may register as soon as it sees the name appear, and a call that found no object would fail.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    subscriptions_[0] = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* args, gpointer self) {
          std::string text = signal;
          // Tells NewStatus, which carries the new status as its one argument, from signals
          // without arguments. The first is noted as "NewStatus Passive", the others by name
          // alone, such as "NewIcon".
          if (g_variant_n_children(args) == 1) {
            const char* status = nullptr;
            g_variant_get(args, "(&s)", &status);
            text += std::string(" ") + status;
          }
          static_cast<WatcherStandIn*>(self)->heard.push_back(text);
        },
        this, nullptr);
    // The first argument of PropertiesChanged is the interface whose properties changed. Matching
    // on it keeps out changes that other interfaces announce.
    subscriptions_[1] = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, "org.kde.StatusNotifierItem",
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args, gpointer self) {
          GVariantIter* changed = nullptr;
          g_variant_get(args, "(&sa{sv}as)", nullptr, &changed, nullptr);
          const char* name = nullptr;
          GVariant* value = nullptr;
          // g_variant_iter_loop frees the previous value at each step, so leaving this loop early
          // would leak one. The name is borrowed from the message and is copied into the noted
          // string.
          while (g_variant_iter_loop(changed, "{&sv}", &name, &value))
            static_cast<WatcherStandIn*>(self)->heard.push_back(std::string("PropertiesChanged ") + name);
          g_variant_iter_free(changed);
        },
        this, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<WatcherStandIn*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    // The bus grants the name asynchronously. Waiting for it here means that a test can create its
    // tray right after the constructor and the watcher is already there to be found.
    EXPECT_TRUE(pump_until([&] { return owned_; })) << "the watcher's name";
  }

  ~WatcherStandIn() override {
    // The callbacks hold a bare `this`, so they are all withdrawn before the object goes. Giving
    // up the name is also what tells a tray that its watcher has left.
    g_bus_unown_name(owner_);
    for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    g_dbus_connection_unregister_object(bus_, object_);
  }

  // Compares whole entries, so "NewStatus" alone doesn't match "NewStatus Active".
  bool heard_of(const std::string& what) const { return std::find(heard.begin(), heard.end(), what) != heard.end(); }

 private:
  guint object_ = 0;
  guint owner_ = 0;
  guint subscriptions_[2] = {0, 0};
  bool owned_ = false;
};

std::string our_bus_name() {
  // The process-wide session connection. Comparing its name with a registration's sender shows
  // that the tray speaks over this connection. The name belongs to the connection, so it is copied
  // before the reference is dropped.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

// A picture of one colour; the bytes live as long as the test binary.
gtk::Pixels picture(std::uint8_t r, std::uint8_t g, std::uint8_t b, unsigned width, unsigned height) {
  // Each buffer has its own allocation, so adding a picture never moves the vectors handed out
  // earlier.
  static std::vector<std::unique_ptr<std::vector<std::uint8_t>>> kept;
  auto& bytes = *kept.emplace_back(std::make_unique<std::vector<std::uint8_t>>());
  // Four bytes a pixel in the order red, green, blue, alpha, fully opaque. A 16 by 16 picture
  // takes 1024 bytes.
  for (unsigned i = 0; i < width * height; ++i) bytes.insert(bytes.end(), {r, g, b, 255});
  return gtk::Pixels{bytes, width, height};
}
gtk::Pixels square(std::uint8_t r, std::uint8_t g, std::uint8_t b, unsigned size = 16) {
  return picture(r, g, b, size, size);
}

// The tray icon "main" as the set-up step leaves it, with what its handlers heard.
struct MainTray {
  std::unique_ptr<gtk::NativeTray> tray = gtk::make_native_tray("main", square(200, 40, 10), "Tovra Maps");
  std::vector<TrayIconEvent> events;
  std::vector<std::string> chosen;
  MainTray() {
    auto menu = gtk::detail::make_tray_menu({{"tray-show", "Open Tovra Maps"}, {"tray-quit", "Quit Tovra Maps"}});
    EXPECT_TRUE(menu);
    EXPECT_TRUE(tray->set_tooltip("Tovra Maps"));
    EXPECT_TRUE(tray->set_menu(*menu));
    EXPECT_TRUE(tray->set_show_menu_on_left_click(false));
    // Both handlers capture `this`, so a MainTray has to stay where it was built and must not be
    // copied or moved.
    tray->on_menu_event([this](const MenuEvent& e) { chosen.push_back(e.id); });
    tray->on_tray_event([this](const TrayIconEvent& e) { events.push_back(e); });
  }
  bool menu_shown() const { return gtk_widget_get_mapped(GTK_WIDGET(tray->gtk_menu())); }
  void close_menu() {
    gtk_menu_popdown(tray->gtk_menu());
    // Hiding is waited for, so the next check doesn't see the menu of the step before.
    pump_until([&] { return !menu_shown(); });
  }
};

// Turns events into one comparable line: a released left click on "main" gives "click left
// released;". Kinds other than click and double click are all written as "other", and an id is
// added only when it isn't "main", so an event from the wrong icon shows up as a mismatch.
std::string describe(const std::vector<TrayIconEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.kind == Kind::Click ? "click" : e.kind == Kind::DoubleClick ? "double" : "other";
    out += e.button == Button::Left ? " left" : e.button == Button::Middle ? " middle" : " right";
    out += e.state == State::Pressed ? " pressed;" : " released;";
    if (e.id != "main") out += "(id " + e.id + ")";
  }
  return out;
}

// The (id, label) pairs of a DBusMenu layout's top level.
std::vector<std::pair<int, std::string>> menu_items(const Variant& layout) {
  std::vector<std::pair<int, std::string>> out;
  if (!layout) return out;
  // The reply is (revision, root) and the root is (id, properties, children), hence child 1 and
  // then child 2.
  GVariant* root = g_variant_get_child_value(layout.get(), 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    // Stays empty when the item has no label, since a failed lookup leaves it alone. Otherwise it
    // points into props, so emplace_back must copy it before props is released.
    const char* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST(StatusNotifierTray, RegistersWithTheWatcherAndAnswersTheHost) {
  // The watcher comes before the tray, so its name is already owned when the tray looks for it.
  WatcherStandIn watcher;
  MainTray main;
  auto& tray = *main.tray;
  ASSERT_TRUE(pump_until([&] { return !watcher.registrations.empty(); }));
  std::string me = our_bus_name();
  EXPECT_EQ(watcher.registrations, (std::vector<std::pair<std::string, std::string>>{{me, tray.bus_path()}}));
  // Waited for separately: the watcher records a registration before it sends the reply, so the
  // tray may not yet know that it succeeded.
  ASSERT_TRUE(pump_until([&] { return tray.host() == gtk::NativeTray::Host::StatusNotifier; }));
  EXPECT_EQ(tray.status_icon(), nullptr) << "no XEmbed icon beside a StatusNotifier host";

  // What the host reads.
  std::string path = tray.bus_path();
  // Kept as a copy of the first file's path. The loop below splits it into IconThemePath, the
  // folder, and IconName, the file name without its extension; later it is used to check that this
  // file is gone.
  std::filesystem::path icon = tray.icon_file();
  for (auto [name, expected] :
       std::vector<std::pair<const char*, std::string>>{{"Category", "'ApplicationStatus'"},
                                                        {"Id", "'tovra-maps-main'"},
                                                        {"Title", "'Tovra Maps'"},
                                                        {"Status", "'Active'"},
                                                        {"ItemIsMenu", "false"},
                                                        {"Menu", "'" + path + "/Menu'"},
                                                        {"ToolTip", "('', [], 'Tovra Maps', '')"},
                                                        {"IconName", "'" + icon.stem().string() + "'"},
                                                        {"IconThemePath", "'" + icon.parent_path().string() + "'"}})
    EXPECT_EQ(printed(watcher.property(me, path, name)), expected) << name;
  Variant pixmaps = watcher.property(me, path, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  // Points into `bytes`, which must not be released before the comparison below. The first pixel
  // went in as red 200, green 40, blue 10, alpha 255 and has to come out with alpha first.
  auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  ASSERT_EQ(size, 16u * 16 * 4);
  EXPECT_EQ(std::vector<int>(argb, argb + 4), (std::vector<int>{255, 200, 40, 10})) << "ARGB, network byte order";
  g_variant_unref(bytes);

  // The host's clicks: a primary click is a released left click, the secondary one a middle
  // click, a request for the menu opens it; scrolling means nothing.
  struct Case {
    // The arguments are floating variants that the call takes over, so each row can be used for
    // one call only.
    const char* method;
    GVariant* args;
    std::string events;
    bool menu;
  };
  for (auto& c : std::vector<Case>{{"Activate", g_variant_new("(ii)", 10, 5), "click left released;", false},
                                   {"SecondaryActivate", g_variant_new("(ii)", 10, 5), "click middle released;", false},
                                   {"ContextMenu", g_variant_new("(ii)", 0, 0), "click right released;", true},
                                   {"Scroll", g_variant_new("(is)", 3, "vertical"), "", false}}) {
    main.events.clear();
    auto [reply, error] = watcher.call(me, path, "org.kde.StatusNotifierItem", c.method, c.args);
    EXPECT_EQ(error, "") << c.method;
    // Checked without running the loop again, so the event must have been reported by the time the
    // reply arrives. Scroll has to be accepted without an error even though it reports nothing.
    EXPECT_EQ(describe(main.events), c.events) << c.method;
    if (c.menu) {
      EXPECT_TRUE(pump_until([&] { return main.menu_shown(); })) << c.method;
      main.close_menu();
    }
    EXPECT_FALSE(main.menu_shown()) << c.method;
  }
  // An unknown method must come back as an error, not as an empty success.
  EXPECT_NE(watcher.call(me, path, "org.kde.StatusNotifierItem", "Explode", g_variant_new("(ii)", 0, 0)).second, "");

  // The menu over DBusMenu; a click there reaches the menu handler.
  auto [layout, layout_error] = watcher.call(me, path + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_EQ(layout_error, "");
  auto items = menu_items(layout);
  ASSERT_EQ(items.size(), 2u) << printed(layout);
  EXPECT_EQ(items[0].second, "Open Tovra Maps");
  EXPECT_EQ(items[1].second, "Quit Tovra Maps");
  // The id comes from the layout just read, as a real host would do it, so the test doesn't depend
  // on how ids are numbered.
  auto [clicked, click_error] =
      watcher.call(me, path + "/Menu", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_EQ(click_error, "");
  EXPECT_TRUE(pump_until([&] { return !main.chosen.empty(); }));
  EXPECT_EQ(main.chosen, std::vector<std::string>{"tray-quit"});
  // The last round of the loop above emptied this list, so anything in it now would be a menu
  // click wrongly reported as a click on the icon as well.
  EXPECT_TRUE(main.events.empty());

  // With the menu on a left click, the item says so and a primary click opens the menu instead.
  ASSERT_TRUE(tray.set_show_menu_on_left_click(true));
  EXPECT_TRUE(pump_until([&] { return watcher.heard_of("PropertiesChanged ItemIsMenu"); }));
  EXPECT_EQ(printed(watcher.property(me, path, "ItemIsMenu")), "true");
  main.events.clear();
  watcher.call(me, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(pump_until([&] { return main.menu_shown(); }));
  EXPECT_EQ(describe(main.events), "");
  main.close_menu();
  ASSERT_TRUE(tray.set_show_menu_on_left_click(false));
  EXPECT_EQ(printed(watcher.property(me, path, "ItemIsMenu")), "false");
  watcher.call(me, path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_EQ(describe(main.events), "click left released;");
  EXPECT_FALSE(main.menu_shown());

  // Each change is announced with the protocol's signal and shows in the property.
  struct Change {
    // The rows run in order on the same tray. It starts out visible, so hiding comes before
    // showing; that way both rows are real changes with a signal to wait for.
    std::function<Result<void>()> make;
    std::string signal;
    const char* property;
    std::string value;
  };
  for (auto& c : std::vector<Change>{
           {[&] { return tray.set_tooltip("Tovra Maps: 1 alert"); }, "NewToolTip", "ToolTip",
            "('', [], 'Tovra Maps: 1 alert', '')"},
           {[&] { return tray.set_title("Tovra"); }, "NewTitle", "Title", "'Tovra'"},
           {[&] { return tray.set_visible(false); }, "NewStatus Passive", "Status", "'Passive'"},
           {[&] { return tray.set_visible(true); }, "NewStatus Active", "Status", "'Active'"},
           {[&] { return tray.set_icon(square(0, 0, 255, 22)); }, "NewIcon", "IconName", "(the new file)"}}) {
    watcher.heard.clear();
    ASSERT_TRUE(c.make()) << c.signal;
    EXPECT_TRUE(pump_until([&] { return watcher.heard_of(c.signal); })) << c.signal;
    // The new file's name is known only after set_icon has run, so the expected text for this row
    // is built here.
    if (c.signal == "NewIcon") c.value = "'" + std::filesystem::path(tray.icon_file()).stem().string() + "'";
    EXPECT_EQ(printed(watcher.property(me, path, c.property)), c.value) << c.signal;
  }
  EXPECT_FALSE(std::filesystem::exists(icon)) << "the replaced picture file is removed";
  g_variant_get_child(watcher.property(me, path, "IconPixmap").get(), 0, "(ii@ay)", &width, &height, nullptr);
  EXPECT_EQ(width, 22);
  // A picture far larger than any tray shows is scaled down before it goes out.
  ASSERT_TRUE(tray.set_icon(picture(9, 9, 9, 1000, 600)));
  g_variant_get_child(watcher.property(me, path, "IconPixmap").get(), 0, "(ii@ay)", &width, &height, nullptr);
  // The longer side is brought down to 256 and the other follows in proportion: 600 * 256 / 1000 =
  // 153.6, cut to 153.
  EXPECT_EQ(std::pair(width, height), std::pair(256, 153));

  // An icon that goes away tells the host first.
  watcher.heard.clear();
  // `tray` refers to the object destroyed here, so nothing below may use it. The watcher is still
  // alive and gets the signal through the loop.
  main.tray.reset();
  EXPECT_TRUE(pump_until([&] { return watcher.heard_of("NewStatus Passive"); }));
}

TEST(StatusNotifierTray, RegistersAgainWhenTheWatcherComesBack) {
  // Held by pointer so that it can be destroyed and replaced in the middle of the test.
  auto watcher = std::make_unique<WatcherStandIn>();
  MainTray main;
  auto& tray = *main.tray;
  ASSERT_TRUE(pump_until([&] { return !watcher->registrations.empty(); }));

  // The watcher goes: an XEmbed icon stands in meanwhile.
  watcher.reset();
  ASSERT_TRUE(pump_until([&] { return tray.status_icon() != nullptr; }));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_TRUE(gtk_status_icon_get_visible(tray.status_icon()));
  // Only the loss of StatusNotifier is checked here; the XEmbed test below pins down the exact
  // value for this display.
  EXPECT_NE(tray.host(), gtk::NativeTray::Host::StatusNotifier);

  // A new watcher gets the item again, and the stand-in goes.
  watcher = std::make_unique<WatcherStandIn>();
  // The new watcher starts with an empty list, so an entry can only come from a fresh
  // registration.
  ASSERT_TRUE(pump_until([&] { return !watcher->registrations.empty(); }));
  EXPECT_EQ(watcher->registrations,
            (std::vector<std::pair<std::string, std::string>>{{our_bus_name(), tray.bus_path()}}));
  EXPECT_TRUE(pump_until([&] { return !gtk_status_icon_get_visible(tray.status_icon()); }));
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_EQ(tray.host(), gtk::NativeTray::Host::StatusNotifier);

  // It still answers the new host.
  watcher->call(our_bus_name(), tray.bus_path(), "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_EQ(describe(main.events), "click left released;");
}

// Log lines of warn and above, kept in a file for the whole binary: some lines are written once
// per process.
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    file_ = std::tmpfile();
    // Without colour codes the text can be searched for plain phrases.
    log::install(std::make_unique<log::Logger>(log::Filter::parse("warn"), log::Colour::Never, file_));
  }
  void TearDown() override {
    log::install(std::make_unique<log::Logger>(log::Filter::default_filter(), log::Colour::Never, stderr));
  }
  std::string text() const {
    // Buffered lines are flushed before reading from the start. The position is then put back at
    // the end, because a stream needs repositioning between reading and writing and later lines
    // must be appended, not written over earlier ones.
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
};
// GoogleTest owns the environment and deletes it after the run; this pointer only gives the tests
// access to text().
LogCapture* const kLog = static_cast<LogCapture*>(::testing::AddGlobalTestEnvironment(new LogCapture));

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fills in just the button and the time; the other fields stay as gdk_event_new leaves them. The
// caller frees the event.
GdkEvent* button_event(GdkEventType type, guint button) {
  GdkEvent* event = gdk_event_new(type);
  event->button.button = button;
  event->button.time = GDK_CURRENT_TIME;
  return event;
}

TEST(XEmbedTray, WithoutAWatcherTheIconTakesTheClicksItself) {
  auto& log = *kLog;
  MainTray main;
  auto& tray = *main.tray;
  // Relies on the earlier tests having destroyed their watchers: with one still on the bus, the
  // tray would register there instead.
  ASSERT_TRUE(pump_until([&] { return tray.status_icon() != nullptr; }));
  GtkStatusIcon* icon = tray.status_icon();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_TRUE(gtk_status_icon_get_visible(icon));
  EXPECT_EQ(std::string(gtk_status_icon_get_tooltip_text(icon)), "Tovra Maps");
  G_GNUC_END_IGNORE_DEPRECATIONS
  // This display has no system tray at all: said once in the process, however many icons there are.
  const std::string no_tray = "No system tray on this desktop";
  // The count covers the whole binary, so it also holds when an earlier test was the one that
  // caused the line.
  EXPECT_EQ(count(log.text(), no_tray), 1u) << log.text();
  EXPECT_EQ(tray.host(), gtk::NativeTray::Host::None);
  auto other = gtk::make_native_tray("pins", square(1, 2, 3), "");
  ASSERT_TRUE(pump_until([&] { return other->status_icon() != nullptr; }));
  EXPECT_EQ(count(log.text(), no_tray), 1u) << log.text();

  // The buttons as the tray delivers them: the left click counts at its release, nothing opens
  // the main window on the right or middle button; the right one opens the menu.
  struct Case {
    GdkEventType type;
    guint button;
    const char* signal;
    std::string events;
  };
  // A double click arrives through the same signal as a press, so only the event type tells them
  // apart. Button 8 is none of the three known buttons and must be ignored.
  for (const auto& c : std::vector<Case>{{GDK_BUTTON_PRESS, 1, "button-press-event", "click left pressed;"},
                                         {GDK_BUTTON_RELEASE, 1, "button-release-event", "click left released;"},
                                         {GDK_2BUTTON_PRESS, 1, "button-press-event", "double left pressed;"},
                                         {GDK_BUTTON_PRESS, 2, "button-press-event", "click middle pressed;"},
                                         {GDK_BUTTON_RELEASE, 2, "button-release-event", "click middle released;"},
                                         {GDK_BUTTON_PRESS, 3, "button-press-event", "click right pressed;"},
                                         {GDK_BUTTON_RELEASE, 3, "button-release-event", "click right released;"},
                                         {GDK_BUTTON_PRESS, 8, "button-press-event", ""}}) {
    main.events.clear();
    GdkEvent* event = button_event(c.type, c.button);
    gboolean handled = FALSE;
    // The signal returns a gboolean, so the emission needs a place to store it even though the
    // test doesn't look at it.
    g_signal_emit_by_name(icon, c.signal, &event->button, &handled);
    gdk_event_free(event);
    EXPECT_EQ(describe(main.events), c.events) << c.signal << " " << c.button;
    EXPECT_FALSE(main.menu_shown());
  }
  // GTK asks for the menu with a signal of its own, here with button 3 and time 0. The
  // right-button events above must therefore not open it themselves.
  g_signal_emit_by_name(icon, "popup-menu", 3u, 0u);
  EXPECT_TRUE(pump_until([&] { return main.menu_shown(); }));
  main.close_menu();

  // With the menu on a left click, the left button opens it and reports nothing.
  ASSERT_TRUE(tray.set_show_menu_on_left_click(true));
  main.events.clear();
  // Sends a full click, press and release, so the test doesn't fix which of the two opens the
  // menu.
  for (auto [type, signal] :
       {std::pair{GDK_BUTTON_PRESS, "button-press-event"}, {GDK_BUTTON_RELEASE, "button-release-event"}}) {
    GdkEvent* event = button_event(type, 1);
    gboolean handled = FALSE;
    g_signal_emit_by_name(icon, signal, &event->button, &handled);
    gdk_event_free(event);
  }
  EXPECT_TRUE(pump_until([&] { return main.menu_shown(); }));
  EXPECT_EQ(describe(main.events), "");
  main.close_menu();

  // Hidden and shown with the tray icon.
  ASSERT_TRUE(tray.set_visible(false));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_FALSE(gtk_status_icon_get_visible(icon));
  ASSERT_TRUE(tray.set_visible(true));
  EXPECT_TRUE(gtk_status_icon_get_visible(icon));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The tray menu's and the notifications' libraries are opened when first needed: each one found,
// with every function the program calls.
TEST(DesktopLibraries, OpenWithEveryFunction) {
  const auto& menus = gtk::dbusmenu_library();
  EXPECT_TRUE(menus) << menus.error();
  const auto& notifications = gtk::libnotify_library();
  // Asserted, not just expected, because the lines below call functions through the result.
  ASSERT_TRUE(notifications) << notifications.error();
  ASSERT_TRUE(notifications->notify_init("tovra-test"));
  EXPECT_TRUE(notifications->notify_is_initted());
  // Undoes notify_init, so libnotify isn't left initialised for whatever runs next in this
  // process.
  notifications->notify_uninit();
}

}  // namespace
}  // namespace tovra::test
