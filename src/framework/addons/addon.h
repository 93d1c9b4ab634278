#pragma once
// What the add-ons share: their settings, the table of native resources that pages hold by number,
// and a command map per module.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "framework/acl.h"
#include "framework/app.h"

namespace tovra::addons {

// The configuration the add-ons read: identity, the grants (for scopes) and the updater settings.
struct AddonSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::shared_ptr<const acl::GrantSet> grants;
  Json updater;  // {"endpoints": [...], "pubkey": "..."}
  // Set only by builds for tests, on the test's request: the HTTP add-on's connections go to a
  // loopback server ("HOST:PORT:CONNECT-HOST:CONNECT-PORT" rules) that the given CA file vouches
  // for. Certificates are checked all the same.
  std::vector<std::string> test_http_connect_to;
  std::optional<std::string> test_http_ca_file;
};

// A native object that a page holds by resource number (an HTTP request, a store, an open file).
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void close() {}
};

using ResourceId = std::uint32_t;

// One per application, in the state registry. Numbers are never reused within a run.
class ResourceTable {
 public:
  static constexpr std::string_view kTypeName = "tovra::addons::ResourceTable";
  ResourceId add(std::shared_ptr<Resource> resource);
  template <class T>
  std::shared_ptr<T> get(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  std::shared_ptr<Resource> take(ResourceId rid);
  bool close(ResourceId rid);
  // Every resource of type T, for look-ups by a key of their own.
  template <class T>
  std::vector<std::pair<ResourceId, std::shared_ptr<T>>> all() const {
    std::vector<std::pair<ResourceId, std::shared_ptr<T>>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [rid, r] : resources_)
      if (auto t = std::dynamic_pointer_cast<T>(r)) out.emplace_back(rid, std::move(t));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
};

// The application's resource table, created on first use.
ResourceTable& resources_of(App& app);

// "resource id {} is invalid" when the page names no live resource of that kind.
std::string invalid_resource(ResourceId rid);

// The live resource of kind T that the argument `key` names, with the argument's or the
// resource's error text.
template <class T>
Result<std::shared_ptr<T>> resource_arg(const Invocation& inv, std::string_view key = "rid") {
  auto rid = inv.arg<ResourceId>(key);
  if (!rid) return fail(rid.error());
  auto resource = resources_of(inv.app()).get<T>(*rid);
  if (!resource) return fail(invalid_resource(*rid));
  return resource;
}

// An add-on command: the same form as the program's, a lane and a body (command.h).
using AddonCommand = Command;

// Registers `module` with these commands; any other command is answered "Command {} not found".
void register_commands(App& app, std::string module, AddonCommands commands);

// A body that answers a Result, as a command on `lane` (a worker unless said otherwise).
template <class F>
AddonCommand answering(F body, Lane lane = Lane::Worker) {
  return Command(lane, [body = std::move(body)](Invocation inv) { inv.answer(body(inv)); });
}

// A body that waits for long (a dialog, the network, a large file): the blocking lane.
template <class F>
AddonCommand answering_async(F body) {
  return answering(std::move(body), Lane::Blocking);
}

// The headless add-ons: resources, event, app, path, os, store, fs, http.
void register_headless_addons(App& app, const AddonSettings& settings);
// The add-ons that act on the desktop: shell (open), notification, updater, process, image.
// Dialogs, window queries, menus and tray icons need GTK (dialog/, window/, menu/, tray/).
void register_desktop_addons(App& app, const AddonSettings& settings);

}  // namespace tovra::addons
