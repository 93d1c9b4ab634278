/*
 * Turns the JSON bodies of the event and alert services into typed records, and the two item
 * records back into JSON. Decoding runs from the outside in: a response record reads its list, and
 * the items of that list are read by their own `from_json`. `TRY` hands the first failure straight
 * back, so a caller gets either a complete record or an error, never a half-filled one.
 */
#include "alerts/records.h"

#include <fmt/format.h>

#include "framework/args.h"

namespace tovra::alerts {
namespace {

// Absent becomes an explicit null, so the key stays in the output and a reader finds the same set
// of keys for any event.
OrderedJson optional_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson optional_json(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

Result<DisasterEvent> DisasterEvent::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct DisasterEvent"));
  DisasterEvent e;
  e.id = TRY(de::field<std::string>(j, "id"));
  e.event_type = TRY(de::field<std::string>(j, "event_type"));
  e.title = TRY(de::field<std::string>(j, "title"));
  // Only the description and the magnitude go through `opt_field`; the remaining keys go through
  // `field`, so an event that lacks one of those is refused.
  e.description = TRY(de::opt_field<std::string>(j, "description"));
  e.severity = TRY(de::field<std::uint8_t>(j, "severity"));
  e.latitude = TRY(de::field<double>(j, "latitude"));
  e.longitude = TRY(de::field<double>(j, "longitude"));
  e.magnitude = TRY(de::opt_field<double>(j, "magnitude"));
  e.source = TRY(de::field<std::string>(j, "source"));
  e.event_time = TRY(de::field<std::string>(j, "event_time"));
  e.created_at = TRY(de::field<std::string>(j, "created_at"));
  return e;
}

// The key names must stay the same as in `from_json`; a rename on one side alone would stop a
// written event from being read back.
OrderedJson DisasterEvent::to_json() const {
  return OrderedJson{{"id", id},
                     {"event_type", event_type},
                     {"title", title},
                     {"description", optional_json(description)},
                     {"severity", severity},
                     {"latitude", latitude},
                     {"longitude", longitude},
                     {"magnitude", optional_json(magnitude)},
                     {"source", source},
                     {"event_time", event_time},
                     {"created_at", created_at}};
}

Result<UserAlert> UserAlert::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct UserAlert"));
  UserAlert a;
  a.id = TRY(de::field<std::string>(j, "id"));
  a.event_id = TRY(de::field<std::string>(j, "event_id"));
  a.alert_level = TRY(de::field<std::string>(j, "alert_level"));
  a.title = TRY(de::field<std::string>(j, "title"));
  a.message = TRY(de::field<std::string>(j, "message"));
  a.created_at = TRY(de::field<std::string>(j, "created_at"));
  return a;
}

OrderedJson UserAlert::to_json() const {
  return OrderedJson{{"id", id},       {"event_id", event_id}, {"alert_level", alert_level},
                     {"title", title}, {"message", message},   {"created_at", created_at}};
}

Result<EventsResponse> EventsResponse::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct EventsResponse"));
  EventsResponse r;
  r.events = TRY(de::field<std::vector<DisasterEvent>>(j, "events"));
  // `fetch_events_for_region` uses only the list, yet the count is decoded as a required key: an
  // answer without it fails as a whole.
  r.total_count = TRY(de::field<std::uint32_t>(j, "total_count"));
  return r;
}

Result<AlertHistoryResponse> AlertHistoryResponse::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct AlertHistoryResponse"));
  AlertHistoryResponse r;
  r.alerts = TRY(de::field<std::vector<UserAlert>>(j, "alerts"));
  return r;
}

}  // namespace tovra::alerts
