#pragma once
// What a new event or alert looks like to the user: the notification's title and body, and the
// "disaster-alert" payload for the web views.
#include <string>

#include "alerts/records.h"
#include "framework/app.h"

namespace tovra::alerts {

inline constexpr std::string_view kDisasterAlertEvent = "disaster-alert";

std::string event_title(const DisasterEvent& event);
std::string event_body(const DisasterEvent& event);
std::string alert_title(const UserAlert& alert);
std::string alert_body(const UserAlert& alert);

// {"event"|"alert": the record, "notification_body", "notification_title"}: keys in ascending
// order, also those of the record.
OrderedJson event_payload(const DisasterEvent& event, const std::string& title, const std::string& body);
OrderedJson alert_payload(const UserAlert& alert, const std::string& title, const std::string& body);

// Shows the desktop notification (when the program has a notifier), emits "disaster-alert" and
// logs the line; failures of the first two are ignored.
void announce_event(App& app, const DisasterEvent& event);
void announce_alert(App& app, const UserAlert& alert);

}  // namespace tovra::alerts
