// Bulk import and listing through the real command table, against the same work done with the
// sqlite3 library directly: the inserts in one transaction, and a select whose rows are parsed
// and written out as the same answer text.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/scratch.h"
#include "framework/app.h"
#include "main/startup.h"
#include "storage/records.h"
#include "storage/schema.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using tovra::Json;

using tovra::bench::Scratch;

Json make_pin(int i) {
  return Json{{"id", "pin-" + std::to_string(i)},
              {"name", "Pin " + std::to_string(i)},
              {"category", i % 3 ? "WATER" : "SHELTER"},
              {"latitude", 45.0 + i * 1e-5},
              {"longitude", -122.0 - i * 1e-5},
              {"priority", i % 5},
              {"isActive", true},
              {"isFavorite", i % 7 == 0},
              {"syncStatus", "local-only"},
              {"createdAt", 1700000000000LL + i},
              {"lastUpdated", 1700000000000LL + i},
              {"notes", "Stocked with water and blankets; check every spring."}};
}

Json make_pins(int n) {
  Json pins = Json::array();
  for (int i = 0; i < n; ++i) pins.push_back(make_pin(i));
  return pins;
}

std::shared_ptr<tovra::App> open_store(const fs::path& dir) {
  auto app = tovra::main::assemble(tovra::main::default_settings());
  auto state = tovra::storage::open_user_database(dir);
  if (!state) throw std::runtime_error(state.error());
  app->states().manage(std::move(*state));
  return app;
}

// The answer as the web view receives it (ordered JSON), without converting it back.
tovra::Result<tovra::OrderedJson> call(tovra::App& app, const std::string& cmd, Json args) {
  std::promise<tovra::Result<tovra::OrderedJson>> answer;
  auto done = answer.get_future();
  app.invoke(cmd, std::move(args), {}, [&](tovra::Result<tovra::OrderedJson> r) { answer.set_value(std::move(r)); });
  return done.get();
}

void BM_BulkImportPins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string records = make_pins(n).dump();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto app = open_store(scratch.path);
    state.ResumeTiming();
    auto count = call(*app, "storage_bulk_import_pins", {{"recordsJson", records}});
    if (!count || *count != n) state.SkipWithError("import failed");
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The floor: one transaction, one prepared statement, values already in hand.
void BM_RawSqliteInsertPins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Json pins = make_pins(n);
  std::vector<std::vector<tovra::storage::SqlValue>> rows;
  for (const auto& pin : pins) {
    std::string text = pin.dump();
    rows.push_back(tovra::storage::read_fields(tovra::storage::kPins, pin, text));
  }
  const std::string sql = tovra::storage::insert_statement(tovra::storage::kPins);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    sqlite3* db = nullptr;
    sqlite3_open_v2((scratch.path / "raw.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, std::string(tovra::storage::kConnectionPragmas).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, std::string(tovra::storage::kSchemaScript).c_str(), nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        const auto& v = row[i];
        if (auto* s = std::get_if<std::string>(&v)) sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (auto* x = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(stmt, index, *x);
        else if (auto* d = std::get_if<double>(&v)) sqlite3_bind_double(stmt, index, *d);
        else sqlite3_bind_null(stmt, index);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("raw insert failed");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Where the import's time goes beyond the inserts: reading the array, writing elements back.
void BM_ParseRecords(benchmark::State& state) {
  const std::string records = make_pins(static_cast<int>(state.range(0))).dump();
  for (auto _ : state) {
    auto parsed = tovra::parse_json(records);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}

void BM_WriteBackRecords(benchmark::State& state) {
  const Json pins = make_pins(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& pin : pins) total += tovra::storage::compact_json(pin).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The answer text as the window layer writes it for the page.
template <class J>
std::string answer_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// A store holding n pins, shared by the listing and its reference.
struct PinStore {
  Scratch scratch;
  std::shared_ptr<tovra::App> app;
  explicit PinStore(int n) : app(open_store(scratch.path)) {
    if (!call(*app, "storage_bulk_import_pins", {{"recordsJson", make_pins(n).dump()}})) std::abort();
  }
};

PinStore& pin_store(int n) {
  static PinStore store(n);
  return store;
}

// storage_get_pins through the command table, until the answer text the page receives.
void BM_GetPins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& store = pin_store(n);
  for (auto _ : state) {
    auto pins = call(*store.app, "storage_get_pins", Json::object());
    if (!pins || pins->size() != static_cast<size_t>(n)) state.SkipWithError("listing failed");
    auto text = answer_text(*pins);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The reference for the listing: the same select read with the sqlite3 library, each row's JSON
// parsed, and the same answer text written.
void BM_SelectParseWritePins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& store = pin_store(n);
  sqlite3* db = nullptr;
  sqlite3_open_v2((store.scratch.path / tovra::storage::kDatabaseFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const char* sql = "SELECT data_json FROM user_pins WHERE is_active = 1 ORDER BY priority DESC, last_updated DESC";
  std::string ours = answer_text(*call(*store.app, "storage_get_pins", Json::object()));
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    Json rows = Json::array();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      rows.push_back(Json::parse(text));
    }
    sqlite3_finalize(stmt);
    auto text = answer_text(rows);
    if (text != ours) state.SkipWithError("not the same answer text");
    benchmark::DoNotOptimize(text);
  }
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * n);
}

// The floor for the listing: the same statement read with the sqlite3 library, rows kept as text.
void BM_RawSqliteSelectPins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& store = pin_store(n);
  sqlite3* db = nullptr;
  sqlite3_open_v2((store.scratch.path / tovra::storage::kDatabaseFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const char* sql = "SELECT data_json FROM user_pins WHERE is_active = 1 ORDER BY priority DESC, last_updated DESC";
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    if (rows.size() != static_cast<size_t>(n)) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// run.sh repeats these with random interleaving and pairs each with its reference by repetition.
BENCHMARK(BM_BulkImportPins)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawSqliteInsertPins)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ParseRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriteBackRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GetPins)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SelectParseWritePins)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RawSqliteSelectPins)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
