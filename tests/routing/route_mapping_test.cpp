// The route request sent to the library and the mapping of its answers.
#include <gtest/gtest.h>

#include <cstdint>

#include "routing/route.h"
#include "routing/standin_engine.h"

namespace tovra::routing {
namespace {

using test::read_text_file;
using test::valhalla_fixtures;

// A request that does not decode is reported with its reason, and a default one is returned so
// that the caller can go on. ASSERT_TRUE cannot be used here, as it needs a function returning
// void.
RouteRequest request_from(const Json& j) {
  auto r = RouteRequest::from_json(j);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : RouteRequest{};
}

// The answer's value with its keys sorted, for comparing with expected values.
Json plain(const OrderedJson& j) { return j; }

// Member names of an object, in the order they are written.
std::vector<std::string> member_order(const OrderedJson& j) {
  // OrderedJson keeps members in the order they were inserted, so this walk shows the order of
  // writing. A value passed through plain() has lost it, since Json sorts its keys.
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  return names;
}

// The file is returned as text, not parsed, so comparisons with it also cover the order of members
// and the form of numbers.
std::string fixture_request(const std::string& name) {
  return read_text_file(valhalla_fixtures() / "requests" / (name + ".json"));
}

TEST(RouteRequestText, MatchesTheRequestsTheRealLibraryWasGiven) {
  // The cases below each start from a copy of these two points and change only the costing or the
  // waypoints.
  const Json start_end = {{"start_lat", 38.89371}, {"start_lon", -77.037}, {"end_lat", 38.90629}, {"end_lon", -77.023}};
  Json two = start_end;
  // The costing given need not be the one sent: "car" goes out as "auto" and "Walking" as
  // "pedestrian". Comparing whole requests therefore covers map_costing as well.
  two["costing"] = "car";
  EXPECT_EQ(build_route_request(request_from(two)), fixture_request("route-2pt"));

  Json three = start_end;
  three["costing"] = "auto";
  three["waypoints"] = Json::array({{{"lat", 38.8991}, {"lon", -77.03}}});
  EXPECT_EQ(build_route_request(request_from(three)), fixture_request("route-3pt-through"));

  Json walk = start_end;
  walk["costing"] = "Walking";
  EXPECT_EQ(build_route_request(request_from(walk)), fixture_request("route-pedestrian"));

  // Integers are accepted for every number; 0 is written as the library saw it (0.0).
  Json nowhere = {{"start_lat", 0}, {"start_lon", 0}, {"end_lat", 0.1}, {"end_lon", 0.1}, {"costing", "driving"}};
  EXPECT_EQ(build_route_request(request_from(nowhere)), fixture_request("route-nowhere"));

  Json many = start_end;
  many["costing"] = "auto";
  many["waypoints"] = Json::array();
  // With start and end these 19 waypoints make 21 locations, one more than the 20 that the engine
  // configuration allows for auto. The request is still built in full: the limit is left to the
  // library to enforce.
  for (int i = 0; i < 19; ++i) many["waypoints"].push_back({{"lat", 38.8991}, {"lon", -77.03}});
  EXPECT_EQ(build_route_request(request_from(many)), fixture_request("route-too-many"));
}

// A client may leave the waypoints out, send null or send an empty list. The three must give
// identical text, with the start and the end as the only locations.
TEST(RouteRequestText, AbsentNullAndEmptyWaypointsGiveTheSameTwoLocations) {
  Json base = {{"start_lat", 1.5}, {"start_lon", 2.5}, {"end_lat", 3.5}, {"end_lon", 4.5}, {"costing", "bike"}};
  Json with_null = base;
  with_null["waypoints"] = nullptr;
  Json with_empty = base;
  with_empty["waypoints"] = Json::array();
  const std::string expected = build_route_request(request_from(base));
  EXPECT_EQ(build_route_request(request_from(with_null)), expected);
  EXPECT_EQ(build_route_request(request_from(with_empty)), expected);
  auto sent = Json::parse(expected);
  ASSERT_EQ(sent["locations"].size(), 2u);
  EXPECT_EQ(sent["costing"], "bicycle");
}

// The third waypoint is the array [4, 4] rather than an object, so a waypoint can be given by
// position too. Each point has its own latitude, which lets the order be read off as 1, 2, 3, 4,
// 9.
TEST(RouteRequestText, WaypointsAreThroughLocationsInTravelOrder) {
  Json j = {{"start_lat", 1},    {"start_lon", 1},
            {"end_lat", 9},      {"end_lon", 9},
            {"costing", "auto"}, {"waypoints", {{{"lat", 2}, {"lon", 2}}, {{"lat", 3}, {"lon", 3}}, {4, 4}}}};
  auto sent = Json::parse(build_route_request(request_from(j)));
  ASSERT_EQ(sent["locations"].size(), 5u);
  std::vector<std::string> types;
  std::vector<double> lats;
  for (const auto& loc : sent["locations"]) {
    types.push_back(loc["type"]);
    lats.push_back(loc["lat"]);
  }
  // Only the two ends are "break" locations. A "break" in the middle would make the library split
  // the route into several legs, while the mapping tests below expect a single one.
  EXPECT_EQ(types, (std::vector<std::string>{"break", "through", "through", "through", "break"}));
  EXPECT_EQ(lats, (std::vector<double>{1, 2, 3, 4, 9}));
}

// Whatever is not recognised, the empty text included, falls back to "auto" and is not refused.
// "BİKE" is such a case: its dotted capital İ does not become a plain i, so the word does not
// match "bike".
TEST(RouteRequestText, CostingIsLowerCasedAndMapped) {
  struct Case {
    const char* given;
    const char* sent;
  } cases[] = {
      {"Driving", "auto"},
      {"CAR", "auto"},
      {"auto", "auto"},
      {"AuTo", "auto"},
      {"Cycling", "bicycle"},
      {"BIKE", "bicycle"},
      {"bicycle", "bicycle"},
      {"walk", "pedestrian"},
      {"PEDESTRIAN", "pedestrian"},
      {"Truck", "truck"},
      {"MOTORCYCLE", "motorcycle"},
      {"Bus", "bus"},
      {"horse", "auto"},
      {"scooter", "auto"},
      {"", "auto"},
      {"BİKE", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_costing(c.given), c.sent) << c.given;
}

// The reasons are compared word for word, so a change of wording in the decoder shows up here. In
// the waypoint cases the list itself is valid and the reason concerns its element: {5} builds the
// array [5], whose integer is not a waypoint, and an object holding only lat lacks `lon`.
TEST(RouteRequestDecoding, ReasonsForBadRequests) {
  struct Case {
    Json value;
    std::string reason;
  } cases[] = {
      {{{"start_lat", 1}, {"start_lon", 1}, {"end_lat", 1}, {"end_lon", 1}}, "missing field `costing`"},
      {{{"start_lat", 1}, {"end_lat", 1}, {"end_lon", 1}, {"costing", "auto"}}, "missing field `start_lon`"},
      {{{"start_lat", "1"}, {"start_lon", 1}, {"end_lat", 1}, {"end_lon", 1}, {"costing", "auto"}},
       "invalid type: string \"1\", expected f64"},
      {{{"start_lat", 1}, {"start_lon", 1}, {"end_lat", 1}, {"end_lon", 1}, {"costing", 5}},
       "invalid type: integer `5`, expected a string"},
      {{{"start_lat", 1}, {"start_lon", 1}, {"end_lat", 1}, {"end_lon", 1}, {"costing", "a"}, {"waypoints", {5}}},
       "invalid type: integer `5`, expected struct Waypoint"},
      {{{"start_lat", 1},
        {"start_lon", 1},
        {"end_lat", 1},
        {"end_lon", 1},
        {"costing", "a"},
        {"waypoints", {{{"lat", 1}}}}},
       "missing field `lon`"},
      {"text", "invalid type: string \"text\", expected struct RouteRequest"},
  };
  for (const auto& c : cases) {
    auto r = RouteRequest::from_json(c.value);
    // A request that decodes after all must stop the test here, because error() on the next line
    // may be read only from a failed result.
    ASSERT_FALSE(r.has_value()) << c.value.dump();
    EXPECT_EQ(r.error(), c.reason) << c.value.dump();
  }
}

TEST(RouteRequestDecoding, ArrayInPlaceOfTheObject) {
  // The elements stand for start_lat, start_lon, end_lat, end_lon, waypoints and costing, in that
  // order. So end_lat is the third element, 3, and the null in fifth place means no waypoints.
  auto r = RouteRequest::from_json(Json::array({1, 2, 3, 4, nullptr, "walk"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->end_lat, 3);
  EXPECT_EQ(r->costing, "walk");
  EXPECT_FALSE(r->waypoints.has_value());
  // Without the sixth element there is no costing, and costing has no default, so the array is
  // refused.
  EXPECT_FALSE(RouteRequest::from_json(Json::array({1, 2, 3, 4, nullptr})).has_value());
}

// The real library's answers, mapped.
TEST(RouteAnswerMapping, RealTwoPointAnswer) {
  const std::string bytes = read_text_file(valhalla_fixtures() / "answers" / "route-2pt.json");
  // The expected values are read from the same bytes that are mapped, so most checks follow the
  // recorded answer; the literal ones pin the first maneuver.
  const Json library = Json::parse(bytes);
  auto result = map_route_answer({bytes, AnswerFormat::Json});
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_EQ((*result)["trip"], library["trip"]);
  const Json& s = library["trip"]["summary"];
  // The length and the time get their units into their names, while the three flags keep theirs.
  // plain() is needed because the expected value is a Json with sorted keys.
  EXPECT_EQ(plain((*result)["summary"]), (Json{{"length_km", s["length"].get<double>()},
                                               {"time_seconds", s["time"].get<double>()},
                                               {"has_toll", s["has_toll"]},
                                               {"has_ferry", s["has_ferry"]},
                                               {"has_highway", s["has_highway"]}}));
  // The top-level shape and maneuvers come from the leg, not from the trip, which has no such
  // members of its own in the mapped result's terms.
  const Json& leg = library["trip"]["legs"][0];
  EXPECT_EQ((*result)["shape"], leg["shape"]);
  ASSERT_EQ((*result)["maneuvers"].size(), leg["maneuvers"].size());
  // The element is an OrderedJson, so binding it to a const Json& makes a converted temporary,
  // which the reference keeps alive to the end of the test. Its keys are sorted, so the order of
  // writing is checked further down on the result itself.
  const Json& first = (*result)["maneuvers"][0];
  EXPECT_EQ(first["instruction"], "Drive east on 2nd Street.");
  EXPECT_EQ(first["street_names"], Json::array({"2nd Street"}));
  EXPECT_DOUBLE_EQ(first["length_km"].get<double>(), 0.506);
  EXPECT_DOUBLE_EQ(first["time_seconds"].get<double>(), 52.125);
  EXPECT_EQ(first["maneuver_type"], 1);
  EXPECT_EQ(first["begin_shape_index"], 0);
  EXPECT_EQ(first["end_shape_index"], 3);
  EXPECT_EQ(first["verbal_pre_transition"], "Drive east on 2nd Street.");
  EXPECT_EQ(first["verbal_post_transition"], "Continue for 500 meters.");
  // Records are written in the order of their fields; the trip copy keeps its keys sorted.
  EXPECT_EQ(member_order(*result), (std::vector<std::string>{"trip", "summary", "shape", "maneuvers"}));
  EXPECT_EQ(member_order((*result)["summary"]),
            (std::vector<std::string>{"length_km", "time_seconds", "has_toll", "has_ferry", "has_highway"}));
  EXPECT_EQ(member_order((*result)["maneuvers"][0]),
            (std::vector<std::string>{"instruction", "street_names", "length_km", "time_seconds", "maneuver_type",
                                      "begin_shape_index", "end_shape_index", "verbal_pre_transition",
                                      "verbal_post_transition"}));
  auto trip_keys = member_order((*result)["trip"]);
  EXPECT_TRUE(std::is_sorted(trip_keys.begin(), trip_keys.end()));
  // The arrival has no street names and no post-transition instruction.
  const Json& last = (*result)["maneuvers"].back();
  // Members the library leaves out are still written, as an empty list or null, so a reader of the
  // result finds the same members in each maneuver.
  EXPECT_EQ(last["street_names"], Json::array());
  EXPECT_EQ(last["verbal_post_transition"], nullptr);
}

TEST(RouteAnswerMapping, RealThroughWaypointAnswerIsOneLegCoveringTheRoute) {
  const std::string bytes = read_text_file(valhalla_fixtures() / "answers" / "route-3pt-through.json");
  const Json library = Json::parse(bytes);
  // The checks below rest on there being one leg: the first maneuver starts at shape index 0 and
  // the last is the arrival at the destination, not at the waypoint.
  ASSERT_EQ(library["trip"]["legs"].size(), 1u);
  auto result = map_route_answer({bytes, AnswerFormat::Json});
  ASSERT_TRUE(result.has_value()) << result.error();
  const Json& maneuvers = (*result)["maneuvers"];
  ASSERT_FALSE(maneuvers.empty());
  EXPECT_EQ(maneuvers[0]["begin_shape_index"], 0);
  // A position of 0 means that the instruction starts with these words; if they were missing, find
  // would give npos.
  EXPECT_EQ(maneuvers.back()["instruction"].get<std::string>().find("You have arrived"), 0u);
  EXPECT_DOUBLE_EQ((*result)["summary"]["length_km"].get<double>(), library["trip"]["summary"]["length"].get<double>());
}

TEST(RouteAnswerMapping, AnswerShapes) {
  // The summary leaves out has_ferry and has_highway and gives the time as an integer, so the
  // first case also shows the defaults and the conversion to 100.0.
  const Json leg_summary = {{"length", 2.5}, {"time", 100}, {"has_toll", true}};
  struct Case {
    std::string name;
    std::string bytes;
    AnswerFormat format;
    std::string error;  // empty: success
  } cases[] = {
      {"summary only on the leg", Json{{"trip", {{"legs", {{{"summary", leg_summary}, {"shape", "abc"}}}}}}}.dump(),
       AnswerFormat::Json, ""},
      {"osrm form is read as JSON", Json{{"trip", {{"summary", leg_summary}, {"legs", {Json::object()}}}}}.dump(),
       AnswerFormat::OsrmJson, ""},
      {"no summary anywhere", Json{{"trip", {{"legs", {{{"shape", "abc"}}}}}}}.dump(), AnswerFormat::Json,
       "Missing summary in response"},
      {"empty legs", Json{{"trip", {{"summary", leg_summary}, {"legs", Json::array()}}}}.dump(), AnswerFormat::Json,
       "No route legs found"},
      {"missing legs", Json{{"trip", {{"summary", leg_summary}}}}.dump(), AnswerFormat::Json, "Missing 'legs' in trip"},
      {"legs not an array", Json{{"trip", {{"summary", leg_summary}, {"legs", {{"a", 1}}}}}}.dump(), AnswerFormat::Json,
       "Missing 'legs' in trip"},
      {"no trip", Json{{"route", 1}}.dump(), AnswerFormat::Json, "Missing 'trip' in response"},
      {"not an object", "[1,2]", AnswerFormat::Json, "Missing 'trip' in response"},
      {"protobuf", "\x0a\x02hi", AnswerFormat::Protobuf, "Unexpected protobuf response"},
      {"other format", "<gpx/>", AnswerFormat::Other, "Unknown response format"},
  };
  // An empty error text marks a case that must succeed. The last two cases hold bytes that are not
  // JSON, yet their errors name the format and not a parse failure, so the format is looked at
  // before the bytes are read. The OSRM case succeeds with an empty object as its leg: shape and
  // maneuvers may both be missing.
  for (const auto& c : cases) {
    auto r = map_route_answer({c.bytes, c.format});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // This relies on "summary only on the leg" staying first in the table. The loop above checks
  // only that the case succeeds; here its values are looked at.
  auto leg_only = map_route_answer({cases[0].bytes, AnswerFormat::Json});
  // The trip has no summary, so the leg's is used: length 2.5, time 100 and the toll flag come
  // from there, and the two absent flags become false.
  EXPECT_EQ(plain((*leg_only)["summary"]), (Json{{"length_km", 2.5},
                                                 {"time_seconds", 100.0},
                                                 {"has_toll", true},
                                                 {"has_ferry", false},
                                                 {"has_highway", false}}));
  EXPECT_EQ((*leg_only)["shape"], "abc");
  EXPECT_EQ((*leg_only)["maneuvers"], Json::array());
}

TEST(RouteAnswerMapping, NonJsonAnswerNamesTheReadersError) {
  auto r = map_route_answer({"{\"trip\": ", AnswerFormat::Json});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to parse route JSON: ")) << r.error();
  // The message must go on after the prefix, but the JSON reader's wording is not pinned.
  EXPECT_GT(r.error().size(), std::string("Failed to parse route JSON: ").size());
}

TEST(RouteAnswerMapping, OddManeuverAndSummaryFieldsTakeDefaults) {
  // Fields of the wrong type do not make the answer fail. Here "far" and null give 0.0, and
  // has_toll as the number 1 gives false, because a flag counts only as a JSON boolean.
  Json trip = {{"summary", {{"length", "far"}, {"time", nullptr}, {"has_toll", 1}, {"has_ferry", true}}},
               {"legs",
                {{{"shape", 42},
                  {"maneuvers",
                   {{{"type", -3},
                     {"begin_shape_index", 2.0},
                     {"end_shape_index", (std::uint64_t{1} << 32) + 7},
                     {"street_names", {1, "Main", nullptr, "Oak"}},
                     {"instruction", 5},
                     {"length", 1},
                     {"time", 2.5},
                     {"verbal_pre_transition_instruction", 7}},
                    Json::object(),
                    {{"street_names", "Main"}, {"type", 4294967295u}}}}}}}};
  auto r = map_route_answer({Json{{"trip", trip}}.dump(), AnswerFormat::Json});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(plain((*r)["summary"]), (Json{{"length_km", 0.0},
                                          {"time_seconds", 0.0},
                                          {"has_toll", false},
                                          {"has_ferry", true},
                                          {"has_highway", false}}));
  EXPECT_EQ((*r)["shape"], "");
  const Json m = plain((*r)["maneuvers"]);
  ASSERT_EQ(m.size(), 3u);
  // The type -3 becomes 0, and so does the index 2.0, which is no integer in JSON. The index 2^32
  // + 7 keeps its low 32 bits, giving 7. The number and the null among the street names are
  // skipped, while the integer length 1 is accepted as 1.0.
  EXPECT_EQ(m[0], (Json{{"instruction", ""},
                        {"street_names", {"Main", "Oak"}},
                        {"length_km", 1.0},
                        {"time_seconds", 2.5},
                        {"maneuver_type", 0},
                        {"begin_shape_index", 0},
                        {"end_shape_index", 7},
                        {"verbal_pre_transition", nullptr},
                        {"verbal_post_transition", nullptr}}));
  // An empty maneuver still yields a full record of defaults; it is not dropped, so the mapped
  // list keeps the length of the library's.
  EXPECT_EQ(m[1], (Json{{"instruction", ""},
                        {"street_names", Json::array()},
                        {"length_km", 0.0},
                        {"time_seconds", 0.0},
                        {"maneuver_type", 0},
                        {"begin_shape_index", 0},
                        {"end_shape_index", 0},
                        {"verbal_pre_transition", nullptr},
                        {"verbal_post_transition", nullptr}}));
  // A street name given as bare text is not taken as a list of one; the result is an empty list.
  EXPECT_EQ(m[2]["street_names"], Json::array());
  // This is 2^32 - 1, the largest value of 32 unsigned bits, and it passes unchanged.
  EXPECT_EQ(m[2]["maneuver_type"], 4294967295u);
}

// The answer text, written from the library's text, is byte for byte what mapping the parsed
// answer and writing the value out gives.
TEST(RouteAnswerMapping, TheAnswerTextIsWhatWritingTheMappedValueGives) {
  // The recorded answers show the library's usual form. The handmade one adds what they may not
  // hold: 2.50 and 1e-1 must come out as the JSON writer puts them, 2.5 and 0.1, and the begin
  // index 4294967301, which is 2^32 + 5, must be cut to 5.
  std::vector<std::string> answers;
  for (const char* name : {"route-2pt.json", "route-3pt-through.json", "route-pedestrian.json"})
    answers.push_back(read_text_file(valhalla_fixtures() / "answers" / name));
  // Members out of order and given twice, numbers in every form, escapes, white space.
  answers.push_back(
      R"( {"trip" : {"units":"kilometers","legs":[{"shape":"a\u00e9\/b","maneuvers":[{"type":7,"time":2.50,)"
      R"("length":1e-1,"instruction":"Go\n","street_names":["A",2,"B\"C"],"begin_shape_index":4294967301,)"
      R"("end_shape_index":-1,"verbal_pre_transition_instruction":"x"}],"summary":{"length":3}}],)"
      R"("summary":{"time":100,"has_toll":true,"length":12.0,"has_highway":false,"has_ferry":1},)"
      R"("locations":[{"lon":-77.0,"lat":38.9,"type":"break"}],"status":0,"status":1}} )");
  for (const auto& bytes : answers) {
    // The start of the answer is added to a failure message, which tells the loop's answers apart.
    SCOPED_TRACE(bytes.substr(0, 80));
    auto text = map_route_answer_text({bytes, AnswerFormat::Json});
    ASSERT_TRUE(text.has_value()) << text.error();
    // The same bytes take the other way, through a parsed value, and serve as the reference for
    // the text made directly. A change to the mapping rules has to be made on both ways, or the
    // comparison below fails.
    auto value = map_parsed_route_answer(bytes);
    ASSERT_TRUE(value.has_value()) << value.error();
    // The -1 asks for compact text without line breaks, and false leaves letters such as é
    // unescaped. With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would
    // throw.
    EXPECT_EQ(*text, value->dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  }
}

TEST(RouteAnswerMapping, InvalidUtf8InTheAnswerIsReplaced) {
  // The bad byte stands in an ordinary literal because \xff is not an escape inside a raw string.
  // The empty summary object is enough for the mapping to succeed.
  std::string bytes =
      std::string(R"({"trip":{"summary":{},"legs":[{"maneuvers":[{"instruction":"Turn )") + "\xff" + R"( here"}]}]}})";
  auto r = map_route_answer({bytes, AnswerFormat::Json});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Only the bad byte changes, into the three bytes of U+FFFD; the text on both sides of it is
  // kept.
  EXPECT_EQ((*r)["maneuvers"][0]["instruction"], "Turn \xEF\xBF\xBD here");
}

}  // namespace
}  // namespace tovra::routing
