/*
 * Lists this machine's IPv4 addresses as text, without loopback and without repeats. The source
 * address the system would choose for outside traffic comes first, then the interfaces in the
 * order getifaddrs gives them. A failed lookup shortens the list instead of raising an error.
 */
#include "p2p/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace tovra::p2p {
namespace {

// The shift needs host byte order: 0x7F000101 >> 24 is 127, so the whole loopback block is left
// out, not just its first address.
std::optional<std::string> listable(const sockaddr_in& addr) {
  auto host = ntohl(addr.sin_addr.s_addr);
  if ((host >> 24) == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Connecting a UDP socket only makes the system choose a route and a source address; nothing
// is sent.
std::optional<std::string> route_probe() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The chain stops at the first failing call and leaves found empty; the socket is closed either
  // way.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
    found = listable(local);
  ::close(fd);
  return found;
}

}  // namespace

std::vector<std::string> get_local_addresses() {
  std::vector<std::string> list;
  auto add = [&](std::optional<std::string> address) {
    if (address && std::find(list.begin(), list.end(), *address) == list.end()) list.push_back(std::move(*address));
  };
  add(route_probe());
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return list;
  for (ifaddrs* it = all; it; it = it->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    add(listable(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr)));
  }
  ::freeifaddrs(all);
  return list;
}

// Two items a and b give ["a", "b"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  return out + "]";
}

}  // namespace tovra::p2p
