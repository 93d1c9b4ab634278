// The polling loop, its start and stop, the regional and global steps, the announcements and
// `poll_alerts_now`, against the loopback stand-in with real alerts.db files.
#include <fstream>

#include "alerts/fixture.h"
#include "framework/sqlite.h"
#include "alerts/polling.h"

namespace tovra::test {
namespace {

class PollingTest : public AlertsTest {
 protected:
  // The lists are emptied after the base set-up, so a test that sets neither gets answers without
  // events or alerts, and whatever it announces comes from its own data.
  void SetUp() override {
    AlertsTest::SetUp();
    service_.list_events({});
    service_.list_alerts({});
  }

  // Counts the ids held in memory; `alerts::read_seen_events` gives those in the database, and
  // some tests compare the two. Only the size leaves the callback, so no reference to the set
  // outlives the read.
  size_t seen_events() {
    return state_->seen_event_ids.read([](const auto& ids) { return ids.size(); });
  }
  // Something seen before this run: its first answers are announced.
  void seen_before() { ASSERT_TRUE(alerts::record_seen_events(*app_, {"seen-before"})); }
  // Works on one snapshot of the log, since the loop may go on writing while it counts. The search
  // resumes one character after each hit, so a text that occurs in three cycles counts three
  // times.
  size_t count_in_log(const LogCapture& log, const std::string& line) {
    auto text = log.text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  // The number goes into `poll_interval_secs`, but these tests count it in milliseconds: 600'000
  // is a ten-minute pause and the default 5 gives quick cycles. The minimum severity of 2 matters
  // to callers too, because an event of severity 1 is dropped under it.
  void start_polling(int interval_ms = 5) {
    set_settings({{"enabled", true},
                  {"poll_interval_secs", interval_ms},
                  {"min_severity", 2},
                  {"event_types", Json::array({"earthquake", "fire"})},
                  {"notify_all", false},
                  {"play_sound", true}});
    // A fatal assertion in a helper leaves only the helper. If the start fails here, the calling
    // test is marked as failed but runs on.
    auto started = call("start_alert_polling");
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(*started, Json(nullptr));
  }
};

// The long interval leaves the loop one cycle and then a pause that outlasts the test, so the stop
// has to interrupt a wait and cannot profit from a cycle that ends anyway.
TEST_F(PollingTest, StartStopAndTheFlag) {
  LogCapture log;
  EXPECT_EQ(*call("is_alert_polling_active"), false);
  start_polling(600'000);
  EXPECT_EQ(*call("is_alert_polling_active"), true);
  EXPECT_EQ(*call("start_alert_polling"), Json(nullptr)) << "a second start succeeds";
  EXPECT_EQ(count_in_log(log, "Starting background alert polling"), 1u) << "and does nothing";

  // The loop is in a ten-minute pause; a stop ends it at once.
  ASSERT_TRUE(eventually([&] { return log.contains("Polling for alerts..."); }));
  EXPECT_EQ(*call("stop_alert_polling"), Json(nullptr));
  // The flag is down as soon as the stop answers, while the loop ends in its own time. That is why
  // the flag is read directly and the loop's last log line is awaited.
  EXPECT_EQ(*call("is_alert_polling_active"), false);
  EXPECT_TRUE(eventually([&] { return log.contains("Alert polling stopped"); })) << log.text();
  EXPECT_TRUE(log.contains("Stopped background alert polling"));
  EXPECT_EQ(*call("stop_alert_polling"), Json(nullptr)) << "a stop without polling still answers null";
}

// The new start follows the stop without waiting for the old loop to end. If the old loop looked
// only at a shared flag, it could find it set again and run on beside the new one.
TEST_F(PollingTest, AStopAndAStartLeaveOneLoop) {
  LogCapture log;
  register_region("r");
  start_polling(2);
  ASSERT_TRUE(cycles_pass(2));
  ASSERT_TRUE(call("stop_alert_polling"));
  ASSERT_TRUE(call("start_alert_polling"));
  EXPECT_EQ(*call("is_alert_polling_active"), true);
  ASSERT_TRUE(cycles_pass(3)) << "the new loop polls";
  // Exactly one end for two starts: the first loop noticed its own stop although polling was
  // active again, and the second is still running.
  EXPECT_EQ(count_in_log(log, "Alert polling stopped"), 1u) << "the old loop ended: " << log.text();
  EXPECT_EQ(count_in_log(log, "Starting background alert polling"), 2u);
}

// A directory at the database path makes opening fail, whatever rights the test runs with. The
// flag must be down after the error, because a start that finds it up answers null and does
// nothing, so polling could never begin.
TEST_F(PollingTest, AFailedStartClearsTheFlag) {
  fs::create_directories(db_path());  // the loads cannot open the database
  auto started = call("start_alert_polling");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Failed to open alerts database: ")) << started.error();
  EXPECT_EQ(*call("is_alert_polling_active"), false);

  fs::remove_all(db_path());
  EXPECT_EQ(*call("start_alert_polling"), Json(nullptr)) << "a later start is not refused as already running";
  EXPECT_EQ(*call("is_alert_polling_active"), true);
}

// With no ids recorded, the first answer only sets the baseline: everything in it counts as known
// and the user is not flooded with old events. Only what appears after it is announced.
TEST_F(PollingTest, AFreshInstallationRecordsItsFirstEventsSilentlyThenAnnouncesNewOnes) {
  register_region("r");
  service_.list_events({event_json("e1"), event_json("e2"), event_json("e3")});
  start_polling();
  ASSERT_TRUE(eventually([&] { return seen_events() == 3; }));
  // Further cycles see the same three events, so a late or repeated announcement would have shown
  // up before the checks for silence.
  ASSERT_TRUE(cycles_pass(2));
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_TRUE(announced_ids().empty());
  EXPECT_EQ(alerts::read_seen_events(*app_)->size(), 3u) << "recorded in the database too";

  // The three old events stay in the list. Only the difference from the recorded ids can produce
  // the single announcement of e4.
  service_.list_events({event_json("e1"), event_json("e2"), event_json("e3"), event_json("e4", 4, "fire")});
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));
  ASSERT_TRUE(cycles_pass(2));
  EXPECT_EQ(announced_ids(), std::vector<std::string>{"e4"}) << "announced once";
  auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "\U0001F525 Fire Alert: Event e4");
  EXPECT_EQ(shown[0].body, "Severity: 4/5 - USGS");
  // The payload carries the same title and body as the notification shown, next to the full event.
  // A missing description is sent as null and not left out.
  auto payload = events_->events().back().payload;
  EXPECT_EQ(payload["notification_title"], shown[0].title);
  EXPECT_EQ(payload["notification_body"], shown[0].body);
  EXPECT_EQ(payload["event"]["magnitude"], 5.5);
  EXPECT_EQ(payload["event"]["description"], nullptr);
}

// Whether an answer is the run's first cannot be told from an empty set of ids. Here the first
// answers are empty, so a loop that tested the set would swallow the first real event as baseline.
TEST_F(PollingTest, AFirstDisasterAfterAQuietFirstCycleIsAnnounced) {
  register_region("r");
  start_polling();
  ASSERT_TRUE(cycles_pass(2));
  EXPECT_EQ(seen_events(), 0u);
  // The set of seen ids is still empty, yet this is no longer the run's first answer.
  service_.list_events({event_json("quake", 5, "earthquake")});
  // The notification goes out first, then the event.
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].title, "\U0001F30D Earthquake Alert - M5.5");
  EXPECT_EQ(announced_ids(), std::vector<std::string>{"quake"});
}

