#include "framework/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/cancel.h"

namespace tovra::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct StreamContext {
  const StreamCallbacks* callbacks;
  Easy* easy;
  bool started = false;
  bool stopped = false;
  bool cancelled = false;
  bool location_seen = false;  // in the head being read
  bool token_cancelled = false;
  bool stalled = false;
  std::shared_ptr<const CancelToken> token = CancelToken::current();
  std::chrono::milliseconds stall_limit{};
  curl_off_t last_received = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  long status = 0;
  std::optional<std::uint64_t> length;

  bool start() {
    if (started) return !stopped;
    started = true;
    curl_easy_getinfo(easy->h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
      length = static_cast<std::uint64_t>(cl);
    if (callbacks->on_response && !callbacks->on_response(status, length)) stopped = true;
    return !stopped;
  }
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<StreamContext*>(user);
  size_t total = size * n;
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
  ctx->last_progress = std::chrono::steady_clock::now();  // header lines are signs of life too
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) ctx->location_seen = false;
  if (line.size() >= 9 && curl_strnequal(line.data(), "location:", 9))
    ctx->location_seen = true;
  if (line != "\r\n" && line != "\n") return size * n;
  long code = 0;
  curl_easy_getinfo(ctx->easy->h, CURLINFO_RESPONSE_CODE, &code);
  bool followed = code >= 300 && code < 400 && ctx->location_seen;
  if (code < 200 || followed) return size * n;
  return ctx->start() ? size * n : 0;
}

// libcurl calls this at least about once a second, also while nothing arrives.
int progress_cb(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<StreamContext*>(user);
  if (ctx->callbacks->cancel && ctx->callbacks->cancel->cancelled()) {
    ctx->cancelled = true;
    return 1;
  }
  if (ctx->token && ctx->token->cancelled()) {
    ctx->token_cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (received != ctx->last_received) {
    ctx->last_received = received;
    ctx->last_progress = now;
  } else if (now - ctx->last_progress >= ctx->stall_limit) {
    ctx->stalled = true;
    return 1;
  }
  return 0;
}

Result<void> configure(Easy& easy, const Request& request) {
  if (!easy.h) return fail("could not create an HTTP client");
  if (!is_http_url(request.url)) return fail(fmt::format("builder error: URL scheme is not allowed: {}", request.url));
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  if (request.buffer_size) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, *request.buffer_size);
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  for (const auto& [name, value] : request.headers)
    easy.headers = curl_slist_append(easy.headers, fmt::format("{}: {}", name, value).c_str());
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  return {};
}

std::string transfer_error(const Easy& easy, CURLcode rc, const std::string& url) {
  std::string detail = easy.error[0] ? easy.error : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return fmt::format("error sending request for url ({}): operation timed out", url);
  return fmt::format("error sending request for url ({}): {}", url, detail);
}

}  // namespace

bool is_http_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "http" || scheme == "https";
}

Result<StreamOutcome> fetch_stream(const Request& request, const StreamCallbacks& callbacks) {
  global_init();
  Easy easy;
  TRY_VOID(configure(easy, request));
  StreamContext ctx{&callbacks, &easy};
  ctx.stall_limit = request.stall_limit;
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(easy.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy.h, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(easy.h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(easy.h);
  StreamOutcome outcome;
  if (ctx.token_cancelled) {
    return fail(fmt::format("error sending request for url ({}): the transfer was stopped", request.url));
  } else if (ctx.stalled) {
    // Like a body that broke off: the caller learns the status first when the head arrived.
    long code = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
    if (!ctx.started && code >= 200 && (code < 300 || code >= 400)) ctx.start();
    return fail(fmt::format("error sending request for url ({}): no data received for {} seconds", request.url,
                            std::chrono::duration_cast<std::chrono::seconds>(request.stall_limit).count()));
  } else if (ctx.cancelled) {
    outcome.end = StreamEnd::Cancelled;
  } else if (ctx.stopped) {
    outcome.end = StreamEnd::StoppedByCallback;
  } else if (rc != CURLE_OK) {
    // The answer's head arrived but its body broke off before the first byte: the caller still
    // learns the status first, as for a body that broke off later.
    long code = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
    if (!ctx.started && code >= 200 && (code < 300 || code >= 400)) ctx.start();
    return fail(transfer_error(easy, rc, request.url));
  } else if (!ctx.start()) {
    outcome.end = StreamEnd::StoppedByCallback;
  }
  outcome.status = ctx.status;
  outcome.content_length = ctx.length;
  return outcome;
}

Result<Response> fetch(const Request& request) {
  Response response;
  StreamCallbacks callbacks;
  callbacks.on_data = [&](const char* data, size_t size) {
    response.body.append(data, size);
    return true;
  };
  auto outcome = TRY(fetch_stream(request, callbacks));
  response.status = outcome.status;
  response.content_length = outcome.content_length;
  return response;
}

}  // namespace tovra::http
