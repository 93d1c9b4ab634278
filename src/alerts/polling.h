#pragma once
// Background polling of the maker's disaster services: the loop as a task of the run time, its start
// and stop, the regional and global steps of one cycle, and `poll_alerts_now`.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alerts/alert_state.h"
#include "alerts/records.h"
#include "alerts/service_client.h"
#include "framework/app.h"

namespace tovra::alerts {

// What one run of the loop (from its start to its stop) remembers between cycles. A run that
// begins with no seen ids records the first answer it gets silently, so a fresh installation is
// not flooded with old events; every later answer is announced, even while the set is still empty.
struct RunMemory {
  bool events_were_unseen = false;         // no seen event id when the run began
  std::set<std::string> regions_answered;  // tile codes whose events were fetched in this run
  bool alerts_were_unseen = false;         // no seen alert id when the run began
  bool history_answered = false;           // the alert history was fetched in this run

  static RunMemory begin(AlertState& state);
};

// Sets the polling flag, loads the seen ids and the stored settings, and starts the loop; success
// at once when polling already runs. A failed load clears the flag again and is the answer.
Result<void> start_alert_polling(const std::shared_ptr<App>& app);
// Clears the flag and wakes the loop, which ends at once (a request in flight is abandoned).
void stop_alert_polling(AlertState& state);

// The delayed start of the set-up step: `delay` later, in a task of the run time, starts polling and
// logs a failure.
void start_alert_polling_later(const std::shared_ptr<App>& app, std::chrono::milliseconds delay);

// One regional step: the new events of every registered region, recorded as seen (in memory and
// in the database) and, unless the region's answer is the run's silent first one, listed.
Result<std::vector<DisasterEvent>> poll_for_new_events(App& app, AlertState& state, RunMemory& memory,
                                                       const ServiceRequestOptions& options);
// One global step: the new alerts of the user's history; "no auth token — skipping" without a token.
Result<std::vector<UserAlert>> poll_for_global_alerts(App& app, AlertState& state, RunMemory& memory,
                                                      const ServiceRequestOptions& options);

// The current events of every registered region, each once; nothing recorded or announced.
Result<OrderedJson> poll_alerts_now(App& app, AlertState& state);

}  // namespace tovra::alerts
