#pragma once
// The records of the maker's event and alert services, read strictly: required keys, one value
// per key, values of the right kind; keys a record does not name are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/result.h"

namespace tovra::alerts {

struct DisasterEvent {
  std::string id;
  std::string event_type;
  std::string title;
  std::optional<std::string> description;
  std::uint8_t severity = 0;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> magnitude;
  std::string source;
  std::string event_time;
  std::string created_at;

  static Result<DisasterEvent> from_json(const Json& value);
  // Every key in field order; an absent description or magnitude is null.
  OrderedJson to_json() const;
};

struct UserAlert {
  std::string id;
  std::string event_id;
  std::string alert_level;
  std::string title;
  std::string message;
  std::string created_at;

  static Result<UserAlert> from_json(const Json& value);
  OrderedJson to_json() const;
};

struct EventsResponse {
  std::vector<DisasterEvent> events;
  std::uint32_t total_count = 0;
  static Result<EventsResponse> from_json(const Json& value);
};

struct AlertHistoryResponse {
  std::vector<UserAlert> alerts;
  static Result<AlertHistoryResponse> from_json(const Json& value);
};

}  // namespace tovra::alerts
