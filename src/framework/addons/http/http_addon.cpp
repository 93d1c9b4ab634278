/*
 * Runs a page's request through commands that hand resource numbers to each other: `fetch` checks
 * and stores it, `fetch_send` sends it, and `fetch_read_body` drains the body resource that the
 * answer names. Sending a request is a loop made of callbacks, in which send_hop starts a transfer
 * and on_head either answers the page or prepares the next hop and calls send_hop again. What
 * changes from hop to hop lives in Sending, while FetchRequest keeps what the page asked for and
 * what `fetch_cancel` needs. Cancelling sets a token that later steps look at, so it also takes
 * effect between two transfers.
 */
#include "framework/addons/http/http_addon.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "framework/addons/http/allow_list.h"
#include "framework/base64.h"
#include "framework/cancel.h"

namespace tovra::addons::http {
namespace {

using Headers = tovra::http::Headers;
using Transfer = tovra::http::Client::Transfer;

constexpr size_t kPiece = 1u << 20;  // at most this much of a body per read

// The page's `clientConfig` once client_config has checked it. Without a connect_timeout send_hop
// takes the one from Limits, and a max_redirections of 0 hands redirects to the page instead of
// following them.
struct ClientConfig {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirections = kDefaultMaxRedirections;
};

// What sendings have in common. Each Sending holds it by shared_ptr, so the client and the limits
// outlive a callback that is still waiting.
struct Shared {
  std::shared_ptr<tovra::http::Client> client;
  Transport transport;
  Limits limits;
};

// A request that `fetch` made and `fetch_send` sends once.
struct FetchRequest : Resource {
  // Stays as the page gave it: Sending changes a copy, which is why the "too many redirects" error
  // can still quote the first url.
  ClientConfig config;
  // Worked out once in `fetch` from the caller's scope, then asked again by send_hop before each
  // hop.
  AllowList allow;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  std::mutex mutex;
  bool sent = false;              // under `mutex`
  std::shared_ptr<Transfer> hop;  // the hop on the wire, under `mutex`

  // The token is set before `hop` is read, while send_hop stores `hop` before it reads the token.
  // The mutex orders the two, so a cancel that arrives while a hop is being started is noticed by
  // one side or the other. Swapping the steps on either side would open a gap.
  void cancel() {
    token->cancel();
    std::shared_ptr<Transfer> current;
    {
      std::lock_guard lock(mutex);
      current = hop;
    }
    // Done outside the lock: std::mutex is not recursive, so a callback run from inside this call
    // that came back to the request would deadlock. The local shared_ptr keeps the transfer alive
    // meanwhile.
    if (current) current->cancel();
  }
  void close() override { cancel(); }
};

// A body as it arrives; the client holds the bytes that were not read yet.
struct FetchBody : Resource {
  // Must not be null: the destructor and cancel use it unchecked.
  std::shared_ptr<Transfer> transfer;
  // Separate from the request's token, because the request's number is gone once the head is
  // answered. It lets a read that was cut off be reported as cancelled and not as a broken body.
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();

