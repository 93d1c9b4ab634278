#include "framework/addons/http/http_addon.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "framework/addons/http/allow_list.h"
#include "framework/base64.h"

namespace tovra::addons::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientConfig {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<long> connect_timeout_ms;
  int max_redirections = kDefaultMaxRedirections;
};

// A request that `fetch` made and `fetch_send` sends once.
struct FetchRequest : Resource {
  ClientConfig config;
  AllowList allow;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sent{false};
  void close() override { cancelled = true; }
};

// A body as it arrives: the transfer appends, `fetch_read_body` takes. The transfer waits while
// a few megabytes lie unread, so a page that reads slowly (or never) holds little memory and the
// server is slowed down instead.
struct FetchBody : Resource {
  static constexpr size_t kBuffered = 4u << 20;
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;  // received, not yet read
  bool finished = false;
  std::optional<std::string> error;
  std::atomic<bool> cancelled{false};

  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    changed.notify_all();
  }
  void close() override { cancel(); }
};

struct Hop {
  long status = 0;
  std::string status_text;
  Headers headers;
};

std::string lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// One hop on the wire. When its final head is complete, either the head is a redirect that will
// be followed (the hop ends there, its body unread) or it is the answer: `on_answer` hands the
// head to the page and the body streams into what it returns.
struct Transfer {
  CURL* curl = nullptr;
  Hop hop;
  const std::atomic<bool>* cancelled = nullptr;
  std::function<bool(const Hop&)> follows;
  std::function<std::shared_ptr<FetchBody>(const Hop&)> on_answer;
  bool redirecting = false;
  std::shared_ptr<FetchBody> body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (t->body) return size * count;  // trailers after the body
  if (line.starts_with("HTTP/")) {
    // A new head (after a 100 Continue, say): keep only the last one.
    t->hop.headers.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->hop.status_text = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
  } else if (line == "\r\n" || line == "\n") {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->hop.status);
    if (t->hop.status < 200) return size * count;  // an interim head; the real one follows
    if (t->follows(t->hop)) {
      t->redirecting = true;
      return 0;  // ends this hop: a redirect's body is not wanted
    }
    t->body = t->on_answer(t->hop);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->hop.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto& body = t->body;
  if (!body) return 0;
  std::unique_lock lock(body->mutex);
  body->changed.wait(lock, [&] { return body->pending.size() < FetchBody::kBuffered || body->cancelled; });
  if (body->cancelled) return 0;
  body->pending.append(data, size * count);
  lock.unlock();
  body->changed.notify_all();
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled->load() || (t->body && t->body->cancelled.load()) ? 1 : 0;
}

// One hop, no redirect following: libcurl never leaves the address it was given.
CURLcode send_hop(const ClientConfig& config, const std::string& url, const Transport& transport, Transfer& transfer) {
  CURL* curl = curl_easy_init();
  if (!curl) return CURLE_FAILED_INIT;
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  transfer.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (config.connect_timeout_ms) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, *config.connect_timeout_ms);
  if (config.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (config.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, config.method.c_str());
  if (config.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(config.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, config.body->data());
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : config.headers)
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_slist* connect_to = nullptr;
  for (const auto& rule : transport.connect_to) connect_to = curl_slist_append(connect_to, rule.c_str());
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (transport.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, transport.ca_file->c_str());

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  // A head that the callbacks never saw end (a response without one is not possible, but a
  // transfer can end right at it) is the answer as it stands.
  if (rc == CURLE_OK && !transfer.body && !transfer.redirecting) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.hop.status);
    transfer.body = transfer.on_answer(transfer.hop);
  }
  transfer.curl = nullptr;
  return rc;
}

