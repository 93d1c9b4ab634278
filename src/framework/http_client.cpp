/*
 * Runs HTTP transfers through libcurl in two ways that share one setup step, configure().
 * fetch_stream() performs a transfer on the caller's thread and keeps in a StreamContext why it
 * ended; fetch() collects its chunks into one body. Client::start() instead queues a transfer for
 * one thread, whose loop puts waiting transfers on a multi handle, lets libcurl work, collects the
 * finished ones and ends the stopped or stalled ones. There libcurl's callbacks send the head to
 * on_head and store body bytes until read() takes them. Where both locks are needed, a transfer's
 * body_mutex is taken before the engine's mutex, and callers' callbacks run with neither held.
 */
#include "framework/http_client.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/cancel.h"
#include "framework/curl_library.h"
#include "framework/runtime.h"

namespace tovra::http {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a libcurl handle together with the error buffer and lists that the handle points into. A
// copy would share those pointers and free them twice, so copying is deleted. `h` is null when
// libcurl could not make a handle; configure() reports that.
struct Easy {
  CURL* h = curl::api().easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    // The handle goes first, because it still refers to the two lists until it is cleaned up.
    if (h) curl::api().easy_cleanup(h);
    if (headers) curl::api().slist_free_all(headers);
    if (connect_to) curl::api().slist_free_all(connect_to);
  }
};

