#pragma once
// The peer server's plain HTTP answers: /health, /info and the fixed 404.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "p2p/peer_server.h"

namespace tovra::p2p {

inline constexpr std::string_view kProtocolName = "tovramaps-p2p-v1";

// {"status":"ok","deviceId":"…"}
std::string health_body(const ServerIdentity& identity);
// The six keys in ascending order; the addresses are taken now, an absent family group is "".
std::string info_body(const ServerIdentity& identity);

// The answer to a request line's method and target: 200 with the health or info body for
// GET /health and GET /info exactly, the 404 for everything else.
boost::beast::http::response<boost::beast::http::string_body> http_answer(std::string_view method,
                                                                          std::string_view target,
                                                                          const ServerIdentity& identity);

}  // namespace tovra::p2p
