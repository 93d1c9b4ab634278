#pragma once
// The peer server's plain HTTP answers: /health, /info and the fixed 404.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <string>
#include <string_view>

#include "p2p/peer_server.h"

namespace tovra::p2p {

inline constexpr std::string_view kProtocolName = "tovramaps-p2p-v1";

// {"status":"ok","deviceId":"…"}
std::string health_body(const ServerIdentity& identity);
// The six keys in ascending order; the addresses are taken now, an absent family group is "".
std::string info_body(const ServerIdentity& identity);

inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";

// What the connections of one server answer with, made once when it starts (the health answer
// does not change while it runs).
struct ServerAnswers {
  explicit ServerAnswers(ServerIdentity given);
  ServerIdentity identity;
  std::string health;  // the whole 200 answer
};

// The whole answer, head and body, to a request line's method and target: 200 with the health or
// info body for GET /health and GET /info exactly, the 404 for everything else.
std::string http_answer(std::string_view method, std::string_view target, const ServerAnswers& answers);

}  // namespace tovra::p2p