  explicit FetchBody(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  ~FetchBody() override { transfer->cancel(); }  // a body nobody will read ends its transfer
  void cancel() {
    token->cancel();
    transfer->cancel();
  }
  void close() override { cancel(); }
};

// The cast matters: std::tolower is undefined for negative values, and a plain char above 127 may
// be negative.
std::string lower(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string not_allowed(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

// Exact comparison, first match wins. The pointer leads into `headers`, so it is good only while
// that list lives unchanged.
const std::string* header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// Scheme and host joined, so a change of either counts as another origin in on_head. A url that
// does not parse gives an empty string.
std::string origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? parsed->scheme + "://" + parsed->host : std::string();
}

// Other 3xx codes, 304 among them, reach the page as ordinary answers even when they carry a
// location.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that say where the request goes or how the connection and the body are framed: the
// client sets them, a page never does (a page's Host would send the request to another name than
// the one the allow list checked).
bool connection_level(const std::string& name) {
  auto n = lower(name);
  for (const char* fixed :
       {"host", "connection", "content-length", "transfer-encoding", "upgrade", "te", "keep-alive", "trailer"})
    if (n == fixed) return true;
  // The prefix takes in names such as Proxy-Authorization and Proxy-Connection.
  return n.starts_with("proxy-");
}

// One `fetch_send`, across the hops of its redirects.
struct Sending {
  Invocation inv;
  ResourceId rid;
  // Held here so that callbacks can still read the token after the number has left the resource
  // table.
  std::shared_ptr<FetchRequest> request;
  std::shared_ptr<const Shared> shared;
  // The working copy: on_head rewrites its method, body and headers, and the next hop sends what
  // is left.
  ClientConfig config;
  // Address of the current hop. It is also the base for a relative location and the final `url`
  // the page is told.
  std::string url;
  // Redirects followed so far, tested before one more is followed: with a limit of 2 the counter
  // goes 0, 1, 2 and the third redirect is refused.
  int redirects = 0;
};

// Declared ahead because on_head and send_hop call each other.
void send_hop(const std::shared_ptr<Sending>& s);

// The request is a resource until it has been answered (so that it can be cancelled), and is gone
// afterwards, whatever the outcome.
void answer_error(const Sending& s, std::string error) {
  // Taken before the rejection, so a page that reacts to the error finds the number already gone.
  resources_of(s.inv.app()).take(s.rid);
  s.inv.reject(std::move(error));
}

// A hop's head: a redirect to follow starts the next hop, anything else is the answer.
void on_head(const std::shared_ptr<Sending>& s, Result<tovra::http::Head> head,
             const std::shared_ptr<Transfer>& transfer) {
  // Once the token is set, the failure is reported as the cancel that was asked for, whatever
  // error the client gives.
  if (!head) return answer_error(*s, s->request->token->cancelled() ? "Request cancelled" : head.error());
  const auto* location = header(head->headers, "location");
  // A redirect without a location, or with a limit of 0, falls through and is answered like any
  // other head.
  if (is_redirect(head->status) && location && s->config.max_redirections != 0) {
    transfer->cancel();  // a redirect's body is not wanted
    if (s->redirects >= s->config.max_redirections)
      return answer_error(*s, fmt::format("too many redirects (more than {}) for url ({})", s->config.max_redirections,
                                          s->request->config.url));
    // A location may be relative, so it is resolved against the hop that sent it, not against the
    // page's first url.
    auto next = resolve_url(s->url, *location);
    if (!next) return answer_error(*s, next.error());
    // The method and body change as a browser changes them.
    ClientConfig& config = s->config;
    // A 303 turns every method but HEAD into GET, 301 and 302 do so for POST alone, and 307 and
    // 308 keep method and body. A POST answered with 302 goes on as a GET without a body, while a
    // PUT answered with 302 stays a PUT. `<= 302` means just 301 and 302 here, since is_redirect
    // lets nothing lower through.
    if (head->status == 303 ? config.method != "HEAD" : (head->status <= 302 && config.method == "POST")) {
      config.method = "GET";
      config.body.reset();
      std::erase_if(config.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
    }
    // Credentials meant for one host do not follow the request to another.
    if (origin_of(*next) != origin_of(s->url))
      std::erase_if(config.headers, [](const auto& h) {
        // Names keep the page's spelling, hence the lowering. The removal lasts for the rest of
        // the sending: a later redirect back to the first host does not bring the headers back.
        auto n = lower(h.first);
        return n == "authorization" || n == "cookie";
      });
    // Only now, because the origin comparison above still needs the old address.
    s->url = std::move(*next);
    ++s->redirects;
    return send_hop(s);
  }
  App& app = s->inv.app();
  OrderedJson headers = OrderedJson::array();
  // A list of pairs and not an object, so that repeated names such as set-cookie all survive, in
  // their order.
  for (const auto& [name, value] : head->headers) headers.push_back(OrderedJson::array({name, value}));
  // From here the body resource holds the transfer, and dropping its last reference cancels what
  // is still running.
  auto body_rid = resources_of(app).add(std::make_shared<FetchBody>(transfer));
  // Later cancels have to name the body: the request's number ends with its answer.
  resources_of(app).take(s->rid);
  s->inv.resolve(OrderedJson{{"status", head->status},
                             {"statusText", head->status_text},
                             {"url", s->url},
                             {"headers", std::move(headers)},
                             {"rid", body_rid}});
}

// Starts one hop. A refused hop is answered at once, any other through on_head. The callback owns
// `s`, which keeps the whole sending alive while the client works.
void send_hop(const std::shared_ptr<Sending>& s) {
  if (s->request->token->cancelled()) return answer_error(*s, "Request cancelled");
  if (!allowed(s->request->allow, s->url)) return answer_error(*s, not_allowed(s->url));
  const Limits& limits = s->shared->limits;
  tovra::http::Request r;
  r.method = s->config.method;
  r.url = s->url;
  // Copied, not moved: after a 307 or 308 the next hop sends the same headers and body again.
  r.headers = s->config.headers;
  if (s->config.body) r.body = *s->config.body;
  r.connect_timeout = s->config.connect_timeout.value_or(limits.connect_timeout);
  r.stall_limit = limits.stall_limit;
  r.follow_redirects = false;  // each hop is checked here first
  r.https_only = true;
  r.transport = s->shared->transport;
  auto started = s->shared->client->start(
      std::move(r),
      [s](Result<tovra::http::Head> head, const std::shared_ptr<Transfer>& t) { on_head(s, std::move(head), t); });
  if (!started) return answer_error(*s, started.error());
  {
    std::lock_guard lock(s->request->mutex);
    s->request->hop = *started;
  }
  // Cancelled between the check above and now: the hop goes too.
  if (s->request->token->cancelled()) (*started)->cancel();
}

// The optional fields come in two layers: the Result says whether the type was right, the optional
// inside whether the field was given. That is why the code below tests `*method` and then reads
// `**method`.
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
  // These two share a result type and fit one loop; the other three differ and are tested singly.
  for (const auto* r : {&method, &data})
    if (!*r) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", r->error()));
  if (!url) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", url.error()));
  if (!timeout) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", timeout.error()));
  if (!max) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: {}", max.error()));
  config.url = *url;
  if (*method) {
    config.method = **method;
    // Upper case first, so that "post" passes the letter test below and on_head can compare with
    // "POST" and "HEAD".
    for (auto& ch : config.method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (config.method.empty() || config.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
      return fail(fmt::format("invalid HTTP method: {}", **method));
  }
  if (*data) {
    // JSON text cannot carry raw bytes, so the page sends the body as base64.
    auto bytes = base64_decode(**data);
    if (!bytes) return fail(fmt::format("invalid args `clientConfig` for command `fetch`: data: {}", bytes.error()));
    config.body = std::move(*bytes);
  }
  // Capped at 24 hours, 86,400,000 ms, before the conversion, so a huge number cannot overflow the
  // signed millisecond count.
  if (*timeout)
    config.connect_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(**timeout, 24u * 3600 * 1000));
  // 5000 becomes 100, and 0 stays 0. Capping before the cast keeps the value within an int.
  if (*max) config.max_redirections = int(std::min<std::uint32_t>(**max, 100));
  if (c.contains("headers") && !c["headers"].is_null()) {
    if (!c["headers"].is_array())
      return fail("invalid args `clientConfig` for command `fetch`: headers must be a list");
    for (const auto& h : c["headers"]) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return fail("invalid args `clientConfig` for command `fetch`: a header is a [name, value] pair");
      auto name = h[0].get<std::string>(), value = h[1].get<std::string>();
      // A line break in a name or value would let one pair write further header lines into the
      // request. An empty value is accepted.
      if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        return fail(fmt::format("invalid HTTP header: {}", name));
      if (connection_level(name)) return fail(fmt::format("forbidden HTTP header: {}", name));
      config.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return config;
}

// A piece of a body as the page gets it; the body's resource goes once it has ended.
void answer_piece(const Invocation& inv, ResourceId rid, const std::shared_ptr<FetchBody>& body,
                  Result<tovra::http::BodyPiece> piece) {
  auto& resources = resources_of(inv.app());
  // Cancelled while the piece was on its way. The number is left alone, as `fetch_cancel_body`
  // takes it itself.
  if (body->token->cancelled()) return inv.reject("Request cancelled");
  if (!piece) {
    resources.take(rid);
    return inv.reject(fmt::format("error decoding response body: {}", piece.error()));
  }
  // Taken before the answer, so a page that sees `done` finds the number gone; `body` keeps the
  // object alive until then.
  if (piece->done) resources.take(rid);
  inv.resolve(OrderedJson{{"data", base64_encode(piece->data)}, {"done", piece->done}});
}

}  // namespace

void register_http(App& app, std::shared_ptr<const acl::GrantSet> grants, Transport transport, Limits limits) {
  resources_of(app);
  auto client = std::make_shared<tovra::http::Client>(limits.client);
  app.states().try_manage(client);  // for looking at its counts
  // Requests still waiting for their server end when the application does.
  app.runtime().on_shutdown([weak = std::weak_ptr(client)] {
    // The hook holds the client weakly, so waiting for shutdown does not keep it alive.
    if (auto c = weak.lock()) c->stop();
  });
  // `client` is moved from here, so the state table and the shutdown hook must have been given
  // theirs before.
  auto shared = std::make_shared<const Shared>(Shared{std::move(client), std::move(transport), limits});
  register_commands(app, "http",
                    {
                        {"fetch", answering([grants](const Invocation& inv) -> Result<OrderedJson> {
                           // Nothing is stored until all checks have passed, so a refused `fetch`
                           // leaves no resource behind.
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
                        // Answers when the head is in; nothing waits on a thread meanwhile.
                        {"fetch_send",
                         [shared](Invocation inv) {
                           auto rid = inv.arg<ResourceId>("rid");
                           if (!rid) return inv.reject(rid.error());
                           auto request = resources_of(inv.app()).get<FetchRequest>(*rid);
                           if (!request) return inv.reject(invalid_resource(*rid));
                           {
                             std::lock_guard lock(request->mutex);
                             // std::exchange sets the flag and returns its old value under the
                             // lock, so of two sends with the same number the second is refused.
                             // The request itself stays, as the first send still needs it.
                             if (std::exchange(request->sent, true))
                               return inv.reject(fmt::format("request {} was already sent", *rid));
                           }
                           auto sending = std::make_shared<Sending>(
                               Sending{inv, *rid, request, shared, request->config, request->config.url});
                           send_hop(sending);
                         }},
                        {"fetch_cancel", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto request = resource_arg<FetchRequest>(inv);
                           if (!request) return fail(request.error());
                           (*request)->cancel();
                           // The number is not taken here: answer_error takes it when the pending
                           // `fetch_send`, or a later one, is rejected.
                           return OrderedJson(nullptr);
                         })},
                        // Answers when a piece of the body is there (or its end); the piece is encoded for the
                        // page on a worker, not on the client's thread.
                        {"fetch_read_body",
                         [](Invocation inv) {
                           auto rid = inv.arg<ResourceId>("rid");
                           if (!rid) return inv.reject(rid.error());
                           auto body = resources_of(inv.app()).get<FetchBody>(*rid);
                           if (!body) return inv.reject(invalid_resource(*rid));
                           if (body->token->cancelled()) return inv.reject("Request cancelled");
                           // Owning `body` keeps its destructor from cancelling the transfer while
                           // this read waits, even if the number has been taken.
                           body->transfer->read(kPiece, [inv, rid = *rid, body](Result<tovra::http::BodyPiece> piece) {
                             auto answer = [inv, rid, body, piece = std::move(piece)]() mutable {
                               answer_piece(inv, rid, body, std::move(piece));
                             };
                             // `answer` is passed without std::move so that it still holds the
                             // piece when the runtime refuses it; it then runs here, and the page
                             // gets its answer either way.
                             if (!inv.app().runtime().try_spawn(answer)) answer();
                           });
                         }},
                        {"fetch_cancel_body", answering([](const Invocation& inv) -> Result<OrderedJson> {
                           auto rid = inv.arg<ResourceId>("rid");
                           if (!rid) return fail(rid.error());
                           auto body = resources_of(inv.app()).get<FetchBody>(*rid);
                           if (!body) return fail(invalid_resource(*rid));
                           // Sets the token first, so a read still waiting is rejected as
                           // cancelled.
                           body->cancel();
                           resources_of(inv.app()).take(*rid);
                           return OrderedJson(nullptr);
                         })},
                    });
}

}  // namespace tovra::addons::http
