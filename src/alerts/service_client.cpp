/*
 * Fetches events and alert history over HTTP and turns the answers into records. Both public
 * fetches build a URL, pass it to `get_body` for the transfer and to `decode_body` for strict JSON
 * reading, and return the first error met. Limits on status, size and cancellation sit in
 * `get_body`, so a new request that goes through it gets them too.
 */
#include "alerts/service_client.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "framework/http_client.h"
#include "framework/http_status.h"

namespace tovra::alerts {
namespace {

constexpr std::string_view kEventsPath = "/api/v1/events/recent";
constexpr std::string_view kHistoryPath = "/api/v1/alerts/history";

// Unreserved characters stay, everything else becomes %XX.
std::string encode_query_value(std::string_view value) {
  std::string out;
  // Read as unsigned, so that a byte above 0x7F formats as two hex digits and not as a negative
  // number: "é" in UTF-8 becomes %C3%A9, a blank %20.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A header value may hold visible characters, blanks and tabs; a control character (a line break
// above all) would let the value end the header early.
bool usable_in_header(std::string_view value) {
  // Unsigned here as well: as a negative `char`, a UTF-8 byte would count as below 0x20 and be
  // refused.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// GETs `url` and answers the whole body of a 2xx answer, with the three error texts of the
// event and alert clients.
Result<std::string> get_body(const std::string& url, http::Headers headers, const ServiceRequestOptions& options) {
  // The callbacks store what they saw in the locals below, which they hold by reference. After the
  // transfer those locals, more than the outcome, decide which error text is returned.
  http::Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = options.timeout;

  bool head_seen = false;
  long status = 0;
  bool too_large = false;
  std::string body;
  http::StreamCallbacks callbacks;
  callbacks.on_response = [&](long code, std::optional<std::uint64_t> length) {
    head_seen = true;
    status = code;
    if (code < 200 || code > 299) return false;  // the body of an error answer is not read
    // Refuses on the declared length before any body is read. The length may be missing or wrong,
    // so `on_data` counts again.
    if (length && *length > kMaxBodyBytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  callbacks.on_data = [&](const char* data, size_t size) {
    // Compares with the room left instead of adding, which cannot overflow. The body never grows
    // past the limit, so the subtraction cannot wrap: with 16,777,000 bytes held, 216 more fit and
    // 217 are refused.
    if (size > kMaxBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  };
  callbacks.cancel = options.cancel;

  auto outcome = http::fetch_stream(request, callbacks);
  // The order of these checks matters. A cancelled transfer is named first; then a missing head,
  // while `status` is still 0; then a bad status and an oversized body, which the callbacks ended
  // on purpose; only then does a failed outcome mean that the body broke off.
  if (outcome && outcome->end == http::StreamEnd::Cancelled)
    return fail(std::string("Request failed: the request was abandoned"));
  if (!head_seen) {
    if (!outcome) return fail(fmt::format("Request failed: {}", outcome.error()));
    return fail(std::string("Request failed: the transfer ended without a response"));
  }
  if (status < 200 || status > 299) {
    auto reason = http::reason_phrase(status);
    return fail(fmt::format("API error: {} {}", status, reason ? *reason : "<unknown status code>"));
  }
  if (too_large)
    return fail(fmt::format("Failed to parse response: the response body is larger than {} bytes", kMaxBodyBytes));
  if (!outcome) return fail(fmt::format("Failed to parse response: {}", outcome.error()));
  return body;
}

// Malformed JSON and a wrong record shape share one prefix, so callers see both as a failed parse.
template <class Record>
Result<Record> decode_body(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return fail(fmt::format("Failed to parse response: error decoding response body: {}", parsed.error()));
  auto record = Record::from_json(*parsed);
  if (!record) return fail(fmt::format("Failed to parse response: error decoding response body: {}", record.error()));
  return record;
}

}  // namespace

std::string format_coordinate(double value) {
  // Shortest round-trip digits in positional notation: 45, -122.25, 0.0000001, -0.
  char buffer[512];
  // Fixed notation can be long: 1e308 takes 309 digits, hence the large buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string bbox_text(const MapRegion& b) {
  return fmt::format("{},{},{},{}", format_coordinate(b.west), format_coordinate(b.south), format_coordinate(b.east),
                     format_coordinate(b.north));
}

Result<std::vector<DisasterEvent>> fetch_events_for_region(const MapRegion& bounds, const AlertSettings& settings,
                                                           const ServiceRequestOptions& options) {
  std::string url = fmt::format("{}{}?bbox={}&limit=50", options.origin, kEventsPath, bbox_text(bounds));
  if (!settings.event_types.empty()) {
    url += "&types=";
    for (size_t i = 0; i < settings.event_types.size(); ++i) {
      // The comma between types stays bare while one inside a type becomes %2C, so the two cannot
      // be confused: {"a b", "c,d"} gives &types=a%20b,c%2Cd.
      if (i) url += ',';
      url += encode_query_value(settings.event_types[i]);
    }
  }
  auto body = TRY(get_body(url, {}, options));
  auto response = TRY(decode_body<EventsResponse>(body));
  std::vector<DisasterEvent> kept;
  // Severity is checked here, after the limit of 50 was put in the request. If 50 events arrive
  // and 45 are below the minimum, 5 are returned, and further matches are not asked for.
  for (auto& event : response.events)
    if (event.severity >= settings.min_severity) kept.push_back(std::move(event));
  return kept;
}

Result<std::vector<UserAlert>> fetch_alert_history(std::string_view token, const ServiceRequestOptions& options) {
  if (!usable_in_header(token))
    return fail(
        std::string("Request failed: builder error: the sign-in token holds a character that cannot stand in "
                    "an HTTP header"));
  std::string url = fmt::format("{}{}?per_page=50", options.origin, kHistoryPath);
  auto body = TRY(get_body(url, {{"Authorization", fmt::format("Bearer {}", token)}}, options));
  auto response = TRY(decode_body<AlertHistoryResponse>(body));
  // A member is not moved implicitly on return; without `std::move` the list would be copied.
  return std::move(response.alerts);
}

}  // namespace tovra::alerts
