/*
 * Turns interface calls into operations on a shared set of named database connections. A command
 * first fetches the state and its arguments, and a failure there is returned before any connection
 * is touched. The table at the end ties command names to handlers.
 */
#include "sqlite_search/commands.h"

#include "framework/app.h"
#include "sqlite_search/search_db.h"
#include "sqlite_search/sqlite_search_state.h"

namespace tovra::sqlite_search {
namespace {

Result<OrderedJson> sqlite_search_open(const Invocation& inv) {
  auto state = TRY(inv.state<SqliteSearchState>());
  auto name = TRY(inv.arg<std::string>("dbName"));
  auto path = TRY(inv.arg<std::string>("localPath"));
  // A failed open leaves an earlier connection of that name in place; a successful one replaces
  // it.
  TRY_VOID(open_named(*state, name, path));
  return nullptr;
}

Result<OrderedJson> sqlite_search_is_open(const Invocation& inv) {
  auto state = TRY(inv.state<SqliteSearchState>());
  auto name = TRY(inv.arg<std::string>("dbName"));
  return is_open(*state, name);
}

Result<OrderedJson> sqlite_search_close(const Invocation& inv) {
  auto state = TRY(inv.state<SqliteSearchState>());
  auto name = TRY(inv.arg<std::string>("dbName"));
  // Closing a name that is not open also succeeds.
  close_named(*state, name);
  return nullptr;
}

Result<OrderedJson> sqlite_search_query(const Invocation& inv) {
  auto state = TRY(inv.state<SqliteSearchState>());
  auto name = TRY(inv.arg<std::string>("dbName"));
  auto sql = TRY(inv.arg<std::string>("sql"));
  auto params = TRY(inv.arg<std::vector<Json>>("params"));
  // The list becomes one JSON array whose length must equal the statement's parameter count, so a
  // statement without parameters needs an empty one.
  return query_named(*state, name, sql, Json(std::move(params)));
}

const CommandSpec kCommands[] = {
    {"sqlite_search_open", CommandKind::Sync, answer_from<sqlite_search_open>},
    {"sqlite_search_is_open", CommandKind::Sync, answer_from<sqlite_search_is_open>},
    {"sqlite_search_close", CommandKind::Sync, answer_from<sqlite_search_close>},
    {"sqlite_search_query", CommandKind::Sync, answer_from<sqlite_search_query>},
};

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

}  // namespace tovra::sqlite_search
