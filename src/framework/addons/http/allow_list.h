#pragma once
// The HTTP add-on's allow list: URL patterns "https://HOST/**" or "https://*.DOMAIN/**", matched
// against addresses parsed by a real URL parser (libcurl's). Only https on its default port,
// without user-info; a host matches exactly, or as a true sub-domain of a "*." pattern.
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/result.h"

namespace tovra::addons::http {

struct HostPattern {
  std::string host;         // lower case
  bool subdomains = false;  // "*.host": every host below it, not the host itself
};

// A scope value: a text or a map with the key "url".
Result<HostPattern> parse_pattern(const Json& value);

struct AllowList {
  std::vector<HostPattern> allow;
  std::vector<HostPattern> deny;
};
Result<AllowList> allow_list_from(const std::vector<Json>& allow, const std::vector<Json>& deny);

// The address's parts after parsing.
struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower case
  std::string normalized;
  bool has_user_info = false;
  bool default_port = true;
};
Result<ParsedUrl> parse_url(std::string_view url);

// `relative` resolved against `base` (a Location header), as a whole address.
Result<std::string> resolve_url(std::string_view base, std::string_view relative);

// Whether the list lets the address through.
bool allowed(const AllowList& list, std::string_view url);

}  // namespace tovra::addons::http
