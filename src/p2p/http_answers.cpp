/*
 * Builds whole HTTP/1.1 replies as strings and picks one by exact method and path. The health
 * reply is made once and copied, while the info reply is built anew per request because the
 * addresses can change.
 */
#include "p2p/http_answers.h"

#include "framework/json.h"
#include "p2p/local_addresses.h"

#include <fmt/format.h>

namespace tovra::p2p {

namespace {

// The replace handler turns invalid UTF-8 into U+FFFD; the default would throw on a device name
// with broken bytes.
std::string compact(const auto& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_answer(const std::string& body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
      "{}\r\n\r\n{}",
      body.size(), body);
}

}  // namespace

std::string health_body(const ServerIdentity& identity) {
  return compact(OrderedJson{{"status", "ok"}, {"deviceId", identity.device_id}});
}

std::string info_body(const ServerIdentity& identity) {
  Json info = Json::object();
  info["addresses"] = get_local_addresses();
  info["deviceId"] = identity.device_id;
  info["deviceName"] = identity.device_name;
  info["familyGroupId"] = identity.family_group_id.value_or("");
  info["port"] = identity.port;
  info["protocol"] = kProtocolName;
  return compact(info);
}

// health is built from the identity member because given has been moved from by then, so identity
// must stay declared first.
ServerAnswers::ServerAnswers(ServerIdentity given)
    : identity(std::move(given)), health(json_answer(health_body(identity))) {}

// A query string also misses: GET /health?x=1 gets the 404.
std::string http_answer(std::string_view method, std::string_view target, const ServerAnswers& answers) {
  if (method == "GET" && target == "/health") return answers.health;
  if (method == "GET" && target == "/info") return json_answer(info_body(answers.identity));
  return std::string(kNotFoundAnswer);
}

}  // namespace tovra::p2p
