/*
 * Runs one discovery session: start brings up the registry, announces this device, browses for
 * others and puts the browse loop on a service task. The registry feeds the channel and the loop
 * drains it, so closing the channel is what ends the task. Ending takes two steps: stop_under_lock
 * silences the loop while the caller holds the state's lock, and the destructor, run without it,
 * waits for the task.
 */
#include "p2p/discovery.h"

#include "framework/log.h"
#include "p2p/avahi_registry.h"
#include "p2p/log_target.h"

namespace tovra::p2p {
namespace {

// Six refreshes fit in the 30000 ms freshness window, so a peer survives a few late ones.
constexpr auto kRefreshEvery = std::chrono::seconds(5);
constexpr std::string_view kDesktop = "desktop";

// Avahi names the type without the domain; it browses and announces in "local".
std::string avahi_type() {
  std::string_view type = kServiceType;
  type.remove_suffix(std::string_view(".local.").size());
  return std::string(type);
}

}  // namespace

std::string id_prefix(std::string_view device_id) {
  // With seven ASCII letters and then a two-byte character, the cut at 8 falls inside the
  // character and moves back to 7. An id of eight bytes or fewer is kept whole; the size test
  // below stops a read past its end.
  size_t cut = std::min<size_t>(8, device_id.size());
  while (cut > 0 && cut < device_id.size() && (static_cast<unsigned char>(device_id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(device_id.substr(0, cut));
}

std::string instance_name(std::string_view device_id) { return std::string(kInstancePrefix) + id_prefix(device_id); }

Result<std::unique_ptr<Discovery>> Discovery::start(Runtime& runtime, const Announcement& self,
                                                    std::optional<std::string> family_filter,
                                                    std::weak_ptr<P2PState> state, EmitEvent emit) {
  // A failure below destroys this half-built object, so the destructor must cope with a channel or
  // task not yet made.
  std::unique_ptr<Discovery> discovery(new Discovery());
  auto registry = AvahiRegistry::start();
  if (!registry) return fail("mDNS init failed: " + registry.error());
  discovery->registry_ = std::move(*registry);

  ServiceDescription service;
  service.type = avahi_type();
  service.instance = instance_name(self.device_id);
  service.port = self.port;
  service.txt = {{"deviceId", self.device_id}, {"deviceName", self.device_name}, {"deviceType", std::string(kDesktop)}};
  if (self.family_group_id) service.txt["familyGroupId"] = *self.family_group_id;
  if (auto checked = AvahiRegistry::check(service); !checked)
    return fail("Service info creation failed: " + checked.error());
  if (auto registered = discovery->registry_->register_service(service); !registered)
    return fail("Service registration failed: " + registered.error());
  log::info(kLogTarget, "mDNS service registered: {} on port {}", kServiceType, self.port);

  discovery->channel_ = std::make_shared<EventChannel>();
  discovery->loop_ =
      std::make_shared<BrowseLoop>(self.device_id, std::move(family_filter), std::move(state), std::move(emit));
  if (auto browsing = discovery->registry_->browse(service.type, discovery->channel_); !browsing)
    return fail("mDNS browse failed: " + browsing.error());
  auto started =
      runtime.start(Lane::Service, [loop = discovery->loop_, channel = discovery->channel_](const CancelToken& token) {
        // Quit sets the token: a closed channel ends the loop.
        auto quit = token.on_cancel([channel] { channel->close("receiving on a closed channel"); });
        loop->run(*channel, kRefreshEvery);
      });
  if (!started) return fail("mDNS browse failed: " + started.error());
  discovery->task_ = std::move(*started);
  return discovery;
}

void Discovery::stop_under_lock() {
  // Set while the lock is held, so an event the loop has already received changes nothing. Joining
  // here could deadlock, as the loop may be waiting for that same lock.
  loop_->mark_stopped();
  registry_.reset();
  channel_->close("receiving on a closed channel");
}

Discovery::~Discovery() {
  // Shutting the registry down closes the channel, which ends the loop.
  registry_.reset();
  // After stop_under_lock this is a second close, which changes nothing.
  if (channel_) channel_->close("receiving on a closed channel");
  if (task_) task_->join();
}

}  // namespace tovra::p2p
