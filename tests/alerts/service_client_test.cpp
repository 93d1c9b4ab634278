// The event and alert-history requests against a loopback stand-in: addresses, headers, record
// decoding, the severity filter and every failure text.
#include "alerts/fixture.h"
#include "alerts/service_client.h"

namespace tovra::test {
namespace {

using alerts::AlertSettings;
using alerts::MapRegion;
using alerts::ServiceRequestOptions;

// The arguments run north, south, east, west, as in `MapRegion`, while the request text runs west,
// south, east, north. Mixing up the two orders is the easiest mistake to make here.
MapRegion box(double north, double south, double east, double west) {
  return MapRegion{"t", "T", north, south, east, west};
}

// These tests call the client functions directly, without an app, a database or the loop. Each
// call returns only when its request has ended, so results and recorded requests can be checked at
// once.
class ServiceClientTest : public ::testing::Test {
 protected:
  ServiceRequestOptions options(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return ServiceRequestOptions{service_.origin(), timeout, {}};
  }
  Result<std::vector<alerts::DisasterEvent>> fetch(const AlertSettings& settings = {}) {
    return alerts::fetch_events_for_region(box(49, 24.5, -66.9, -125), settings, options());
  }
  // The framework builds a new fixture for each test, so handlers and recorded requests do not
  // carry over from one test to the next.
  StandInService service_;
};

TEST(BoundingBox, NumbersAreShortestPlainDecimals) {
  struct Case {
    double value;
    std::string text;
  };
  // The text is the shortest that reads back as the same double, never with an exponent: 1e21 is
  // written out in 22 digits, and 0.1 + 0.2 needs all of its 17 because it is not the double
  // nearest to 0.3. Negative zero keeps its sign.
  for (const auto& c : std::vector<Case>{{45, "45"},
                                         {-122.25, "-122.25"},
                                         {0.0000001, "0.0000001"},
                                         {-0.0, "-0"},
                                         {0, "0"},
                                         {24.5, "24.5"},
                                         {-66.9, "-66.9"},
                                         {1e21, "1000000000000000000000"},
                                         {0.1 + 0.2, "0.30000000000000004"}})
    EXPECT_EQ(alerts::format_coordinate(c.value), c.text) << c.value;
  EXPECT_EQ(alerts::bbox_text(box(49, 24.5, -66.9, -125)), "-125,24.5,-66.9,49");
}

TEST_F(ServiceClientTest, EventRequestCarriesTheBoxTheTypesAndNoSignIn) {
  service_.list_events({});
  struct Case {
    std::vector<std::string> types;
    std::string target;
  };
  // The commas between types stay plain, but each type is escaped by itself: in "a b&c=d" the
  // space, ampersand and equals sign become %20, %26 and %3D, or the query would break into
  // further parameters. With no types the parameter is left out altogether.
  const std::vector<Case> cases = {
      {{"earthquake", "fire"}, "/api/v1/events/recent?bbox=-125,24.5,-66.9,49&limit=50&types=earthquake,fire"},
      {{}, "/api/v1/events/recent?bbox=-125,24.5,-66.9,49&limit=50"},
      {{"severe_weather", "a b&c=d"},
       "/api/v1/events/recent?bbox=-125,24.5,-66.9,49&limit=50&types=severe_weather,a%20b%26c%3Dd"},
  };
  for (const auto& c : cases) {
    AlertSettings settings;
    settings.event_types = c.types;
    ASSERT_TRUE(fetch(settings));
    // The call has returned, so the last recorded request is the one just made.
    auto last = service_.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target, c.target);
    EXPECT_EQ(last.headers.count("authorization"), 0u);
  }
}

// The bound is inclusive: a minimum of 2 keeps severity 2 and drops 0 and 1. The events stay in
// the order of the answer, with s255 before s3, and 255 is the top of the range.
TEST_F(ServiceClientTest, EventsBelowTheMinimumSeverityAreDropped) {
  service_.list_events(
      {event_json("s0", 0), event_json("s1", 1), event_json("s2", 2), event_json("s255", 255), event_json("s3", 3)});
  struct Case {
    // An int, so that the failure text prints a number; an 8-bit value would be printed as a
    // character. The cases stay within 0 to 255, so the cast below loses nothing.
    int min;
    std::vector<std::string> kept;
  };
  for (const auto& c :
       std::vector<Case>{{2, {"s2", "s255", "s3"}}, {0, {"s0", "s1", "s2", "s255", "s3"}}, {255, {"s255"}}}) {
    AlertSettings settings;
    settings.min_severity = static_cast<std::uint8_t>(c.min);
    auto events = fetch(settings);
    ASSERT_TRUE(events) << events.error();
    std::vector<std::string> ids;
    for (const auto& e : *events) ids.push_back(e.id);
    EXPECT_EQ(ids, c.kept) << "min_severity " << c.min;
  }
}

TEST_F(ServiceClientTest, OptionalFieldsAndUnknownKeysDecode) {
  service_.on_events([](const HttpRequest&) {
    // The answer also begins and ends with white space, which must be accepted. The three events
    // give their optional fields in different ways: left out, null, and present, once as an empty
    // text.
    return StandInService::Answer{200, R"( {"extra":{"deep":[1,2]},"events":[
      {"id":"a","event_type":"flood","title":"T","severity":2,"latitude":1,"longitude":-2,"source":"S",
       "event_time":"then","created_at":"now","unknown":null},
      {"id":"b","event_type":"fire","title":"T","description":null,"severity":3,"latitude":1.5,"longitude":2.5,
       "magnitude":null,"source":"S","event_time":"x","created_at":"y"},
      {"id":"c","event_type":"earthquake","title":"T","description":"","severity":4,"latitude":0,"longitude":0,
       "magnitude":6,"source":"S","event_time":"x","created_at":"y"}],"total_count":3}
    )"};
  });
  auto events = fetch();
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 3u);
  // A missing field and a null both decode to no value, whereas the empty description of the third
  // event stays an empty text.
  EXPECT_EQ((*events)[0].description, std::nullopt);
  EXPECT_EQ((*events)[0].magnitude, std::nullopt);
  EXPECT_EQ((*events)[0].latitude, 1.0);
  EXPECT_EQ((*events)[2].description, "");
  EXPECT_EQ((*events)[2].magnitude, 6.0);
  // Writing differs from reading: absent fields come out as null, whole coordinates as 1.0 and
  // -2.0, the keys in a fixed order, and the unknown key is gone.
  EXPECT_EQ((*events)[0].to_json().dump(),
            R"({"id":"a","event_type":"flood","title":"T","description":null,"severity":2,"latitude":1.0,)"
            R"("longitude":-2.0,"magnitude":null,"source":"S","event_time":"then","created_at":"now"})");
}

