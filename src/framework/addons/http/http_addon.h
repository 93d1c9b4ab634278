#pragma once
// The `http` add-on: fetch from the web view through the native side, for the hosts of the allow
// list only. The page creates a request (`fetch`, which checks the address and the headers),
// sends it (`fetch_send`, which answers status, headers, final address and a body resource as
// soon as the head is in), reads the body in pieces while it arrives (`fetch_read_body`) and may
// cancel either (`fetch_cancel`, `fetch_cancel_body`).
// Redirects are followed here, one hop at a time, and every hop is checked against the list.
//
// Transfers run on the framework's HTTP client: none holds a thread while it waits, a server that
// sends nothing fails the request after the stall limit, and the bytes that arrived but that the
// page has not read yet are capped across all requests (the server is held back instead).
#include <chrono>
#include <memory>

#include "framework/addons/addon.h"
#include "framework/http_client.h"

namespace tovra::addons::http {

// How requests reach the network; tests alone set it (see tovra::http::Transport).
using Transport = tovra::http::Transport;

inline constexpr int kDefaultMaxRedirections = 20;

struct Limits {
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);  // when the page sets none
  tovra::http::ClientLimits client;
};

void register_http(App& app, std::shared_ptr<const acl::GrantSet> grants, Transport transport = {}, Limits limits = {});

}  // namespace tovra::addons::http
