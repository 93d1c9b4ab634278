#pragma once
// The one HTTP client of the program (libcurl). http and https only (also for redirects), TLS
// verification always on, an optional time-out covering the whole exchange, no retries. Whatever
// the request, a connection must be made within the connect time-out, TCP keep-alive probes a
// silent peer, and a transfer that receives no byte for the stall limit fails; a task's
// cancellation token stops it too.
//
// Two ways to use it:
// - `fetch` and `fetch_stream` run one transfer on the calling thread, for work that already has
//   a bounded lane of its own (downloads, alert polling, the updater);
// - a `Client` runs any number of transfers on one thread of its own (a libcurl multi handle), so
//   that a transfer waiting for bytes holds no thread at all. Its transfers run a bounded number
//   at once, and the body bytes that arrived but were not read yet are capped per transfer and
//   across all of them: a transfer whose reader falls behind is paused, which holds the server
//   back instead of filling memory.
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

// Where requests go. Only tests set these: they lead host names to a loopback server (libcurl's
// connect-to rules, "HOST:PORT:CONNECT-HOST:CONNECT-PORT") and trust the test's own certificate
// authority. Nothing here relaxes certificate or host-name checking.
struct Transport {
  std::vector<std::string> connect_to;
  std::optional<std::string> ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;  // none: no time-out
  std::string body;                                  // sent when not empty
  std::optional<long> buffer_size;                   // bytes per received chunk; libcurl's default when none
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);  // no byte received for this long fails
  bool follow_redirects = true;                                      // false: the answer to a redirect is the response
  bool https_only = false;                                           // refuse http, also in redirects
  std::optional<std::uint64_t> max_body;                             // fetch(): a longer body fails
  Transport transport;
};

struct Response {
  long status = 0;
  std::string body;  // empty for HEAD
  std::optional<std::uint64_t> content_length;
  std::string final_url;
};

// Sends the request and reads the whole body (at most `max_body` bytes when set).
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

// The head of an answer as a Client hands it over.
struct Head {
  long status = 0;
  std::string status_text;
  Headers headers;  // names in lower case, in the order they came
};

// A piece of a body; `done` once the whole body has been handed over.
struct BodyPiece {
  std::string data;
  bool done = false;
};

struct ClientLimits {
  size_t max_running = 128;   // transfers on the wire at once; later ones wait their turn
  size_t max_per_host = 16;   // of them waiting for a head from one host: a silent host holds up no other
  size_t max_waiting = 1024;  // more than this waiting besides the running ones: a new transfer is refused
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);  // waiting longer fails
  size_t unread_per_transfer = size_t(1) << 20;
  size_t unread_total = size_t(32) << 20;
};

class Client {
 public:
  static constexpr std::string_view kTypeName = "tovra::http::Client";

  // A transfer of the client. Its callbacks run on the client's thread (or, for a read that can
  // be answered at once, on the reader's): they must return quickly and never block.
  class Transfer {
   public:
    using OnPiece = std::function<void(Result<BodyPiece>)>;
    virtual ~Transfer() = default;
    // Hands over at most `max` bytes of the body as soon as there are some, or the end, or the
    // error that ended it. One read at a time.
    virtual void read(size_t max, OnPiece on_piece) = 0;
    // Ends the transfer (through its cancellation token): a head or a read still waiting is
    // answered "the transfer was stopped".
    virtual void cancel() = 0;
  };
  // Runs once: with the final head, or with the error that ended the transfer before it.
  using OnHead = std::function<void(Result<Head>, const std::shared_ptr<Transfer>&)>;

  explicit Client(ClientLimits limits = {});
  ~Client();  // stops
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the request. The calling task's cancellation token, when it has one, stops it too.
  Result<std::shared_ptr<Transfer>> start(Request request, OnHead on_head);
  // Ends every transfer ("the application is shutting down") and the client's thread, and waits
  // for it (unless called from it). Later starts are refused.
  void stop();

  // Body bytes received and not read yet, over all transfers.
  size_t unread_bytes() const;
  // Transfers running or waiting.
  size_t transfers() const;

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace tovra::http
