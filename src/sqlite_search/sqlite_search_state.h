#pragma once
// Open search databases by the name the interface gave them; at most one connection per name.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/sqlite.h"

namespace tovra::sqlite_search {

struct SqliteSearchState {
  static constexpr std::string_view kTypeName = "tovra_maps_macos::sqlite_search::SqliteSearchState";

  std::mutex connections_mutex;
  std::map<std::string, sqlite::Connection> connections;
};

}  // namespace tovra::sqlite_search