// One bad event fails the whole answer; it is not skipped with the rest kept. A caller therefore
// gets a complete list or an error.
TEST_F(ServiceClientTest, MalformedAnswersFailTheWholeRequest) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string reason;  // part of the error after "Failed to parse response: "
  };
  auto one = [](const std::string& event) { return StandInService::events_body({event}); };
  // The numbers sit just past the limits: 4294967296 is 2^32, one more than 32 bits hold, and 300
  // exceeds 255. A severity of 3.0 fails although its value is whole, because the type counts.
  // Status 204 passes the status check and fails only on its empty body.
  const std::vector<Case> cases = {
      {"severity 300", 200, one(event_json("a", 300)), "invalid value: integer `300`, expected u8"},
      {"severity 2.5", 200,
       one(R"({"id":"a","event_type":"x","title":"t","severity":2.5,"latitude":0,"longitude":0,"source":"s","event_time":"t","created_at":"c"})"),
       "invalid type: floating point `2.5`, expected u8"},
      {"severity as text", 200,
       one(R"({"id":"a","event_type":"x","title":"t","severity":"3","latitude":0,"longitude":0,"source":"s","event_time":"t","created_at":"c"})"),
       R"(invalid type: string "3", expected u8)"},
      {"severity 3.0", 200,
       one(R"({"id":"a","event_type":"x","title":"t","severity":3.0,"latitude":0,"longitude":0,"source":"s","event_time":"t","created_at":"c"})"),
       "expected u8"},
      {"no total_count", 200, R"({"events":[]})", "missing field `total_count`"},
      {"negative total_count", 200, R"({"events":[],"total_count":-1})", "expected u32"},
      {"total_count too large", 200, R"({"events":[],"total_count":4294967296})", "expected u32"},
      {"a key twice", 200, R"({"events":[],"total_count":1,"total_count":2})", "duplicate field `total_count`"},
      {"no id", 200,
       one(R"({"event_type":"x","title":"t","severity":3,"latitude":0,"longitude":0,"source":"s","event_time":"t","created_at":"c"})"),
       "missing field `id`"},
      {"an event that is a text", 200, R"({"events":["quake"],"total_count":1})",
       R"(invalid type: string "quake", expected struct DisasterEvent)"},
      {"an answer that is null", 200, "null", "invalid type: null, expected struct EventsResponse"},
      {"trailing text", 200, R"({"events":[],"total_count":0} x)", "parse error"},
      {"not JSON", 200, "<html>", "parse error"},
      {"a byte-order mark first", 200, "\xEF\xBB\xBF{\"events\":[],\"total_count\":0}", "byte-order mark"},
      {"no content", 204, "", "parse error"},
  };
  for (const auto& c : cases) {
    // The handler keeps its own copy of the case, so it stays valid independently of the loop
    // variable.
    service_.on_events([c](const HttpRequest&) { return StandInService::Answer{c.status, c.body}; });
    auto events = fetch();
    ASSERT_FALSE(events) << c.what;
    EXPECT_TRUE(events.error().starts_with("Failed to parse response: ")) << c.what << ": " << events.error();
    EXPECT_NE(events.error().find(c.reason), std::string::npos) << c.what << ": " << events.error();
  }
}

