/*
 * Holds the part of menus that needs no display. Page-supplied names for kinds, predefined items
 * and accelerators are checked against fixed tables and turned into one spelling, so later code
 * can compare plain strings. MenuStore guards the node tree with one mutex and the desktop pointer
 * with a second. Drawing code takes a snapshot under the first mutex and then works from the copy
 * without it.
 */
#include "framework/addons/menu/menu_model.h"
#include "framework/addons/menu/menu_builder.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace tovra::addons::menu {
namespace {

// Read in both directions, by kind_named and by name_of, so a new Kind needs its row here. The
// match by name is case-sensitive: "menuitem" finds nothing.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKinds{{{Kind::Menu, "Menu"},
                                                                   {Kind::MenuItem, "MenuItem"},
                                                                   {Kind::Submenu, "Submenu"},
                                                                   {Kind::Predefined, "Predefined"},
                                                                   {Kind::Check, "Check"},
                                                                   {Kind::Icon, "Icon"}}};

// These spellings are the ones default_text and drawn_on_linux compare with exactly;
// predefined_named turns "selectall" into "SelectAll" first.
constexpr std::array<std::string_view, 18> kPredefined{
    "Separator",  "Copy", "Cut",        "Paste",   "SelectAll",   "Undo", "Redo",  "Minimize", "Maximize",
    "Fullscreen", "Hide", "HideOthers", "ShowAll", "CloseWindow", "Quit", "About", "Services", "BringAllToFront"};

// The size test must come first, because std::equal takes its length from `a` alone. The casts
// keep bytes above 127 from reaching tolower as negative numbers, which is undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Nodes are compared by address, not by id, and the root counts as held by itself. The recursion
// relies on the tree having no cycle.
bool holds(const Node& root, const Node& needle) {
  if (&root == &needle) return true;
  for (const auto& child : root.items)
    if (holds(*child, needle)) return true;
  return false;
}

std::string default_text(std::string_view predefined, const std::string& product) {
  if (predefined == "SelectAll") return "Select All";
  if (predefined == "CloseWindow") return "Close Window";
  if (predefined == "HideOthers") return "Hide Others";
  if (predefined == "ShowAll") return "Show All";
  if (predefined == "BringAllToFront") return "Bring All to Front";
  if (predefined == "Quit") return "Quit " + product;
  if (predefined == "About") return "About " + product;
  if (predefined == "Hide") return "Hide " + product;
  if (predefined == "Separator") return "";
  return std::string(predefined);
}

std::optional<Kind> kind_named(std::string_view name) {
  for (auto& [kind, text] : kKinds)
    if (text == name) return kind;
  return std::nullopt;
}

// The last return serves a Kind without a row in kKinds.
std::string_view name_of(Kind kind) {
  for (auto& [k, text] : kKinds)
    if (k == kind) return text;
  return "MenuItem";
}

bool is_container(Kind kind) { return kind == Kind::Menu || kind == Kind::Submenu; }

std::optional<std::string> predefined_named(std::string_view name) {
  for (auto known : kPredefined)
    if (equal_ignoring_case(known, name)) return std::string(known);
  return std::nullopt;
}

bool drawn_on_linux(std::string_view predefined) {
  return predefined != "Services" && predefined != "HideOthers" && predefined != "ShowAll" &&
         predefined != "BringAllToFront";
}

