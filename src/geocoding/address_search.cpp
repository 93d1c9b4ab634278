/*
 * Opens per-region SQLite address databases and answers text and coordinate searches from them.
 * load_region checks a file and puts its connection and id into the shared GeocodingState; both
 * searches then walk the region ids, look up each connection and run one prepared statement per
 * region. The searches keep the connections mutex for their whole run, so a connection is neither
 * replaced nor used by two threads meanwhile. Text hits are joined in region order, while the
 * coordinate search keeps only the closest row of all regions.
 */
#include "geocoding/address_search.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "framework/data_dir.h"
#include "framework/log.h"
#include "geocoding/commands.h"
#include "routing/text.h"

namespace tovra::geocoding {
namespace {

// The one pattern ?1 is tried on three columns, and the CASE ranks a row by the first that
// matches: street, then city, then postal code. The limit ?2 holds for one region's database, not
// for the whole answer.
constexpr std::string_view kForwardSql =
    "SELECT address, city, state, zipcode, lat, lon FROM addresses "
    "WHERE UPPER(address) LIKE ?1 OR UPPER(city) LIKE ?1 OR zipcode LIKE ?1 "
    "ORDER BY CASE WHEN UPPER(address) LIKE ?1 THEN 1 WHEN UPPER(city) LIKE ?1 THEN 2 ELSE 3 END "
    "LIMIT ?2";

// The empty fifth column moves lat, lon and dist_sq to indexes 5, 6 and 7, whereas the forward
// statement has lat and lon at 4 and 5. The BETWEEN box limits the candidates before they are
// sorted by squared distance in degrees.
constexpr std::string_view kReverseSql =
    "SELECT address, city, state, zipcode, '', lat, lon, "
    "((?1 - lat) * (?1 - lat) + (?2 - lon) * (?2 - lon)) as dist_sq FROM addresses "
    "WHERE lat BETWEEN ?1 - ?3 AND ?1 + ?3 AND lon BETWEEN ?2 - ?4 AND ?2 + ?4 "
    "ORDER BY dist_sq LIMIT 1";

// Half the side of the box: a query at latitude 40 considers rows from 39.99 to 40.01.
constexpr double kSearchBoxDegrees = 0.01;
constexpr double kMetresPerDegree = 111000.0;

// The framework adds the path to SQLite's "unable to open" text; the answer carries SQLite's
// own text.
std::string sqlite_open_error(std::string text, const std::string& path) {
  const std::string suffix = ": " + path;
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// A text column that is really TEXT and valid UTF-8.
std::optional<std::string> read_text(const sqlite::Statement& stmt, int col) {
  // SQLite would convert a number to text on request, so the stored type is tested first: a postal
  // code stored as an integer makes the column unreadable here.
  if (stmt.column_type(col) != SQLITE_TEXT) return std::nullopt;
  std::string value = stmt.column_text(col);
  if (lossy_utf8(value) != value) return std::nullopt;
  return value;
}

// Integers are accepted because a whole coordinate such as 40 may be stored as one; NULL, text and
// blobs give nullopt.
std::optional<double> read_number(const sqlite::Statement& stmt, int col) {
  int type = stmt.column_type(col);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
  return stmt.column_double(col);
}

struct AddressRow {
  std::string address, city, state, zipcode;
};

// Both statements must keep address, city, state and zipcode as columns 0 to 3. One unreadable
// column rejects the whole row.
std::optional<AddressRow> read_address(const sqlite::Statement& stmt) {
  auto address = read_text(stmt, 0);
  auto city = read_text(stmt, 1);
  auto state = read_text(stmt, 2);
  auto zipcode = read_text(stmt, 3);
  if (!address || !city || !state || !zipcode) return std::nullopt;
  return AddressRow{std::move(*address), std::move(*city), std::move(*state), std::move(*zipcode)};
}

// One region's hits, in the statement's order; rows that cannot be read are skipped and a
// failure while stepping ends the region's rows.
Result<void> search_region(const sqlite::Connection& db, const std::string& region_id, const std::string& pattern,
                           std::uint32_t limit, OrderedJson& hits) {
  auto stmt = sqlite::Statement::prepare(db, kForwardSql);
  if (!stmt) return fail(fmt::format("Query preparation failed: {}", stmt.error()));
  if (auto b = stmt->bind_text(1, pattern); !b) return fail(fmt::format("Query execution failed: {}", b.error()));
  if (auto b = stmt->bind_int64(2, limit); !b) return fail(fmt::format("Query execution failed: {}", b.error()));
  for (;;) {
    auto row = stmt->step();
    // A failed step and the end of the rows are treated alike, so hits already collected are kept.
    if (!row || !*row) break;
    auto address = read_address(*stmt);
    auto lat = read_number(*stmt, 4);
    auto lon = read_number(*stmt, 5);
    // A skipped row has already counted towards the statement's LIMIT, so a region may give fewer
    // hits than the limit although more rows match.
    if (!address || !lat || !lon) continue;
    OrderedJson hit = OrderedJson::object();
    hit["address"] = std::move(address->address);
    hit["city"] = std::move(address->city);
    hit["state"] = std::move(address->state);
    hit["zipcode"] = std::move(address->zipcode);
    hit["lat"] = *lat;
    hit["lon"] = *lon;
    // The score is the same for each hit; the ranking lies only in the order of the array.
    hit["score"] = 1.0;
    hit["source"] = fmt::format("TIGER/{}", region_id);
    hits.push_back(std::move(hit));
  }
  return {};
}

struct Nearest {
  AddressRow row;
  double distance_meters = 0;
};

// Failures and an empty box both give nullopt, so a region that cannot be queried does not stop
// reverse_geocode from trying the others.
std::optional<Nearest> nearest_in_region(const sqlite::Connection& db, double lat, double lon) {
  auto stmt = sqlite::Statement::prepare(db, kReverseSql);
  if (!stmt) return std::nullopt;
  if (!stmt->bind_double(1, lat) || !stmt->bind_double(2, lon) || !stmt->bind_double(3, kSearchBoxDegrees) ||
      !stmt->bind_double(4, kSearchBoxDegrees))
    return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto address = read_address(*stmt);
  auto row_lat = read_number(*stmt, 5);
  auto row_lon = read_number(*stmt, 6);
  auto dist_sq = read_number(*stmt, 7);
  if (!address || !row_lat || !row_lon || !dist_sq) return std::nullopt;
  // The statement leaves the distance squared because sorting does not need the root. Offsets of
  // 0.003 and 0.004 degrees give 0.000025, whose root 0.005 becomes 555 metres.
  return Nearest{std::move(*address), std::sqrt(*dist_sq) * kMetresPerDegree};
}

}  // namespace

Result<void> load_region(GeocodingState& state, const std::string& region_id, const std::string& db_path) {
  log::info(kLogTarget, "Loading geocoding database for region '{}' from: {}", region_id, db_path);

  // The file must exist before the open call, because SQLITE_OPEN_CREATE would make a new empty
  // database at a mistyped path. A NUL byte is refused since c_str() would end there and stat
  // would test a different path.
  struct stat st {};
  if (db_path.find('\0') != std::string::npos || ::stat(db_path.c_str(), &st) != 0)
    return fail(fmt::format("Database file does not exist: {}", db_path));

  // The path comes from the interface and the file from a download: no URI interpretation.
  auto db = sqlite::Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(fmt::format("Failed to open database: {}", sqlite_open_error(db.error(), db_path)));

  auto check =
      sqlite::Statement::prepare(*db, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='addresses'");
  if (!check) return fail(fmt::format("Failed to verify database schema: {}", check.error()));
  auto row = check->step();
  if (!row) return fail(fmt::format("Failed to verify database schema: {}", row.error()));
  if (!*row) return fail("Failed to verify database schema: Query returned no rows");
  bool has_table = check->column_int64(0) != 0;
  // Releases the statement while its connection is still in place; the connection is closed on the
  // failure below or moved into the state after it.
  check = sqlite::Statement();
  if (!has_table) return fail("Invalid address database: 'addresses' table not found");

  {
    // Both mutexes are held from here to the end of the block, so a search cannot meet the new
    // connection without its id in the list.
    std::lock_guard connections_lock(state.connections_mutex);
    state.connections.insert_or_assign(region_id, std::move(*db));
    std::lock_guard regions_lock(state.loaded_regions_mutex);
    auto& regions = state.loaded_regions;
    // Loading a region again keeps its place and adds no second id, which would make a search over
    // all regions return its hits twice.
    if (std::find(regions.begin(), regions.end(), region_id) == regions.end()) regions.push_back(region_id);
    log::info(kLogTarget, "Geocoding database loaded for region: {}", region_id);
  }
  return {};
}

Result<OrderedJson> geocode_address(GeocodingState& state, const std::string& query,
                                    const std::optional<std::string>& region_id, std::uint32_t limit) {
  log::debug(kLogTarget, "Geocoding query: '{}' in region {}", query,
             region_id ? fmt::format("Some({:?})", *region_id) : std::string("None"));
  // The connections are opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own and
  // this mutex must be held while statements run.
  std::lock_guard connections_lock(state.connections_mutex);

  std::vector<std::string> regions;
  if (region_id) {
    regions.push_back(*region_id);
  } else {
    // The ids are copied, so this mutex is free again before the queries run and a folder listing
    // need not wait for them.
    std::lock_guard regions_lock(state.loaded_regions_mutex);
    regions = state.loaded_regions;
  }
  if (regions.empty()) return fail("No geocoding databases loaded. Please download address data first.");

  // Upper-cased to match the UPPER() columns: "main st" becomes "%MAIN ST%". An empty query
  // becomes "%%", which matches any text.
  const std::string pattern = "%" + routing::to_upper_full(query) + "%";
  OrderedJson hits = OrderedJson::array();
  for (const auto& region : regions) {
    auto it = state.connections.find(region);
    // A region named by the caller but not loaded is skipped, so the answer is then an empty array
    // and not an error.
    if (it == state.connections.end()) continue;
    // A statement that cannot be prepared or bound ends the whole search, and the hits of earlier
    // regions are dropped.
    TRY_VOID(search_region(it->second, region, pattern, limit, hits));
  }
  // Each region may add up to the limit: with limit 10, two regions can give 20 hits, of which the
  // first 10 stay. Regions loaded earlier therefore take precedence over better matches in later
  // ones.
  if (hits.size() > limit) hits.erase(hits.begin() + limit, hits.end());
  return hits;
}

Result<OrderedJson> reverse_geocode(GeocodingState& state, double lat, double lon) {
  log::debug(kLogTarget, "Reverse geocoding: ({}, {})", lat, lon);
  std::lock_guard connections_lock(state.connections_mutex);
  std::lock_guard regions_lock(state.loaded_regions_mutex);
  if (state.loaded_regions.empty()) return fail("No geocoding databases loaded.");

  std::optional<Nearest> best;
  for (const auto& region : state.loaded_regions) {
    auto it = state.connections.find(region);
    if (it == state.connections.end()) continue;
    auto found = nearest_in_region(it->second, lat, lon);
    // The strict comparison keeps the region loaded first when two distances are equal.
    if (found && (!best || best->distance_meters > found->distance_meters)) best = std::move(found);
  }
  if (!best) return fail("No address found near coordinates");

  OrderedJson result = OrderedJson::object();
  result["address"] = std::move(best->row.address);
  result["city"] = std::move(best->row.city);
  result["state"] = std::move(best->row.state);
  result["zipcode"] = std::move(best->row.zipcode);
  result["county"] = "";
  result["distance_meters"] = best->distance_meters;
  return result;
}

}  // namespace tovra::geocoding
