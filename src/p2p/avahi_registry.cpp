/*
 * Announces one service and browses for others over mDNS through Avahi's client library, whose
 * callbacks run on a poll thread once it is started. start() builds the poll, the client and the
 * thread in that order; register_service() and browse() then work on the shared Impl under the
 * poll lock, which is also held while callbacks run. Browsing opens a resolver for each instance
 * found, and resolved and removed services go into the channel given to browse(). The announced
 * description is kept, so the callbacks can publish it again after a host name change, or under
 * another name after a collision.
 */
#include "p2p/avahi_registry.h"

#include <optional>
#include <tuple>

#include "framework/log.h"
#include "p2p/avahi_library.h"
#include "p2p/log_target.h"

namespace tovra::p2p {

constexpr std::string_view kClosedChannel = "receiving on a closed channel";

namespace {
// The library's functions. Every call comes after start() or check() has found the library.
const AvahiLibrary& av() { return *avahi_library(); }
}  // namespace

// Shared by the public methods and the library's callbacks, which get its address as their `data`
// pointer, so it must stay at one address until the poll thread has stopped.
struct AvahiRegistry::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::map<std::tuple<std::string, int, int>, AvahiServiceResolver*> resolvers;
  std::optional<ServiceDescription> service;
  std::shared_ptr<EventChannel> channel;
  bool poll_running = false;

  // Callbacks pass the client they were given, because Avahi can call on_client from inside
  // avahi_client_new, before `client` is set.
  std::string error_text(AvahiClient* c = nullptr) const {
    return av().avahi_strerror(av().avahi_client_errno(c ? c : client));
  }

  // Adds the service to the entry group and commits it; the poll lock is held.
  Result<void> publish();
  void republish_after_collision();
};

namespace {

class PollLock {
 public:
  // Without a running poll thread there is nothing to exclude, so both lock and unlock are
  // skipped. Callbacks must not create one: they already run with the lock held.
  PollLock(AvahiThreadedPoll* poll, bool running) : poll_(running ? poll : nullptr) {
    if (poll_) av().avahi_threaded_poll_lock(poll_);
  }
  ~PollLock() {
    if (poll_) av().avahi_threaded_poll_unlock(poll_);
  }

 private:
  AvahiThreadedPoll* poll_;
};

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
  auto* impl = static_cast<AvahiRegistry::Impl*>(data);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      log::debug(kLogTarget, "mDNS service established: {}", impl->service ? impl->service->instance : "");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // This callback can arrive while avahi_entry_group_new is still running and publish() has
      // not stored its result, so the group is set here for republish_after_collision() to reset.
      impl->group = group;
      impl->republish_after_collision();
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      log::error(kLogTarget, "mDNS service registration failed: {}",
                 av().avahi_strerror(av().avahi_client_errno(av().avahi_entry_group_get_client(group))));
      break;
    default:
      break;
  }
}

void on_client(AvahiClient* client, AvahiClientState state, void* data) {
  auto* impl = static_cast<AvahiRegistry::Impl*>(data);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // The daemon (re)gained its host name: announce again what was announced before.
      if (impl->service && (!impl->group || av().avahi_entry_group_is_empty(impl->group))) {
        // A missing or empty group means nothing is announced yet; without that test a service
        // already published would be added twice.
        if (auto published = impl->publish(); !published)
          log::error(kLogTarget, "mDNS service registration failed: {}", published.error());
      }
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // Records tied to the old host name are withdrawn, but the group and `service` stay, so the
      // next RUNNING state finds the group empty and publishes again.
      if (impl->group) av().avahi_entry_group_reset(impl->group);
      break;
    case AVAHI_CLIENT_FAILURE:
      log::error(kLogTarget, "mDNS registry failed: {}", impl->error_text(client));
      if (impl->channel) impl->channel->close(impl->error_text(client));
      break;
    default:
      break;
  }
}

void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
  auto* impl = static_cast<AvahiRegistry::Impl*>(data);
  if (event != AVAHI_RESOLVER_FOUND) {
    log::debug(kLogTarget, "mDNS resolve of {} failed: {}", name ? name : "",
               av().avahi_strerror(av().avahi_client_errno(av().avahi_service_resolver_get_client(resolver))));
    return;
  }
  ServiceResolved resolved;
  resolved.instance = name ? name : "";
  resolved.interface = interface;
  resolved.protocol = protocol;
  resolved.port = port;
  if (address) {
    char text[AVAHI_ADDRESS_STR_MAX];
    if (av().avahi_address_snprint(text, sizeof text, address)) resolved.address = text;
  }
  for (AvahiStringList* entry = txt; entry; entry = av().avahi_string_list_get_next(entry))
    resolved.txt.emplace_back(reinterpret_cast<const char*>(av().avahi_string_list_get_text(entry)),
                              av().avahi_string_list_get_size(entry));
  if (impl->channel) impl->channel->push(std::move(resolved));
}

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
  auto* impl = static_cast<AvahiRegistry::Impl*>(data);
  AvahiClient* client = av().avahi_service_browser_get_client(browser);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // One instance seen on interface 2 over both IPv4 (0) and IPv6 (1) gives two keys and so two
      // resolvers, while a repeat of the same three values is ignored.
      auto key = std::make_tuple(std::string(name), static_cast<int>(interface), static_cast<int>(protocol));
      if (impl->resolvers.contains(key)) break;
      // The resolver stays open, so later changes of the announcement are reported too.
      auto* resolver = av().avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                                       AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), on_resolve, impl);
      if (!resolver)
        log::warn(kLogTarget, "mDNS resolve of {} failed: {}", name, impl->error_text(client));
      else
        impl->resolvers[key] = resolver;
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto key = std::make_tuple(std::string(name), static_cast<int>(interface), static_cast<int>(protocol));
      if (auto it = impl->resolvers.find(key); it != impl->resolvers.end()) {
        av().avahi_service_resolver_free(it->second);
        impl->resolvers.erase(it);
      }
      if (impl->channel) impl->channel->push(ServiceRemoved{name, interface, protocol});
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      log::error(kLogTarget, "mDNS browse failed: {}", impl->error_text(client));
      if (impl->channel) impl->channel->close(impl->error_text(client));
      break;
    default:
      break;
  }
}

