/*
 * Takes a route request through the engine and shapes the answer for the page. compute_route
 * builds the library's request text, has the engine parse and route it, and passes the answer to
 * map_route_answer_text, which joins the result from slices of the answer's text. If the answer
 * cannot be brought into that written form, map_parsed_route_answer does the same mapping over
 * parsed values. Both ways share field names, order, defaults and error texts, so a change to a
 * map_ helper belongs in its append_ counterpart too. The engine is not safe for concurrent use,
 * so callers hold its lock.
 */
#include "routing/route.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "framework/args.h"
#include "framework/data_dir.h"
#include "framework/written_form.h"
#include "routing/text.h"

namespace tovra::routing {
namespace {

// A record given as an array of its fields in declaration order.
Result<void> expect_length(const Json& v, size_t needed, std::string_view what) {
  // Has to run before the elements are read, because indexing a const array past its end is
  // undefined. One element for a Waypoint gives "invalid length 1, expected struct Waypoint with 2
  // elements", three give "invalid length 3, expected 2 elements in sequence".
  if (v.size() < needed)
    return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, needed));
  if (v.size() > needed)
    return fail(fmt::format("invalid length {}, expected {} elements in sequence", v.size(), needed));
  return {};
}

// Null stands both for a missing member and for a value that is not an object, so callers need no
// type check of their own. The pointer leads into obj and is good only while obj stays in place.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// as_const selects the overload above; without it this function would call itself forever. Casting
// const away is allowed because obj itself is not const.
Json* member(Json& obj, std::string_view name) { return const_cast<Json*>(member(std::as_const(obj), name)); }

