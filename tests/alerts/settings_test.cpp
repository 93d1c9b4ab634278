// Alert settings: strict reading of the argument and of the stored row, the stored form, and
// writes that take effect at once without waiting for polling.
#include <future>

#include "alerts/fixture.h"
#include "alerts/polling.h"

namespace tovra::test {
namespace {

// The answer of a fresh installation and the stored row are compared with this text byte for byte,
// so its key order and its lack of spaces matter. The helpers below parse it too, so a changed
// default reaches the cases built from it.
constexpr std::string_view kDefaults =
    R"({"enabled":true,"poll_interval_secs":300,"min_severity":2,"event_types":["earthquake","severe_weather","fire","flood","tsunami","volcano"],"notify_all":false,"play_sound":true})";

Json whole_settings() { return Json::parse(kDefaults); }

// The assignment replaces a field or adds one: with("min_severity", 256) changes a value, while
// with("volume", 11) makes a seventh key. The defaults are parsed anew for each call, so one case
// cannot alter another.
Json with(const std::string& key, Json value) {
  Json s = whole_settings();
  s[key] = std::move(value);
  return s;
}

Json without(const std::string& key) {
  Json s = whole_settings();
  s.erase(key);
  return s;
}

class SettingsTest : public AlertsTest {
 protected:
  // Reads through a read-only connection of its own, so it shows what has reached the file and not
  // what the running app holds in memory. A failed open, a failed prepare or a missing row gives
  // empty text, which then differs from the expected JSON.
  std::string stored_text() {
    auto db = sqlite::Connection::open(db_path(), SQLITE_OPEN_READONLY);
    if (!db) return "";
    auto statement = sqlite::Statement::prepare(*db, "SELECT settings_json FROM alert_settings");
    if (!statement || !*statement->step()) return "";
    return statement->column_text(0);
  }
};

TEST_F(SettingsTest, FreshInstallationAnswersTheDefaultsByteForByte) {
  auto answer = call_ordered("get_alert_settings");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), kDefaults);
}

TEST_F(SettingsTest, RefusedSettingsChangeNothing) {
  struct Case {
    std::string what;
    Json settings;
    std::string reason;
  };
  // The values 256 and -1 lie just outside u8, whose upper end 255 is accepted in the next test.
  // The last case gives the fields by position, with five values where six are needed.
  const std::vector<Case> cases = {
      {"no play_sound", without("play_sound"), "missing field `play_sound`"},
      {"no enabled", without("enabled"), "missing field `enabled`"},
      {"severity 256", with("min_severity", 256), "invalid value: integer `256`, expected u8"},
      {"severity -1", with("min_severity", -1), "invalid value: integer `-1`, expected u8"},
      {"interval 2.5", with("poll_interval_secs", 2.5), "invalid type: floating point `2.5`, expected u64"},
      {"interval -5", with("poll_interval_secs", -5), "invalid value: integer `-5`, expected u64"},
      {"enabled as text", with("enabled", "yes"), R"(invalid type: string "yes", expected a boolean)"},
      {"types as text", with("event_types", "fire"), R"(invalid type: string "fire", expected a sequence)"},
      {"a type that is a number", with("event_types", Json::array({"fire", 3})),
       "invalid type: integer `3`, expected a string"},
      {"a text", Json("text"), R"(invalid type: string "text", expected struct AlertSettings)"},
      {"null", Json(nullptr), "invalid type: null, expected struct AlertSettings"},
      {"five values", Json::array({true, 1, 2, Json::array(), false}),
       "invalid length 5, expected struct AlertSettings with 6 elements"},
  };
  // Interval 42 differs from the default 300 that a body such as "severity 256" still carries. Had
  // that body been taken, the checks below would read 300 instead of 42.
  set_settings(with("poll_interval_secs", 42));
  const std::string stored = stored_text();
  for (const auto& c : cases) {
    auto r = call("set_alert_settings", {{"settings", c.settings}});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "invalid args `settings` for command `set_alert_settings`: " + c.reason) << c.what;
    EXPECT_EQ((*call("get_alert_settings"))["poll_interval_secs"], 42) << c.what;
    EXPECT_EQ(stored_text(), stored) << c.what;
  }
  // With the argument left out altogether, the start of the message is fixed and the reason is
  // left open.
  auto absent = call("set_alert_settings", Json::object());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("invalid args `settings`")) << absent.error();
}

// One expected text is compared with both the answer from memory and the stored row, so the two
// must agree on field order and spacing, whatever form the argument had.
TEST_F(SettingsTest, AcceptedSettingsAreKeptWholeAndStoredCompact) {
  struct Case {
    std::string what;
    Json settings;
    std::string kept;
  };
  // In the positional case the values stand for enabled, interval, severity, types, notify_all and
  // play_sound, so 9 becomes the interval and 1 the severity. Unknown type names are kept as
  // given, not filtered out.
  const std::vector<Case> cases = {
      {"an extra key is dropped", with("volume", 11), std::string(kDefaults)},
      {"interval 0 and no types",
       [] {
         Json s = with("poll_interval_secs", 0);
         s["event_types"] = Json::array();
         return s;
       }(),
       R"({"enabled":true,"poll_interval_secs":0,"min_severity":2,"event_types":[],"notify_all":false,"play_sound":true})"},
      {"unknown type names and severity 255",
       [] {
         Json s = with("min_severity", 255);
         s["event_types"] = Json::array({"wildfire", "a b&c"});
         return s;
       }(),
       R"({"enabled":true,"poll_interval_secs":300,"min_severity":255,"event_types":["wildfire","a b&c"],"notify_all":false,"play_sound":true})"},
      {"six values in field order", Json::array({false, 9, 1, Json::array({"fire"}), true, false}),
       R"({"enabled":false,"poll_interval_secs":9,"min_severity":1,"event_types":["fire"],"notify_all":true,"play_sound":false})"},
  };
  for (const auto& c : cases) {
    auto r = call("set_alert_settings", {{"settings", c.settings}});
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(call_ordered("get_alert_settings")->dump(), c.kept) << c.what;
    EXPECT_EQ(stored_text(), c.kept) << c.what;
  }
}

