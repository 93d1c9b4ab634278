#pragma once
// Disaster alerting's state for the whole run: the ids already seen, the settings, the sign-in
// token and whether polling runs. The alert commands and the polling loop use it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/loop_threads.h"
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

struct AlertState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::alerts::AlertState";

  AlertState() = default;
  // Ends the loop and the delayed start and waits for their threads.
  ~AlertState() { threads->shutdown(); }
  AlertState(const AlertState&) = delete;
  AlertState& operator=(const AlertState&) = delete;

  std::shared_mutex seen_event_ids_mutex;
  std::set<std::string> seen_event_ids;
  std::shared_mutex seen_alert_ids_mutex;
  std::set<std::string> seen_alert_ids;
  // Held only to copy or replace the value, never across a request or a pause, so a settings
  // write never waits behind the loop or `poll_alerts_now`.
  std::shared_mutex settings_mutex;
  AlertSettings settings;
  // Orders whole settings writes (memory and file) among themselves and against the stored
  // settings that a start puts in place.
  std::mutex settings_save_mutex;
  std::shared_mutex auth_token_mutex;
  std::optional<std::string> auth_token;
  std::atomic<bool> running{false};

  AlertTiming timing;
  // Starts and stops are decided under this lock: the flag and the current loop's generation
  // change together.
  std::mutex control_mutex;
  // Threads of the loop and of the delayed start; shared with them so that a pause outlives the
  // state object when the program ends first.
  std::shared_ptr<LoopThreads> threads = std::make_shared<LoopThreads>();

  AlertSettings settings_copy() {
    std::shared_lock lock(settings_mutex);
    return settings;
  }
};

}  // namespace tovra::alerts
