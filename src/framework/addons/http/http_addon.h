#pragma once
// The `http` add-on: fetch from the web view through the native side, for the hosts of the allow
// list only. The page creates a request (`fetch`, which checks the address), sends it
// (`fetch_send`, which answers status, headers, final address and a body resource as soon as the
// head is in), reads the body in pieces while it arrives (`fetch_read_body`) and may cancel either
// (`fetch_cancel`, `fetch_cancel_body`).
// Redirects are followed here, one hop at a time, and every hop is checked against the list.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/addons/addon.h"

namespace tovra::addons::http {

// How requests reach the network. Tests alone set these: they route the allowed host names to a
// loopback server (libcurl's connect-to rules) and trust the test's own certificate authority.
// Nothing here relaxes certificate or host-name checking.
struct Transport {
  std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
  std::optional<std::string> ca_file;
};

inline constexpr int kDefaultMaxRedirections = 20;

void register_http(App& app, std::shared_ptr<const acl::GrantSet> grants, Transport transport = {});

}  // namespace tovra::addons::http