// Rounds toward zero: 1500 ms gives 1, and 999 ms gives 0.
long seconds_of(std::chrono::milliseconds d) {
  return long(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string failure(const std::string& url, std::string_view detail) {
  return fmt::format("error sending request for url ({}): {}", url, detail);
}

std::string stalled_text(std::chrono::milliseconds limit) {
  return fmt::format("no data received for {} seconds", seconds_of(limit));
}

std::string detail_of(const Easy& easy, CURLcode rc) {
  // A time-out gets one fixed text, whatever libcurl wrote into the buffer. For other codes the
  // buffer's detail wins, and the generic text for the code serves when the buffer is empty.
  if (rc == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
  return easy.error[0] ? easy.error : curl::api().easy_strerror(rc);
}

std::string transfer_error(const Easy& easy, CURLcode rc, const std::string& url) {
  return failure(url, detail_of(easy, rc));
}

// A redirect that libcurl will follow: its head is not the answer's. `location_seen` is whether
// the head being read named a Location.
bool followed_redirect(const Request& request, long code, bool location_seen) {
  // A 302 with a Location is passed over when redirects are followed. A 304 without one is the
  // answer itself, as is a 302 when following is switched off.
  return request.follow_redirects && code >= 300 && code < 400 && location_seen;
}

// The handle keeps pointers to the error buffer, the lists and the body rather than copies, so
// `easy` and `request` must both stay in place until the transfer is over.
Result<void> configure(Easy& easy, const Request& request) {
  if (!easy.h) return fail("could not create an HTTP client");
  // libcurl would guess a scheme for an address that has none; here such an address is refused.
  // With https_only, a plain http address passes this check and is refused by the protocol list
  // when the transfer runs.
  if (!is_http_url(request.url)) return fail(fmt::format("builder error: URL scheme is not allowed: {}", request.url));
  CURL* h = easy.h;
  const char* protocols = request.https_only ? "https" : "http,https";
  curl::api().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl::api().easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process while
  // transfers run on several threads.
  curl::api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl::api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects have a protocol list of their own: without this line an https_only request could
  // still be led to http.
  curl::api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl::api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl::api().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl::api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.timeout) curl::api().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl::api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl::api().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl::api().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl::api().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  if (request.buffer_size) curl::api().easy_setopt(h, CURLOPT_BUFFERSIZE, *request.buffer_size);
  if (request.method == "HEAD") {
    // Tells libcurl to expect no body. Changing only the method's name to HEAD would leave it
    // waiting for the bytes that Content-Length announces.
    curl::api().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    // Replaces only the verb on the request line; whether a body is sent is decided below.
    curl::api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl::api().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets the body contain zero bytes; without it libcurl would measure the
    // body as a C string.
    curl::api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  for (const auto& [name, value] : request.headers)
    easy.headers = curl::api().slist_append(easy.headers, fmt::format("{}: {}", name, value).c_str());
  if (easy.headers) curl::api().easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  for (const auto& rule : request.transport.connect_to)
    easy.connect_to = curl::api().slist_append(easy.connect_to, rule.c_str());
  if (easy.connect_to) curl::api().easy_setopt(h, CURLOPT_CONNECT_TO, easy.connect_to);
  if (request.transport.ca_file) curl::api().easy_setopt(h, CURLOPT_CAINFO, request.transport.ca_file->c_str());
  return {};
}

// ---------------------------------------------------------------- one transfer on the caller's thread

struct StreamContext {
  // The three pointers are borrowed from fetch_stream()'s frame, which outlives the transfer.
  const StreamCallbacks* callbacks;
  const Request* request;
  Easy* easy;
  bool started = false;
  // This flag and `cancelled`, `token_cancelled` and `stalled` record why a callback broke the
  // transfer off. libcurl's own code says only that a callback did so, and fetch_stream() turns
  // each reason into a different result.
  bool stopped = false;
  bool cancelled = false;
  bool location_seen = false;  // in the head being read
  bool token_cancelled = false;
  bool stalled = false;
  std::shared_ptr<const CancelToken> token = CancelToken::current();
  // Starts at -1 so that the first report, even of 0 bytes, counts as a change and starts the
  // stall clock afresh.
  curl_off_t last_received = -1;
  Clock::time_point last_progress = Clock::now();
  long status = 0;
  std::optional<std::uint64_t> length;

  // Reports the head to the caller at most once and returns whether the transfer may go on. Later
  // calls only repeat that answer, so the header callback, the write callback and fetch_stream()
  // can each call it without knowing who came first.
  bool start() {
    if (started) return !stopped;
    started = true;
    curl::api().easy_getinfo(easy->h, CURLINFO_RESPONSE_CODE, &status);
    // A negative length means the server announced none; `length` then stays empty, which differs
    // from an announced length of 0.
    curl_off_t cl = -1;
    if (curl::api().easy_getinfo(easy->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
      length = static_cast<std::uint64_t>(cl);
    if (callbacks->on_response && !callbacks->on_response(status, length)) stopped = true;
    return !stopped;
  }
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<StreamContext*>(user);
  size_t total = size * n;
  // Usually the header callback has already reported the head, and this only checks for a stop. If
  // it has not, the status still reaches the caller before the first byte.
  if (!ctx->start()) return CURL_WRITEFUNC_ERROR;
  if (ctx->callbacks->on_data && !ctx->callbacks->on_data(data, total)) {
    ctx->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

// The head's end reaches the caller at once, not with the first body byte: a slow or empty body
// does not delay it. Heads of interim (1xx) answers and of redirects that are followed are not
// the response's.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<StreamContext*>(user);
  ctx->last_progress = Clock::now();  // header lines are signs of life too
  std::string_view line(data, size * n);
  // A status line opens a new head, so a Location from an earlier redirect must not count for this
  // one.
  if (line.starts_with("HTTP/")) ctx->location_seen = false;
  // The line is not zero-terminated, so its length is checked before nine characters are compared,
  // ignoring case.
  if (line.size() >= 9 && curl::api().strnequal(line.data(), "location:", 9)) ctx->location_seen = true;
  if (line != "\r\n" && line != "\n") return size * n;
  long code = 0;
  curl::api().easy_getinfo(ctx->easy->h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || followed_redirect(*ctx->request, code, ctx->location_seen)) return size * n;
  // Returning fewer bytes than were given makes libcurl abort; this is how a refusal by
  // on_response ends the transfer.
  return ctx->start() ? size * n : 0;
}

// libcurl calls this at least about once a second, also while nothing arrives.
int progress_cb(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<StreamContext*>(user);
  // The caller's own token is looked at before the task's: when both are set, the result is the
  // outcome Cancelled and not an error.
  if (ctx->callbacks->cancel && ctx->callbacks->cancel->cancelled()) {
    ctx->cancelled = true;
    return 1;
  }
  if (ctx->token && ctx->token->cancelled()) {
    ctx->token_cancelled = true;
    return 1;
  }
  auto now = Clock::now();
  if (received != ctx->last_received) {
    ctx->last_received = received;
    ctx->last_progress = now;
  } else if (now - ctx->last_progress >= ctx->request->stall_limit) {
    ctx->stalled = true;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- transfers of a Client

struct ClientTransfer;

// The address's host in lower case, as libcurl reads it.
std::string host_of(const std::string& url) {
  // The host excludes the port, so requests to two ports of one host share one per-host limit. An
  // address that libcurl cannot parse gives an empty host, and all such requests are counted
  // together.
  CURLU* u = curl::api().url();
  std::string host;
  char* part = nullptr;
  if (u && curl::api().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl::api().url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl::api().free(part);
  }
  if (u) curl::api().url_cleanup(u);
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

// The client's state, shared with its thread: the thread holds it until its loop has ended.
struct Client::Engine : std::enable_shared_from_this<Client::Engine> {
  explicit Engine(ClientLimits l) : limits(l) {}
  ~Engine() {
    // The loop's last step takes every running handle off the multi handle, and the loop's own
    // hold on the engine keeps this from running earlier. libcurl wants the handles removed before
    // the multi handle is cleaned up.
    if (multi) curl::api().multi_cleanup(multi);
  }

  const ClientLimits limits;
  CURLM* multi = nullptr;  // made with the thread; used by it alone (wake-ups aside)
  ElasticPool thread{"tovra-http", 1};

  mutable std::mutex mutex;
  // Under `mutex`:
  std::deque<std::shared_ptr<ClientTransfer>> waiting;  // started, not on the wire yet
  // Counted from admission until remove() or a failed add. It lets other threads learn the number
  // without touching `running`, which belongs to the client thread.
  size_t running_count = 0;
  // Counts only transfers whose head is still awaited. An entry is erased at zero, so the map does
  // not grow with every host ever used.
  std::map<std::string, size_t, std::less<>> running_per_host;
  bool looping = false;
  bool stopping = false;
  // The sum of the unread bytes of all transfers: the write callback adds to it, while take() and
  // a transfer's destructor subtract.
  size_t unread_total = 0;

  // The client thread's own:
  std::vector<std::shared_ptr<ClientTransfer>> running;

  // The lock keeps `multi` from being set or cleaned up by start() meanwhile. A wake-up sent while
  // the loop is not polling is kept by libcurl and ends the next poll at once, so none is lost.
  void wake() {
    std::lock_guard lock(mutex);
    if (multi) curl::api().multi_wakeup(multi);
  }
  void loop();
  void admit(Clock::time_point now);
  void finish_done();
  void sweep(Clock::time_point now);
  void end_all();
  void remove(const std::shared_ptr<ClientTransfer>& t);
};

namespace {

struct ClientTransfer final : Client::Transfer, std::enable_shared_from_this<ClientTransfer> {
  // Weak, because the engine's queues own transfers and a strong pointer back would form a cycle.
  // A caller may also keep a transfer longer than its client; bytes can then still be read,
  // without any accounting.
  std::weak_ptr<Client::Engine> engine;
  Request request;
  std::string host;         // lower case, from the address
  bool host_place = false;  // counts against its host's limit until its head is in (client thread)
  Client::OnHead on_head;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  std::shared_ptr<const CancelToken> task_token;  // of the task that started it
  Clock::time_point queued_at = Clock::now();

  // The client thread's own.
  Easy easy;
  bool on_wire = false;
  bool head_sent = false;
  bool location_seen = false;
  // Set by the write callback when there is no room, cleared by sweep() once there is.
  bool paused = false;
  size_t header_bytes = 0;
  Head head;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = -1, last_up = -1;

  // The body as it arrives, under `body_mutex`.
  std::mutex body_mutex;
  std::string unread;
  // Bytes of `unread` before this offset were already handed over. It never exceeds the size of
  // `unread`.
  size_t unread_from = 0;
  bool finished = false;
  std::optional<std::string> error;
  // A read that found nothing to hand over yet. It is stored only while no bytes, error or end are
  // available, and at most one can wait.
  OnPiece reader;
  size_t reader_max = 0;

  bool stopped() const { return token->cancelled() || (task_token && task_token->cancelled()); }

  size_t available() const { return unread.size() - unread_from; }

  // Takes at most `max` unread bytes; under `body_mutex`.
  BodyPiece take(size_t max, Client::Engine* e) {
    size_t n = std::min(max, available());
    BodyPiece piece{unread.substr(unread_from, n), false};
    unread_from += n;
    if (unread_from == unread.size()) {
      unread.clear();
      unread_from = 0;
    } else if (unread_from > unread.size() / 2) {
      // Erasing only when more than half is used up keeps small reads from moving the rest each
      // time. With 100 bytes stored and 60 taken, the last 40 move to the front; with 40 taken,
      // nothing moves.
      unread.erase(0, unread_from);
      unread_from = 0;
    }
    if (e && n > 0) {
      std::lock_guard lock(e->mutex);
      e->unread_total -= n;
    }
    // If 10 bytes are left of a finished body, take(4) gives done = false and take(6) then gives
    // done = true. After an error `done` stays false, and the next read gets the error.
    piece.done = available() == 0 && finished && !error;
    return piece;
  }

  // What a waiting reader gets now, if anything; under `body_mutex`.
  std::optional<Result<BodyPiece>> ready_piece(Client::Engine* e, size_t max) {
    // Bytes that arrived after a stop, before the engine saw it, are nobody's: the reader waits
    // for the end instead.
    if (token->cancelled() && available() > 0) (void)take(available(), e);
    // Bytes come before the error or the end, so a reader receives what arrived before the body
    // broke off. Once they are used up, every further read gets the same error or the same empty
    // last piece.
    if (available() > 0) return Result<BodyPiece>(take(max, e));
    if (error) return Result<BodyPiece>(fail(*error));
    if (finished) return Result<BodyPiece>(BodyPiece{"", true});
    return std::nullopt;
  }

  void read(size_t max, OnPiece on_piece) override {
    auto e = engine.lock();
    std::optional<Result<BodyPiece>> now;
    {
      std::lock_guard lock(body_mutex);
      if (reader) {
        now = Result<BodyPiece>(fail("a read of this body is already waiting"));
      } else {
        // A `max` of 0 is raised to 1; otherwise a read could return an empty piece that is not
        // the end, and a reader repeating it would make no progress.
        now = ready_piece(e.get(), std::max<size_t>(max, 1));
        if (!now) {
          reader = std::move(on_piece);
          reader_max = std::max<size_t>(max, 1);
        }
      }
    }
    if (now) {
      // Room was made: a transfer paused for want of it may go on.
      if (e) e->wake();
      // Called after the lock is released, since the callback may start the next read and
      // body_mutex cannot be taken twice by one thread.
      on_piece(std::move(*now));
    }
  }

  void cancel() override {
    token->cancel();
    auto e = engine.lock();
    {
      // Nobody reads a stopped body: its bytes go now.
      std::lock_guard lock(body_mutex);
      (void)take(available(), e.get());
    }
    if (e) e->wake();
  }

  ~ClientTransfer() override {
    // No body lock is needed, as nobody else holds the transfer any more. Bytes that were never
    // read must leave the total, or the room for other transfers would shrink for good.
    if (auto e = engine.lock(); e && available() > 0) {
      std::lock_guard lock(e->mutex);
      e->unread_total -= available();
    }
  }

  // The body ended (well when `why` is none); a waiting reader learns it.
  void end_body(std::optional<std::string> why, Client::Engine* e) {
    OnPiece to_call;
    std::optional<Result<BodyPiece>> piece;
    {
      std::lock_guard lock(body_mutex);
      // The first ending counts; a later one changes nothing.
      if (finished || error) return;
      if (why)
        error = std::move(why);
      else
        finished = true;
      if (reader) {
        piece = ready_piece(e, reader_max);
        if (piece) to_call = std::exchange(reader, nullptr);
      }
    }
    if (to_call) to_call(std::move(*piece));
  }

  // Its host's place goes once the head is in: the limit is on requests still waiting for one.
  void release_host_place(Client::Engine* e) {
    // Both send_head() and remove() come here; the flag makes sure the host's count drops only
    // once per transfer.
    if (!host_place || !e) return;
    host_place = false;
    std::lock_guard lock(e->mutex);
    if (auto it = e->running_per_host.find(host); it != e->running_per_host.end() && --it->second == 0)
      e->running_per_host.erase(it);
  }

  // The head, or the error that came before it; once.
  void send_head(Result<Head> result) {
    if (head_sent) return;
    // Set before the callback runs, so nothing that happens inside the callback can send a second
    // head.
    head_sent = true;
    release_host_place(engine.lock().get());
    // Moving the callback out frees whatever it captured once it has run, even a pointer to this
    // transfer that would otherwise keep it alive.
    auto callback = std::exchange(on_head, nullptr);
    auto self = shared_from_this();
    if (callback) callback(std::move(result), self);
  }

  // Ends the transfer with `why`, whether or not its head came.
  void end(const std::string& why, Client::Engine* e) {
    if (!head_sent)
      send_head(fail(failure(request.url, why)));
    else
      end_body(why, e);
  }
};

size_t client_header_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<ClientTransfer*>(user);
  size_t total = size * n;
  t->last_activity = Clock::now();
  // Lines after the head are trailers of a chunked body; they count as activity but are not added
  // to the headers.
  if (t->head_sent) return total;  // trailers
  std::string_view line(data, total);
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
      text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return std::string(text);
  };
  if (line.starts_with("HTTP/")) {
    // A new head (after a 100 Continue or a followed redirect): only the last one counts.
    t->head = Head{};
    t->header_bytes = 0;
    t->location_seen = false;
    // The reason text follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8
    // and 12, so it starts at 13. A line without a second space gives an empty text.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->head.status_text = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl::api().easy_getinfo(t->easy.h, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || followed_redirect(t->request, code, t->location_seen)) return total;
    t->head.status = code;
    t->send_head(std::move(t->head));
    // on_head may have cancelled the transfer. Returning 0 makes libcurl abort it, and
    // finish_done() then reports it as stopped.
    return t->stopped() ? 0 : total;
  }
  t->header_bytes += total;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = trim(line.substr(0, colon));
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location") t->location_seen = true;
    // A repeated name gets an entry of its own each time, so several Set-Cookie lines all survive.
    // "Content-Type: text/html" becomes "content-type" and "text/html".
    t->head.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return total;
}

size_t client_write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<ClientTransfer*>(user);
  size_t total = size * n;
  auto e = t->engine.lock();
  if (!e || t->stopped()) return CURL_WRITEFUNC_ERROR;
  // Reached when the blank line was taken for the end of a followed redirect, yet a body arrives.
  // The head must go out before any byte is stored.
  if (!t->head_sent) {
    long code = 0;
    curl::api().easy_getinfo(t->easy.h, CURLINFO_RESPONSE_CODE, &code);
    t->head.status = code;
    t->send_head(std::move(t->head));
    if (t->stopped()) return CURL_WRITEFUNC_ERROR;
  }
  Client::Transfer::OnPiece to_call;
  std::optional<Result<BodyPiece>> piece;
  {
    std::lock_guard lock(t->body_mutex);
    size_t held = t->available();
    bool full;
    {
      std::lock_guard elock(e->mutex);
      // A transfer with nothing unread always takes a chunk, so every reader makes progress.
      full = held >= e->limits.unread_per_transfer || (held > 0 && e->unread_total + total > e->limits.unread_total);
      if (!full) e->unread_total += total;
    }
    if (full) {
      t->paused = true;
      // libcurl keeps the refused chunk and delivers it again after the pause, so nothing was
      // added to the total for it.
      return CURL_WRITEFUNC_PAUSE;
    }
    t->unread.append(data, total);
    t->last_activity = Clock::now();
    if (t->reader) {
      piece = t->ready_piece(e.get(), t->reader_max);
      to_call = std::exchange(t->reader, nullptr);
    }
  }
  if (to_call) to_call(std::move(*piece));
  return total;
}

// Any byte in either direction is a sign of life.
int client_progress_cb(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<ClientTransfer*>(user);
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = Clock::now();
  }
  // A non-zero value aborts the transfer; this is how a cancel reaches one that receives nothing.
  return t->stopped() ? 1 : 0;
}

}  // namespace

// The caller must pass its own copy of the pointer, not a reference into `running`, because the
// erase changes that vector. It runs before end(), so the callback finds the transfer's place
// already free.
void Client::Engine::remove(const std::shared_ptr<ClientTransfer>& t) {
  curl::api().multi_remove_handle(multi, t->easy.h);
  t->on_wire = false;
  std::erase(running, t);
  t->release_host_place(this);
  std::lock_guard lock(mutex);
  --running_count;
}

// Waiting transfers go on the wire while there is room; those that waited too long, or were
// stopped while waiting, end.
void Client::Engine::admit(Clock::time_point now) {
  // Sorted into lists under the lock and handled after it, because end() runs callbacks that may
  // call start() or transfers(), which take the same lock.
  std::vector<std::shared_ptr<ClientTransfer>> starting, expired, stopped;
  {
    std::lock_guard lock(mutex);
    // The whole queue is scanned, not just its front: with 16 heads awaited from one host, its
    // next request stays where it is while a later one for another host starts.
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto& t = *it;
      if (t->stopped())
        stopped.push_back(t);
      else if (now - t->queued_at > limits.max_wait)
        expired.push_back(t);
      else if (auto on_host = running_per_host.find(t->host);
               running_count < limits.max_running &&
               (on_host == running_per_host.end() || on_host->second < limits.max_per_host)) {
        starting.push_back(t);
        // The places are taken at once, so the next transfers in this same scan already see them
        // as used.
        ++running_count;
        ++running_per_host[t->host];
        t->host_place = true;
      } else {
        ++it;
        continue;
      }
      it = waiting.erase(it);
    }
  }
  for (auto& t : stopped) t->end("the transfer was stopped", this);
  for (auto& t : expired) t->end("too many requests are waiting", this);
  for (auto& t : starting) {
    CURL* h = t->easy.h;
    // Lets finish_done() get from a libcurl message back to the transfer. The raw pointer holds
    // because `starting`, and then `running`, owns the transfer.
    curl::api().easy_setopt(h, CURLOPT_PRIVATE, t.get());
    curl::api().easy_setopt(h, CURLOPT_HEADERFUNCTION, client_header_cb);
    curl::api().easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl::api().easy_setopt(h, CURLOPT_WRITEFUNCTION, client_write_cb);
    curl::api().easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl::api().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::api().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, client_progress_cb);
    curl::api().easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
    // One connection per transfer: a paused transfer then holds back only its own bytes (HTTP/2
    // would keep receiving into the stream's window).
    curl::api().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    t->last_activity = now;
    if (curl::api().multi_add_handle(multi, h) != CURLM_OK) {
      // remove() does not fit here, since the handle was never added; the two counts taken above
      // are given back by hand.
      t->release_host_place(this);
      {
        std::lock_guard lock(mutex);
        --running_count;
      }
      t->end("could not start the transfer", this);
      continue;
    }
    t->on_wire = true;
    running.push_back(t);
  }
}

void Client::Engine::finish_done() {
  int left = 0;
  while (CURLMsg* msg = curl::api().multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    ClientTransfer* raw = nullptr;
    curl::api().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    // Read before remove(), because the message is no longer valid once its handle has left the
    // multi handle.
    CURLcode rc = msg->data.result;
    auto it = std::find_if(running.begin(), running.end(), [&](const auto& t) { return t.get() == raw; });
    if (it == running.end()) continue;
    auto t = *it;
    remove(t);
    // Asked before the result code: a stop makes a callback abort, which libcurl would report as a
    // write or callback error.
    if (t->stopped()) {
      t->end("the transfer was stopped", this);
    } else if (rc == CURLE_OK) {
      if (!t->head_sent) {
        curl::api().easy_getinfo(t->easy.h, CURLINFO_RESPONSE_CODE, &t->head.status);
        t->send_head(std::move(t->head));
      }
      t->end_body(std::nullopt, this);
    } else {
      t->end(detail_of(t->easy, rc), this);
    }
  }
}

// Stopped and stalled transfers end; paused ones whose reader made room go on.
void Client::Engine::sweep(Clock::time_point now) {
  // A copy, because remove() shortens `running` during the walk.
  auto snapshot = running;
  for (auto& t : snapshot) {
    if (t->stopped()) {
      remove(t);
      t->end("the transfer was stopped", this);
      continue;
    }
    // A paused transfer is exempt, as its silence comes from the reader and not from the server.
    if (!t->paused && now - t->last_activity >= t->request.stall_limit) {
      remove(t);
      t->end(stalled_text(t->request.stall_limit), this);
      continue;
    }
    if (t->paused) {
      bool room;
      {
        std::lock_guard block(t->body_mutex);
        size_t held = t->available();
        std::lock_guard lock(mutex);
        // Follows the write callback's rule, but the size of the held chunk is unknown here. The
        // callback may therefore refuse the chunk and pause again, and a later sweep tries once
        // more.
        room = held < limits.unread_per_transfer && (held == 0 || unread_total < limits.unread_total);
      }
      if (room) {
        // Cleared before libcurl resumes, because the write callback may run inside that call and
        // set it again. The activity time is renewed too, or the time spent paused would count as
        // a stall.
        t->paused = false;
        t->last_activity = now;
        curl::api().easy_pause(t->easy.h, CURLPAUSE_CONT);  // may deliver the held chunk at once
      }
    }
  }
}

void Client::Engine::end_all() {
  // Walks a copy, since remove() changes `running`.
  for (auto t : std::vector(running)) {
    remove(t);
    t->end("the application is shutting down", this);
  }
  std::deque<std::shared_ptr<ClientTransfer>> rest;
  {
    std::lock_guard lock(mutex);
    // No transfer can join after this swap: `stopping` is already set, and start() checks it under
    // the same lock.
    rest.swap(waiting);
  }
  for (auto& t : rest) t->end("the application is shutting down", this);
}

void Client::Engine::loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    auto now = Clock::now();
    admit(now);
    int still = 0;
    curl::api().multi_perform(multi, &still);
    // Before sweep(), so a transfer that has just completed is reported as complete and not as
    // stalled.
    finish_done();
    sweep(Clock::now());
    // Woken at once by a new transfer, a read or a cancel; every 200 ms anyway for the clocks.
    curl::api().multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  end_all();
}

Client::Client(ClientLimits limits) : engine_(std::make_shared<Engine>(limits)) {}

Client::~Client() { stop(); }

Result<std::shared_ptr<Client::Transfer>> Client::start(Request request, OnHead on_head) {
  auto t = std::make_shared<ClientTransfer>();
  // The transfer's own copy: libcurl keeps a pointer to the body to send.
  t->request = std::move(request);
  // Must follow the move above, so that the pointers libcurl keeps lead into the transfer's own
  // request.
  TRY_VOID(configure(t->easy, t->request));
  t->host = host_of(t->request.url);
  t->engine = engine_;
  t->on_head = std::move(on_head);
  // Taken here on the caller's side, because the client thread does not run within the calling
  // task.
  t->task_token = CancelToken::current();
  auto e = engine_;
  bool start_loop = false;
  {
    std::lock_guard lock(e->mutex);
    if (e->stopping) return fail("the application is shutting down");
    // With the defaults the sum may reach 128 + 1024 = 1152, and the next request is refused. If
    // only 16 can run because they all wait for heads from one host, up to 1136 can wait.
    if (e->waiting.size() + e->running_count >= e->limits.max_running + e->limits.max_waiting)
      return fail(failure(t->request.url, "too many requests are waiting"));
    e->waiting.push_back(t);
    // The first request creates the multi handle and the loop, so a client that is never used has
    // no loop. `looping` is set under the lock, which keeps a second start() from making another.
    if (!e->looping) {
      e->multi = curl::api().multi_init();
      if (!e->multi) {
        e->waiting.pop_back();
        return fail("could not create an HTTP client");
      }
      e->looping = start_loop = true;
    } else {
      curl::api().multi_wakeup(e->multi);
    }
  }
  if (start_loop) {
    auto started = e->thread.post([e] { e->loop(); });
    if (!started) {
      std::lock_guard lock(e->mutex);
      e->looping = false;
      std::erase(e->waiting, t);
      curl::api().multi_cleanup(std::exchange(e->multi, nullptr));
      return fail(fmt::format("the HTTP client could not start: {}", started.error()));
    }
  }
  return std::shared_ptr<Transfer>(t);
}

void Client::stop() {
  std::deque<std::shared_ptr<ClientTransfer>> never_started;
  {
    std::lock_guard lock(engine_->mutex);
    // The destructor comes here again after an explicit stop and has nothing left to do.
    if (engine_->stopping) return;
    engine_->stopping = true;
    if (engine_->multi) curl::api().multi_wakeup(engine_->multi);
    // Without a loop there is no thread to end the waiting transfers, so they are ended here.
    if (!engine_->looping) never_started.swap(engine_->waiting);
  }
  for (auto& t : never_started) t->end("the application is shutting down", engine_.get());
  // Comes after `stopping` is set, since that flag is what makes the loop leave and end its
  // transfers.
  engine_->thread.shutdown();
}

size_t Client::unread_bytes() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->unread_total;
}

size_t Client::transfers() const {
  std::lock_guard lock(engine_->mutex);
  // admit() moves a transfer from one number to the other under this lock, so it is never missed
  // or counted twice.
  return engine_->waiting.size() + engine_->running_count;
}

bool is_http_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

Result<StreamOutcome> fetch_stream(const Request& request, const StreamCallbacks& callbacks) {
  Easy easy;
  TRY_VOID(configure(easy, request));
  StreamContext ctx{&callbacks, &request, &easy};
  curl::api().easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, header_cb);
  curl::api().easy_setopt(easy.h, CURLOPT_HEADERDATA, &ctx);
  curl::api().easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, write_cb);
  curl::api().easy_setopt(easy.h, CURLOPT_WRITEDATA, &ctx);
  // libcurl calls no progress function by default; without this line neither cancellation nor the
  // stall limit would work.
  curl::api().easy_setopt(easy.h, CURLOPT_NOPROGRESS, 0L);
  curl::api().easy_setopt(easy.h, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl::api().easy_setopt(easy.h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl::api().easy_perform(easy.h);
  StreamOutcome outcome;
  // The recorded reasons are checked before `rc`, because an abort by a callback also sets `rc`
  // and would otherwise look like a network failure.
  if (ctx.token_cancelled) {
    return fail(failure(request.url, "the transfer was stopped"));
  } else if (ctx.stalled) {
    // Like a body that broke off: the caller learns the status first when the head arrived.
    long code = 0;
    curl::api().easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
    // Redirect codes are left out, as such a head may belong to a redirect being followed and not
    // to the answer. The error is returned whatever on_response says.
    if (!ctx.started && code >= 200 && (code < 300 || code >= 400)) ctx.start();
    return fail(failure(request.url, stalled_text(request.stall_limit)));
  } else if (ctx.cancelled) {
    outcome.end = StreamEnd::Cancelled;
  } else if (ctx.stopped) {
    outcome.end = StreamEnd::StoppedByCallback;
  } else if (rc != CURLE_OK) {
    // The answer's head arrived but its body broke off before the first byte: the caller still
    // learns the status first, as for a body that broke off later.
    long code = 0;
    curl::api().easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
    if (!ctx.started && code >= 200 && (code < 300 || code >= 400)) ctx.start();
    return fail(transfer_error(easy, rc, request.url));
  } else if (!ctx.start()) {
    outcome.end = StreamEnd::StoppedByCallback;
  }
  // Stays 0 when the transfer was cancelled before its head arrived.
  outcome.status = ctx.status;
  outcome.content_length = ctx.length;
  return outcome;
}

Result<Response> fetch(const Request& request) {
  Response response;
  StreamCallbacks callbacks;
  bool too_long = false;
  callbacks.on_data = [&](const char* data, size_t size) {
    // With a limit of 10 and 8 bytes held, a chunk of 3 is refused whole, since 11 is more than
    // 10; a chunk of 2 fits exactly.
    if (request.max_body && response.body.size() + size > *request.max_body) {
      too_long = true;
      return false;
    }
    response.body.append(data, size);
    return true;
  };
  auto outcome = TRY(fetch_stream(request, callbacks));
  // Refusing a chunk ends the stream with a StoppedByCallback outcome, not an error, so the flag
  // has to be checked here or a cut body would pass as complete.
  if (too_long) return fail(failure(request.url, fmt::format("the answer is longer than {} bytes", *request.max_body)));
  response.status = outcome.status;
  response.content_length = outcome.content_length;
  return response;
}

}  // namespace tovra::http
