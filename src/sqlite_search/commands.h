#pragma once
// Named read-only search databases: sqlite_search_open, sqlite_search_is_open,
// sqlite_search_close and sqlite_search_query.
#include <span>

#include "framework/command.h"

namespace tovra::sqlite_search {

std::span<const CommandSpec> commands();

}  // namespace tovra::sqlite_search