// Returns null for an empty map. Avahi puts each new pair at the front, so the list runs in
// reverse key order, and the caller must free it.
AvahiStringList* txt_list(const std::map<std::string, std::string>& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : txt) list = av().avahi_string_list_add_pair(list, key.c_str(), value.c_str());
  return list;
}

}  // namespace

Result<void> AvahiRegistry::Impl::publish() {
  if (!group) {
    group = av().avahi_entry_group_new(client, on_group, this);
    if (!group) return fail(error_text());
  }
  AvahiStringList* txt = txt_list(service->txt);
  int rc = av().avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     service->instance.c_str(), service->type.c_str(), nullptr, nullptr,
                                                     service->port, txt);
  av().avahi_string_list_free(txt);
  if (rc < 0) return fail(av().avahi_strerror(rc));
  rc = av().avahi_entry_group_commit(group);
  if (rc < 0) return fail(av().avahi_strerror(rc));
  return {};
}

void AvahiRegistry::Impl::republish_after_collision() {
  char* alternative = av().avahi_alternative_service_name(service->instance.c_str());
  log::info(kLogTarget, "mDNS service name {} taken; using {}", service->instance, alternative);
  // The new name replaces the stored one, so a later announcement starts from it: "Map" becomes
  // "Map #2", and another collision gives "Map #3".
  service->instance = alternative;
  av().avahi_free(alternative);
  // The group still holds the entry under the taken name and must be emptied before publish() adds
  // the new one.
  av().avahi_entry_group_reset(group);
  if (auto published = publish(); !published)
    log::error(kLogTarget, "mDNS service registration failed: {}", published.error());
}

AvahiRegistry::AvahiRegistry() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<AvahiRegistry>> AvahiRegistry::start() {
  std::unique_ptr<AvahiRegistry> registry(new AvahiRegistry());
  // An early return from here on destroys the partly built registry. Its destructor frees just
  // what was set, and with no library loaded it makes no library call.
  if (const auto& lib = avahi_library(); !lib) return fail(lib.error());
  Impl& impl = *registry->impl_;
  impl.poll = av().avahi_threaded_poll_new();
  if (!impl.poll) return fail("could not create the poll thread");
  int error = 0;
  impl.client =
      av().avahi_client_new(av().avahi_threaded_poll_get(impl.poll), AvahiClientFlags(0), on_client, &impl, &error);
  if (!impl.client) return fail(av().avahi_strerror(error));
  if (av().avahi_threaded_poll_start(impl.poll) < 0) return fail("could not start the poll thread");
  impl.poll_running = true;
  return registry;
}

AvahiRegistry::~AvahiRegistry() {
  Impl& impl = *impl_;
  // The thread stops first, with no poll lock held, so no callback can touch Impl while the rest
  // is freed; the poll goes after the client that uses it. The destructor must not run in a
  // callback, as the thread cannot wait for itself.
  if (impl.poll && impl.poll_running) av().avahi_threaded_poll_stop(impl.poll);
  // Freeing the client frees its groups, browsers and resolvers as well.
  if (impl.client) av().avahi_client_free(impl.client);
  if (impl.poll) av().avahi_threaded_poll_free(impl.poll);
  if (impl.channel) impl.channel->close(std::string(kClosedChannel));
}

Result<void> AvahiRegistry::check(const ServiceDescription& service) {
  if (const auto& lib = avahi_library(); !lib) return fail(lib.error());
  if (!av().avahi_is_valid_service_name(service.instance.c_str()))
    return fail(av().avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME));
  if (!av().avahi_is_valid_service_type_strict(service.type.c_str()))
    return fail(av().avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE));
  // A TXT entry is key=value behind one length byte, hence the limit of 255: a 5-byte key takes a
  // value of at most 249 bytes (5 + 1 + 249).
  for (const auto& [key, value] : service.txt)
    if (key.size() + 1 + value.size() > 255) return fail(av().avahi_strerror(AVAHI_ERR_INVALID_RECORD));
  return {};
}

Result<void> AvahiRegistry::register_service(ServiceDescription service) {
  PollLock lock(impl_->poll, impl_->poll_running);
  // Stored before the state is read, so on_client has it to announce later. Success then means
  // only that the announcement is pending, and a failure at that point is just logged.
  impl_->service = std::move(service);
  // Before the daemon has settled its host name, the service is announced once it has.
  if (av().avahi_client_get_state(impl_->client) != AVAHI_CLIENT_S_RUNNING) return {};
  return impl_->publish();
}

Result<void> AvahiRegistry::browse(const std::string& type, std::shared_ptr<EventChannel> channel) {
  PollLock lock(impl_->poll, impl_->poll_running);
  impl_->channel = std::move(channel);
  impl_->browser = av().avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                                  nullptr, AvahiLookupFlags(0), on_browse, impl_.get());
  if (!impl_->browser) return fail(impl_->error_text());
  return {};
}

}  // namespace tovra::p2p