// The ids must survive in the database. After the restart e1 and e2 are known from the file, and
// since there are recorded ids, the first answer is compared with them and not taken silently.
TEST_F(PollingTest, NothingIsAnnouncedTwiceAcrossARestart) {
  register_region("r");
  service_.list_events({event_json("e1")});
  start_polling();
  ASSERT_TRUE(eventually([&] { return seen_events() == 1; }));
  service_.list_events({event_json("e1"), event_json("e2")});
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));

  // The region is not registered again, so it too comes from the data directory. The recorders
  // start afresh: the checks below find only e3 and one notification, though e2 was announced in
  // the run before.
  start_app();  // a restart over the same data directory
  service_.list_events({event_json("e1"), event_json("e2"), event_json("e3")});
  start_polling();
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));
  ASSERT_TRUE(cycles_pass(2));
  EXPECT_EQ(announced_ids(), std::vector<std::string>{"e3"}) << "the first cycle after a restart announces what is new";
  EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(PollingTest, OverlappingRegionsAnnounceASharedEventOnce) {
  seen_before();
  register_region("a", 40, 30, -110, -125);
  register_region("b", 45, 35, -100, -120);
  service_.list_events({event_json("shared"), event_json("low", 1)});
  start_polling();
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));
  ASSERT_TRUE(cycles_pass(4));
  EXPECT_EQ(announced_ids(), std::vector<std::string>{"shared"});
  auto recorded = *alerts::read_seen_events(*app_);
  // Sorted so that the check does not depend on the order in which the database returns the ids.
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"seen-before", "shared"}))
      << "an event below the minimum is not recorded";

  // Lowered later, the minimum lets the event through as new.
  set_settings({{"enabled", true},
                {"poll_interval_secs", 5},
                {"min_severity", 1},
                {"event_types", Json::array({"earthquake"})},
                {"notify_all", false},
                {"play_sound", true}});
  // The event "low" has severity 1. Had it been recorded while the minimum was 2, it would count
  // as seen now and never be announced.
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 2; }));
  EXPECT_EQ(announced_ids().back(), "low");
  auto sent = service_.requests_to("/api/v1/events/recent").back();
  EXPECT_TRUE(sent.target.ends_with("&limit=50&types=earthquake"))
      << "settings are read anew each cycle: " << sent.target;
}