std::string not_allowed(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

const std::string* header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? parsed->scheme + "://" + parsed->host : std::string();
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Sends the request, hop by hop, on the thread of the caller (a blocking one): answers `inv` with
// the head as soon as the final head is in, then goes on receiving the body into its resource.
void send(Invocation inv, ResourceId rid, std::shared_ptr<FetchRequest> request, const Transport& transport) {
  App& app = inv.app();
  // The request is a resource until it has been answered (so that it can be cancelled), and is
  // gone afterwards, whatever the outcome.
  auto release = [&app, rid] { resources_of(app).take(rid); };
  auto answer_error = [&](std::string error) {
    release();
    inv.reject(std::move(error));
  };
  ClientConfig config = request->config;
  std::string url = config.url;
  for (int redirects = 0;; ++redirects) {
    if (!allowed(request->allow, url)) return answer_error(not_allowed(url));
    Transfer transfer;
    transfer.cancelled = &request->cancelled;
    transfer.follows = [&](const Hop& hop) {
      return is_redirect(hop.status) && header(hop.headers, "location") && config.max_redirections != 0;
    };
    transfer.on_answer = [&](const Hop& hop) {
      auto body = std::make_shared<FetchBody>();
      OrderedJson headers = OrderedJson::array();
      for (const auto& [name, value] : hop.headers) headers.push_back(OrderedJson::array({name, value}));
      auto body_rid = resources_of(app).add(body);
      release();
      inv.resolve(OrderedJson{{"status", hop.status}, {"statusText", hop.status_text}, {"url", url},
                             {"headers", std::move(headers)}, {"rid", body_rid}});
      return body;
    };
    CURLcode rc = send_hop(config, url, transport, transfer);
    if (auto body = transfer.body) {
      // The page has the head; how the body ended is for its reader.
      {
        std::lock_guard lock(body->mutex);
        if (rc == CURLE_OK) body->finished = true;
        else if (!body->cancelled) body->error = fmt::format("error decoding response body: {}", curl_easy_strerror(rc));
      }
      body->changed.notify_all();
      return;
    }
    if (request->cancelled) return answer_error("Request cancelled");
    if (!transfer.redirecting)
      return answer_error(fmt::format("error sending request for url ({}): {}", url, curl_easy_strerror(rc)));
    if (redirects >= config.max_redirections)
      return answer_error(fmt::format("too many redirects (more than {}) for url ({})", config.max_redirections, config.url));
    auto next = resolve_url(url, *header(transfer.hop.headers, "location"));
    if (!next) return answer_error(next.error());
    const long status = transfer.hop.status;
    // The method and body change as a browser changes them.
    if (status == 303 ? config.method != "HEAD" : (status <= 302 && config.method == "POST")) {
      config.method = "GET";
      config.body.reset();
      std::erase_if(config.headers, [](const auto& h) {
        auto n = lower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
    // Credentials meant for one host do not follow the request to another.
    if (origin_of(*next) != origin_of(url))
      std::erase_if(config.headers, [](const auto& h) {
        auto n = lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    url = std::move(*next);
  }
}

Result<ClientConfig> client_config(const Invocation& inv) {
  auto raw = inv.arg<Json>("clientConfig");
  if (!raw) return fail(raw.error());
  const Json& c = *raw;
  if (!c.is_object()) return fail("invalid args `clientConfig` for command `fetch`: expected an object");
  ClientConfig config;
  auto method = de::opt_field<std::string>(c, "method");
  auto url = de::field<std::string>(c, "url");
  auto data = de::opt_field<std::string>(c, "data");
  auto timeout = de::opt_field<std::uint64_t>(c, "connectTimeout");
  auto max = de::opt_field<std::uint32_t>(c, "maxRedirections");
  for (const auto* r : {&method, &data}) if (!*r) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", r->error()));
  if (!url) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", url.error()));
  if (!timeout) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", timeout.error()));
  if (!max) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", max.error()));
  config.url = *url;
  if (*method) {
    config.method = **method;
    for (auto& ch : config.method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (config.method.empty() || config.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
      return fail(fmt::format("invalid HTTP method: {}", **method));
  }
  if (*data) {
    auto bytes = base64_decode(**data);
    if (!bytes) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: data: {}", bytes.error()));
    config.body = std::move(*bytes);
  }
  if (*timeout) config.connect_timeout_ms = long(std::min<std::uint64_t>(**timeout, 24u * 3600 * 1000));
  if (*max) config.max_redirections = int(std::min<std::uint32_t>(**max, 100));
  if (c.contains("headers") && !c["headers"].is_null()) {
    if (!c["headers"].is_array()) return fail("invalid args `clientConfig` for command `fetch`: headers must be a list");
    for (const auto& h : c["headers"]) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return fail("invalid args `clientConfig` for command `fetch`: a header is a [name, value] pair");
      auto name = h[0].get<std::string>(), value = h[1].get<std::string>();
      if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return fail(fmt::format("invalid HTTP header: {}", name));
      config.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return config;
}

}  // namespace

void register_http(App& app, std::shared_ptr<const acl::GrantSet> grants, Transport transport) {
  resources_of(app);
  auto shared = std::make_shared<const Transport>(std::move(transport));
  register_commands(
      app, "http",
      {
          {"fetch", answering([grants](const Invocation& inv) -> Result<OrderedJson> {
             auto config = client_config(inv);
             if (!config) return fail(config.error());
             auto scope = acl::call_scope(*grants, inv, "http");
             if (!scope) return fail(scope.error());
             auto list = allow_list_from(scope->allow, scope->deny);
             if (!list) return fail(list.error());
             if (!allowed(*list, config->url)) return fail(not_allowed(config->url));
             auto request = std::make_shared<FetchRequest>();
             request->config = std::move(*config);
             request->allow = std::move(*list);
             return OrderedJson(resources_of(inv.app()).add(request));
           })},
          {"fetch_send", [shared](Invocation inv) {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return inv.reject(rid.error());
             auto request = resources_of(inv.app()).get<FetchRequest>(*rid);
             if (!request) return inv.reject(invalid_resource(*rid));
             if (request->sent.exchange(true)) return inv.reject(fmt::format("request {} was already sent", *rid));
             // The transfer outlives this command's answer (the body streams after the head), so
             // it has a blocking thread of its own.
             auto started = inv.app().runtime().try_spawn_blocking(
                 [inv, rid = *rid, request, shared] { send(inv, rid, request, *shared); });
             if (!started) {
               resources_of(inv.app()).take(*rid);
               inv.reject(fmt::format("the request could not be started: {}", started.error()));
             }
           }},
          {"fetch_cancel", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto request = resources_of(inv.app()).get<FetchRequest>(*rid);
             if (!request) return fail(invalid_resource(*rid));
             request->cancelled = true;
             return OrderedJson(nullptr);
           })},
          {"fetch_read_body", answering_async([](const Invocation& inv) -> Result<OrderedJson> {
             constexpr size_t kChunk = 1u << 20;
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto body = resources_of(inv.app()).get<FetchBody>(*rid);
             if (!body) return fail(invalid_resource(*rid));
             std::unique_lock lock(body->mutex);
             body->changed.wait(lock, [&] { return !body->pending.empty() || body->finished || body->error || body->cancelled; });
             if (body->cancelled) return fail("Request cancelled");
             if (body->pending.empty() && body->error) {
               std::string error = *body->error;
               lock.unlock();
               resources_of(inv.app()).take(*rid);
               return fail(error);
             }
             size_t n = std::min(kChunk, body->pending.size());
             std::string chunk = base64_encode(std::string_view(body->pending).substr(0, n));
             body->pending.erase(0, n);
             // Done only once everything was read and the transfer ended well; an error that
             // came after the bytes above is the next read's answer.
             bool done = body->pending.empty() && body->finished;
             lock.unlock();
             body->changed.notify_all();
             if (done) resources_of(inv.app()).take(*rid);
             return OrderedJson{{"data", std::move(chunk)}, {"done", done}};
           })},
          {"fetch_cancel_body", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto body = resources_of(inv.app()).get<FetchBody>(*rid);
             if (!body) return fail(invalid_resource(*rid));
             body->cancel();
             resources_of(inv.app()).take(*rid);
             return OrderedJson(nullptr);
           })},
      });
}

}  // namespace tovra::addons::http