// Splits at each plus sign, takes the last part as the key and the parts before it as modifiers.
// For "shift+CTRL+q" the parts are "shift", "CTRL" and "q", and the answer is "Ctrl+Shift+Q".
Result<std::string> normalise_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // In "Ctrl++" the second search starts at 5 and finds the plus at 5, the last character, so it
    // is the key. A lone "+" has no part before it and ends as an empty key, which is refused
    // below.
    size_t plus = text.find('+', start);
    // "Ctrl++" names the plus key.
    if (plus == start && plus + 1 == text.size() && !parts.empty()) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // "Ctrl+" leaves an empty last part and is refused here.
  if (parts.empty() || parts.back().empty()) return fail(fmt::format("invalid accelerator {}: no key", text));
  bool ctrl = false, shift = false, alt = false, super = false;
  // Stops before the last part, the key. A modifier given twice sets the same flag again, so it is
  // written once.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& m = parts[i];
    bool* flag = nullptr;
    for (auto name : {"ctrl", "control", "cmdorctrl", "commandorcontrol", "cmdorcontrol", "commandorctrl"})
      if (equal_ignoring_case(m, name)) flag = &ctrl;
    for (auto name : {"shift"})
      if (equal_ignoring_case(m, name)) flag = &shift;
    for (auto name : {"alt", "option", "altgr"})
      if (equal_ignoring_case(m, name)) flag = &alt;
    // "Cmd" alone means Super, while "CmdOrCtrl" was matched above as Ctrl.
    for (auto name : {"super", "meta", "cmd", "command"})
      if (equal_ignoring_case(m, name)) flag = &super;
    if (!flag) return fail(fmt::format("invalid accelerator {}: unknown modifier {}", text, m));
    *flag = true;
  }
  std::string key = parts.back();
  std::string normal_key;
  if (key.size() == 1 && std::isprint(static_cast<unsigned char>(key[0]))) {
    normal_key = std::string(1, char(std::toupper(static_cast<unsigned char>(key[0]))));
  } else if (key.size() == 4 && equal_ignoring_case(key.substr(0, 3), "key") &&
             std::isalpha(static_cast<unsigned char>(key[3]))) {
    normal_key = std::string(1, char(std::toupper(static_cast<unsigned char>(key[3]))));  // "KeyQ"
  } else if (key.size() == 6 && equal_ignoring_case(key.substr(0, 5), "digit") &&
             std::isdigit(static_cast<unsigned char>(key[5]))) {
    normal_key = key.substr(5);
  } else if ((key.size() == 2 || key.size() == 3) && (key[0] == 'F' || key[0] == 'f') &&
             std::all_of(key.begin() + 1, key.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
             std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 24) {
    // The digits are tested before std::stoi runs, which would throw on other text, and the length
    // limit keeps the number to two digits. "f12" becomes "F12"; "F25" falls through to the named
    // keys and fails.
    normal_key = "F" + key.substr(1);
  } else {
    for (auto name : {"Space",  "Enter", "Return", "Tab",     "Backspace", "Delete",    "Escape",    "Esc",
                      "Up",     "Down",  "Left",   "Right",   "Home",      "End",       "PageUp",    "PageDown",
                      "Insert", "Plus",  "Minus",  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"})
      if (equal_ignoring_case(key, name)) normal_key = name;
    if (normal_key == "Return") normal_key = "Enter";
    if (normal_key == "Esc") normal_key = "Escape";
    // Drops the five letters of "Arrow", so "ArrowUp" and "Up" both give "Up".
    if (normal_key.starts_with("Arrow")) normal_key = normal_key.substr(5);
    if (normal_key.empty()) return fail(fmt::format("invalid accelerator {}: unknown key {}", text, key));
  }
  // The order of output is fixed and independent of the input, so "Shift+Ctrl+Q" and
  // "Ctrl+Shift+Q" compare equal.
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (super) out += "Super+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  return out + normal_key;
}

// The counter is atomic, so this needs no lock; the first id ends in 1.
std::string MenuStore::next_id() { return fmt::format("tovra-menu-item-{}", ++next_id_); }

void MenuStore::set_desktop(std::shared_ptr<MenuDesktop> desktop) {
  std::lock_guard lock(desktop_mutex_);
  desktop_ = std::move(desktop);
}

// Returns a shared pointer by value, so the desktop stays alive for the caller even if set_desktop
// replaces it meanwhile.
std::shared_ptr<MenuDesktop> MenuStore::desktop() const {
  std::lock_guard lock(desktop_mutex_);
  return desktop_;
}

namespace {
// The caller holds the store's mutex; locking here would deadlock on the first child, as
// std::mutex is not recursive. The initialisers follow the field order of View. The link back to
// the node is weak, so a view does not keep a removed node alive.
View copy_of(const std::shared_ptr<Node>& node) {
  View view{node->kind, node->id,         node->text, node->enabled, node->checked, node->accelerator,
            node->icon, node->predefined, {},         node};
  for (const auto& child : node->items) view.items.push_back(copy_of(child));
  return view;
}
}  // namespace

// Must not be called with mutex() already held by the same thread.
View MenuStore::snapshot(const std::shared_ptr<Node>& node) {
  std::lock_guard lock(mutex_);
  return copy_of(node);
}

OrderedJson handle_of(const Node& node) { return OrderedJson::array({node.rid, node.id}); }

}  // namespace tovra::addons::menu
