/*
 * Gathers the command lists of the application and its modules into one table, built on first use,
 * and finds commands in it by binary search. The constructor's sort is what find relies on, and
 * dispatch goes through find before it hands an invocation on.
 */
#include "main/command_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "alerts/commands.h"
#include "downloads/downloads.h"
#include "framework/app.h"
#include "geocoding/commands.h"
#include "main/app_commands.h"
#include "p2p/commands.h"
#include "routing/commands.h"
#include "sqlite_search/commands.h"
#include "storage/storage.h"

namespace tovra::main {

CommandTable::CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {
  std::sort(commands_.begin(), commands_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // After the sort equal names are neighbours, so comparing adjacent entries is enough. With a
  // duplicate, find would reach only the first of the two.
  auto dup = std::adjacent_find(commands_.begin(), commands_.end(),
                                [](const auto& a, const auto& b) { return a.name == b.name; });
  if (dup != commands_.end()) {
    std::fprintf(stderr, "command %.*s is in the table twice\n", static_cast<int>(dup->name.size()), dup->name.data());
    std::abort();
  }
}

const CommandTable& CommandTable::program() {
  static const CommandTable table = [] {
    std::vector<CommandSpec> all;
    auto add = [&](std::span<const CommandSpec> part) { all.insert(all.end(), part.begin(), part.end()); };
    add(app_commands());
    add(storage::commands());
    add(downloads::commands());
    add(routing::commands());
    add(geocoding::commands());
    add(sqlite_search::commands());
    add(alerts::commands());
    add(p2p::commands());
    return CommandTable(std::move(all));
  }();
  return table;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  // lower_bound gives the first name not below the one asked for, which may be a different name:
  // with only "a" and "c" in the table, "b" lands on "c" and the equality check answers null.
  auto it = std::lower_bound(commands_.begin(), commands_.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == commands_.end() || it->name != name) return nullptr;
  return &*it;
}

bool CommandTable::dispatch(Invocation inv) const {
  const CommandSpec* spec = find(inv.command());
  if (!spec) return false;
  tovra::dispatch(spec->command, std::move(inv));
  return true;
}

}  // namespace tovra::main
