#pragma once
// Disaster alerting's state for the whole run: the ids already seen, the settings, the sign-in
// token and whether polling runs. The alert commands and the polling loop use it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::alerts {

struct AlertSettings {
  bool enabled = true;
  std::uint64_t poll_interval_secs = 300;
  std::uint8_t min_severity = 2;
  std::vector<std::string> event_types{"earthquake", "severe_weather", "fire", "flood", "tsunami", "volcano"};
  bool notify_all = false;
  bool play_sound = true;
};

struct AlertState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::alerts::AlertState";

  std::shared_mutex seen_event_ids_mutex;
  std::set<std::string> seen_event_ids;
  std::shared_mutex seen_alert_ids_mutex;
  std::set<std::string> seen_alert_ids;
  std::shared_mutex settings_mutex;
  AlertSettings settings;
  std::shared_mutex auth_token_mutex;
  std::optional<std::string> auth_token;
  std::atomic<bool> running{false};
};

}  // namespace tovra::alerts
