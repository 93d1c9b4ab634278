#pragma once
// Who may invoke which add-on command: the permission catalogues of the framework's modules and
// add-ons, the grants resolved from them, and the check that runs before every invocation from a
// web view. Catalogues and grants are built once from the built-in configuration and never change.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/json.h"
#include "framework/result.h"

namespace tovra::acl {

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Bare identifiers name an entry or group of the same catalogue; "CATALOGUE:IDENTIFIER" names
  // one of another catalogue (split at the last colon).
  std::vector<std::string> members;
};

struct PermissionCatalogue {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> permissions;  // by identifier, byte order
  std::map<std::string, PermissionGroup> groups;       // default group held apart
  std::optional<Json> global_scope_schema;
};

// By catalogue key ("core", "core:window", "fs", "http", ...), byte order.
using CatalogueSet = std::map<std::string, PermissionCatalogue>;

struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // remote only: glob over the page address
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> windows;    // glob patterns over the window label
  std::vector<std::string> webviews;   // glob patterns over the web-view label
  std::optional<std::uint64_t> scope;  // into GrantSet::command_scopes
};

struct ScopeGrant {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Where an invocation comes from, as the grants see it.
struct PageOrigin {
  bool local = false;
  std::string url;
};

struct GrantSet {
  std::map<std::string, std::vector<CommandGrant>> grants;   // by command key "plugin:MODULE|COMMAND"
  std::map<std::string, std::vector<CommandGrant>> denials;  // same shape; refuses where it fits
  std::map<std::uint64_t, ScopeGrant> command_scopes;
  std::map<std::string, ScopeGrant> module_scopes;  // by module name
  bool own_commands_need_grants = false;

  // The entries that allow `key` for this window, web view and page; none: refused.
  std::optional<std::vector<CommandGrant>> matching_grants(std::string_view key, std::string_view window,
                                                           std::string_view webview, const PageOrigin& origin) const;
};

// Builds the catalogue set from the configuration's "catalogues" object (see config/permissions.json).
Result<CatalogueSet> build_catalogues(const Json& permissions);

// Resolves the configuration's "grants" object against the catalogues. `hosts` fills the "{name}"
// placeholders of scope values.
Result<GrantSet> resolve_grants(const CatalogueSet& catalogues, const Json& permissions, const Json& hosts);

// One line per record, in map order: the canonical text of the data.
std::string dump(const CatalogueSet& catalogues);
std::string dump(const GrantSet& grants);

// The page origin of an invocation. Only the application's own pages are local: pages read
// through `localfile` are downloaded data, so they count as foreign.
PageOrigin origin_of(const InvokeSource& source);

// The check before an invocation runs: "Command {} not allowed by ACL" for a refused one,
// "plugin {} not found" for a granted command of a module without an add-on. Invocations from
// the native side itself (InvokeSource::Kind::Native) are not checked.
Result<void> check(const GrantSet& grants, const Invocation& invocation);
InvokeGate gate(std::shared_ptr<const GrantSet> grants);

// The scope values that travel with an allowed add-on call: those of the matching entries'
// command scopes, then the module's own scope.
struct CallScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};
Result<CallScope> call_scope(const GrantSet& grants, const Invocation& invocation, std::string_view module);

}  // namespace tovra::acl
