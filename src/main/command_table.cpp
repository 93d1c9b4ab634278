#include "main/command_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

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
  auto it = std::lower_bound(commands_.begin(), commands_.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == commands_.end() || it->name != name) return nullptr;
  return &*it;
}

namespace {

// Commands that move or unpack files of any size: they run in the bounded transfer lane, where
// a cancellation token can stop them, so that no number of them holds back the short commands.
constexpr std::string_view kTransferCommands[] = {"download_to_file", "ensure_db_from_zip", "unzip_db",
                                                  "extract_archive"};

bool is_transfer(std::string_view name) {
  return std::find(std::begin(kTransferCommands), std::end(kTransferCommands), name) != std::end(kTransferCommands);
}

// Runs the handler; whatever it throws becomes the command's error answer.
void run_answering(CommandFn handler, const Invocation& inv) {
  try {
    handler(inv);
  } catch (const std::exception& e) {
    inv.reject(fmt::format("command {} failed: {}", inv.command(), e.what()));
  } catch (...) {
    inv.reject(fmt::format("command {} failed", inv.command()));
  }
}

}  // namespace

bool CommandTable::dispatch(Invocation inv) const {
  const CommandSpec* spec = find(inv.command());
  if (!spec) return false;
  auto handler = spec->handler;
  auto task = [handler, inv] { run_answering(handler, inv); };
  Runtime& runtime = inv.app().runtime();
  Result<void> started;
  // No command runs on the caller's thread, which is the window's: a synchronous command keeps
  // its meaning (answered once it has run, one at a time, in arrival order) on a lane of its own.
  if (spec->kind == CommandKind::Sync) started = runtime.spawn_in_order(std::move(task));
  else if (is_transfer(spec->name)) started = runtime.spawn_transfer([task = std::move(task)](const CancelToken&) { task(); });
  else started = runtime.try_spawn(std::move(task));
  if (!started) inv.reject(fmt::format("command {} could not be started: {}", inv.command(), started.error()));
  return true;
}

}  // namespace tovra::main
