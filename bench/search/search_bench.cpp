// Search speed over a million rows: sqlite_search_query through the command table (the answer
// awaited: the command runs on a lane and answers from there) against the same statement run
// through SQLite directly, and geocode_address over an address database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "common/scratch.h"
#include "framework/app.h"
#include "framework/sqlite.h"
#include "main/startup.h"

namespace {

namespace fs = std::filesystem;
using tovra::Json;
using tovra::OrderedJson;
using tovra::Result;

constexpr int kRows = 1'000'000;
// Both the command and the direct benchmark run this text. Its LIMIT has to agree with
// kWantedRows, which both check after their loops.
constexpr const char* kSearchSql = "SELECT rowid, name, city FROM places WHERE places MATCH ?1 LIMIT 50";
// An FTS5 prefix query. Of the generated words only "stone" begins this way, and it can fall in
// either of two word slots, so about 1 - (29/30)^2 = 6.6% of the rows match, some 65,000 of a
// million, and the LIMIT is always what ends the search.
constexpr const char* kPrefix = "sto*";
constexpr size_t kWantedRows = 50;

// The row builders index this with a literal rng() % 30, so the array must keep at least 30
// entries. The same goes for the 8 of the suffixes and cities.
const char* kWords[] = {"main",   "oak",     "maple", "pine",   "cedar",  "elm",    "view",   "lake",
                        "hill",   "park",    "river", "spring", "stone",  "church", "mill",   "north",
                        "south",  "west",    "east",  "market", "school", "forest", "meadow", "bridge",
                        "garden", "station", "union", "valley", "ridge",  "sunset"};
const char* kSuffixes[] = {"ST", "AVE", "RD", "LN", "DR", "CT", "WAY", "BLVD"};
const char* kCities[] = {"SPRINGFIELD", "RIVERSIDE", "FRANKLIN", "GREENVILLE",
                         "BRISTOL",     "CLINTON",   "FAIRVIEW", "SALEM"};

struct Fixture {
  tovra::bench::Scratch scratch;
  fs::path search_db;
  fs::path address_db;
  std::shared_ptr<tovra::App> app;

  Fixture() {
    // Set before assemble(), so that code looking up the XDG data directory from then on gets the
    // scratch one instead of the user's.
    setenv("XDG_DATA_HOME", scratch.path.c_str(), 1);
    search_db = scratch.path / "places.db";
    address_db = scratch.path / "addresses.sqlite";
    build_search_db();
    build_address_db();
    app = tovra::main::assemble(tovra::main::default_settings());
    auto opened = call("sqlite_search_open", {{"dbName", "places"}, {"localPath", search_db.string()}});
    auto loaded = call("init_geocoding", {{"regionId", "bench"}, {"dbPath", address_db.string()}});
    if (!opened || !loaded) std::abort();
  }
  // Runs before any member is destroyed, so the app and the scratch directory still exist while
  // the runtime shuts down.
  ~Fixture() { app->runtime().shutdown(); }

  // Invokes a command and waits for its answer, wherever the command runs.
  Result<OrderedJson> call(const std::string& name, Json args) {
    std::promise<Result<OrderedJson>> promise;
    auto future = promise.get_future();
    // The callback holds the promise by reference, which works because get() keeps this frame
    // alive until the answer is set. It must be called exactly once: a second set_value would
    // throw, and no call at all would block here forever.
    app->invoke(name, std::move(args), {}, [&](Result<OrderedJson> r) { promise.set_value(std::move(r)); });
    return future.get();
  }

  // Inserts kRows rows through one prepared statement in one transaction, which spares a commit
  // per row. `bind` sets the parameters of row i, and any failed step aborts the program, so no
  // benchmark runs on a partial database.
  static void fill(const fs::path& path, const std::string& schema, const std::string& insert, int params,
                   const std::function<void(tovra::sqlite::Statement&, std::mt19937&, int)>& bind) {
    auto db = tovra::sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !db->exec(schema) || !db->exec("BEGIN")) std::abort();
    auto stmt = tovra::sqlite::Statement::prepare(*db, insert);
    if (!stmt) std::abort();
    // The fixed seed gives a build the same rows on every run, so timings stay comparable.
    std::mt19937 rng(7);
    for (int i = 0; i < kRows; ++i) {
      bind(*stmt, rng, i);
      if (!stmt->run()) std::abort();
      stmt->reset();
    }
    (void)params;
    *stmt = tovra::sqlite::Statement();
    if (!db->exec("COMMIT")) std::abort();
  }

