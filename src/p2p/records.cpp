/*
 * Decodes the option records of the peer commands from JSON given either as an object or as a
 * positional array. Each from_json first brings the value into object form; those with several
 * fields then check the kind of every field present, and only after that are the members read. The
 * first error ends the decoding and is returned as text, so no half-filled record gets out.
 */
#include "p2p/records.h"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "framework/args.h"

namespace tovra::p2p {
namespace {

// The record as an object by key: an array is laid onto the field names in order.
Result<Json> as_object(const Json& v, std::string_view name, std::span<const std::string_view> fields) {
  // Keys outside the field list are kept, but neither the checks nor the reads below look at them.
  if (v.is_object()) return v;
  if (!v.is_array()) return fail(de::invalid_type(v, fmt::format("struct {}", name)));
  // An array must have one element for each field, optional ones included: ["k"] for
  // QRPairingOptions fails with "invalid length 1, expected struct QRPairingOptions with 2
  // elements".
  if (v.size() < fields.size())
    return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name, fields.size(),
                            fields.size() == 1 ? "" : "s"));
  if (v.size() > fields.size())
    return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  Json obj = Json::object();
  // So ["k", 60] for QRPairingOptions becomes {"sessionKey": "k", "expiresInSeconds": 60}.
  for (size_t i = 0; i < fields.size(); ++i) obj[std::string(fields[i])] = v[i];
  return obj;
}

// Values of the wrong kind are reported before missing fields, as the reader meets them.
Result<void> check_types(const Json& obj, std::span<const std::string_view> fields,
                         std::span<Result<void> (*const)(const Json&)> checks) {
  // Goes by the order of the field list, not of the input, and uses one index for both spans, so
  // there must be a check for each field.
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = obj.find(fields[i]);
    if (it != obj.end()) TRY_VOID(checks[i](*it));
  }
  return {};
}

// Decodes and drops the value, keeping just the error; this gives every field type the same
// signature, so the checks fit in one table.
template <class T>
Result<void> check(const Json& v) {
  auto decoded = de::decode<T>(v);
  if (!decoded) return fail(decoded.error());
  return {};
}

}  // namespace

Result<StartServerOptions> StartServerOptions::from_json(const Json& v) {
  static constexpr std::string_view kFields[] = {"port", "deviceName", "deviceId", "familyGroupId"};
  // Entry i checks field i, with the type that the read below uses; a field added or moved has to
  // change in both tables.
  static constexpr Result<void> (*kChecks[])(const Json&) = {check<std::optional<std::uint16_t>>, check<std::string>,
                                                             check<std::string>, check<std::optional<std::string>>};
  Json obj = TRY(as_object(v, "StartServerOptions", kFields));
  // With deviceName missing and deviceId a number, the error is about deviceId's kind, although
  // deviceName is read first.
  TRY_VOID(check_types(obj, kFields, kChecks));
  StartServerOptions o;
  o.port = TRY(de::opt_field<std::uint16_t>(obj, "port"));
  o.device_name = TRY(de::field<std::string>(obj, "deviceName"));
  o.device_id = TRY(de::field<std::string>(obj, "deviceId"));
  o.family_group_id = TRY(de::opt_field<std::string>(obj, "familyGroupId"));
  return o;
}

Result<DiscoveryOptions> DiscoveryOptions::from_json(const Json& v) {
  static constexpr std::string_view kFields[] = {"familyGroupId"};
  // Needs no separate check of kinds: the single field is optional, so no missing field could be
  // reported ahead of a wrong value.
  Json obj = TRY(as_object(v, "DiscoveryOptions", kFields));
  DiscoveryOptions o;
  o.family_group_id = TRY(de::opt_field<std::string>(obj, "familyGroupId"));
  return o;
}

Result<QRPairingOptions> QRPairingOptions::from_json(const Json& v) {
  static constexpr std::string_view kFields[] = {"sessionKey", "expiresInSeconds"};
  static constexpr Result<void> (*kChecks[])(const Json&) = {check<std::string>, check<std::optional<std::uint64_t>>};
  Json obj = TRY(as_object(v, "QRPairingOptions", kFields));
  TRY_VOID(check_types(obj, kFields, kChecks));
  QRPairingOptions o;
  o.session_key = TRY(de::field<std::string>(obj, "sessionKey"));
  o.expires_in_seconds = TRY(de::opt_field<std::uint64_t>(obj, "expiresInSeconds"));
  return o;
}

Result<QRPairingInput> QRPairingInput::from_json(const Json& v) {
  // This order is also the layout of the array form, where port is the fifth element; reordering
  // the names would change what such input means.
  static constexpr std::string_view kFields[] = {"deviceId", "deviceName", "ipAddress",    "addresses",
                                                 "port",     "sessionKey", "familyGroupId"};
  static constexpr Result<void> (*kChecks[])(const Json&) = {check<std::string>,
                                                             check<std::string>,
                                                             check<std::optional<std::string>>,
                                                             check<std::optional<std::vector<std::string>>>,
                                                             check<std::uint16_t>,
                                                             check<std::string>,
                                                             check<std::optional<std::string>>};
  Json obj = TRY(as_object(v, "QRPairingInput", kFields));
  TRY_VOID(check_types(obj, kFields, kChecks));
  QRPairingInput o;
  o.device_id = TRY(de::field<std::string>(obj, "deviceId"));
  o.device_name = TRY(de::field<std::string>(obj, "deviceName"));
  o.ip_address = TRY(de::opt_field<std::string>(obj, "ipAddress"));
  // An absent list stays distinct from an empty one here; add_p2p_peer_from_qr treats both as
  // empty.
  o.addresses = TRY(de::opt_field<std::vector<std::string>>(obj, "addresses"));
  o.port = TRY(de::field<std::uint16_t>(obj, "port"));
  o.session_key = TRY(de::field<std::string>(obj, "sessionKey"));
  o.family_group_id = TRY(de::opt_field<std::string>(obj, "familyGroupId"));
  return o;
}

}  // namespace tovra::p2p
