#pragma once
// mDNS announcement and discovery: a running registry with this device's service, and the browse
// loop as a task on the run time's service lane.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/runtime.h"
#include "p2p/browse_loop.h"

namespace tovra::p2p {

class AvahiRegistry;

inline constexpr std::string_view kServiceType = "_tovramaps._tcp.local.";
inline constexpr std::string_view kInstancePrefix = "tovramaps-";
inline constexpr auto kFreshnessWindowMs = 30000;

// At most the first eight bytes of the id, cut back to a character boundary.
std::string id_prefix(std::string_view device_id);
// "tovramaps-{prefix}"
std::string instance_name(std::string_view device_id);

struct Announcement {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> family_group_id;
  std::uint16_t port = 0;
};

class Discovery {
 public:
  // Starts a registry, announces `self` and starts browsing. Errors carry the command's texts:
  // "mDNS init failed: {}", "Service info creation failed: {}", "Service registration failed: {}",
  // "mDNS browse failed: {}". The loop runs on `runtime`; quit ends it.
  static Result<std::unique_ptr<Discovery>> start(Runtime& runtime, const Announcement& self,
                                                  std::optional<std::string> family_filter,
                                                  std::weak_ptr<P2PState> state, EmitEvent emit);
  // Shuts the registry down and waits for the browse loop to end. Call without the state's lock.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // From now on the loop changes nothing, and the registry is shut down (the announcement goes,
  // the loop's channel closes). Call with the state's lock held; the loop ends once it is free.
  void stop_under_lock();

 private:
  Discovery() = default;
  std::unique_ptr<AvahiRegistry> registry_;
  std::shared_ptr<EventChannel> channel_;
  std::shared_ptr<BrowseLoop> loop_;  // shared with its task
  std::optional<Task> task_;
};

}  // namespace tovra::p2p
