// The grants: resolved once from the granted catalogue permissions, then consulted on every
// invocation from a web view.
#include <fnmatch.h>

#include <fmt/format.h>

#include "framework/acl.h"

namespace tovra::acl {
namespace {

// grant() builds the table keys with this prefix and check() recognises add-on commands by it, so
// a change here affects both.
constexpr std::string_view kPluginPrefix = "plugin:";

// "core:window" is invoked as "plugin:window|...".
std::string module_of(std::string_view catalogue_key) {
  // The prefix is dropped only at the front; a key such as "fs" comes back unchanged.
  if (catalogue_key.starts_with("core:")) catalogue_key.remove_prefix(5);
  return std::string(catalogue_key);
}

// Fills {name} placeholders from `hosts` in each string of a scope value, descending into arrays
// and objects. With hosts {"tiles": "t1"}, "{tiles}/v1" becomes "t1/v1". Object keys are left
// alone, and numbers, booleans and null come back as they are.
Result<Json> with_hosts(const Json& value, const Json& hosts) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto& [name, host] : hosts.items()) {
      std::string placeholder = "{" + name + "}";
      for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
        text.replace(at, placeholder.size(), host.get<std::string>());
    }
    // An opening brace still present, even a literal one, fails the value, so a misspelt
    // placeholder stops the resolution instead of ending up in a scope.
    if (text.find('{') != std::string::npos) return fail(fmt::format("unknown host in scope value {}", text));
    return Json(text);
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) {
      auto converted = with_hosts(*it, hosts);
      if (!converted) return converted;
      *it = std::move(*converted);
    }
    return out;
  }
  return value;
}

// Expands permission references into the tables of `out_`. It keeps references to the catalogues
// and the set, so both must outlive it, and successive grant() calls add to what earlier ones
// stored.
class Resolver {
 public:
  Resolver(const CatalogueSet& catalogues, std::vector<std::string> windows, GrantSet& out)
      : catalogues_(catalogues), windows_(std::move(windows)), out_(out) {}

  // Grants what `reference` ("CATALOGUE:IDENTIFIER") allows; each entry reached gets its own
  // command scope when `scope` is given.
  Result<void> grant(const std::string& reference, const std::optional<ScopeGrant>& scope, int depth = 0) {
    // Groups may name other groups. The first reference is at depth 0 and depth 9 fails, so a
    // group that contains itself ends in this error rather than in endless recursion.
    if (depth > 8) return fail(fmt::format("permission {} nests too deep", reference));
    // The split is at the last colon because a catalogue key may hold one itself:
    // "core:window:allow-close" gives the key "core:window" and the identifier "allow-close".
    auto colon = reference.rfind(':');
    if (colon == std::string::npos) return fail(fmt::format("permission {} names no catalogue", reference));
    std::string key = reference.substr(0, colon), id = reference.substr(colon + 1);
    auto it = catalogues_.find(key);
    if (it == catalogues_.end()) return fail(fmt::format("permission {}: no catalogue {}", reference, key));
    const auto& catalogue = it->second;
    const PermissionGroup* group = nullptr;
    // Groups are looked up before single permissions, so a group hides a permission with the same
    // identifier.
    if (id == "default" && catalogue.default_group)
      group = &*catalogue.default_group;
    else if (auto g = catalogue.groups.find(id); g != catalogue.groups.end())
      group = &g->second;
    if (group) {
      for (const auto& member : group->members) {
        // A member without a colon belongs to the group's own catalogue; one with a colon is taken
        // as a full reference.
        auto next = member.find(':') == std::string::npos ? key + ":" + member : member;
        if (auto done = grant(next, scope, depth + 1); !done) return done;
      }
      return {};
    }
    auto e = catalogue.permissions.find(id);
    if (e == catalogue.permissions.end()) return fail(fmt::format("permission {} not found", reference));
    std::optional<std::uint64_t> number;
    if (scope) {
      // Numbers start at 1 and stay unique because scopes are only ever added here. The commands
      // of one permission share the number.
      number = out_.command_scopes.size() + 1;
      out_.command_scopes.emplace(*number, *scope);
    }
    auto module = module_of(key);
    for (const auto& command : e->second.commands_allowed)
      out_.grants[fmt::format("{}{}|{}", kPluginPrefix, module, command)].push_back(local_grant(number));
    for (const auto& command : e->second.commands_denied)
      out_.denials[fmt::format("{}{}|{}", kPluginPrefix, module, command)].push_back(local_grant(number));
    return {};
  }

