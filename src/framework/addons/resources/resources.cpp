// The resource table and the `resources` module: `close` releases a native object a page holds.
#include <fmt/format.h>

#include "framework/addons/addon.h"

namespace tovra::addons {

// Ids count upwards and are not handed out again after a close, so an old id cannot reach a newer
// object.
ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  ResourceId rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::take(ResourceId rid) {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return nullptr;
  auto r = std::move(it->second);
  resources_.erase(it);
  return r;
}

// The entry is taken out first, and take has let go of the table's lock by the time the object's
// own close runs. That close may therefore lock other things or use this table. A second close of
// the same id finds nothing and returns false.
bool ResourceTable::close(ResourceId rid) {
  auto r = take(rid);
  if (!r) return false;
  r->close();
  return true;
}

ResourceTable& resources_of(App& app) {
  if (auto table = app.states().get<ResourceTable>()) return *table;
  // The table is read back from the app rather than kept from make_shared, so callers share
  // whichever table the app holds.
  app.states().try_manage(std::make_shared<ResourceTable>());
  return *app.states().get<ResourceTable>();
}

std::string invalid_resource(ResourceId rid) { return fmt::format("resource id {} is invalid", rid); }

void register_commands(App& app, std::string module, AddonCommands commands) {
  app.register_addon(std::move(module), std::move(commands));
}

void register_resources(App& app) {
  resources_of(app);
  register_commands(app, "resources", {{"close", answering([](const Invocation& inv) -> Result<OrderedJson> {
                                          auto rid = inv.arg<ResourceId>("rid");
                                          if (!rid) return fail(rid.error());
                                          if (!resources_of(inv.app()).close(*rid)) return fail(invalid_resource(*rid));
                                          return OrderedJson(nullptr);
                                        })}});
}

}  // namespace tovra::addons
