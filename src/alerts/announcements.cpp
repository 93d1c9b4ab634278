/*
 * Turns a new disaster event or user alert into a title and a body, then sends these to the
 * desktop notifier and to the web views. The announce functions build both texts once and pass the
 * same strings to each, so the two always agree. Events and alerts go out under the same event
 * name, and a receiver tells them apart by the key "event" or "alert".
 */
#include "alerts/announcements.h"

#include <fmt/format.h>

#include "alerts/log_target.h"
#include "framework/log.h"
#include "framework/notifier.h"

namespace tovra::alerts {
namespace {

void notify(App& app, const std::string& title, const std::string& body) {
  if (auto notifier = app.states().get<Notifier>()) (void)notifier->show(title, body);
}

// A payload is built as plain JSON so that its keys, and those of the nested record, come in
// ascending order.
OrderedJson sorted_payload(std::string_view key, const OrderedJson& record, const std::string& title,
                           const std::string& body) {
  Json payload = Json::object();
  payload[std::string(key)] = Json(record);
  payload["notification_title"] = title;
  payload["notification_body"] = body;
  // The keys are sorted by now, so the ordered copy keeps that order: "event",
  // "notification_body", "notification_title", although the title was assigned before the body.
  return to_ordered(std::move(payload));
}

}  // namespace

// Types are compared exactly, including case, and an unknown one gets the general title of the
// last line.
std::string event_title(const DisasterEvent& e) {
  const std::string& t = e.event_type;
  // One decimal is shown: 6.24 becomes "M6.2", and a missing magnitude becomes "M0.0".
  if (t == "earthquake") return fmt::format("\U0001F30D Earthquake Alert - M{:.1f}", e.magnitude.value_or(0.0));
  if (t == "tsunami") return fmt::format("\U0001F30A Tsunami Warning: {}", e.title);
  if (t == "volcano") return fmt::format("\U0001F30B Volcanic Activity: {}", e.title);
  if (t == "flood") return fmt::format("\U0001F30A Flood Alert: {}", e.title);
  if (t == "fire") return fmt::format("\U0001F525 Fire Alert: {}", e.title);
  if (t == "severe_weather") return fmt::format("\u26C8\uFE0F Weather Alert: {}", e.title);
  return fmt::format("\u26A0\uFE0F Alert: {}", e.title);
}

// Only an absent description brings the fallback, such as "Severity: 3/5 - " and the source; an
// empty one is used as it is.
std::string event_body(const DisasterEvent& e) {
  if (e.description) return *e.description;
  return fmt::format("Severity: {}/5 - {}", e.severity, e.source);
}

// Levels other than these three leave the title without a symbol.
std::string alert_title(const UserAlert& a) {
  if (a.alert_level == "critical" || a.alert_level == "extreme") return fmt::format("\U0001F6A8 {}", a.title);
  if (a.alert_level == "warning") return fmt::format("\u26A0\uFE0F {}", a.title);
  return a.title;
}

std::string alert_body(const UserAlert& a) { return a.message; }

OrderedJson event_payload(const DisasterEvent& event, const std::string& title, const std::string& body) {
  return sorted_payload("event", event.to_json(), title, body);
}

OrderedJson alert_payload(const UserAlert& alert, const std::string& title, const std::string& body) {
  return sorted_payload("alert", alert.to_json(), title, body);
}

void announce_event(App& app, const DisasterEvent& event) {
  auto title = event_title(event);
  auto body = event_body(event);
  notify(app, title, body);
  app.emit(kDisasterAlertEvent, event_payload(event, title, body));
  log::info(kLogTarget, "Showed notification for event: {} - {}", event.id, event.title);
}

void announce_alert(App& app, const UserAlert& alert) {
  auto title = alert_title(alert);
  auto body = alert_body(alert);
  notify(app, title, body);
  app.emit(kDisasterAlertEvent, alert_payload(alert, title, body));
  log::info(kLogTarget, "Showed global alert notification: {} - {}", alert.id, alert.title);
}

}  // namespace tovra::alerts
