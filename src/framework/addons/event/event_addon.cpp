// The `event` module: pages tell the native side which events they listen to, and send events
// to every page or to the pages of one window. Events reach each page's own listeners there
// (config/scripts/00-core.js).
#include <set>

#include <fmt/format.h>

#include "framework/addons/addon.h"

namespace tovra::addons {
namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Result<std::string> event_arg(const Invocation& inv) {
  auto name = inv.arg<std::string>("event");
  if (!name) return fail(name.error());
  if (!valid_event_name(*name))
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

// Where `emit_to` sends: every page, the pages of one window (each window holds one web view
// under the window's own label, so a window, web-view or any-label target names the same pages),
// or the native side alone. A bare text is a label, as the page API's `emitTo('main', …)` sends it.
struct Target {
  enum class Kind { Any, Label, App } kind = Kind::Any;
  std::string label;
};

Result<Target> read_target(const Json& target) {
  if (target.is_null()) return Target{};
  if (target.is_string()) return Target{Target::Kind::Label, target.get<std::string>()};
  if (!target.is_object() || !target.contains("kind") || !target["kind"].is_string())
    return fail("expected a label or an object with a `kind`");
  auto kind = target["kind"].get<std::string>();
  if (kind == "Any") return Target{};
  if (kind == "App") return Target{Target::Kind::App, {}};
  if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
    auto label = target.find("label");
    if (label == target.end() || !label->is_string())
      return fail(fmt::format("target kind `{}` needs a `label`", kind));
    return Target{Target::Kind::Label, label->get<std::string>()};
  }
  return fail(
      fmt::format("unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, "
                  "`WebviewWindow`",
                  kind));
}

struct Listeners {
  std::mutex mutex;
  std::set<std::pair<std::string, std::uint64_t>> ids;  // (window, handler)
};

}  // namespace

void register_event(App& app) {
  auto listeners = std::make_shared<Listeners>();
  register_commands(
      app, "event",
      {
          {"listen", answering([listeners](const Invocation& inv) -> Result<OrderedJson> {
             auto name = event_arg(inv);
             if (!name) return fail(name.error());
             auto handler = inv.arg<std::uint64_t>("handler");
             if (!handler) return fail(handler.error());
             std::lock_guard lock(listeners->mutex);
             listeners->ids.emplace(inv.source().window, *handler);
             return OrderedJson(*handler);
           })},
          {"unlisten", answering([listeners](const Invocation& inv) -> Result<OrderedJson> {
             auto name = event_arg(inv);
             if (!name) return fail(name.error());
             auto id = inv.arg<std::uint64_t>("eventId");
             if (!id) return fail(id.error());
             std::lock_guard lock(listeners->mutex);
             listeners->ids.erase({inv.source().window, *id});
             return OrderedJson(nullptr);
           })},
          {"emit", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto name = event_arg(inv);
             if (!name) return fail(name.error());
             auto payload = inv.opt_arg<Json>("payload");
             if (!payload) return fail(payload.error());
             inv.app().emit(*name, to_ordered(payload->value_or(Json())));
             return OrderedJson(nullptr);
           })},
          {"emit_to", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto name = event_arg(inv);
             if (!name) return fail(name.error());
             auto target = inv.arg<Json>("target");
             if (!target) return fail(target.error());
             auto payload = inv.opt_arg<Json>("payload");
             if (!payload) return fail(payload.error());
             auto to = read_target(*target);
             if (!to) return fail(fmt::format("invalid args `target` for command `{}`: {}", inv.command(), to.error()));
             auto body = to_ordered(payload->value_or(Json()));
             switch (to->kind) {
               case Target::Kind::Any:
                 inv.app().emit(*name, body);
                 break;
               case Target::Kind::Label:
                 inv.app().emit_to(to->label, *name, body);
                 break;
               case Target::Kind::App:
                 break;  // for native listeners; the program has none
             }
             return OrderedJson(nullptr);
           })},
      });
}

}  // namespace tovra::addons
