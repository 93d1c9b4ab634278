/*
 * Turns the JSON options of one command into a tree of menu nodes. `node` reads one item and hands
 * a container's children to `entries`, which passes each element to `entry`; that either looks up
 * an existing node or calls `node` again, so the recursion follows the nesting of the JSON.
 * Finished new nodes wait in `created_` until `commit` gives them their resource ids. The first
 * failure ends the whole read.
 */
#pragma once
// Reads item options into new nodes (internal to the menu module).
#include <fmt/format.h>

#include "framework/addons/menu/menu_model.h"

namespace tovra::addons::menu {

// Nested items report the name of the list they came from (`items`), not their position in it.
inline std::string bad_arg(const Invocation& inv, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command(), reason);
}

std::string default_text(std::string_view predefined, const std::string& product);
// Whether `needle` is `root` or lies below it. Under the store's lock.
bool holds(const Node& root, const Node& needle);

// Builds new nodes from item options; they enter the resource table only once the whole tree
// has been read, so a bad argument leaves nothing behind.
class Builder {
 public:
  Builder(const Invocation& inv, MenuStore& store) : inv_(inv), store_(store) {}

  // Null options read as no options at all, which suits a Menu but fails for kinds that need
  // `text` or `item`.
  Result<std::shared_ptr<Node>> node(Kind kind, const Json& options, std::string_view key) {
    if (!options.is_null() && !options.is_object())
      return fail(bad_arg(inv_, key, "expected an object of item options"));
    auto node = std::make_shared<Node>();
    node->kind = kind;
    auto text = field<std::string>(options, "text", key);
    if (!text) return fail(text.error());
    auto id = field<std::string>(options, "id", key);
    if (!id) return fail(id.error());
    // An id from the options is taken as it is, even an empty one; the store's counter is used
    // only when it is missing or null.
    node->id = *id ? **id : store_.next_id();
    auto enabled = field<bool>(options, "enabled", key);
    if (!enabled) return fail(enabled.error());
    node->enabled = enabled->value_or(true);

    if (kind == Kind::Predefined) {
      if (!options.is_object() || !options.contains("item"))
        return fail(bad_arg(inv_, key, "a Predefined item needs `item`, the kind of predefined item"));
      const Json& item = options["item"];
      // Either a name ("Copy") or a one-key object naming it with its settings ({"About": {...}}).
      std::string name;
      if (item.is_string())
        name = item.get<std::string>();
      else if (item.is_object() && item.size() == 1)
        name = item.begin().key();
      else
        return fail(bad_arg(inv_, key, "`item` must name a predefined item"));
      auto known = predefined_named(name);
      if (!known) return fail(bad_arg(inv_, key, fmt::format("unknown predefined item {}", name)));
      node->predefined = *known;
      node->text = text->value_or(default_text(*known, store_.product_name()));
    } else if (kind != Kind::Menu) {
      // Only a missing or null `text` fails; an empty string is accepted.
      if (!*text) return fail(bad_arg(inv_, key, fmt::format("a {} needs `text`", name_of(kind))));
      node->text = **text;
    }
    if (kind == Kind::MenuItem || kind == Kind::Check || kind == Kind::Icon) {
      auto accelerator = field<std::string>(options, "accelerator", key);
      if (!accelerator) return fail(accelerator.error());
      if (*accelerator) {
        // Stored in normalised form, which the drawing code splits at each plus sign.
        auto normal = normalise_accelerator(**accelerator);
        if (!normal) return fail(bad_arg(inv_, key, normal.error()));
        node->accelerator = *normal;
      }
    }
    if (kind == Kind::Check) {
      auto checked = field<bool>(options, "checked", key);
      if (!checked) return fail(checked.error());
      node->checked = checked->value_or(false);
    }
    // A null `icon` still makes an Icon item, just one without a picture.
    if (kind == Kind::Icon && options.is_object() && options.contains("icon") && !options["icon"].is_null()) {
      auto icon = image_value(inv_, store_.images(), "icon", options["icon"]);
      if (!icon) return fail(icon.error());
      node->icon = *icon;
    }
    if (is_container(kind) && options.is_object() && options.contains("items")) {
      auto items = entries(options["items"], "items");
      if (!items) return fail(items.error());
      node->items = std::move(*items);
    }
    // Children were read above, so they stand before their container here and get their resource
    // ids first.
    created_.push_back(node);
    return node;
  }

