#pragma once
// The user data store: the user's records in tovra_data.db and the storage commands over it.
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "framework/command.h"
#include "framework/result.h"
#include "storage/store.h"

namespace tovra::storage {

inline constexpr std::string_view kDatabaseFile = "tovra_data.db";

// Opens (creating when missing) the user database in `data_dir`, sets the connection pragmas and
// runs the schema. Logs the opening and "Storage database ready"; a failure is one of
// "Failed to open tovra_data.db: {}", "Failed to set PRAGMA: {}", "Failed to create tables: {}".
Result<std::shared_ptr<StorageState>> open_user_database(const std::filesystem::path& data_dir);

// Every storage command, all synchronous.
std::span<const CommandSpec> commands();

}  // namespace tovra::storage
