#include "framework/addons/http/http_addon.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>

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

// A received body, handed out in pieces.
struct FetchBody : Resource {
  std::mutex mutex;
  std::string bytes;
  size_t offset = 0;
};

struct Hop {
  long status = 0;
  std::string status_text;
  Headers headers;
  std::string body;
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

struct Transfer {
  Hop hop;
  const std::atomic<bool>* cancelled = nullptr;
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 100 Continue, say): keep only the last one.
    t->hop.headers.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->hop.status_text = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->hop.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->hop.body.size() + size * count > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->hop.body.append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// One hop, no redirect following: libcurl never leaves the address it was given.
Result<Hop> send_hop(const ClientConfig& config, const std::string& url, const Transport& transport,
                     const std::atomic<bool>& cancelled) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("could not create an HTTP client");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  Transfer transfer;
  transfer.cancelled = &cancelled;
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
  if (cancelled) return fail("Request cancelled");
  if (transfer.too_large) return fail(fmt::format("response body larger than {} bytes", kMaxBodyBytes));
  if (rc != CURLE_OK) return fail(fmt::format("error sending request for url ({}): {}", url, curl_easy_strerror(rc)));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.hop.status);
  return std::move(transfer.hop);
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

Result<OrderedJson> send(App& app, ResourceId rid, const Transport& transport) {
  auto request = resources_of(app).get<FetchRequest>(rid);
  if (!request) return fail(invalid_resource(rid));
  if (request->sent.exchange(true)) return fail(fmt::format("request {} was already sent", rid));
  // The request lives while it is sent (so that it can be cancelled) and is gone afterwards,
  // whatever the outcome.
  struct Release {
    App& app;
    ResourceId rid;
    ~Release() { resources_of(app).take(rid); }
  } release{app, rid};
  ClientConfig config = request->config;
  std::string url = config.url;
  for (int redirects = 0;; ++redirects) {
    if (!allowed(request->allow, url)) return fail(not_allowed(url));
    auto hop = send_hop(config, url, transport, request->cancelled);
    if (!hop) return fail(hop.error());
    const std::string* location = header(hop->headers, "location");
    const bool redirect = hop->status == 301 || hop->status == 302 || hop->status == 303 || hop->status == 307 ||
                          hop->status == 308;
    if (!redirect || !location || config.max_redirections == 0) {
      auto body = std::make_shared<FetchBody>();
      body->bytes = std::move(hop->body);
      OrderedJson headers = OrderedJson::array();
      for (auto& [name, value] : hop->headers) headers.push_back(OrderedJson::array({name, value}));
      auto body_rid = resources_of(app).add(body);
      return OrderedJson{{"status", hop->status}, {"statusText", hop->status_text}, {"url", url},
                         {"headers", std::move(headers)}, {"rid", body_rid}};
    }
    if (redirects >= config.max_redirections) {
      return fail(fmt::format("too many redirects (more than {}) for url ({})", config.max_redirections, config.url));
    }
    auto next = resolve_url(url, *location);
    if (!next) return fail(next.error());
    // The method and body change as a browser changes them.
    if (hop->status == 303 ? config.method != "HEAD" : (hop->status <= 302 && config.method == "POST")) {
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
          {"fetch_send", answering_async([shared](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             return send(inv.app(), *rid, *shared);
           })},
          {"fetch_cancel", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto request = resources_of(inv.app()).get<FetchRequest>(*rid);
             if (!request) return fail(invalid_resource(*rid));
             request->cancelled = true;
             return OrderedJson(nullptr);
           })},
          {"fetch_read_body", answering([](const Invocation& inv) -> Result<OrderedJson> {
             constexpr size_t kChunk = 1u << 20;
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             auto body = resources_of(inv.app()).get<FetchBody>(*rid);
             if (!body) return fail(invalid_resource(*rid));
             std::lock_guard lock(body->mutex);
             size_t n = std::min(kChunk, body->bytes.size() - body->offset);
             std::string chunk = base64_encode(std::string_view(body->bytes).substr(body->offset, n));
             body->offset += n;
             bool done = body->offset == body->bytes.size();
             if (done) resources_of(inv.app()).take(*rid);
             return OrderedJson{{"data", std::move(chunk)}, {"done", done}};
           })},
          {"fetch_cancel_body", answering([](const Invocation& inv) -> Result<OrderedJson> {
             auto rid = inv.arg<ResourceId>("rid");
             if (!rid) return fail(rid.error());
             if (!resources_of(inv.app()).get<FetchBody>(*rid)) return fail(invalid_resource(*rid));
             resources_of(inv.app()).take(*rid);
             return OrderedJson(nullptr);
           })},
      });
}

}  // namespace tovra::addons::http
