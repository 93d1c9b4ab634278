#pragma once
// Menus that pages build and hold by resource number: a tree of nodes (menus, submenus and
// items) behind one lock per application. The desktop layer draws snapshots of the tree and is
// told after every change, so that menus on screen follow.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/addons/addon.h"
#include "framework/addons/image/image.h"

namespace tovra::addons::menu {

enum class Kind { Menu, MenuItem, Submenu, Predefined, Check, Icon };

std::optional<Kind> kind_named(std::string_view name);
std::string_view name_of(Kind kind);
bool is_container(Kind kind);

// The items the platform knows how to act on itself. Those of macOS only (Services, HideOthers,
// ShowAll, BringAllToFront) are kept in the tree but not drawn here, as other desktop frameworks do.
std::optional<std::string> predefined_named(std::string_view name);
bool drawn_on_linux(std::string_view predefined);

// Checks an accelerator such as "CmdOrCtrl+Shift+Q" and writes it in one spelling
// ("Ctrl+Shift+Q"); an error names what is wrong.
Result<std::string> normalise_accelerator(std::string_view text);

// Fields are read and written under the store's lock only.
struct Node : Resource {
  Kind kind = Kind::MenuItem;
  ResourceId rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // normalised; empty: none
  std::shared_ptr<const Image> icon;
  std::string predefined;                    // the predefined item's name
  std::vector<std::shared_ptr<Node>> items;  // of a Menu or Submenu
};

// A copy of a tree, to draw without the lock.
struct View {
  Kind kind = Kind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<const Image> icon;
  std::string predefined;
  std::vector<View> items;
  std::weak_ptr<Node> node;
};

// What the desktop does with menus: show them and follow their changes. The GTK layer implements
// it; tests may record.
class MenuDesktop {
 public:
  virtual ~MenuDesktop() = default;
  // A node's tree changed: menus on screen that show it are redrawn.
  virtual void changed() = 0;
  virtual Result<OrderedJson> popup(const Invocation& inv, std::shared_ptr<Node> menu) = 0;
  // Each answers the menu it replaces, [rid, id], or null.
  virtual Result<OrderedJson> set_as_window_menu(const Invocation& inv, std::shared_ptr<Node> menu,
                                                 std::string window) = 0;
  virtual Result<OrderedJson> set_as_app_menu(const Invocation& inv, std::shared_ptr<Node> menu) = 0;
};

class MenuStore {
 public:
  static constexpr std::string_view kTypeName = "tovra::addons::menu::MenuStore";
  MenuStore(std::string product_name, ImageScope images)
      : product_name_(std::move(product_name)), images_(std::move(images)) {}

  std::mutex& mutex() { return mutex_; }
  const std::string& product_name() const { return product_name_; }
  const ImageScope& images() const { return images_; }
  std::string next_id();

  void set_desktop(std::shared_ptr<MenuDesktop> desktop);
  std::shared_ptr<MenuDesktop> desktop() const;

  // A copy of the tree below `node`; takes the lock.
  View snapshot(const std::shared_ptr<Node>& node);

 private:
  std::mutex mutex_;
  std::string product_name_;
  ImageScope images_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex desktop_mutex_;
  std::shared_ptr<MenuDesktop> desktop_;
};

// An existing node named by a page: [rid, kind].
struct ItemRef {
  ResourceId rid = 0;
  std::string kind;
  static Result<ItemRef> from_json(const Json& v) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || v[0].get<std::int64_t>() < 0 ||
        !v[1].is_string())
      return fail(std::string("expected [rid, kind]"));
    auto rid = de::decode<ResourceId>(v[0]);
    if (!rid) return fail(rid.error());
    return ItemRef{*rid, v[1].get<std::string>()};
  }
};

// The node an ItemRef names, or "resource id {} is invalid".
Result<std::shared_ptr<Node>> node_of(App& app, const ItemRef& ref);

// The [rid, id] answer for a node.
OrderedJson handle_of(const Node& node);

// The node that an argument names by resource number (with its kind, when given).
Result<std::shared_ptr<Node>> node_arg(const Invocation& inv, std::string_view rid_key = "rid");

// Registers the `menu` module. `desktop` draws the menus.
void register_menu(App& app, std::string product_name, ImageScope images, std::shared_ptr<MenuDesktop> desktop);

}  // namespace tovra::addons::menu
