#include "p2p/http_answers.h"

#include "framework/json.h"
#include "p2p/local_addresses.h"

namespace tovra::p2p {
namespace http = boost::beast::http;

namespace {

std::string compact(const auto& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

http::response<http::string_body> json_answer(std::string body) {
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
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

http::response<http::string_body> http_answer(std::string_view method, std::string_view target,
                                              const ServerIdentity& identity) {
  if (method == "GET" && target == "/health") return json_answer(health_body(identity));
  if (method == "GET" && target == "/info") return json_answer(info_body(identity));
  http::response<http::string_body> res{http::status::not_found, 11};
  res.body() = "Not Found";
  res.prepare_payload();
  return res;
}

}  // namespace tovra::p2p
