#include <fmt/format.h>

#include "framework/data_dir.h"
#include "framework/log.h"
#include "storage/schema.h"
#include "storage/storage.h"

namespace tovra::storage {

Result<std::shared_ptr<StorageState>> open_user_database(const std::filesystem::path& data_dir) {
  auto path = data_dir / kDatabaseFile;
  log::info(kLogTarget, "Opening storage database at {:?}", path.string());
  // The connection is only ever used under the store's own lock, so SQLite's mutex is not needed.
  auto db = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(fmt::format("Failed to open tovra_data.db: {}", db.error()));
  if (auto pragmas = db->exec(kConnectionPragmas); !pragmas)
    return fail(fmt::format("Failed to set PRAGMA: {}", pragmas.error()));
  if (auto schema = create_schema(*db); !schema)
    return fail(fmt::format("Failed to create tables: {}", schema.error()));
  log::info(kLogTarget, "Storage database ready");
  return std::make_shared<StorageState>(std::move(*db));
}

}  // namespace tovra::storage
