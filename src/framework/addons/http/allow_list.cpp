/*
 * Decides whether a web address may be contacted. Scope values are first turned into host
 * patterns, and a single bad value fails the whole list. An address is then taken apart by
 * libcurl's parser, and its host is compared with the deny patterns before the allow patterns.
 * Redirect targets are made absolute here but not judged, so the result has to go through
 * `allowed` like any other address. No state is kept between calls.
 */
#include "framework/addons/http/allow_list.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "framework/curl_library.h"

namespace tovra::addons::http {
namespace {

std::string lower(std::string text) {
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 may be.
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Owns one libcurl URL handle for the length of a call and frees it on each way out, errors
// included.
struct UrlHandle {
  CURLU* h = tovra::curl::api().url();
  ~UrlHandle() { tovra::curl::api().url_cleanup(h); }
  // Copies the part and frees libcurl's own text at once. A part that is absent and one that
  // cannot be read both give none.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (tovra::curl::api().url_get(h, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    tovra::curl::api().free(out);
    return text;
  }
};

bool host_matches(const HostPattern& p, std::string_view host) {
  if (!p.subdomains) return host == p.host;
  // The host must be longer than the pattern by more than the dot, and the dot must be there. For
  // "*.example.com", a.example.com fits, while example.com is too short and badexample.com has a
  // "d" where the dot should be.
  return host.size() > p.host.size() + 1 && host.ends_with(p.host) && host[host.size() - p.host.size() - 1] == '.';
}

}  // namespace

Result<HostPattern> parse_pattern(const Json& value) {
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_object() && value.contains("url") && value["url"].is_string())
    text = value["url"].get<std::string>();
  else
    return fail(fmt::format("invalid url scope value {}", value.dump()));
  constexpr std::string_view kScheme = "https://";
  std::string_view rest = text;
  if (!rest.starts_with(kScheme)) return fail(fmt::format("url scope {} must use https", text));
  rest.remove_prefix(kScheme.size());
  auto slash = rest.find('/');
  // Without a slash, `slash` is npos and the whole rest is the host.
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path != "/**" && path != "/*" && !path.empty())
    return fail(fmt::format("url scope {} must allow any path", text));
  HostPattern pattern;
  if (host.starts_with("*.")) {
    pattern.subdomains = true;
    host.remove_prefix(2);
  }
  // Looked at after the leading "*." is gone, so a "*" left over is in a place host_matches cannot
  // handle. "@" and ":" would bring in user-info or a port, which a pattern has no field for.
  if (host.empty() || host.find_first_of("*@:") != std::string_view::npos)
    return fail(fmt::format("url scope {} must name a plain host", text));
  pattern.host = lower(std::string(host));
  return pattern;
}

Result<AllowList> allow_list_from(const std::vector<Json>& allow, const std::vector<Json>& deny) {
  AllowList list;
  for (const auto& v : allow) {
    // An error ends the whole list instead of skipping the value, as a dropped deny value would
    // let its host through.
    auto p = parse_pattern(v);
    if (!p) return fail(p.error());
    list.allow.push_back(std::move(*p));
  }
  for (const auto& v : deny) {
    auto p = parse_pattern(v);
    if (!p) return fail(p.error());
    list.deny.push_back(std::move(*p));
  }
  return list;
}

Result<ParsedUrl> parse_url(std::string_view url) {
  UrlHandle u;
  std::string text(url);
  // The flag lets schemes that libcurl cannot fetch be parsed too, so it is `allowed` that judges
  // the scheme. An address without a scheme is an error.
  if (tovra::curl::api().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(fmt::format("invalid URL: {}", text));
  ParsedUrl parsed;
  parsed.scheme = lower(u.part(CURLUPART_SCHEME).value_or(""));
  parsed.host = lower(u.part(CURLUPART_HOST).value_or(""));
  parsed.has_user_info = u.part(CURLUPART_USER).has_value() || u.part(CURLUPART_PASSWORD).has_value() ||
                         u.part(CURLUPART_OPTIONS).has_value();
  auto port = u.part(CURLUPART_PORT);
  // A port is reported only when the address names one. The comparison is with 443 whatever the
  // scheme, so the field means something only together with the https test in `allowed`.
  parsed.default_port = !port || *port == "443";
  parsed.normalized = u.part(CURLUPART_URL).value_or(text);
  return parsed;
}

Result<std::string> resolve_url(std::string_view base, std::string_view relative) {
  UrlHandle u;
  std::string b(base), r(relative);
  if (tovra::curl::api().url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      tovra::curl::api().url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(fmt::format("invalid redirect address: {}", r));
  auto out = u.part(CURLUPART_URL);
  if (!out) return fail(fmt::format("invalid redirect address: {}", r));
  return *out;
}

bool allowed(const AllowList& list, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->scheme != "https" || parsed->has_user_info || !parsed->default_port || parsed->host.empty())
    return false;
  auto fits = [&](const HostPattern& p) { return host_matches(p, parsed->host); };
  // Deny is asked first and wins over allow. With an empty allow list nothing gets through.
  if (std::any_of(list.deny.begin(), list.deny.end(), fits)) return false;
  return std::any_of(list.allow.begin(), list.allow.end(), fits);
}

}  // namespace tovra::addons::http
