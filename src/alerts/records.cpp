#include "alerts/records.h"

#include <set>

#include <fmt/format.h>

#include "framework/args.h"

namespace tovra::alerts {
namespace {

struct ParseStop {
  std::string reason;
};

OrderedJson optional_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson optional_json(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

Result<Json> parse_strict_json(std::string_view text) {
  // The parser keeps the last of two equal keys silently; a record with a doubled key is damaged.
  std::vector<std::set<std::string>> open_objects;
  int depth = 0;
  try {
    return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
          if (++depth > kMaxJsonDepth) throw ParseStop{"recursion limit exceeded"};
          if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          --depth;
          open_objects.pop_back();
          break;
        case Json::parse_event_t::array_end: --depth; break;
        case Json::parse_event_t::key:
          if (!open_objects.back().insert(parsed.get<std::string>()).second)
            throw ParseStop{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
          break;
        default: break;
      }
      return true;
    });
  } catch (const ParseStop& stop) {
    return fail(stop.reason);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<DisasterEvent> DisasterEvent::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct DisasterEvent"));
  DisasterEvent e;
  e.id = TRY(de::field<std::string>(j, "id"));
  e.event_type = TRY(de::field<std::string>(j, "event_type"));
  e.title = TRY(de::field<std::string>(j, "title"));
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
  return OrderedJson{{"id", id},           {"event_id", event_id}, {"alert_level", alert_level},
                     {"title", title},     {"message", message},   {"created_at", created_at}};
}

Result<EventsResponse> EventsResponse::from_json(const Json& j) {
  TRY_VOID(de::expect_object(j, "struct EventsResponse"));
  EventsResponse r;
  r.events = TRY(de::field<std::vector<DisasterEvent>>(j, "events"));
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
