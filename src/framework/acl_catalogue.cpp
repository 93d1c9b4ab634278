// The permission catalogues, made from the literal lists of config/permissions.json by a few
// rules: every command of a module has an "allow-" and a "deny-" entry; the file-system catalogue
// adds command-set entries, three scope entries and six groups per directory key, and a handful
// of entries outside the rules.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "framework/acl.h"

namespace tovra::acl {
namespace {

// Turns the parsed permissions JSON into a CatalogueSet, and prints catalogues and grants as text.
// build_catalogues makes each catalogue on its own through catalogue_from, then runs check_members
// once the set is complete, since a group may name a member of a catalogue built later. Bad data
// surfaces either as a failed Result or as a Json exception, which build_catalogues catches, so
// the helpers here may throw freely. Within a catalogue, steps run in a fixed order because a
// later entry replaces an earlier one with the same identifier.
constexpr std::string_view kVersionPlaceholder = "{frameworkVersionCommand}";

// Used for entry identifiers only; the command names inside the entries keep their underscores. A
// command "read_file" thus gives the identifier "allow-read-file".
std::string hyphenated(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: an empty string is found at every position and the loop would
// not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// An item that is not a string makes get throw, which build_catalogues reports as a failure.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

PermissionEntry entry(std::string identifier, std::vector<std::string> allowed, std::vector<std::string> denied = {}) {
  PermissionEntry e;
  e.identifier = std::move(identifier);
  e.commands_allowed = std::move(allowed);
  e.commands_denied = std::move(denied);
  return e;
}

PermissionGroup default_group(std::vector<std::string> members) {
  return PermissionGroup{"default", "", std::move(members)};
}

// The last entry added under an identifier wins. The identifier is copied first because it serves
// both as the map key and inside the moved entry.
void add(PermissionCatalogue& catalogue, PermissionEntry e) {
  auto id = e.identifier;
  catalogue.permissions.insert_or_assign(std::move(id), std::move(e));
}

// The allow/deny pair of each command; `allows_more` widens some allow entries.
void add_command_pairs(PermissionCatalogue& catalogue, const std::vector<std::string>& commands,
                       const Json& allows_more) {
  for (const auto& command : commands) {
    std::vector<std::string> allowed{command};
    // The list replaces the command rather than adding to it, so it must name the command itself
    // for that to stay allowed. The deny entry below is never widened.
    if (allows_more.is_object() && allows_more.contains(command)) allowed = strings(allows_more[command]);
    add(catalogue, entry("allow-" + hyphenated(command), std::move(allowed)));
    add(catalogue, entry("deny-" + hyphenated(command), {}, {command}));
  }
}

std::string upper(std::string text) {
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The generated entries come first and the literal "entries" and "groups" last, so a literal one
// overrides a generated one of the same identifier.
void add_file_system_rules(PermissionCatalogue& catalogue, const Json& spec) {
  for (const auto& [id, commands] : spec.at("commandSets").items()) add(catalogue, entry(id, strings(commands)));

  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  for (const auto& key : spec.at("directoryKeys")) {
    auto name = key.get<std::string>();
    keys.emplace_back(name, std::vector<std::string>{"$" + upper(name)});
  }
  // Unlike the other keys, which have one variable each ("home" gives "$HOME"), "app" covers a
  // list of them, and its scope entries gather the paths of all.
  keys.emplace_back("app", strings(spec.at("appDirectories")));

  auto path = [](std::string p) { return Json{{"path", std::move(p)}}; };
  for (const auto& [key, variables] : keys) {
    PermissionEntry index = entry("scope-" + key + "-index", {});
    PermissionEntry children = entry("scope-" + key, {});
    PermissionEntry recursive = entry("scope-" + key + "-recursive", {});
    // The optional lists must exist before the loop pushes into them. These entries carry scope
    // only and allow no command.
    index.scope_allow.emplace();
    children.scope_allow.emplace();
    recursive.scope_allow.emplace();
    for (const auto& v : variables) {
      index.scope_allow->push_back(path(v));
      children.scope_allow->push_back(path(v));
      children.scope_allow->push_back(path(v + "/*"));
      recursive.scope_allow->push_back(path(v));
      recursive.scope_allow->push_back(path(v + "/**"));
    }
    add(catalogue, std::move(index));
    add(catalogue, std::move(children));
    add(catalogue, std::move(recursive));
    for (const auto& [pattern, members] : spec.at("directoryGroups").items()) {
      // The key goes into both the group's name and its members: with key "home", a pattern
      // "read-{D}" becomes "read-home".
      PermissionGroup group{replaced(pattern, "{D}", key), "", {}};
      for (const auto& m : members) group.members.push_back(replaced(m.get<std::string>(), "{D}", key));
      catalogue.groups.insert_or_assign(group.identifier, group);
    }
  }
  for (const auto& [id, commands] : spec.at("entries").items()) add(catalogue, entry(id, strings(commands)));
  for (const auto& [id, members] : spec.at("groups").items())
    catalogue.groups.insert_or_assign(id, PermissionGroup{id, "", strings(members)});
}

Result<PermissionCatalogue> catalogue_from(const std::string& key, const Json& spec, std::string_view version_command) {
  PermissionCatalogue catalogue;
  std::vector<std::string> commands;
  if (spec.contains("commands"))
    for (auto command : strings(spec["commands"]))
      commands.push_back(replaced(command, kVersionPlaceholder, version_command));
  add_command_pairs(catalogue, commands, spec.value("allowsMore", Json()));
  if (spec.contains("aliases")) {
    for (const auto& [alias, command] : spec["aliases"].items()) {
      auto target = command.get<std::string>();
      // Compared after the placeholder was filled in, so an alias must give the real command name.
      // The alias entries carry that target, not the alias, and do not take up its "allowsMore"
      // list.
      if (std::find(commands.begin(), commands.end(), target) == commands.end())
        return fail(fmt::format("catalogue {}: alias {} names an unknown command {}", key, alias, target));
      add(catalogue, entry("allow-" + hyphenated(alias), {target}));
      add(catalogue, entry("deny-" + hyphenated(alias), {}, {target}));
    }
  }
  if (key == "fs") add_file_system_rules(catalogue, spec);

  std::vector<std::string> members;
  // Members are entry identifiers, so the version command goes in hyphenated here, while the
  // command list above takes it as it is. "default" is required: without it, at throws.
  for (auto member : strings(spec.at("default")))
    members.push_back(replaced(member, kVersionPlaceholder, hyphenated(std::string(version_command))));
  catalogue.default_group = default_group(std::move(members));
  // Members refer to entries and groups by the same bare identifier, so one name for both would be
  // ambiguous.
  for (const auto& [id, group] : catalogue.groups)
    if (catalogue.permissions.contains(id))
      return fail(fmt::format("catalogue {}: {} is both an entry and a group", key, id));
  return catalogue;
}

// Every group member must name an entry or group that exists.
Result<void> check_members(const CatalogueSet& set) {
  auto resolves = [&](const std::string& home, const std::string& member) {
    std::string key = home, id = member;
    // The last colon splits because catalogue keys may hold colons themselves:
    // "core:window:default" means "default" in "core:window". Without a colon the member belongs
    // to the group's own catalogue.
    if (auto colon = member.rfind(':'); colon != std::string::npos) {
      key = member.substr(0, colon);
      id = member.substr(colon + 1);
    }
    auto it = set.find(key);
    if (it == set.end()) return false;
    const auto& c = it->second;
    // The default group is held outside the groups map, so it needs its own test.
    return c.permissions.contains(id) || c.groups.contains(id) || (id == "default" && c.default_group);
  };
  for (const auto& [key, catalogue] : set) {
    std::vector<const PermissionGroup*> groups;
    if (catalogue.default_group) groups.push_back(&*catalogue.default_group);
    for (const auto& [id, group] : catalogue.groups) groups.push_back(&group);
    for (const auto* group : groups)
      for (const auto& member : group->members)
        if (!resolves(key, member))
          return fail(fmt::format("catalogue {}: group {} names an unknown member {}", key, group->identifier, member));
  }
  return {};
}

}  // namespace

Result<CatalogueSet> build_catalogues(const Json& permissions) {
  try {
    CatalogueSet set;
    auto version_command = permissions.at("frameworkVersionCommand").get<std::string>();
    for (const auto& [key, spec] : permissions.at("catalogues").items()) {
      auto catalogue = catalogue_from(key, spec, version_command);
      if (!catalogue) return fail(catalogue.error());
      set.emplace(key, std::move(*catalogue));
    }
    if (auto checked = check_members(set); !checked) return fail(checked.error());
    return set;
  } catch (const Json::exception& e) {
    return fail(fmt::format("permission catalogues: {}", e.what()));
  }
}

namespace {

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string values(const std::vector<Json>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].dump();
  return out + "]";
}

}  // namespace

// Descriptions, platforms and the global scope schema are left out, so catalogues differing only
// in those give the same text. A scope list that is present but empty prints as "[]", an absent
// one not at all.
std::string dump(const CatalogueSet& catalogues) {
  std::string out;
  for (const auto& [key, c] : catalogues) {
    out += fmt::format("catalogue {}\n", key);
    if (c.default_group) out += fmt::format("  default {}\n", list(c.default_group->members));
    for (const auto& [id, e] : c.permissions) {
      out += fmt::format("  entry {} allow={} deny={}", id, list(e.commands_allowed), list(e.commands_denied));
      if (e.scope_allow) out += " scope-allow=" + values(*e.scope_allow);
      if (e.scope_deny) out += " scope-deny=" + values(*e.scope_deny);
      out += '\n';
    }
    for (const auto& [id, g] : c.groups) out += fmt::format("  group {} {}\n", id, list(g.members));
  }
  return out;
}

// Grants under one key keep their stored order, and command scopes follow in numeric order, 2
// before 10. A grant without a scope shows "-".
std::string dump(const GrantSet& grants) {
  std::string out;
  auto table = [&](std::string_view name, const std::map<std::string, std::vector<CommandGrant>>& rows) {
    for (const auto& [key, entries] : rows)
      for (const auto& g : entries)
        out += fmt::format("{} {} {} windows={} webviews={} scope={}\n", name, key,
                           g.origin.kind == GrantOrigin::Kind::Local ? "local" : "remote:" + g.origin.url_pattern,
                           list(g.windows), list(g.webviews), g.scope ? std::to_string(*g.scope) : "-");
  };
  table("grant", grants.grants);
  table("deny", grants.denials);
  for (const auto& [n, s] : grants.command_scopes)
    out += fmt::format("command-scope {} allow={} deny={}\n", n, values(s.allow), values(s.deny));
  for (const auto& [m, s] : grants.module_scopes)
    out += fmt::format("module-scope {} allow={} deny={}\n", m, values(s.allow), values(s.deny));
  out += fmt::format("own-commands-need-grants {}\n", grants.own_commands_need_grants);
  return out;
}

}  // namespace tovra::acl
