#include "alerts/polling.h"

#include <algorithm>

#include "alerts/alerts_db.h"
#include "alerts/announcements.h"
#include "alerts/log_target.h"
#include "framework/log.h"

namespace tovra::alerts {
namespace {

ServiceRequestOptions request_options(App& app, const AlertState& state) {
  ServiceRequestOptions options;
  options.origin = app.settings().service_origin;
  options.timeout = state.timing.request_timeout;
  return options;
}

bool abandoned(const ServiceRequestOptions& options) { return options.cancel && options.cancel->cancelled(); }

// The pause after a cycle. A year bounds it so that no interval overflows the clock.
std::chrono::milliseconds interval_pause(const AlertTiming& timing, std::uint64_t seconds) {
  constexpr std::uint64_t kLongest = 365ull * 24 * 3600;
  return timing.second * static_cast<std::int64_t>(std::min(seconds, kLongest));
}

// One cycle after another until the flag is cleared, a newer start replaces this run, or the
// program ends. Holds the application only during a cycle, never across a pause.
void poll_alerts_loop(std::weak_ptr<App> weak_app, std::shared_ptr<LoopTasks> loops, std::uint64_t generation) {
  std::optional<RunMemory> memory;
  for (;;) {
    std::chrono::milliseconds pause{0};
    {
      auto app = weak_app.lock();
      auto state = app ? app->states().get<AlertState>() : nullptr;
      if (!state) return;
      if (!state->polling_wanted() || !loops->is_current(generation)) {
        log::info(kLogTarget, "Alert polling stopped");
        return;
      }
      auto settings = state->settings_copy();
      if (!settings.enabled) {
        pause = state->timing.disabled_pause;
      } else {
        pause = interval_pause(state->timing, settings.poll_interval_secs);
        log::debug(kLogTarget, "Polling for alerts...");
        if (!memory) memory = RunMemory::begin(*state);
        auto options = request_options(*app, *state);
        options.cancel = loops->token_of(generation);

        auto events = poll_for_new_events(*app, *state, *memory, options);
        if (!events) {
          log::error(kLogTarget, "Alert polling error: {}", events.error());
        } else {
          // Recorded ids are announced even when a stop came meanwhile: they will not come back.
          for (const auto& event : *events) announce_event(*app, event);
        }
        if (loops->is_current(generation)) {
          auto alerts = poll_for_global_alerts(*app, *state, *memory, options);
          if (!alerts) {
            if (!abandoned(options)) log::debug(kLogTarget, "Global alert poll skipped or failed: {}", alerts.error());
          } else {
            for (const auto& alert : *alerts) announce_alert(*app, alert);
          }
        }
      }
    }
    loops->pause(pause, generation);
  }
}

}  // namespace

RunMemory RunMemory::begin(AlertState& state) {
  RunMemory memory;
  memory.events_were_unseen = state.seen_event_ids.read([](const auto& ids) { return ids.empty(); });
  memory.alerts_were_unseen = state.seen_alert_ids.read([](const auto& ids) { return ids.empty(); });
  return memory;
}

Result<void> start_alert_polling(const std::shared_ptr<App>& app) {
  auto state = app->states().get<AlertState>();
  if (!state) return fail(std::string("state not managed for field `state` on command `start_alert_polling`"));
  std::uint64_t ticket = 0;
  bool started = state->running.with([&](bool& running) {
    if (running) return false;
    running = true;
    ticket = state->loops->next_generation();
    return true;
  });
  if (!started) return {};
  log::info(kLogTarget, "Starting background alert polling");

  // Every failure clears the flag again, unless a stop or a newer start has taken it over.
  auto failed = [&](std::string error) -> Result<void> {
    state->running.with([&](bool& running) {
      if (state->loops->is_current(ticket)) running = false;
    });
    return fail(std::move(error));
  };

  // The loads read the file holding no lock of the state; only adding what they read takes one.
  auto events = load_seen_events(*app);
  if (!events) return failed(events.error());
  state->seen_event_ids.with([&](auto& ids) { ids.insert(events->begin(), events->end()); });
  auto alerts = load_seen_alerts(*app);
  if (!alerts) return failed(alerts.error());
  state->seen_alert_ids.with([&](auto& ids) { ids.insert(alerts->begin(), alerts->end()); });
  auto writes_before = state->settings.read([](const CurrentSettings& current) { return current.writes; });
  auto stored = load_settings(*app);
  if (!stored) return failed(stored.error());
  if (*stored) {
    state->settings.with([&](CurrentSettings& current) {
      // A settings write that came while the file was read is newer than the stored record.
      if (current.writes == writes_before) current.value = std::move(**stored);
    });
  }

  return state->running.with([&](bool& running) -> Result<void> {
    // A stop (or a stop and a newer start) came during the loads: this start has nothing to run.
    if (!running || !state->loops->is_current(ticket)) return {};
    std::weak_ptr<App> weak = app;
    auto loops = state->loops;
    if (!loops->launch(app->runtime(), [weak, loops, ticket] { poll_alerts_loop(weak, loops, ticket); })) {
      running = false;
      return fail(std::string("the program is ending"));
    }
    return {};
  });
}

void stop_alert_polling(AlertState& state) {
  state.running.with([&](bool& running) {
    running = false;
    state.loops->next_generation();  // wakes the loop, which ends at once
  });
  log::info(kLogTarget, "Stopped background alert polling");
}

void start_alert_polling_later(const std::shared_ptr<App>& app, std::chrono::milliseconds delay) {
  auto state = app->states().get<AlertState>();
  if (!state) return;
  std::weak_ptr<App> weak = app;
  auto loops = state->loops;
  (void)loops->launch(app->runtime(), [weak, loops, delay] {
    if (!loops->pause_unless_closing(delay)) return;
    auto app = weak.lock();
    if (!app) return;
    if (auto started = start_alert_polling(app); !started)
      log::error(log::kAppTarget, "Failed to start alert polling: {}", started.error());
  });
}

Result<std::vector<DisasterEvent>> poll_for_new_events(App& app, AlertState& state, RunMemory& memory,
                                                       const ServiceRequestOptions& options) {
  auto regions = TRY(get_registered_maps(app));
  std::vector<DisasterEvent> fresh;
  if (regions.empty()) return fresh;
  auto settings = state.settings_copy();
  std::vector<std::string> new_ids;
  for (const auto& region : regions) {
    if (abandoned(options)) break;
    auto events = fetch_events_for_region(region, settings, options);
    if (!events) {
      if (!abandoned(options)) log::error(kLogTarget, "Failed to fetch events for {}: {}", region.name, events.error());
      continue;
    }
    // The first answer of a region in a run that began with nothing seen is recorded silently.
    bool silent = memory.events_were_unseen && !memory.regions_answered.contains(region.tile_code);
    memory.regions_answered.insert(region.tile_code);
    state.seen_event_ids.with([&](auto& ids) {
      for (auto& event : *events) {
        if (!ids.insert(event.id).second) continue;
        new_ids.push_back(event.id);
        if (!silent) fresh.push_back(std::move(event));
      }
    });
  }
  // Written after the set's lock is released. A failed write keeps the ids in memory: each is
  // still announced once in this run.
  (void)record_seen_events(app, new_ids);
  return fresh;
}

Result<std::vector<UserAlert>> poll_for_global_alerts(App& app, AlertState& state, RunMemory& memory,
                                                      const ServiceRequestOptions& options) {
  auto token = state.auth_token.copy();
  if (!token) return fail(std::string("no auth token \u2014 skipping"));
  auto history = TRY(fetch_alert_history(*token, options));
  bool silent = memory.alerts_were_unseen && !memory.history_answered;
  memory.history_answered = true;
  std::vector<UserAlert> fresh;
  std::vector<std::string> new_ids;
  state.seen_alert_ids.with([&](auto& ids) {
    for (auto& alert : history) {
      if (!ids.insert(alert.id).second) continue;
      new_ids.push_back(alert.id);
      if (!silent) fresh.push_back(std::move(alert));
    }
  });
  (void)record_seen_alerts(app, new_ids);
  return fresh;
}

Result<OrderedJson> poll_alerts_now(App& app, AlertState& state) {
  auto regions = TRY(get_registered_maps(app));
  OrderedJson answer = OrderedJson::array();
  if (regions.empty()) return answer;
  // A copy, not a hold across the requests: a settings write never waits for this command.
  auto settings = state.settings_copy();
  auto options = request_options(app, state);
  std::set<std::string> listed;
  for (const auto& region : regions) {
    auto events = fetch_events_for_region(region, settings, options);
    if (!events) {
      log::error(kLogTarget, "Failed to fetch events for {}: {}", region.name, events.error());
      continue;
    }
    for (const auto& event : *events)
      if (listed.insert(event.id).second) answer.push_back(event.to_json());
  }
  return answer;
}

}  // namespace tovra::alerts
