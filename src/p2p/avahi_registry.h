#pragma once
// The mDNS service registry and browser: the system's Avahi daemon through libavahi-client, on a
// threaded poll of its own. What it resolves and withdraws goes into an EventChannel.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/result.h"
#include "p2p/browse_events.h"

namespace tovra::p2p {

struct ServiceDescription {
  std::string type;      // "_tovramaps._tcp"
  std::string instance;  // "tovramaps-abcdefgh"
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

class AvahiRegistry {
 public:
  // Connects to the daemon (on the system bus that DBUS_SYSTEM_BUS_ADDRESS names, when set) and
  // starts the poll thread. The error is Avahi's own text.
  static Result<std::unique_ptr<AvahiRegistry>> start();
  // Stops the poll thread, frees everything and closes the browse channel with
  // "receiving on a closed channel".
  ~AvahiRegistry();
  AvahiRegistry(const AvahiRegistry&) = delete;
  AvahiRegistry& operator=(const AvahiRegistry&) = delete;

  // Checks the description; the error is Avahi's own text.
  static Result<void> check(const ServiceDescription& service);
  // Announces the service under the daemon's host name, so that peers learn its addresses. A
  // name taken on the network is replaced by the daemon's alternative.
  Result<void> register_service(ServiceDescription service);
  // Browses `type`; every instance found is resolved and kept resolved.
  Result<void> browse(const std::string& type, std::shared_ptr<EventChannel> channel);

  struct Impl;

 private:
  AvahiRegistry();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovra::p2p