// Integers are converted as well, so 12 gives 12.0. A value of the wrong type counts as missing:
// the text "12" gives 0.0.
double number_or_zero(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool bool_or_false(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::string text_or_empty(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Unlike text_or_empty, this lets the page tell a missing text from an empty one.
Json text_or_null(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v && v->is_string() ? Json(v->get<std::string>()) : Json(nullptr);
}

// A non-negative integer cut to its low 32 bits; anything else is 0.
std::uint32_t u32_or_zero(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v) return 0;
  // For example, 4294967297 is 2^32 + 1 and becomes 1.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // The JSON parser stores non-negative integers as unsigned, so this branch is for values that
  // were put in as signed ones. Doubles fail both tests: 3.0 gives 0.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return 0;
}

// Nothing is converted: the lengths are in kilometres because build_route_request asks for that
// unit.
OrderedJson map_summary(const Json& s) {
  OrderedJson out = OrderedJson::object();
  out["length_km"] = number_or_zero(s, "length");
  out["time_seconds"] = number_or_zero(s, "time");
  out["has_toll"] = bool_or_false(s, "has_toll");
  out["has_ferry"] = bool_or_false(s, "has_ferry");
  out["has_highway"] = bool_or_false(s, "has_highway");
  return out;
}

OrderedJson map_maneuver(const Json& m) {
  OrderedJson out = OrderedJson::object();
  out["instruction"] = text_or_empty(m, "instruction");
  Json names = Json::array();
  // Entries that are not texts are left out, and a missing list gives an empty array, so the page
  // can always iterate over street_names.
  if (const Json* list = member(m, "street_names"); list && list->is_array())
    for (const auto& name : *list)
      if (name.is_string()) names.push_back(name.get<std::string>());
  out["street_names"] = std::move(names);
  out["length_km"] = number_or_zero(m, "length");
  out["time_seconds"] = number_or_zero(m, "time");
  out["maneuver_type"] = u32_or_zero(m, "type");
  out["begin_shape_index"] = u32_or_zero(m, "begin_shape_index");
  out["end_shape_index"] = u32_or_zero(m, "end_shape_index");
  out["verbal_pre_transition"] = text_or_null(m, "verbal_pre_transition_instruction");
  out["verbal_post_transition"] = text_or_null(m, "verbal_post_transition_instruction");
  return out;
}

Json location(double lat, double lon, const char* type) { return Json{{"lat", lat}, {"lon", lon}, {"type", type}}; }

}  // namespace

Result<Waypoint> Waypoint::from_json(const Json& v) {
  Waypoint w;
  // Both forms are accepted: [52.5, 13.4] means the same as an object with lat 52.5 and lon 13.4.
  if (v.is_array()) {
    TRY_VOID(expect_length(v, 2, "struct Waypoint"));
    w.lat = TRY(de::decode<double>(v[0]));
    w.lon = TRY(de::decode<double>(v[1]));
    return w;
  }
  TRY_VOID(de::expect_object(v, "struct Waypoint"));
  w.lat = TRY(de::field<double>(v, "lat"));
  w.lon = TRY(de::field<double>(v, "lon"));
  return w;
}

Result<RouteRequest> RouteRequest::from_json(const Json& v) {
  RouteRequest r;
  if (v.is_array()) {
    // The array form has no gaps: all six places must be there, with the waypoints at index 4 and
    // the costing at index 5.
    TRY_VOID(expect_length(v, 6, "struct RouteRequest"));
    r.start_lat = TRY(de::decode<double>(v[0]));
    r.start_lon = TRY(de::decode<double>(v[1]));
    r.end_lat = TRY(de::decode<double>(v[2]));
    r.end_lon = TRY(de::decode<double>(v[3]));
    r.waypoints = TRY(de::decode<std::optional<std::vector<Waypoint>>>(v[4]));
    r.costing = TRY(de::decode<std::string>(v[5]));
    return r;
  }
  TRY_VOID(de::expect_object(v, "struct RouteRequest"));
  r.start_lat = TRY(de::field<double>(v, "start_lat"));
  r.start_lon = TRY(de::field<double>(v, "start_lon"));
  r.end_lat = TRY(de::field<double>(v, "end_lat"));
  r.end_lon = TRY(de::field<double>(v, "end_lon"));
  r.waypoints = TRY(de::opt_field<std::vector<Waypoint>>(v, "waypoints"));
  r.costing = TRY(de::field<std::string>(v, "costing"));
  return r;
}

// Never fails: a name that is not listed, such as "scooter", is routed as "auto".
std::string map_costing(std::string_view costing) {
  const std::string lower = to_lower_full(costing);
  if (lower == "car" || lower == "auto" || lower == "driving") return "auto";
  if (lower == "bike" || lower == "bicycle" || lower == "cycling") return "bicycle";
  if (lower == "walk" || lower == "walking" || lower == "pedestrian") return "pedestrian";
  if (lower == "truck") return "truck";
  if (lower == "motorcycle") return "motorcycle";
  if (lower == "bus") return "bus";
  return "auto";
}

std::string build_route_request(const RouteRequest& request) {
  Json locations = Json::array();
  locations.push_back(location(request.start_lat, request.start_lon, "break"));
  // In Valhalla a "through" location does not split the route, while a "break" ends a leg. The
  // waypoints therefore stay inside a single leg, which matters because the answer mapping takes
  // shape and maneuvers from the first leg only.
  if (request.waypoints)
    for (const auto& w : *request.waypoints) locations.push_back(location(w.lat, w.lon, "through"));
  locations.push_back(location(request.end_lat, request.end_lon, "break"));
  Json body = Json::object();  // keys are written in ascending order
  body["costing"] = map_costing(request.costing);
  body["directions_options"] = Json{{"language", "en-US"}, {"units", "kilometers"}};
  body["locations"] = std::move(locations);
  // No text of the caller gets into the body: the costing is one of map_costing's fixed words, and
  // the rest are numbers and literals.
  return body.dump();
}

Result<OrderedJson> map_parsed_route_answer(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(fmt::format("Failed to parse route JSON: {}", parsed.error()));

  // Not const, because the whole trip is moved into the result at the end.
  Json* trip = member(*parsed, "trip");
  if (!trip) return fail("Missing 'trip' in response");
  const Json* legs = member(*trip, "legs");
  if (!legs || !legs->is_array()) return fail("Missing 'legs' in trip");
  // Guards the access to element 0 below.
  if (legs->empty()) return fail("No route legs found");
  const Json& first_leg = (*legs)[0];
  const Json* summary = member(*trip, "summary");
  // The summary of the whole trip comes first; the first leg's own is used only when the trip has
  // none.
  if (!summary) summary = member(first_leg, "summary");
  if (!summary) return fail("Missing summary in response");

  OrderedJson maneuvers = OrderedJson::array();
  if (const Json* list = member(first_leg, "maneuvers"); list && list->is_array())
    for (const auto& m : *list) maneuvers.push_back(map_maneuver(m));

  // summary and first_leg point into the trip, so what they hold is copied out here, before the
  // trip is moved.
  OrderedJson mapped_summary = map_summary(*summary);
  std::string shape = text_or_empty(first_leg, "shape");

  OrderedJson result = OrderedJson::object();
  // Moved over last, once nothing reads it any more; its members stay in ascending order.
  result["trip"] = to_ordered(std::move(*trip));
  result["summary"] = std::move(mapped_summary);
  result["shape"] = std::move(shape);
  result["maneuvers"] = std::move(maneuvers);
  return result;
}

namespace {

// value is a slice of JSON text with its quotes and escapes, so a leading quote is enough to
// recognise a string, and it is copied without decoding. fallback must be JSON text as well,
// either "" or null.
void append_text_or(std::string& out, std::optional<std::string_view> value, std::string_view fallback) {
  out += value && value->starts_with('"') ? *value : fallback;
}

// A number of the answer as a double, written as the JSON writer writes doubles.
void append_double(std::string& out, std::optional<std::string_view> value) {
  double d = value ? written_number(*value).value_or(0.0) : 0.0;
  char buffer[64];
  // Writes the shortest digits that read back as the same double and keeps a fraction, so 12 comes
  // out as 12.0 and a missing number as 0.0. The buffer gets no terminating zero, hence the length
  // from the returned pointer.
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, d);
  out.append(buffer, static_cast<size_t>(end - buffer));
}

void append_flag(std::string& out, std::optional<std::string_view> value) {
  out += value && written_flag(*value).value_or(false) ? "true" : "false";
}

// A non-negative integer cut to its low 32 bits; anything else is 0.
void append_u32(std::string& out, std::optional<std::string_view> value) {
  std::uint32_t n = 0;
  // Matches what u32_or_zero decides by type: -5, 3.0 and 1e3 are turned away here and give 0.
  if (value && !value->empty() && value->find_first_of("-.eE") == std::string_view::npos) {
    std::uint64_t wide = 0;
    auto r = std::from_chars(value->data(), value->data() + value->size(), wide);
    // The whole slice must be digits, which rejects null and quoted numbers. A value too large for
    // 64 bits fails in from_chars and stays 0, while 4294967298 fits and is cut to 2.
    if (r.ec == std::errc() && r.ptr == value->data() + value->size()) n = static_cast<std::uint32_t>(wide);
  }
  out += std::to_string(n);
}

void append_summary(std::string& out, std::string_view s) {
  out += R"({"length_km":)";
  append_double(out, written_member(s, "length"));
  out += R"(,"time_seconds":)";
  append_double(out, written_member(s, "time"));
  out += R"(,"has_toll":)";
  append_flag(out, written_member(s, "has_toll"));
  out += R"(,"has_ferry":)";
  append_flag(out, written_member(s, "has_ferry"));
  out += R"(,"has_highway":)";
  append_flag(out, written_member(s, "has_highway"));
  out += '}';
}

void append_maneuver(std::string& out, std::string_view m) {
  out += R"({"instruction":)";
  append_text_or(out, written_member(m, "instruction"), R"("")");
  out += R"(,"street_names":[)";
  // A flag and not an index decides about the comma, since elements that are not texts are
  // skipped: [5,"A","B"] becomes ["A","B"] with no comma in front.
  bool first = true;
  if (auto names = written_member(m, "street_names"))
    if (auto elements = written_elements(*names))
      for (auto name : *elements) {
        if (!name.starts_with('"')) continue;
        if (!first) out += ',';
        out += name;
        first = false;
      }
  out += R"(],"length_km":)";
  append_double(out, written_member(m, "length"));
  out += R"(,"time_seconds":)";
  append_double(out, written_member(m, "time"));
  out += R"(,"maneuver_type":)";
  append_u32(out, written_member(m, "type"));
  out += R"(,"begin_shape_index":)";
  append_u32(out, written_member(m, "begin_shape_index"));
  out += R"(,"end_shape_index":)";
  append_u32(out, written_member(m, "end_shape_index"));
  out += R"(,"verbal_pre_transition":)";
  // A missing spoken instruction is written as null, whereas a missing written one above becomes
  // an empty text.
  append_text_or(out, written_member(m, "verbal_pre_transition_instruction"), "null");
  out += R"(,"verbal_post_transition":)";
  append_text_or(out, written_member(m, "verbal_post_transition_instruction"), "null");
  out += '}';
}

}  // namespace