 private:
  // The web-view patterns stay empty, so these entries can match by window pattern alone.
  CommandGrant local_grant(std::optional<std::uint64_t> scope) const {
    return CommandGrant{GrantOrigin{GrantOrigin::Kind::Local, ""}, windows_, {}, scope};
  }

  const CatalogueSet& catalogues_;
  std::vector<std::string> windows_;
  GrantSet& out_;
};

// A missing "allow" or "deny" counts as an empty list; the first value that cannot be converted
// fails the whole scope.
Result<ScopeGrant> scope_grant(const Json& spec, const Json& hosts) {
  ScopeGrant scope;
  for (const auto& value : spec.value("allow", Json::array())) {
    auto v = with_hosts(value, hosts);
    if (!v) return fail(v.error());
    scope.allow.push_back(std::move(*v));
  }
  for (const auto& value : spec.value("deny", Json::array())) {
    auto v = with_hosts(value, hosts);
    if (!v) return fail(v.error());
    scope.deny.push_back(std::move(*v));
  }
  return scope;
}

// An empty pattern list matches nothing. A pattern such as "main*" fits both "main" and "main-2".
bool glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  std::string text(label);
  for (const auto& p : patterns)
    if (::fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

// Local entries fit only the program's own pages. Other entries fit only pages that are not local,
// and then by matching the URL against the pattern.
bool origin_fits(const GrantOrigin& origin, const PageOrigin& page) {
  if (origin.kind == GrantOrigin::Kind::Local) return page.local;
  return !page.local && ::fnmatch(origin.url_pattern.c_str(), page.url.c_str(), 0) == 0;
}

}  // namespace

// Any failure discards the partly filled set, so a caller gets either the complete grants or an
// error. JSON errors, such as a missing "windows" or a value of the wrong type, are thrown inside
// and turned into a failed Result at the end.
Result<GrantSet> resolve_grants(const CatalogueSet& catalogues, const Json& permissions, const Json& hosts) {
  try {
    GrantSet set;
    const auto& spec = permissions.at("grants");
    std::vector<std::string> windows;
    for (const auto& w : spec.at("windows")) windows.push_back(w.get<std::string>());
    Resolver resolver(catalogues, windows, set);
    for (const auto& item : spec.at("permissions")) {
      std::optional<ScopeGrant> scope;
      std::string reference;
      if (item.is_string()) {
        reference = item.get<std::string>();
      } else {
        // The object form needs both "permission" and "scope"; a permission without a scope is
        // written as a plain string.
        reference = item.at("permission").get<std::string>();
        auto s = scope_grant(item.at("scope"), hosts);
        if (!s) return fail(s.error());
        scope = std::move(*s);
      }
      if (auto done = resolver.grant(reference, scope); !done) return fail(done.error());
    }
    // This needs a name of its own: items() only refers to the object, and a temporary from
    // value() would be gone before the loop body ran.
    const Json module_scopes = spec.value("moduleScopes", Json::object());
    for (const auto& [module, s] : module_scopes.items()) {
      auto converted = scope_grant(s, hosts);
      if (!converted) return fail(converted.error());
      set.module_scopes.emplace(module, std::move(*converted));
    }
    return set;
  } catch (const Json::exception& e) {
    return fail(fmt::format("grants: {}", e.what()));
  }
}