// The earlier seen id matters here: without it the first good answer would be recorded silently,
// and the announcement that proves the second fetch would not come.
TEST_F(PollingTest, ARegionThatFailsIsFetchedAgainInTheNextCycle) {
  LogCapture log;
  seen_before();
  register_region("r");
  auto calls = std::make_shared<std::atomic<int>>(0);  // the loop outlives this body until tear-down
  service_.on_events([calls](const HttpRequest&) {
    // Only the first request fails; each later one gets the event. The failure must neither end
    // the loop nor drop the region from later cycles.
    if (++*calls == 1) return StandInService::Answer{500, "{}"};
    return StandInService::Answer{200, StandInService::events_body({event_json("late")})};
  });
  start_polling();
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));
  EXPECT_TRUE(log.contains("Failed to fetch events for Region r: API error: 500 Internal Server Error")) << log.text();
}

// A region and a token are both present, so the regional and the global step each have something
// to ask for. An empty request list can then only come from the disabled setting.
TEST_F(PollingTest, DisabledPollingSendsNoRequest) {
  LogCapture log;
  register_region("r");
  set_settings({{"enabled", false},
                {"poll_interval_secs", 0},
                {"min_severity", 2},
                {"event_types", Json::array()},
                {"notify_all", false},
                {"play_sound", true}});
  ASSERT_TRUE(call("set_alert_auth_token", {{"token", "tok"}}));
  ASSERT_TRUE(call("start_alert_polling"));
  // Several disabled pauses of 20 ms pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Something that must not happen cannot be awaited, hence the fixed sleep above, long enough for
  // several wakes. The missing log line shows that no cycle even began.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(log.contains("Polling for alerts..."));

  // Enabled again, the loop polls at its next wake.
  set_settings({{"enabled", true},
                {"poll_interval_secs", 0},
                {"min_severity", 2},
                {"event_types", Json::array()},
                {"notify_all", false},
                {"play_sound", true}});
  EXPECT_TRUE(cycles_pass(5)) << "interval 0: cycles follow one another";
}

