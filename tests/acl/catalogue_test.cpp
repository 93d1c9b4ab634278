/*
 * Pins down the permission catalogues and the grants resolved from them, so that a change in the
 * configuration data shows up as a wrong count, a wrong entry or a differing dump. All tests but
 * one read a single shared context through catalogues() and grants() and leave it unchanged, so
 * they can run in any order. They go from totals to chosen entries, to groups followed down to
 * their commands with expand(), to the grant table and to the full canonical text.
 * BrokenDataIsRefused instead builds small catalogues from its own JSON to reach the error
 * results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/acl.h"
#include "main/app_config.h"

namespace tovra::acl {
namespace {

const main::AppContext& context() {
  // Built on the first call and kept until the process ends, so the references that catalogues()
  // and grants() return stay valid across tests.
  static const main::AppContext c = main::build_context();
  return c;
}
const CatalogueSet& catalogues() { return *context().catalogues; }
const GrantSet& grants() { return *context().grants; }

// Every command a group stands for, following members into groups and other catalogues.
void expand(const std::string& key, const std::string& id, std::vector<std::string>& allowed,
            std::vector<std::string>& denied, std::vector<Json>& scope) {
  // The lookups with at() throw on an unknown catalogue or permission, so a mistyped name fails
  // the test instead of expanding to nothing.
  const auto& c = catalogues().at(key);
  // The default group is stored apart from the named ones, so its id needs its own branch. It is
  // dereferenced directly: the catalogue must have one, which CountsOfTheSet asserts for the whole
  // set.
  const PermissionGroup* group = id == "default" ? &*c.default_group : nullptr;
  if (!group && c.groups.contains(id)) group = &c.groups.at(id);
  if (group) {
    for (const auto& m : group->members) {
      // Splits at the last colon because catalogue keys contain colons themselves:
      // "core:window:default" gives the key "core:window" and the id "default". A member without a
      // colon belongs to the current catalogue.
      auto colon = m.rfind(':');
      if (colon == std::string::npos)
        expand(key, m, allowed, denied, scope);
      else
        expand(m.substr(0, colon), m.substr(colon + 1), allowed, denied, scope);
    }
    // A group contributes nothing of its own; only the permissions at the ends of the recursion
    // append to the lists.
    return;
  }
  const auto& e = c.permissions.at(id);
  // Results are appended without removing duplicates, so a command reached by two paths counts
  // twice, and a caller must clear the lists between expansions it wants to measure separately.
  allowed.insert(allowed.end(), e.commands_allowed.begin(), e.commands_allowed.end());
  denied.insert(denied.end(), e.commands_denied.begin(), e.commands_denied.end());
  if (e.scope_allow) scope.insert(scope.end(), e.scope_allow->begin(), e.scope_allow->end());
}

TEST(Catalogues, CountsOfTheSet) {
  EXPECT_EQ(catalogues().size(), 22u);
  size_t entries = 0, groups = 0;
  for (const auto& [key, c] : catalogues()) {
    entries += c.permissions.size();
    // The default group counts as one more group. The 22 defaults and the 151 named groups of "fs"
    // make the 173 expected below, which leaves no named group in any other catalogue.
    groups += c.groups.size() + (c.default_group ? 1 : 0);
    // Stops the test here when the group is absent, because the next line dereferences it.
    ASSERT_TRUE(c.default_group) << key;
    EXPECT_EQ(c.default_group->identifier, "default");
    EXPECT_FALSE(c.global_scope_schema) << key;
  }
  EXPECT_EQ(entries, 612u);
  EXPECT_EQ(groups, 173u);

  // The 22 rows cover the whole set and add up to the 612 above, so when the total moves, the
  // failing row tells which catalogue changed.
  const std::pair<const char*, size_t> per_catalogue[] = {{"core", 0},
                                                          {"core:app", 30},
                                                          {"core:event", 8},
                                                          {"core:image", 10},
                                                          {"core:menu", 44},
                                                          {"core:path", 16},
                                                          {"core:resources", 2},
                                                          {"core:tray", 24},
                                                          {"core:webview", 36},
                                                          {"core:window", 156},
                                                          {"fs", 140},
                                                          {"autostart", 6},
                                                          {"clipboard-manager", 12},
                                                          {"dialog", 10},
                                                          {"global-shortcut", 10},
                                                          {"http", 10},
                                                          {"notification", 32},
                                                          {"os", 16},
                                                          {"process", 4},
                                                          {"shell", 10},
                                                          {"store", 28},
                                                          {"updater", 8}};
  for (const auto& [key, count] : per_catalogue) EXPECT_EQ(catalogues().at(key).permissions.size(), count) << key;
  EXPECT_EQ(catalogues().at("fs").groups.size(), 151u);

  // Counts the permissions that carry an allow scope and, separately, the values inside those
  // scopes, since one permission may hold several.
  size_t scope_entries = 0, scope_values = 0;
  for (const auto& [id, e] : catalogues().at("fs").permissions)
    if (e.scope_allow) ++scope_entries, scope_values += e.scope_allow->size();
  EXPECT_EQ(scope_entries, 75u);
  EXPECT_EQ(scope_values, 145u);
}

TEST(Catalogues, RulesAndTheirExceptions) {
  const auto& window = catalogues().at("core:window").permissions;
  EXPECT_EQ(window.at("allow-set-always-on-top").commands_allowed, std::vector<std::string>{"set_always_on_top"});
  EXPECT_EQ(window.at("deny-maximize").commands_denied, std::vector<std::string>{"maximize"});
  // Byte order: a hyphen sorts before every letter.
  auto position = [&](const std::string& id) { return std::distance(window.begin(), window.find(id)); };
  // At the first difference '-' is compared with 'i', so "max-size" comes first. In the next pair
  // one id is a prefix of the other, and the shorter sorts first.
  EXPECT_LT(position("allow-set-max-size"), position("allow-set-maximizable"));
  EXPECT_LT(position("allow-set-icon"), position("allow-set-icon-as-template"));

  // Three permission names stand for the one command "message", so denying "confirm" names the
  // same command that "ask" and "message" allow.
  const auto& dialog = catalogues().at("dialog").permissions;
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
  EXPECT_EQ(dialog.at("deny-confirm").commands_denied, std::vector<std::string>{"message"});
  // Without this check the loop below would pass on an empty group without comparing anything.
  EXPECT_FALSE(catalogues().at("os").default_group->members.empty());
  for (const auto& m : catalogues().at("os").default_group->members) EXPECT_NE(m, "allow-hostname");
  EXPECT_EQ(catalogues().at("shell").default_group->members, std::vector<std::string>{"allow-open"});
  // An empty default group is still a present one; it differs from a missing group, which
  // CountsOfTheSet rejects.
  EXPECT_TRUE(catalogues().at("clipboard-manager").default_group->members.empty());

  const auto& fs = catalogues().at("fs").permissions;
  // The two directions are not mirror images: allowing brings in "open" and "write" as well, while
  // denying names "write_file" alone.
  EXPECT_EQ(fs.at("allow-write-file").commands_allowed, (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.at("deny-write-file").commands_denied, std::vector<std::string>{"write_file"});
  // The recursive scope needs two patterns, the directory itself and everything below it. The
  // index scope checked further down has only the directory.
  EXPECT_EQ(fs.at("scope-appdata-recursive").scope_allow,
            (std::vector<Json>{{{"path", "$APPDATA"}}, {{"path", "$APPDATA/**"}}}));
  EXPECT_EQ(fs.at("scope-app").scope_allow->size(), 10u);
  EXPECT_EQ(fs.at("scope-app").scope_allow->at(3), Json({{"path", "$APPDATA/*"}}));
  EXPECT_EQ(fs.at("scope-template-index").scope_allow, (std::vector<Json>{{{"path", "$TEMPLATE"}}}));
  // Combinations that the catalogue does not form find nothing.
  for (const char* id : {"scope-appdata-meta", "allow-appdata-index", "deny-scope-appdata"})
    EXPECT_FALSE(fs.contains(id) || catalogues().at("fs").groups.contains(id)) << id;
}

TEST(Catalogues, GroupsExpandToTheirCommands) {
  std::vector<std::string> allowed, denied;
  std::vector<Json> scope;
  expand("fs", "default", allowed, denied, scope);
  // The order matters in this comparison: it is the depth-first order in which expand() meets the
  // members. The two "scope-app-" names arrive as allowed commands and bring no paths, so the
  // scope stays empty.
  EXPECT_EQ(allowed, (std::vector<std::string>{"mkdir", "scope-app-index", "read_dir", "read_file", "read_text_file",
                                               "read_text_file_lines", "read_text_file_lines_next", "exists",
                                               "scope-app-recursive"}));
  EXPECT_TRUE(denied.empty());
  EXPECT_TRUE(scope.empty());

  allowed.clear();
  expand("fs", "allow-appdata-meta", allowed, denied, scope);
  EXPECT_EQ(allowed.size(), 6u);
  EXPECT_EQ(scope, (std::vector<Json>{{{"path", "$APPDATA"}}}));

  // The scope must be emptied too, or the path left by the previous expansion would make the count
  // below 11 instead of 10.
  allowed.clear(), scope.clear();
  expand("fs", "allow-app-write-recursive", allowed, denied, scope);
  EXPECT_EQ(allowed.size(), 10u);
  EXPECT_EQ(scope.size(), 10u);

  allowed.clear();
  // "core" has no permissions of its own, so all 92 commands come from members that point into
  // other catalogues. The scope left from above is not looked at again.
  expand("core", "default", allowed, denied, scope);
  EXPECT_EQ(allowed.size(), 92u);
}

TEST(Grants, TableShape) {
  size_t entries = 0;
  std::set<std::string> modules;
  for (const auto& [key, list] : grants().grants) {
    entries += list.size();
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Cuts the module out between the 7 characters of "plugin:" and the bar: in "plugin:fs|exists"
    // the bar is at 9, so 2 characters, "fs", are taken.
    modules.insert(key.substr(7, key.find('|') - 7));
    for (const auto& g : list) {
      EXPECT_EQ(g.origin.kind, GrantOrigin::Kind::Local);
      EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "splashscreen"}));
      EXPECT_TRUE(g.webviews.empty());
      // Only the http commands carry a scope number on the grant itself; the "fs" scope is kept
      // per module and checked further down.
      EXPECT_EQ(g.scope.has_value(), key.starts_with("plugin:http|")) << key;
    }
  }
  EXPECT_EQ(grants().grants.size(), 163u);
  // Three keys have two grants each and the other 160 have one: 160 + 6 = 166.
  EXPECT_EQ(entries, 166u);
  EXPECT_EQ(modules.size(), 21u);
  EXPECT_TRUE(grants().denials.empty());
  EXPECT_FALSE(grants().own_commands_need_grants);
  for (const char* doubled : {"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_file"})
    EXPECT_EQ(grants().grants.at(doubled).size(), 2u) << doubled;
  EXPECT_TRUE(grants().grants.contains("plugin:app|tovra_version"));
  EXPECT_TRUE(grants().grants.contains("plugin:fs|scope-app-index"));

  const char* http[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
  // Scope numbers start at 1 and follow the order of the array, so "fetch" has 1 and
  // "fetch_cancel_body" has 5.
  for (std::uint64_t n = 1; n <= 5; ++n)
    EXPECT_EQ(grants().grants.at(std::string("plugin:http|") + http[n - 1]).at(0).scope, n);
  ASSERT_EQ(grants().command_scopes.size(), 5u);
  const auto& hosts = context().hosts;
  // The hosts come from the context, so this fixes the patterns and their order rather than the
  // names. Each of the five command scopes must hold this same list.
  const std::vector<Json> urls = {{{"url", "https://" + hosts["makerWeb"].get<std::string>() + "/**"}},
                                  {{"url", "https://*." + hosts["makerWeb"].get<std::string>() + "/**"}},
                                  {{"url", "https://" + hosts["mapTilesApi"].get<std::string>() + "/**"}},
                                  {{"url", "https://*." + hosts["mapTilesDomain"].get<std::string>() + "/**"}},
                                  {{"url", "https://*." + hosts["cdnDomain"].get<std::string>() + "/**"}},
                                  {{"url", "https://*." + hosts["objectStorageDomain"].get<std::string>() + "/**"}}};
  for (const auto& [n, scope] : grants().command_scopes) {
    EXPECT_EQ(scope.allow, urls) << n;
    EXPECT_TRUE(scope.deny.empty());
  }
  ASSERT_EQ(grants().module_scopes.size(), 1u);
  EXPECT_EQ(grants().module_scopes.at("fs").allow, std::vector<Json>{"$RESOURCE/**"});

  // Of the core commands, only the default groups' 92 are granted.
  size_t core = 0;
  // Grant keys drop the "core:" part of the catalogue key, so the modules are listed by their
  // short names. The closing bar makes the prefix match a whole module name, and each match adds
  // 1.
  for (const auto& m : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    for (const auto& [key, list] : grants().grants) core += key.starts_with(std::string("plugin:") + m + "|");
  EXPECT_EQ(core, 92u);
}

std::string read(const std::string& path) {
  // Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty
  // string, so a missing copy appears as a mismatch in CanonicalDump.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The canonical text of the catalogues and grants, compared whole with the reviewed copy.
// TOVRA_UPDATE_DUMPS=1 rewrites the copy after a deliberate change.
TEST(Catalogues, CanonicalDump) {
  const std::pair<std::string, std::string> dumps[] = {
      {std::string(TOVRA_ACL_FIXTURES) + "/catalogues.txt", dump(catalogues())},
      {std::string(TOVRA_ACL_FIXTURES) + "/grants.txt", dump(grants())}};
  for (const auto& [path, text] : dumps) {
    // Only the exact value "1" rewrites the copy. The temporary stream closes at the end of its
    // statement, so the comparison below already reads the new file.
    if (const char* update = std::getenv("TOVRA_UPDATE_DUMPS"); update && std::string_view(update) == "1")
      std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(text, read(path)) << path;
  }
}

TEST(Catalogues, BrokenDataIsRefused) {
  // The only command is "go", so "allow-stop" matches nothing and the catalogue is refused while
  // it is being built, before any grants are considered.
  Json data = Json::parse(R"({"frameworkVersionCommand": "x", "catalogues": {
      "a": {"commands": ["go"], "default": ["allow-stop"]}}})");
  auto built = build_catalogues(data);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "catalogue a: group default names an unknown member allow-stop");

  // This catalogue is valid, with an empty default group, so building succeeds; the unknown
  // "a:allow-run" is found only when the grants are resolved against it.
  data = Json::parse(R"({"frameworkVersionCommand": "x", "catalogues": {"a": {"commands": ["go"], "default": []}},
      "grants": {"windows": ["main"], "permissions": ["a:allow-run"]}})");
  built = build_catalogues(data);
  ASSERT_TRUE(built) << built.error();
  auto resolved = resolve_grants(*built, data, Json::object());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "permission a:allow-run not found");
}

}  // namespace
}  // namespace tovra::acl
