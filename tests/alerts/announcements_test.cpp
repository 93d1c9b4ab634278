// Titles, bodies and "disaster-alert" payloads of new events and alerts.
#include <gtest/gtest.h>

#include "alerts/announcements.h"

namespace tovra::test {
namespace {

using alerts::DisasterEvent;
using alerts::UserAlert;

// Leaves description unset, which the body and payload tests rely on: the first expects the
// severity line and the second a null in the JSON.
DisasterEvent event_of(std::string type, std::optional<double> magnitude = std::nullopt) {
  DisasterEvent e;
  e.id = "ev-1";
  e.event_type = std::move(type);
  e.title = "Near the coast";
  e.severity = 3;
  e.latitude = 35.5;
  e.longitude = -120.25;
  e.magnitude = magnitude;
  e.source = "USGS";
  e.event_time = "2026-03-01T10:00:00Z";
  e.created_at = "2026-03-01T10:01:00Z";
  return e;
}

TEST(EventTitle, ByTypeComparedExactly) {
  struct Case {
    std::string type;
    std::optional<double> magnitude;
    std::string title;
  };
  // Only the earthquake title carries a magnitude, with one decimal and 0.0 when it is missing;
  // the tsunami row has 8 and shows none. 6.25 is exact in binary, hence a true tie, while 6.35 is
  // stored slightly low and rounds down. A different case, a leading space or an unknown type
  // falls through to the general alert.
  const std::vector<Case> cases = {
      {"earthquake", 4.56, "\U0001F30D Earthquake Alert - M4.6"},
      {"earthquake", 7, "\U0001F30D Earthquake Alert - M7.0"},
      {"earthquake", std::nullopt, "\U0001F30D Earthquake Alert - M0.0"},
      {"earthquake", 6.25, "\U0001F30D Earthquake Alert - M6.2"},  // a tie goes to the even digit
      {"earthquake", 6.35, "\U0001F30D Earthquake Alert - M6.3"},  // 6.35 is a little below 6.35
      {"tsunami", 8, "\U0001F30A Tsunami Warning: Near the coast"},
      {"volcano", {}, "\U0001F30B Volcanic Activity: Near the coast"},
      {"flood", {}, "\U0001F30A Flood Alert: Near the coast"},
      {"fire", {}, "\U0001F525 Fire Alert: Near the coast"},
      {"severe_weather", {}, "\u26C8\uFE0F Weather Alert: Near the coast"},
      {"Earthquake", 5, "\u26A0\uFE0F Alert: Near the coast"},
      {"wildfire", {}, "\u26A0\uFE0F Alert: Near the coast"},
      {" fire", {}, "\u26A0\uFE0F Alert: Near the coast"},
      {"", {}, "\u26A0\uFE0F Alert: Near the coast"},
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::event_title(event_of(c.type, c.magnitude)), c.title) << c.type;
}

TEST(EventBody, DescriptionOrSeverityAndSource) {
  auto e = event_of("fire");
  EXPECT_EQ(alerts::event_body(e), "Severity: 3/5 - USGS");
  // A severity above the scale is printed as it came, not clamped to 5.
  e.severity = 7;
  EXPECT_EQ(alerts::event_body(e), "Severity: 7/5 - USGS");
  // Unset and empty differ: only an unset description brings in the severity line.
  e.description = "";
  EXPECT_EQ(alerts::event_body(e), "") << "an empty description is still the body";
  e.description = "Evacuate <now> & stay safe";
  EXPECT_EQ(alerts::event_body(e), "Evacuate <now> & stay safe") << "bodies stay plain text here";
}

TEST(AlertTitle, ByLevelComparedExactly) {
  struct Case {
    std::string level;
    std::string title;
  };
  // Two levels share the siren and one has the warning sign; other text, including "Critical" with
  // a capital, leaves the title bare.
  for (const auto& c : std::vector<Case>{{"critical", "\U0001F6A8 Storm"},
                                         {"extreme", "\U0001F6A8 Storm"},
                                         {"warning", "\u26A0\uFE0F Storm"},
                                         {"Critical", "Storm"},
                                         {"info", "Storm"},
                                         {"", "Storm"}}) {
    UserAlert a{"a1", "e1", c.level, "Storm", "Take shelter", "2026-03-01"};
    EXPECT_EQ(alerts::alert_title(a), c.title) << c.level;
    // The body is the message whatever the level.
    EXPECT_EQ(alerts::alert_body(a), "Take shelter");
  }
}

TEST(DisasterAlertPayload, KeysInAscendingOrderWithTheWholeRecord) {
  auto e = event_of("earthquake", 5.5);
  // The comparison is on the whole text, so an unset description must appear as null and not be
  // dropped.
  EXPECT_EQ(
      alerts::event_payload(e, "T", "B").dump(),
      R"({"event":{"created_at":"2026-03-01T10:01:00Z","description":null,"event_time":"2026-03-01T10:00:00Z",)"
      R"("event_type":"earthquake","id":"ev-1","latitude":35.5,"longitude":-120.25,"magnitude":5.5,)"
      R"("severity":3,"source":"USGS","title":"Near the coast"},"notification_body":"B","notification_title":"T"})");
  // Server text goes into the payload exactly as sent: markup, escapes and NUL included (pages
  // show it as text; the notification side cleans what it shows).
  auto raw = e;
  // The explicit length keeps the part after the NUL, where a plain literal would end: 12
  // characters of markup, 1 escape, 4 for "[31m", 1 NUL and 3 for "end" make 21.
  raw.title = std::string("<b>Quake</b>\x1b[31m\0end", 21);
  raw.description = "<img src=x onerror=alert(1)>";
  // With an earthquake of 5.5 the notification title shows the magnitude and not the raw title, so
  // that text is looked for in the event record; the description must come through in both the
  // record and the body.
  auto payload = alerts::event_payload(raw, alerts::event_title(raw), alerts::event_body(raw));
  EXPECT_EQ(payload["event"]["title"].get<std::string>(), raw.title);
  EXPECT_EQ(payload["event"]["description"].get<std::string>(), *raw.description);
  EXPECT_EQ(payload["notification_body"].get<std::string>(), *raw.description);
  UserAlert a{"a1", "e1", "warning", "Storm", "Take shelter", "2026-03-01"};
  // An alert is stored under "alert" where an event uses "event", which lets a receiver tell the
  // two apart.
  EXPECT_EQ(alerts::alert_payload(a, "T", "B").dump(),
            R"({"alert":{"alert_level":"warning","created_at":"2026-03-01","event_id":"e1","id":"a1",)"
            R"("message":"Take shelter","title":"Storm"},"notification_body":"B","notification_title":"T"})");
}

}  // namespace
}  // namespace tovra::test