// The two steps depend on different things: the regional one needs a region, the global one a
// token. Lacking one skips only its own step, and the loop goes on.
TEST_F(PollingTest, WithoutRegionsOrTokenOnlyWhatIsPossibleIsAsked) {
  LogCapture log;
  start_polling(2);
  ASSERT_TRUE(eventually([&] { return count_in_log(log, "Polling for alerts...") >= 3; }));
  EXPECT_TRUE(service_.requests().empty()) << "no region, no token: no request";
  EXPECT_TRUE(log.contains("Global alert poll skipped or failed: no auth token \u2014 skipping")) << log.text();

  // A single space counts as a token and is sent as it is, so the header holds "Bearer", its
  // separating space and the token's space. Only the empty text clears the token.
  ASSERT_TRUE(call("set_alert_auth_token", {{"token", " "}}));
  ASSERT_TRUE(eventually([&] { return service_.requests_to("/api/v1/alerts/history").size() >= 2; }));
  EXPECT_TRUE(service_.requests_to("/api/v1/events/recent").empty());
  EXPECT_EQ(service_.requests_to("/api/v1/alerts/history").back().headers["authorization"], "Bearer  ")
      << "a blank token is stored unchanged";

  ASSERT_TRUE(call("set_alert_auth_token", {{"token", ""}}));  // clears it
  ASSERT_TRUE(eventually([&] { return count_in_log(log, "no auth token \u2014 skipping") >= 3; }));
  // This count may be taken while a cycle that still holds the old token is running, which is why
  // the last check allows one request more. Three further skips then make sure that whole cycles
  // have passed without a token.
  size_t asked = service_.requests_to("/api/v1/alerts/history").size();
  size_t skipped = count_in_log(log, "no auth token \u2014 skipping");
  ASSERT_TRUE(eventually([&] { return count_in_log(log, "no auth token \u2014 skipping") >= skipped + 3; }));
  EXPECT_LE(service_.requests_to("/api/v1/alerts/history").size(), asked + 1) << "at most a cycle already under way";
}

// No region is registered, so every announcement here comes from the global step. It keeps the
// same rule as the regional one: the first answer of a run is the baseline, later newcomers are
// announced.
TEST_F(PollingTest, AlertHistoryIsAnnouncedAfterItsFirstAnswerAndTheTokenStaysSecret) {
  LogCapture log;
  const std::string token = "secret-token-4711";
  ASSERT_TRUE(call("set_alert_auth_token", {{"token", token}}));
  service_.list_alerts({alert_json("a1", "critical")});
  start_polling();
  // A second request can only follow once the first answer has been dealt with, so by now a1 would
  // have been announced if it were going to be.
  ASSERT_TRUE(eventually([&] { return service_.requests_to("/api/v1/alerts/history").size() >= 2; }));
  EXPECT_TRUE(announced_ids().empty()) << "the run's first history answer is recorded silently";

  service_.list_alerts({alert_json("a1", "critical"), alert_json("a2", "extreme")});
  ASSERT_TRUE(eventually([&] { return announced_ids().size() == 1; }));
  EXPECT_EQ(announced_ids(), std::vector<std::string>{"a2"});
  EXPECT_EQ(notifier_->shown()[0].title, "\U0001F6A8 Alert a2");
  EXPECT_EQ(notifier_->shown()[0].body, "Message a2");
  EXPECT_EQ(events_->events().back().payload["alert"]["alert_level"], "extreme");
  EXPECT_EQ(service_.requests_to("/api/v1/alerts/history").back().headers["authorization"], "Bearer " + token);

  // A refused sign-in is the case where an error text could most easily carry the token along, so
  // it is provoked before the log is searched.
  service_.on_history([](const HttpRequest&) { return StandInService::Answer{401, "{}"}; });
  ASSERT_TRUE(
      eventually([&] { return log.contains("Global alert poll skipped or failed: API error: 401 Unauthorized"); }));
  ASSERT_TRUE(call("stop_alert_polling"));
  EXPECT_EQ(log.text().find(token), std::string::npos) << "the token is never logged";
  // Searches the raw bytes of the database file and not its tables, so the token would be found in
  // any column or freed page.
  EXPECT_EQ(read_file(db_path()).find(token), std::string::npos) << "nor written to disk";
}