// The value 77 reaches the file, while 88 reaches memory alone because its save fails. The command
// therefore reports an error although later reads answer 88, and a restart followed by the start
// of polling brings back 77.
TEST_F(SettingsTest, AFailedSaveKeepsTheNewSettingsUntilTheEndOfTheRun) {
  set_settings(with("poll_interval_secs", 77));
  // Move the file away and put a folder in its place: the next save cannot open the database.
  fs::rename(db_path(), data_dir() / "alerts.db.kept");
  fs::create_directories(db_path());
  auto r = call("set_alert_settings", {{"settings", with("poll_interval_secs", 88)}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open alerts database: ")) << r.error();
  EXPECT_EQ((*call("get_alert_settings"))["poll_interval_secs"], 88);

  // After a restart and the start of polling, the stored settings are back.
  fs::remove_all(db_path());
  // The folder had to be removed first, since a rename cannot put a file in place of a directory.
  fs::rename(data_dir() / "alerts.db.kept", db_path());
  start_app();
  EXPECT_EQ((*call("get_alert_settings"))["poll_interval_secs"], 300) << "defaults until polling starts";
  ASSERT_TRUE(call("start_alert_polling"));
  EXPECT_EQ((*call("get_alert_settings"))["poll_interval_secs"], 77);
}

// Severity 4 differs from the default 2, which tells keeping the current settings apart from
// falling back to the defaults. The first damaged text is not JSON at all; the second parses but
// lacks five of the six fields.
TEST_F(SettingsTest, AStartKeepsTheCurrentSettingsWhenTheStoredRecordIsDamaged) {
  set_settings(with("min_severity", 4));
  for (std::string damage : {std::string("damaged"), std::string(R"({"enabled":true})")}) {
    {
      // The inner block closes this connection before polling starts. The text is pasted straight
      // into the SQL literal, which works because neither sample holds a single quote.
      auto db = sqlite::Connection::open(db_path(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db->exec("UPDATE alert_settings SET settings_json = '" + damage + "'"));
    }
    ASSERT_TRUE(call("start_alert_polling"));
    EXPECT_EQ((*call("get_alert_settings"))["min_severity"], 4) << damage;
    // Polling is ended here so that the next round's call is a real start, not a second call while
    // polling is active.
    ASSERT_TRUE(call("stop_alert_polling"));
  }
}

// The service holds its answer until the test lets it go.
class HeldAnswers {
 public:
  // Members are initialised in the order of their declaration, so gate_ has to stay above
  // release_, which takes its future from it.
  HeldAnswers() : release_(gate_.get_future().share()) {}
  ~HeldAnswers() { let_go(); }
  // The returned script keeps a pointer to this object, which must therefore exist whenever the
  // script runs. A request is counted before it blocks, so arrived() == 1 means that it has
  // reached the service. Once the gate is open, later requests pass straight through.
  StandInService::Script script(std::string body) {
    return [this, body](const HttpRequest&) {
      ++arrived_;
      release_.wait();
      return StandInService::Answer{200, body};
    };
  }
  int arrived() const { return arrived_.load(); }
  void let_go() {
    // Both the test and the destructor come here, and a second set_value on one promise throws;
    // the exchange lets the first call through alone.
    if (!released_.exchange(true)) gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> release_;
  std::atomic<int> arrived_{0};
  std::atomic<bool> released_{false};
};

TEST_F(SettingsTest, ASettingsWriteDoesNotWaitForARunningPollNow) {
  register_region("r");
  HeldAnswers held;
  service_.on_events(held.script(StandInService::events_body({event_json("e1")})));
  // With launch::async the poll begins on its own thread. A deferred call would not run before
  // get(), and the wait_for below would report deferred instead of timeout.
  auto poll = std::async(std::launch::async, [&] { return call("poll_alerts_now"); });
  ASSERT_TRUE(eventually([&] { return held.arrived() == 1; }));

  auto written = call("set_alert_settings", {{"settings", with("min_severity", 5)}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(poll.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the poll is still waiting for its answer while the write has answered";
  EXPECT_EQ((*call("get_alert_settings"))["min_severity"], 5);

  held.let_go();
  auto answer = poll.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->size(), 1u) << "the poll uses the settings it copied when it began";
}

// A write that waited for the pause would take up to ten minutes, so the test relies on the call
// coming back promptly. The pause is set before polling starts.
TEST_F(SettingsTest, ASettingsWriteDoesNotWaitForTheLoopsDisabledPause) {
  state_->timing.disabled_pause = std::chrono::minutes(10);
  set_settings(with("enabled", false));
  ASSERT_TRUE(call("start_alert_polling"));
  // This body is built from the defaults, so besides interval 1 it also sets enabled back to true.
  auto written = call("set_alert_settings", {{"settings", with("poll_interval_secs", 1)}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*call("get_alert_settings"))["poll_interval_secs"], 1);
  EXPECT_TRUE(service_.requests().empty()) << "no request while polling is disabled";
}

}  // namespace
}  // namespace tovra::test
