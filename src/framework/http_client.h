#pragma once
// The one HTTP client of the program (libcurl). Every request uses a fresh client: http and https
// only (also for redirects), redirects followed up to 10, TLS verification always on, an optional
// time-out covering the whole exchange, no retries. Whatever the request, a connection must be
// made within the connect time-out, TCP keep-alive probes a silent peer, and a transfer that
// receives no byte for the stall limit fails; a task's cancellation token stops it too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cancel.h"
#include "framework/result.h"

namespace tovra::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;  // none: no time-out
  std::string body;                                    // sent when not empty
  std::optional<long> buffer_size;                     // bytes per received chunk; libcurl's default when none
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);  // no byte received for this long fails
};

struct Response {
  long status = 0;
  std::string body;  // empty for HEAD
  std::optional<std::uint64_t> content_length;
  std::string final_url;
};

// Sends the request and reads the whole body.
Result<Response> fetch(const Request& request);

// For streamed bodies: `on_response` runs once with the final status and length as soon as the
// final response's head has arrived, before the first body byte (return false to stop); `on_data`
// gets each chunk as it arrives (return false to stop); `cancel`, the caller's own token, ends the
// transfer as Cancelled when it is set. The cancellation token of the calling task
// (CancelToken::current) ends the transfer with an error, so no caller keeps half a body.
struct StreamCallbacks {
  std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_response;
  std::function<bool(const char* data, size_t size)> on_data;
  std::shared_ptr<const CancelToken> cancel;
};

enum class StreamEnd { Complete, StoppedByCallback, Cancelled };

struct StreamOutcome {
  StreamEnd end = StreamEnd::Complete;
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Streams the body to the callbacks; a transfer failure is the error.
Result<StreamOutcome> fetch_stream(const Request& request, const StreamCallbacks& callbacks);

// Whether the URL's scheme is http or https (case-insensitive).
bool is_http_url(std::string_view url);

}  // namespace tovra::http
