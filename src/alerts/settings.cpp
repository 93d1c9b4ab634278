// The alert settings record: strict reading (argument and stored row alike), its compact JSON
// form and the readable dump of the log line.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "alerts/alert_state.h"
#include "framework/args.h"

namespace tovra::alerts {

// Accepts two shapes, an array by position and an object by key. A new field has to be added to
// both branches, to the length check and its text, and to `to_json`.
Result<AlertSettings> AlertSettings::from_json(const Json& value) {
  AlertSettings s;
  if (value.is_array()) {
    // A sequence of the six values in field order reads like the object.
    if (value.size() != 6)
      return fail(fmt::format("invalid length {}, expected struct AlertSettings with 6 elements", value.size()));
    // The indexes are the only link between value and field, so their order is part of the format:
    // [true, 300, 3, ["flood"], false, true] sets an interval of 300 and a minimum severity of 3.
    s.enabled = TRY(de::decode<bool>(value[0]));
    s.poll_interval_secs = TRY(de::decode<std::uint64_t>(value[1]));
    s.min_severity = TRY(de::decode<std::uint8_t>(value[2]));
    s.event_types = TRY(de::decode<std::vector<std::string>>(value[3]));
    s.notify_all = TRY(de::decode<bool>(value[4]));
    s.play_sound = TRY(de::decode<bool>(value[5]));
    return s;
  }
  TRY_VOID(de::expect_object(value, "struct AlertSettings"));
  s.enabled = TRY(de::field<bool>(value, "enabled"));
  s.poll_interval_secs = TRY(de::field<std::uint64_t>(value, "poll_interval_secs"));
  s.min_severity = TRY(de::field<std::uint8_t>(value, "min_severity"));
  s.event_types = TRY(de::field<std::vector<std::string>>(value, "event_types"));
  s.notify_all = TRY(de::field<bool>(value, "notify_all"));
  s.play_sound = TRY(de::field<bool>(value, "play_sound"));
  return s;
}

// Writes the object shape with the keys `from_json` asks for, so the text can be read back.
OrderedJson AlertSettings::to_json() const {
  return OrderedJson{{"enabled", enabled},           {"poll_interval_secs", poll_interval_secs},
                     {"min_severity", min_severity}, {"event_types", event_types},
                     {"notify_all", notify_all},     {"play_sound", play_sound}};
}

// `dump()` without an indent puts everything on one line.
std::string AlertSettings::to_compact_text() const { return to_json().dump(); }

// Doubled braces print as single ones, and fmt/ranges prints the list with quoted strings, such as
// event_types: ["flood"].
std::string AlertSettings::dump() const {
  return fmt::format(
      "AlertSettings {{ enabled: {}, poll_interval_secs: {}, min_severity: {}, event_types: {}, notify_all: {}, "
      "play_sound: {} }}",
      enabled, poll_interval_secs, min_severity, event_types, notify_all, play_sound);
}

}  // namespace tovra::alerts
