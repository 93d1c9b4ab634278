/*
 * Checks how command arguments are decoded from an invocation's payload and how the error text
 * reads when decoding fails. Most tests go through run, which installs a handler on a new App,
 * invokes one command and blocks until the answer callback has fired. read_arg turns a typed
 * argument back into Json, so values of different types can share one table. The last test instead
 * has the framework decode the arguments from the keys given at registration, and counts runs of
 * the command body in a global to show that a bad argument stops it from running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "framework/app.h"
#include "framework/command.h"

using tovra::Json;
using tovra::Result;

namespace {

// Runs one invocation through an App whose command handler reads arguments with `read`.
Result<Json> run(tovra::Payload payload, std::function<Result<Json>(const tovra::Invocation&)> read,
                 const std::string& command = "demo_command") {
  // Each call gets its own App, so the handler of one case cannot answer for another.
  auto app = tovra::App::create({});
  app->set_command_handler([read](tovra::Invocation inv) {
    // A failed read is answered in the same way as a value, so the test receives the error text
    // through the invoke callback.
    inv.answer(read(inv));
    return true;
  });
  // The callback refers to this local promise, so the function must stay here until the answer has
  // arrived; get() below does that waiting.
  std::promise<Result<Json>> answer;
  app->invoke(command, std::move(payload), {}, [&](Result<Json> r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

// Reads one argument as T and encodes it as Json again. A decoding error is passed on unchanged,
// and an optional without a value becomes JSON null, so an absent and a null argument look alike
// to the table.
template <class T>
Result<Json> read_arg(const tovra::Invocation& inv, const char* key) {
  auto v = inv.arg<T>(key);
  if (!v) return tovra::fail(v.error());
  // The branch must be chosen at compile time: the first star opens the result and the second the
  // optional, and for a T such as bool the double dereference would not compile.
  if constexpr (tovra::de::is_optional_v<T>) {
    if (!*v) return Json(nullptr);
    return Json(**v);
  } else {
    return Json(*v);
  }
}

// One row of the table. `expected` holds either the value or the full error text, and which of the
// two it holds decides what the test asserts.
struct ArgCase {
  std::string name;
  Json args;
  std::function<Result<Json>(const tovra::Invocation&)> read;
  Result<Json> expected;
  // GoogleTest finds this function through the argument type and prints the case name instead of
  // the raw bytes of the struct.
  friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentTable : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentTable, ReadsOrNamesTheProblem) {
  const auto& c = GetParam();
  auto got = run(c.args, c.read);
  if (c.expected) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.expected);
  } else {
    // A success where an error was expected prints the decoded value, because there is no error
    // text to show then.
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error(), c.expected.error());
  }
}

// Gives a failure the type Result<Json>, so that a row can put it where a value would otherwise
// stand.
Result<Json> err(std::string s) { return tovra::fail(std::move(s)); }

// The integer rows separate two kinds of error. 65535 is the largest u16 and passes; 70000 and -1
// are integers outside the range and give "invalid value"; 1.5 is no integer at all and gives
// "invalid type". An integer is accepted for a double, so 38 reads as 38.0. An array payload has
// no keys, so it reports the key as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTable,
    ::testing::Values(
        ArgCase{"string", {{"id", "p1"}}, [](auto& i) { return read_arg<std::string>(i, "id"); }, Json("p1")},
        ArgCase{"missing", Json::object(), [](auto& i) { return read_arg<std::string>(i, "tileCode"); },
                err("invalid args `tileCode` for command `demo_command`: command demo_command missing required key "
                    "tileCode")},
        ArgCase{"null for required",
                {{"id", nullptr}},
                [](auto& i) { return read_arg<std::string>(i, "id"); },
                err("invalid args `id` for command `demo_command`: invalid type: null, expected a string")},
        ArgCase{"wrong type",
                {{"id", 5}},
                [](auto& i) { return read_arg<std::string>(i, "id"); },
                err("invalid args `id` for command `demo_command`: invalid type: integer `5`, expected a string")},
        ArgCase{"optional absent", Json::object(),
                [](auto& i) { return read_arg<std::optional<std::string>>(i, "userId"); }, Json(nullptr)},
        ArgCase{"optional null",
                {{"userId", nullptr}},
                [](auto& i) { return read_arg<std::optional<std::string>>(i, "userId"); },
                Json(nullptr)},
        ArgCase{
            "optional wrong type",
            {{"userId", true}},
            [](auto& i) { return read_arg<std::optional<std::string>>(i, "userId"); },
            err("invalid args `userId` for command `demo_command`: invalid type: boolean `true`, expected a string")},
        ArgCase{
            "u16 in range", {{"port", 65535}}, [](auto& i) { return read_arg<std::uint16_t>(i, "port"); }, Json(65535)},
        ArgCase{"u16 too big",
                {{"port", 70000}},
                [](auto& i) { return read_arg<std::uint16_t>(i, "port"); },
                err("invalid args `port` for command `demo_command`: invalid value: integer `70000`, expected u16")},
        ArgCase{"u16 negative",
                {{"port", -1}},
                [](auto& i) { return read_arg<std::uint16_t>(i, "port"); },
                err("invalid args `port` for command `demo_command`: invalid value: integer `-1`, expected u16")},
        ArgCase{"u64 from float",
                {{"n", 1.5}},
                [](auto& i) { return read_arg<std::uint64_t>(i, "n"); },
                err("invalid args `n` for command `demo_command`: invalid type: floating point `1.5`, expected u64")},
        ArgCase{"f64 from integer", {{"lat", 38}}, [](auto& i) { return read_arg<double>(i, "lat"); }, Json(38.0)},
        ArgCase{"bool", {{"on", false}}, [](auto& i) { return read_arg<bool>(i, "on"); }, Json(false)},
        ArgCase{"non-object payload", Json::array({1, 2}), [](auto& i) { return read_arg<std::string>(i, "id"); },
                err("invalid args `id` for command `demo_command`: command demo_command missing required key id")}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "u16 too big"
      // becomes u16_too_big. Case names must still differ after the replacement, since duplicates
      // are rejected.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Bytes have no keys to look up, so the message names the kind of payload instead of calling the
// key missing. The command name differs from the default to show that the text follows the
// invocation.
TEST(Arguments, BytesPayloadIsRefusedWithTheFrameworkReason) {
  auto got = run(
      std::vector<std::uint8_t>{1, 2, 3}, [](auto& i) { return read_arg<std::string>(i, "dataJson"); },
      "storage_add_pin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "invalid args `dataJson` for command `storage_add_pin`: command storage_add_pin expected a value for key "
            "dataJson but the IPC call used a bytes payload");
}

// A record that the argument decoder builds through from_json, here as the element type of a list.
struct Point {
  double lat = 0;
  double lon = 0;
  static Result<Point> from_json(const Json& v) {
    // The object check comes first, so a string element reports "expected struct Point" and not a
    // missing field. Each TRY returns at the first error, so a bad lat is reported before a bad
    // lon.
    TRY_VOID(tovra::de::expect_object(v, "struct Point"));
    Point p;
    p.lat = TRY(tovra::de::field<double>(v, "lat"));
    p.lon = TRY(tovra::de::field<double>(v, "lon"));
    return p;
  }
};

// An error inside a list element is reported under the key of the whole argument: an element with
// only lat gives "missing field `lon`" for `waypoints`. The number 3 fails earlier, as it is no
// sequence and has no elements to decode.
TEST(Arguments, RecordsDecodeWithFieldErrors) {
  auto read = [](const tovra::Invocation& i) -> Result<Json> {
    auto pts = i.arg<std::vector<Point>>("waypoints");
    if (!pts) return tovra::fail(pts.error());
    return Json(pts->size());
  };
  EXPECT_EQ(*run(Json{{"waypoints", Json::array({{{"lat", 1}, {"lon", 2}}})}}, read), Json(1));
  EXPECT_EQ(run(Json{{"waypoints", Json::array({{{"lat", 1}}})}}, read).error(),
            "invalid args `waypoints` for command `demo_command`: missing field `lon`");
  EXPECT_EQ(run(Json{{"waypoints", Json::array({"x"})}}, read).error(),
            "invalid args `waypoints` for command `demo_command`: invalid type: string \"x\", expected struct Point");
  EXPECT_EQ(run(Json{{"waypoints", 3}}, read).error(),
            "invalid args `waypoints` for command `demo_command`: invalid type: integer `3`, expected a sequence");
}

// A command whose arguments are decoded from its registration: the keys there, the types from the
// body's parameters, in order; the first bad one answers and the body does not run.
std::atomic<int> g_decoded_runs{0};
// Echoes what was decoded so the test can compare it: an empty limit becomes null, and near is
// reduced to its number of points.
Result<Json> geocode(const tovra::Invocation&, std::string query, std::optional<std::uint32_t> limit,
                     std::vector<Point> near) {
  // Counted on entry, so that even a run that went wrong later would show.
  ++g_decoded_runs;
  return Json{{"query", query}, {"limit", limit ? Json(*limit) : Json(nullptr)}, {"near", near.size()}};
}

TEST(Arguments, DecodedFromTheRegistrationInTheOrderOfTheBodysParameters) {
  auto app = tovra::App::create({});
  // Keys pair with the parameters after the invocation by position: "query" with the string,
  // "limit" with the optional u32 and "near" with the points. Changing the order on one side only
  // would decode a key as the wrong type.
  tovra::CommandFn command = tovra::decoded<geocode>("query", "limit", "near");
  app->set_command_handler([command](tovra::Invocation inv) {
    command(std::move(inv));
    return true;
  });
  // The app and its handler serve all the cases; the promise is made anew for each call because it
  // can be set only once.
  auto ask = [&](tovra::Payload payload) {
    std::promise<Result<Json>> answer;
    app->invoke("geocode_demo", std::move(payload), {}, [&](Result<Json> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  const Json near = Json::array({{{"lat", 1}, {"lon", 2}}});
  // "first missing" and "second of the wrong type" both lack `near` as well, yet report `query`
  // and `limit`. That shows decoding stops at the first bad argument in parameter order.
  struct Case {
    const char* name;
    tovra::Payload args;
    Result<Json> expected;
  } cases[] = {
      {"all there", Json{{"query", "Main"}, {"limit", 5}, {"near", near}},
       Json{{"query", "Main"}, {"limit", 5}, {"near", 1}}},
      {"optional absent", Json{{"query", "Main"}, {"near", Json::array()}},
       Json{{"query", "Main"}, {"limit", nullptr}, {"near", 0}}},
      {"optional null", Json{{"query", "Main"}, {"limit", nullptr}, {"near", Json::array()}},
       Json{{"query", "Main"}, {"limit", nullptr}, {"near", 0}}},
      {"first missing", Json{{"limit", 5}},
       err("invalid args `query` for command `geocode_demo`: command geocode_demo missing required key query")},
      {"second of the wrong type", Json{{"query", "Main"}, {"limit", -1}},
       err("invalid args `limit` for command `geocode_demo`: invalid value: integer `-1`, expected u32")},
      {"a record's field", Json{{"query", "Main"}, {"near", Json::array({{{"lat", 1}}})}},
       err("invalid args `near` for command `geocode_demo`: missing field `lon`")},
      {"bytes payload", std::vector<std::uint8_t>{1, 2},
       err("invalid args `query` for command `geocode_demo`: command geocode_demo expected a value for key query but "
           "the IPC call used a bytes payload")},
  };
  for (auto& c : cases) {
    // The counter keeps growing over the cases, so each one compares with the value just before
    // its own call.
    int runs_before = g_decoded_runs;
    auto got = ask(c.args);
    SCOPED_TRACE(c.name);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
      EXPECT_EQ(g_decoded_runs, runs_before + 1);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error(), c.expected.error());
      EXPECT_EQ(g_decoded_runs, runs_before) << "the body ran with a bad argument";
    }
  }
}

}  // namespace