TEST_F(ServiceClientTest, StatusOutsideTwoHundredsIsAnApiError) {
  struct Case {
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{404, "API error: 404 Not Found"},
                                         {500, "API error: 500 Internal Server Error"},
                                         {599, "API error: 599 <unknown status code>"}}) {
    // The body is a valid answer, so the error can come from the status alone. For 599, which has
    // no standard reason phrase, a fixed text takes its place.
    service_.on_events([c](const HttpRequest&) {
      return StandInService::Answer{c.status, R"({"events":[],"total_count":0})"};
    });
    auto events = fetch();
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error(), c.error);
  }
  // The history request goes through the same status rule and yields the same form of error.
  service_.on_history([](const HttpRequest&) { return StandInService::Answer{401, "{}"}; });
  auto history = alerts::fetch_alert_history("tok", options());
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error(), "API error: 401 Unauthorized");
}

TEST_F(ServiceClientTest, TransportFailuresAndTimeOuts) {
  // Nothing listens: the request fails before any answer.
  HttpServer closed([](const HttpRequest&, HttpConnection&) {});
  std::string origin = closed.origin();
  closed.stop();
  auto refused =
      alerts::fetch_events_for_region(box(1, 0, 1, 0), {}, ServiceRequestOptions{origin, std::chrono::seconds(5), {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: error sending request for url (")) << refused.error();

  // No answer head within the time-out.
  service_.on_events([](const HttpRequest&) {
    // The answer comes after 1.5 s, well beyond the 200 ms allowed below, so a slow machine does
    // not change the outcome.
    return StandInService::Answer{200, R"({"events":[],"total_count":0})", std::chrono::milliseconds(1500)};
  });
  auto slow = alerts::fetch_events_for_region(box(1, 0, 1, 0), {}, options(std::chrono::milliseconds(200)));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Request failed: ")) << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
}

TEST(ServiceClientRaw, BodiesThatBreakOffOrGrowTooLargeFail) {
  struct Case {
    std::string what;
    std::function<void(HttpConnection&)> answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a body that breaks off",
       [](HttpConnection& c) {
         // Announces 1000 bytes and sends 11 before closing. The head has arrived by then, so the
         // error counts as a failure to read the response, not as a failed request.
         c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"events\":[");
         c.close();
       },
       "Failed to parse response: error sending request"},
      {"a declared length above the cap",
       [](HttpConnection& c) {
         // Only one byte of body follows, so the refusal must rest on the announced length. A
         // client that read first would report a body that breaks off.
         c.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(alerts::kMaxBodyBytes + 1) + "\r\n\r\n{");
         c.close();
       },
       "Failed to parse response: the response body is larger than 16777216 bytes"},
      {"an undeclared body that keeps growing",
       [](HttpConnection& c) {
         c.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         // Without a length the client can only count as it reads. Seventeen pieces of 1 MiB pass
         // the cap of 16777216 bytes, which is 16 MiB; the loop ends early once the client has
         // hung up and sending fails.
         std::string piece(1 << 20, ' ');
         for (int i = 0; i < 17; ++i)
           if (!c.send_raw(piece)) break;
         c.close();
       },
       "Failed to parse response: the response body is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    // The server lives for one round of the loop, so its handler may refer to the current case.
    HttpServer server([&](const HttpRequest&, HttpConnection& connection) { c.answer(connection); });
    auto events = alerts::fetch_events_for_region(box(1, 0, 1, 0), {},
                                                  ServiceRequestOptions{server.origin(), std::chrono::seconds(20), {}});
    ASSERT_FALSE(events) << c.what;
    EXPECT_TRUE(events.error().starts_with(c.reason)) << c.what << ": " << events.error();
  }
}

TEST_F(ServiceClientTest, AlertHistorySendsTheTokenAsABearerHeader) {
  service_.list_alerts({alert_json("a1", "critical"), alert_json("a2")});
  // The space inside the token is legal in a header value and must arrive unchanged.
  auto history = alerts::fetch_alert_history("tok en", options());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].alert_level, "critical");
  EXPECT_EQ((*history)[1].to_json().dump(),
            R"({"id":"a2","event_id":"e-a2","alert_level":"warning","title":"Alert a2","message":"Message a2",)"
            R"("created_at":"2026-03-01T10:02:00Z"})");
  auto sent = service_.requests().back();
  EXPECT_EQ(sent.target, "/api/v1/alerts/history?per_page=50");
  EXPECT_EQ(sent.headers["authorization"], "Bearer tok en");

  // As with events, one incomplete record fails the whole answer. Several fields are missing here,
  // and the error names the first of them in the record's order.
  service_.on_history([](const HttpRequest&) { return StandInService::Answer{200, R"({"alerts":[{"id":"x"}]})"}; });
  auto partial = alerts::fetch_alert_history("tok", options());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "Failed to parse response: error decoding response body: missing field `event_id`");
}

// A line break in the token would end the header line and turn the rest into a header of its own.
// Such a token is refused before a connection carries anything, with the same opening words as a
// transport failure.
TEST_F(ServiceClientTest, ATokenThatCannotStandInAHeaderIsNeverSent) {
  service_.list_alerts({});
  // The length of 8 is needed for the token with a zero byte; without it the string would end
  // after "nul" and be an ordinary token.
  for (std::string token : {std::string("abc\r\nX-Injected: 1"), std::string("abc\n"), std::string("a\x01z"),
                            std::string("nul\0byte", 8), std::string("del\x7f")}) {
    auto history = alerts::fetch_alert_history(token, options());
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().starts_with("Request failed: ")) << history.error();
    EXPECT_EQ(history.error().find("abc"), std::string::npos) << "the token stays out of the error";
  }
  EXPECT_TRUE(service_.requests().empty()) << "nothing was sent";
}

}  // namespace
}  // namespace tovra::test