// Returns copies of the entries that admit this call, or nullopt when there are none, so a
// returned list is never empty.
std::optional<std::vector<CommandGrant>> GrantSet::matching_grants(std::string_view key, std::string_view window,
                                                                   std::string_view webview,
                                                                   const PageOrigin& origin) const {
  // Denials come first and win over any grant. Only their origin is compared, so a denial holds
  // whatever the window.
  if (auto d = denials.find(std::string(key)); d != denials.end())
    for (const auto& entry : d->second)
      if (origin_fits(entry.origin, origin)) return std::nullopt;
  auto it = grants.find(std::string(key));
  if (it == grants.end()) return std::nullopt;
  std::vector<CommandGrant> matching;
  for (const auto& entry : it->second) {
    if (!origin_fits(entry.origin, origin)) continue;
    if (glob_matches(entry.webviews, webview) || glob_matches(entry.windows, window)) matching.push_back(entry);
  }
  if (matching.empty()) return std::nullopt;
  return matching;
}

PageOrigin origin_of(const InvokeSource& source) {
  return PageOrigin{source.kind == InvokeSource::Kind::OwnPage, source.url};
}

// Calls from native code pass without a look-up. For the rest, the grants are consulted first and
// the add-on's existence second, so a refused page gets the ACL error whether or not the add-on is
// there.
Result<void> check(const GrantSet& grants, const Invocation& invocation) {
  const auto& source = invocation.source();
  if (source.kind == InvokeSource::Kind::Native) return {};
  std::string_view key = invocation.command();
  const bool addon = key.starts_with(kPluginPrefix);
  const auto origin = origin_of(source);
  // The program's own commands skip the look-up only when they come from a local page and
  // `own_commands_need_grants` is off.
  if (addon || !origin.local || grants.own_commands_need_grants) {
    // Our web views carry the label of their window.
    if (!grants.matching_grants(key, source.window, source.window, origin))
      return fail(fmt::format("Command {} not allowed by ACL", key));
  }
  if (addon) {
    // "plugin:window|close" leaves "window|close" here, and the module is the part before the bar.
    auto rest = key.substr(kPluginPrefix.size());
    auto module = rest.substr(0, rest.find('|'));
    if (!invocation.app().has_addon(module)) return fail(fmt::format("plugin {} not found", module));
  }
  return {};
}

// The closure shares ownership of the grants, which keeps them alive as long as the gate exists.
InvokeGate gate(std::shared_ptr<const GrantSet> grants) {
  return [grants = std::move(grants)](const Invocation& invocation) { return check(*grants, invocation); };
}

// Joins the scopes of all matching entries with that of the module. Entries without a scope add
// nothing, and a permission reached twice contributes its values twice.
Result<CallScope> call_scope(const GrantSet& grants, const Invocation& invocation, std::string_view module) {
  CallScope scope;
  const auto& source = invocation.source();
  auto matching = grants.matching_grants(invocation.command(), source.window, source.window, origin_of(source));
  if (matching) {
    for (const auto& entry : *matching) {
      if (!entry.scope) continue;
      auto it = grants.command_scopes.find(*entry.scope);
      // A dangling number is an error because skipping it would also lose the deny values stored
      // under it.
      if (it == grants.command_scopes.end()) return fail(fmt::format("missing command scope for key {}", *entry.scope));
      scope.allow.insert(scope.allow.end(), it->second.allow.begin(), it->second.allow.end());
      scope.deny.insert(scope.deny.end(), it->second.deny.begin(), it->second.deny.end());
    }
  }
  // The module's scope is added even when no grant matched.
  if (auto it = grants.module_scopes.find(std::string(module)); it != grants.module_scopes.end()) {
    scope.allow.insert(scope.allow.end(), it->second.allow.begin(), it->second.allow.end());
    scope.deny.insert(scope.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  return scope;
}

}  // namespace tovra::acl