  void build_search_db() {
    fill(search_db, "CREATE VIRTUAL TABLE places USING fts5(name, city)", "INSERT INTO places VALUES (?1, ?2)", 2,
         [](tovra::sqlite::Statement& s, std::mt19937& rng, int i) {
           // House numbers cycle through 1 to 9999: i = 9998 gives 9999 and i = 9999 gives 1
           // again.
           std::string name = std::to_string(i % 9999 + 1) + " " + kWords[rng() % 30] + " " + kWords[rng() % 30] + " " +
                              kSuffixes[rng() % 8];
           (void)s.bind_text(1, name);
           (void)s.bind_text(2, kCities[rng() % 8]);
         });
  }

  // Coordinates spread over latitudes 32 to just under 42 and longitudes -124 to just under -114,
  // and zip codes run from 90000 to 99998, always five digits.
  void build_address_db() {
    fill(address_db, "CREATE TABLE addresses (address TEXT, city TEXT, state TEXT, zipcode TEXT, lat REAL, lon REAL)",
         "INSERT INTO addresses VALUES (?1, ?2, 'CA', ?3, ?4, ?5)", 5,
         [](tovra::sqlite::Statement& s, std::mt19937& rng, int i) {
           std::string address = std::to_string(i % 9999 + 1) + " " + kWords[rng() % 30] + " " + kSuffixes[rng() % 8];
           for (auto& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           (void)s.bind_text(1, address);
           (void)s.bind_text(2, kCities[rng() % 8]);
           (void)s.bind_text(3, std::to_string(90000 + rng() % 9999));
           (void)s.bind_double(4, 32.0 + (rng() % 1000000) / 100000.0);
           (void)s.bind_double(5, -124.0 + (rng() % 1000000) / 100000.0);
         });
  }
};

// Built on the first call and shared by all benchmarks. Each calls it ahead of its timed loop, so
// filling the databases is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SqliteSearchQueryCommand(benchmark::State& state) {
  auto& f = fixture();
  const Json args = {{"dbName", "places"}, {"sql", kSearchSql}, {"params", {kPrefix}}};
  size_t rows = 0;
  for (auto _ : state) {
    // `call` takes its arguments by value, so each timed iteration includes a copy of `args` as
    // well as the wait for the answer.
    auto answer = f.call("sqlite_search_query", args);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    rows = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  if (rows != kWantedRows) state.SkipWithError("the command answered another number of rows than the statement gives");
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel("command table");
}

void BM_SqliteSearchQueryDirect(benchmark::State& state) {
  auto& f = fixture();
  // Opened once, outside the timing. SQLITE_OPEN_NOMUTEX drops the connection's own locking, so it
  // must stay with one thread at a time, as it does in this loop.
  auto db = tovra::sqlite::Connection::open(f.search_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // Prepared and finalized in every iteration, so the reference time includes compiling the
    // statement.
    sqlite3_prepare_v2(db->get(), kSearchSql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, kPrefix, -1, SQLITE_TRANSIENT);
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
      ++rows;
    }
    sqlite3_finalize(stmt);
  }
  if (rows != kWantedRows) state.SkipWithError("the statement gave another number of rows than expected");
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel("SQLite directly (reference)");
}

void BM_GeocodeAddress(benchmark::State& state) {
  auto& f = fixture();
  const Json args = {{"query", "main st"}, {"limit", 10}};
  size_t hits = 0;
  for (auto _ : state) {
    auto answer = f.call("geocode_address", args);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    hits = answer->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_ReverseGeocode(benchmark::State& state) {
  auto& f = fixture();
  // The centre of the generated coordinate range, so addresses lie on all sides of the point.
  const Json args = {{"lat", 37.0}, {"lon", -119.0}};
  for (auto _ : state) benchmark::DoNotOptimize(f.call("reverse_geocode", args));
}

// Real time: the commands' work happens on other threads.
BENCHMARK(BM_SqliteSearchQueryCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SqliteSearchQueryDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GeocodeAddress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReverseGeocode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
