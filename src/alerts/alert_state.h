#pragma once
// Disaster alerting's state for the whole run: the ids already seen, the settings, the sign-in
// token and whether polling runs. The alert commands and the polling loop use it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/loop_tasks.h"
#include "framework/guarded.h"
#include "framework/json.h"
#include "framework/result.h"

namespace tovra::alerts {

struct AlertSettings {
  bool enabled = true;
  std::uint64_t poll_interval_secs = 300;
  std::uint8_t min_severity = 2;
  std::vector<std::string> event_types{"earthquake", "severe_weather", "fire", "flood", "tsunami", "volcano"};
  bool notify_all = false;
  bool play_sound = true;

  // All six keys required, others skipped; an array of the six values in field order also reads.
  static Result<AlertSettings> from_json(const Json& value);
  // The compact object with the keys in field order.
  OrderedJson to_json() const;
  std::string to_compact_text() const;
  // A readable dump for the log: the record's name and each field with its value.
  std::string dump() const;
  bool operator==(const AlertSettings&) const = default;
};

// The pauses and the time-out of the loop and its requests. Tests shorten them so that cycles
// run in milliseconds; the program keeps these values.
struct AlertTiming {
  std::chrono::milliseconds second{1000};            // one second of `poll_interval_secs`
  std::chrono::milliseconds disabled_pause{60'000};  // re-check while polling is disabled
  std::chrono::milliseconds request_timeout{30'000};
};

// The settings in force, with the number of writes that replaced them since start-up: a start
// puts the stored record in place only when no write came while it read the file.
struct CurrentSettings {
  AlertSettings value;
  std::uint64_t writes = 0;
};

struct AlertState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::alerts::AlertState";

  AlertState() = default;
  // Ends the loop and the delayed start and waits for their tasks.
  ~AlertState() { loops->shutdown(); }
  AlertState(const AlertState&) = delete;
  AlertState& operator=(const AlertState&) = delete;

  // Held only to look up or add ids, never across a request or disk work, so a start or a stop
  // never waits for a cycle's recording.
  SharedGuarded<std::set<std::string>> seen_event_ids;
  SharedGuarded<std::set<std::string>> seen_alert_ids;
  // Held only to copy or replace the value, never across a request, a pause or disk work.
  SharedGuarded<CurrentSettings> settings;
  // The number of the settings write that the file holds. Held across that write, so writes
  // reach the file in the order they reached memory; nothing else waits for it.
  Guarded<std::uint64_t> settings_file{0};
  SharedGuarded<std::optional<std::string>> auth_token;
  // Whether polling is wanted. A start or stop changes it together with the loop's generation.
  Guarded<bool> running{false};

  AlertTiming timing;
  // Tasks of the loop and of the delayed start; shared with them so that a pause outlives the
  // state object when the program ends first.
  std::shared_ptr<LoopTasks> loops = std::make_shared<LoopTasks>();

  AlertSettings settings_copy() const {
    return settings.read([](const CurrentSettings& current) { return current.value; });
  }
  bool polling_wanted() const { return running.copy(); }
};

}  // namespace tovra::alerts