  // A list of items: option objects for new ones, [rid, kind] for existing ones (a single entry
  // is taken as a list of one).
  Result<std::vector<std::shared_ptr<Node>>> entries(const Json& value, std::string_view key) {
    std::vector<std::shared_ptr<Node>> out;
    if (value.is_null()) return out;
    // [3, "Check"] is one existing item, as its first element is a number; [[3, "Check"], [4,
    // "Submenu"]] also has two elements but is a list.
    bool single = value.is_object() || (value.is_array() && value.size() == 2 && value[0].is_number());
    if (!single && !value.is_array()) return fail(bad_arg(inv_, key, "expected a list of items"));
    auto one = [&](const Json& entry) -> Result<void> {
      // `this->` is needed because the lambda's parameter hides the method of the same name.
      auto node = this->entry(entry, key);
      if (!node) return fail(node.error());
      out.push_back(*node);
      return {};
    };
    if (single) {
      if (auto r = one(value); !r) return fail(r.error());
    } else {
      for (const auto& entry : value)
        if (auto r = one(entry); !r) return fail(r.error());
    }
    return out;
  }

  // Puts the new nodes into the resource table.
  void commit() {
    auto& table = resources_of(inv_.app());
    // Existing nodes taken into the tree are not in `created_`, so they keep the ids they have.
    // Clearing the list keeps a second call from adding a node twice.
    for (auto& node : created_) node->rid = table.add(node);
    created_.clear();
  }

 private:
  Result<std::shared_ptr<Node>> entry(const Json& entry, std::string_view key) {
    if (entry.is_array()) {
      if (entry.size() != 2 || !entry[0].is_number_integer() || entry[0].get<std::int64_t>() < 0 ||
          !entry[1].is_string())
        return fail(bad_arg(inv_, key, "an existing item is given as [rid, kind]"));
      auto ref = ItemRef::from_json(entry);
      if (!ref) return fail(bad_arg(inv_, key, ref.error()));
      auto node = node_of(inv_.app(), *ref);
      if (!node) return fail(node.error());
      // Tests the node's own kind, not the one written in the JSON.
      if ((*node)->kind == Kind::Menu) return fail(bad_arg(inv_, key, "a Menu cannot be an item; use a Submenu"));
      return *node;
    }
    if (!entry.is_object()) return fail(bad_arg(inv_, key, "an item is an object of options or [rid, kind]"));
    // The first key present decides, whatever its value: {"checked": true, "icon": ...} is a
    // Check, and {"text": "More", "items": null} is a Submenu with no children.
    Kind kind = entry.contains("item")      ? Kind::Predefined
                : entry.contains("items")   ? Kind::Submenu
                : entry.contains("checked") ? Kind::Check
                : entry.contains("icon")    ? Kind::Icon
                                            : Kind::MenuItem;
    return node(kind, entry, key);
  }

  // Has three outcomes: a failure for a wrong type, an empty optional for a missing or null field,
  // else the value. Callers must test the Result before looking into the optional.
  template <class T>
  Result<std::optional<T>> field(const Json& options, std::string_view name, std::string_view key) {
    if (!options.is_object() || !options.contains(name) || options[std::string(name)].is_null())
      return std::optional<T>{};
    auto value = de::decode<T>(options[std::string(name)]);
    if (!value) return fail(bad_arg(inv_, key, fmt::format("`{}`: {}", name, value.error())));
    return std::optional<T>(std::move(*value));
  }

  // Both are held by reference, so the invocation and the store must outlive the builder.
  const Invocation& inv_;
  MenuStore& store_;
  std::vector<std::shared_ptr<Node>> created_;
};

}  // namespace tovra::addons::menu