Result<std::string> map_route_answer_text(const RouteAnswer& answer) {
  // Both JSON forms go through the same lookups, so an OSRM answer gets a result only if it has a
  // trip member like the other form.
  switch (answer.format) {
    case AnswerFormat::Json:
    case AnswerFormat::OsrmJson:
      break;
    case AnswerFormat::Protobuf:
      return fail("Unexpected protobuf response");
    case AnswerFormat::Other:
      return fail("Unknown response format");
  }
  // The library writes UTF-8; only an answer with other bytes needs the copy that repairs them.
  const bool ascii = std::all_of(answer.bytes.begin(), answer.bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Declared outside the condition because text may be a view into it for the rest of the
  // function.
  std::string repaired;
  if (!ascii) repaired = lossy_utf8(answer.bytes);
  std::string_view text = ascii ? std::string_view(answer.bytes) : std::string_view(repaired);

  // The answer in its written form: the trip below is copied from it as it stands, its members
  // in ascending order at every level, as a parsed and written trip would be.
  WrittenRecord written;
  // On false the parsing path decides the outcome, be it a mapped answer or the parser's error
  // message.
  if (!write_in_written_form(text, written, kMaxJsonDepth, false)) {
    auto value = TRY(map_parsed_route_answer(text));
    // Written compactly, like the text joined by hand below.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  // doc and the slices taken from it point into written.text, so written must stay untouched until
  // out is finished.
  std::string_view doc = written.text;
  auto trip = written_member(doc, "trip");
  if (!trip) return fail("Missing 'trip' in response");
  auto legs_value = written_member(*trip, "legs");
  // Missing legs and legs that are not an array both end as nullopt and give the same error.
  auto legs = legs_value ? written_elements(*legs_value) : std::nullopt;
  if (!legs) return fail("Missing 'legs' in trip");
  // front() on an empty list would be undefined, so this has to come first.
  if (legs->empty()) return fail("No route legs found");
  std::string_view first_leg = legs->front();
  auto summary = written_member(*trip, "summary");
  if (!summary) summary = written_member(first_leg, "summary");
  if (!summary) return fail("Missing summary in response");

  std::string out;
  // The trip makes up most of the result; the extra 64 KiB is room for summary, shape and
  // maneuvers. A longer answer only costs another allocation.
  out.reserve(trip->size() + 64 * 1024);
  out += R"({"trip":)";
  out += *trip;
  out += R"(,"summary":)";
  append_summary(out, *summary);
  out += R"(,"shape":)";
  append_text_or(out, written_member(first_leg, "shape"), R"("")");
  out += R"(,"maneuvers":[)";
  // A list that is missing or not an array leaves the maneuvers empty and is no error.
  if (auto list = written_member(first_leg, "maneuvers"))
    if (auto maneuvers = written_elements(*list))
      for (size_t i = 0; i < maneuvers->size(); ++i) {
        // The index is enough here, because an element is written for each entry, with defaults if
        // it is not an object.
        if (i) out += ',';
        append_maneuver(out, (*maneuvers)[i]);
      }
  out += "]}";
  return out;
}

// Goes through the text and parses it back, so this form and the text form cannot differ in their
// mapping.
Result<OrderedJson> map_route_answer(const RouteAnswer& answer) {
  auto text = TRY(map_route_answer_text(answer));
  return parse_ordered_json(text, std::numeric_limits<int>::max());
}

// The start of an error tells which step failed, for example Routing failed: Error("no path").
// Errors from the mapping are passed on without such a prefix.
Result<std::string> compute_route(Engine& engine, const RouteRequest& request) {
  const std::string text = build_route_request(request);
  auto parsed = engine.parse_route_request(text);
  if (!parsed) return fail(fmt::format("Failed to parse route request: {}", library_error_text(parsed.error())));
  auto answer = engine.route(**parsed);
  if (!answer) return fail(fmt::format("Routing failed: {}", library_error_text(answer.error())));
  return map_route_answer_text(*answer);
}

}  // namespace tovra::routing
