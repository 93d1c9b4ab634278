// The `event` module: pages tell the native side which events they listen to, and send events
// to every page. Events reach each page's own listeners there (config/scripts/00-core.js).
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
             // Events reach every page; only the target that names them all can be honoured.
             bool any = target->is_null() || (target->is_object() && target->value("kind", "") == "Any");
             if (!any) return fail("emitting to a single window or web view is not supported; use emit");
             inv.app().emit(*name, to_ordered(payload->value_or(Json())));
             return OrderedJson(nullptr);
           })},
      });
}

}  // namespace tovra::addons