// The handler holds its answer for up to 20 s while the loop must end within 10 s, so the end
// cannot be owed to the answer arriving.
TEST_F(PollingTest, AStopDoesNotWaitForARequestInFlight) {
  LogCapture log;
  register_region("r");
  std::promise<void> release;
  auto released = release.get_future().share();
  auto arrived = std::make_shared<std::atomic<int>>(0);
  // The handler owns a share of the counter and of the future, as it can still be running when the
  // test body is left. If an assertion leaves early, destroying the promise makes the future
  // ready, so the handler does not sit out its 20 s.
  service_.on_events([arrived, released](const HttpRequest&) {
    ++*arrived;
    released.wait_for(std::chrono::seconds(20));
    return StandInService::Answer{200, StandInService::events_body({})};
  });
  start_polling();
  ASSERT_TRUE(eventually([&] { return arrived->load() == 1; }));
  ASSERT_TRUE(call("stop_alert_polling"));
  EXPECT_TRUE(eventually([&] { return log.contains("Alert polling stopped"); }, std::chrono::seconds(10)))
      << "the loop ended while its request was still unanswered";
  EXPECT_FALSE(log.contains("Failed to fetch events")) << "an abandoned request is no failure";
  release.set_value();
}

// The loop and a delayed start are tasks of the run time: quit ends them, in a long pause or
// with a request unanswered, and joins them; nothing of polling runs after it.
TEST_F(PollingTest, QuitEndsAndJoinsTheLoopAndADelayedStart) {
  struct Case {
    const char* name;
    bool request_hangs;
  };
  for (auto c : {Case{"in a long pause", false}, Case{"with a request unanswered", true}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a new app, because the shutdown at the end of the previous one closed its
    // run time for good.
    start_app();
    service_.list_events({});
    LogCapture log;
    register_region("r");
    std::promise<void> release;
    auto released = release.get_future().share();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    service_.on_events([arrived, released, hang = c.request_hangs](const HttpRequest&) {
      ++*arrived;
      if (hang) released.wait_for(std::chrono::seconds(20));
      return StandInService::Answer{200, StandInService::events_body({})};
    });
    // Taken before polling starts, so the later check counts just the tasks added here and does
    // not depend on what else the app runs.
    size_t before = app_->runtime().tasks();
    start_polling(600'000);
    alerts::start_alert_polling_later(app_, std::chrono::hours(1));
    // One request has arrived in both cases. When it does not hang, the loop goes on into its
    // ten-minute pause; when it does, the loop is stuck waiting for the answer.
    ASSERT_TRUE(eventually([&] { return arrived->load() == 1; }));
    EXPECT_GE(app_->runtime().tasks(), before + 2) << "the loop and the delayed start run as tasks";

    // Held apart from the app, so it can still be asked after the shutdown whether it is closing
    // and whether it refuses new work.
    auto loops = state_->loops;
    auto quit_began = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_->runtime().shutdown(std::chrono::seconds(30)));
    // The bound of 15 s lies below everything that could be waited out: the 20 s of the hanging
    // request, the ten-minute pause and the delayed start's hour.
    EXPECT_LT(std::chrono::steady_clock::now() - quit_began, std::chrono::seconds(15)) << "quit waited out a pause";
    EXPECT_EQ(app_->runtime().tasks(), 0u);
    EXPECT_TRUE(loops->closing());
    EXPECT_TRUE(log.contains("Alert polling stopped")) << log.text();
    EXPECT_FALSE(log.contains("Failed to fetch events")) << "an abandoned request is no failure";
    EXPECT_FALSE(loops->launch(app_->runtime(), [] {})) << "nothing starts after quit";
    release.set_value();
  }
}

// A delayed start has no caller to hand an error to, so the log is the only place where its
// failure shows, while the flag still goes down as after a failed direct start.
TEST_F(PollingTest, TheDelayedStartStartsPollingOrLogsWhyNot) {
  LogCapture log;
  alerts::start_alert_polling_later(app_, std::chrono::milliseconds(20));
  ASSERT_TRUE(eventually([&] { return *call("is_alert_polling_active") == true; }));
  // Coming after a start, a second delayed start does nothing and logs nothing.
  alerts::start_alert_polling_later(app_, std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_in_log(log, "Starting background alert polling"), 1u);
  EXPECT_FALSE(log.contains("Failed to start alert polling"));

  // A new run (the old one's pending start ends with it) whose database cannot be opened.
  start_app();
  // The earlier run left a database file here, and a directory cannot be created while a file has
  // the same path.
  fs::remove(db_path());
  fs::create_directories(db_path());
  alerts::start_alert_polling_later(app_, std::chrono::milliseconds(1));
  ASSERT_TRUE(
      eventually([&] { return log.contains("Failed to start alert polling: Failed to open alerts database: "); }));
  EXPECT_TRUE(log.contains("ERROR tovra_maps_macos] Failed to start alert polling")) << log.text();
  EXPECT_EQ(*call("is_alert_polling_active"), false);
}

// A poll on demand asks for every region and merges the answers, but touches neither the
// notifications nor the seen ids. The loop can therefore still announce these events later.
TEST_F(PollingTest, PollNowAnswersEveryRegionsEventsOnceWithoutAnnouncing) {
  EXPECT_EQ(*call("poll_alerts_now"), Json::array());
  EXPECT_TRUE(service_.requests().empty()) << "no region: no request";

  register_region("a", 40, 30, -110, -125);
  register_region("b", 49, 24.5, -66.9, -125);
  service_.on_events([](const HttpRequest& r) {
    // The box text runs west, south, east, north, so this recognises region a, registered as 40,
    // 30, -110, -125. Region b gets the other list; y stands in both.
    bool first = r.target.find("bbox=-125,30,-110,40") != std::string::npos;
    return StandInService::Answer{200, first ? StandInService::events_body({event_json("x"), event_json("y")})
                                             : StandInService::events_body({event_json("y"), event_json("z")})};
  });
  set_settings({{"enabled", false},
                {"poll_interval_secs", 300},
                {"min_severity", 2},
                {"event_types", Json::array({"fire"})},
                {"notify_all", false},
                {"play_sound", true}});
  // The ordered variant is needed for the check of the key order in the dumped record below.
  auto answer = call_ordered("poll_alerts_now");
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> ids;
  for (const auto& e : *answer) ids.push_back(e["id"].get<std::string>());
  // Region a yields x and y, then region b adds z. The second y is dropped, and the order of first
  // appearance is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z"})) << "disabled polling does not stop it";
  EXPECT_TRUE(
      (*answer)[0].dump().starts_with(R"({"id":"x","event_type":"earthquake","title":"Event x","description":null,)"))
      << "the record's own key order";
  EXPECT_EQ((*answer)[0]["description"], nullptr);
  EXPECT_EQ(service_.requests_to("/api/v1/events/recent").size(), 2u);
  EXPECT_TRUE(service_.requests_to("/api/v1/events/recent")[1].target.ends_with("&types=fire"));
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_TRUE(events_->events().empty());
  EXPECT_EQ(seen_events(), 0u);

  // One region failing leaves the others' events in the answer.
  service_.on_events([](const HttpRequest& r) {
    if (r.target.find("bbox=-125,30,-110,40") != std::string::npos) return StandInService::Answer{503, ""};
    return StandInService::Answer{200, StandInService::events_body({event_json("z")})};
  });
  // Region a answers 503 and region b one event, so one remains. Failing to read the database is
  // different: then there are no regions to ask, and the whole call fails.
  EXPECT_EQ(call("poll_alerts_now")->size(), 1u);

  fs::remove(db_path());
  fs::create_directories(db_path());
  auto failed = call("poll_alerts_now");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to open alerts database: ")) << failed.error();
}

// SQLite's file change counter (bytes 24 to 27 of the header) grows by one with each write
// transaction that commits.
std::uint32_t change_counter(const fs::path& db) {
  // A file that cannot be read leaves the four bytes zero, so the result is 0 and no error.
  std::ifstream in(db, std::ios::binary);
  unsigned char b[4] = {};
  in.seekg(24);
  in.read(reinterpret_cast<char*>(b), 4);
  // The header stores the number with its highest byte first: bytes 0, 0, 1, 2 give 1 * 256 + 2 =
  // 258 on any machine.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The ids run from "many-0" to the count less one and are all different, so the number of events
// equals the number of ids to be recorded.
std::vector<std::string> many_events(int count) {
  std::vector<std::string> events;
  for (int i = 0; i < count; ++i) events.push_back(event_json("many-" + std::to_string(i)));
  return events;
}

TEST_F(PollingTest, ACyclesNewIdsAreRecordedInOneTransaction) {
  register_region("r");
  // One cycle in this test: the next is far away.
  set_settings({{"enabled", true},
                {"poll_interval_secs", 100000},
                {"min_severity", 2},
                {"event_types", Json::array({"earthquake"})},
                {"notify_all", false},
                {"play_sound", true}});
  service_.list_events(many_events(500));
  // Read after the region and the settings are stored, so their own writes do not count towards
  // the difference.
  auto before = change_counter(db_path());
  ASSERT_TRUE(call("start_alert_polling"));
  // A read that fails counts as an empty list and is simply tried again, so a clash with the
  // loop's write does not end the test.
  ASSERT_TRUE(
      eventually([&] { return alerts::read_seen_events(*app_).value_or(std::vector<std::string>{}).size() == 500; }));
  EXPECT_EQ(change_counter(db_path()) - before, 1u) << "every id of the answer in one write";
  EXPECT_EQ(seen_events(), 500u);
}

TEST_F(PollingTest, AStartAndAStopDoNotWaitForTheLoopsDiskWork) {
  register_region("r");
  service_.list_events(many_events(20));
  set_settings({{"enabled", true},
                {"poll_interval_secs", 5},
                {"min_severity", 2},
                {"event_types", Json::array({"earthquake"})},
                {"notify_all", false},
                {"play_sound", true}});
  // Another program holds the file's write lock, so the loop's recording waits (SQLite's busy
  // wait of 5 s) and then fails; the ids stay in memory.
  auto blocker = sqlite::Connection::open(db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(blocker);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write
  // and leave the loop free to record.
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(call("start_alert_polling"));
  // The first answer has come: the loop is recording it now.
  ASSERT_TRUE(eventually([&] { return service_.requests_to("/api/v1/events/recent").size() >= 1; }));
  // Whatever the loop is doing with the file now, a stop and a start answer (they read the file,
  // which the lock allows, and never wait for the loop's hold of the seen ids).
  ASSERT_TRUE(call("stop_alert_polling"));
  auto started = call("start_alert_polling");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*call("is_alert_polling_active"), true);
  // Gives the lock back without changing anything, so a recording still waiting need not use up
  // its busy time during tear-down.
  ASSERT_TRUE(blocker->exec("ROLLBACK"));
}

}  // namespace
}  // namespace tovra::test
