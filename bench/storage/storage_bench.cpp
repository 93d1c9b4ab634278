// Bulk import and listings through the real command table, against the same work done with the
// sqlite3 library directly:
// - an import of N pins (10,000, 100,000, 1,000,000) written by the interface (JSON.stringify:
//   compact, members in the interface's order), against the same rows inserted in one
//   transaction with one prepared statement, values already in hand;
// - every listing command over 10,000 records, until the answer text the page receives is in
//   hand (the command's text answer, taken as the window takes it), against the plain select of
//   the same rows joined into the same array text. Records are stored either as a bulk import
//   writes them (the written form) or as the interface sends them one by one.
// run.sh repeats these with random interleaving; an import is paired with its reference by
// repetition, a listing runs with its reference in the same iterations.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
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
using tovra::OrderedJson;
using tovra::bench::Scratch;

// A record as the interface writes it: its fields in the interface's order.
OrderedJson make_pin(int i) {
  OrderedJson pin;
  pin["id"] = "pin-" + std::to_string(i);
  pin["name"] = "Pin " + std::to_string(i);
  pin["category"] = i % 3 ? "WATER" : "SHELTER";
  pin["latitude"] = 45.0 + i * 1e-5;
  pin["longitude"] = -122.0 - i * 1e-5;
  pin["priority"] = i % 5;
  pin["isActive"] = true;
  pin["isFavorite"] = i % 7 == 0;
  pin["notes"] = "Stocked with water and blankets; check every spring.";
  pin["createdAt"] = 1700000000000LL + i;
  pin["lastUpdated"] = 1700000000000LL + i;
  return pin;
}

std::string records_text(int n) {
  OrderedJson pins = OrderedJson::array();
  for (int i = 0; i < n; ++i) pins.push_back(make_pin(i));
  return pins.dump();
}

std::shared_ptr<tovra::App> open_store(const fs::path& dir) {
  auto app = tovra::main::assemble(tovra::main::default_settings());
  auto state = tovra::storage::open_user_database(dir);
  if (!state) throw std::runtime_error(state.error());
  app->states().manage(std::move(*state));
  return app;
}

// The answer as the window receives it: a value, or the text a command wrote itself.
struct Answer {
  bool ok = false;
  std::string text;
};

Answer call(tovra::App& app, const std::string& cmd, Json args) {
  std::promise<Answer> answer;
  auto done = answer.get_future();
  app.invoke(
      cmd, std::move(args), {},
      [&](tovra::Result<OrderedJson> r) {
        answer.set_value(r ? Answer{true, r->dump(-1, ' ', false, OrderedJson::error_handler_t::replace)}
                           : Answer{false, r.error()});
      },
      [&](std::string text) {
        answer.set_value({true, std::move(text)});
      });
  return done.get();
}

// ---- Bulk import --------------------------------------------------------------------------------

void BM_BulkImportPins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string records = records_text(n);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto app = open_store(scratch.path);
    state.ResumeTiming();
    auto count = call(*app, "storage_bulk_import_pins", {{"recordsJson", records}});
    if (!count.ok || count.text != std::to_string(n)) state.SkipWithError("import failed");
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

using Rows = std::vector<std::vector<tovra::storage::SqlValue>>;

// The rows of an import as the store writes them: the fields read, the record in its written form.
Rows pin_rows(int n) {
  Rows rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Json pin = Json::parse(make_pin(i).dump());
    rows.push_back(tovra::storage::read_fields(tovra::storage::kPins, pin, pin.dump()));
  }
  return rows;
}

void bind_row(sqlite3_stmt* stmt, const std::vector<tovra::storage::SqlValue>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    const auto& v = row[i];
    if (auto* s = std::get_if<std::string>(&v))
      sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* x = std::get_if<std::int64_t>(&v))
      sqlite3_bind_int64(stmt, index, *x);
    else if (auto* d = std::get_if<double>(&v))
      sqlite3_bind_double(stmt, index, *d);
    else
      sqlite3_bind_null(stmt, index);
  }
}

sqlite3* open_raw(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, std::string(tovra::storage::kConnectionPragmas).c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, std::string(tovra::storage::kSchemaScript).c_str(), nullptr, nullptr, nullptr);
  return db;
}

// The floor: one transaction, one prepared statement, values already in hand.
void BM_RawSqliteInsertPins(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Rows rows = pin_rows(n);
  const std::string sql = tovra::storage::insert_statement(tovra::storage::kPins);
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    sqlite3* db = open_raw(scratch.path / "raw.db");
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    for (const auto& row : rows) {
      bind_row(stmt, row);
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

// ---- Listings -----------------------------------------------------------------------------------

constexpr int kListed = 10000;

struct Listing {
  const char* command;
  const tovra::storage::RecordTable* table;
  const char* select;  // the command's own statement
  Json args;
};

// Every listing command with its statement (the user-filtered tile listing binds 'u1').
const std::vector<Listing>& listings() {
  using namespace tovra::storage;
  static const std::vector<Listing> all = {
      {"storage_get_pins", &kPins,
       "SELECT data_json FROM user_pins WHERE is_active = 1 ORDER BY priority DESC, last_updated DESC", Json::object()},
      {"storage_get_destinations", &kDestinations,
       "SELECT data_json FROM emergency_destinations ORDER BY priority DESC, last_updated DESC", Json::object()},
      {"storage_get_vehicle_profiles", &kVehicleProfiles,
       "SELECT data_json FROM vehicle_profiles ORDER BY is_default DESC, last_used DESC", Json::object()},
      {"storage_get_pin_collections", &kPinCollections,
       "SELECT data_json FROM pin_collections WHERE is_active = 1 ORDER BY last_updated DESC", Json::object()},
      {"storage_get_shared_destinations", &kSharedDestinations,
       "SELECT data_json FROM shared_destinations WHERE status != 'expired' ORDER BY rowid DESC", Json::object()},
      {"storage_get_route_history", &kRouteHistory,
       "SELECT data_json FROM route_history ORDER BY calculated_at DESC LIMIT 10000", Json{{"limit", kListed}}},
      {"storage_get_tracks", &kTracks, "SELECT data_json FROM tracks ORDER BY last_updated DESC", Json::object()},
      {"storage_get_saved_trips", &kSavedTrips, "SELECT data_json FROM saved_trips ORDER BY updated_at DESC",
       Json::object()},
      {"storage_get_map_tiles", &kMapTiles,
       "SELECT data_json FROM map_tiles WHERE is_active = 1 ORDER BY last_used DESC", Json::object()},
  };
  return all;
}

// A record for any of the listed tables, in the interface's field order; every table's listed
// columns get values that keep the row listed.
OrderedJson make_record(int i) {
  OrderedJson r = make_pin(i);
  r["status"] = "accepted";
  r["expiresAt"] = 1800000000000LL;
  r["calculatedAt"] = 1700000000000LL + i;
  r["code"] = "tile-" + std::to_string(i);
  r["userId"] = "u1";
  r["bounds"] = OrderedJson::array({-122.5, 45.0, -122.0, 45.5});
  r["lastUsed"] = 1700000000000LL + i;
  r["updatedAt"] = "2024-05-0" + std::to_string(1 + i % 9) + "T10:00:00Z";
  r["route"] = OrderedJson{{"from", "Home"}, {"to", "Shelter " + std::to_string(i)}, {"distanceKm", 3.25 + i % 10}};
  return r;
}

// Stores of 10,000 records in every listed table: one whose records are in their written form
// (as a bulk import stores them), one whose records are as the interface sent them.
struct ListingStore {
  Scratch scratch;
  std::shared_ptr<tovra::App> app;
  explicit ListingStore(bool written_form) {
    {
      sqlite3* db = open_raw(scratch.path / tovra::storage::kDatabaseFile);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const auto& listing : listings()) {
        std::string sql = tovra::storage::insert_statement(*listing.table);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        for (int i = 0; i < kListed; ++i) {
          std::string sent = make_record(i).dump();
          Json record = Json::parse(sent);
          bind_row(stmt, tovra::storage::read_fields(*listing.table, record, written_form ? record.dump() : sent));
          if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
          sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
    app = open_store(scratch.path);
  }
};

ListingStore& listing_store(bool written_form) {
  static ListingStore written(true);
  static ListingStore as_sent(false);
  return written_form ? written : as_sent;
}

// A listing command through the command table, until its answer text is in hand, and the
// reference: the same select read with the sqlite3 library, its rows joined into the array text
// (the answer itself when the records are in their written form). Every iteration runs both, back
// to back, the first of the two taking turns, so that both see the same phase of the machine; the
// counters give each side's mean time over the repetition's pairs.
void BM_ListingPair(benchmark::State& state, size_t which, bool written_form) {
  using clock = std::chrono::steady_clock;
  const Listing& listing = listings()[which];
  auto& store = listing_store(written_form);
  sqlite3* db = nullptr;
  sqlite3_open_v2((store.scratch.path / tovra::storage::kDatabaseFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string ours_text = call(*store.app, listing.command, listing.args).text;
  std::chrono::duration<double> ours{0}, reference{0};
  size_t last_size = 0;  // the reference reserves what its last answer took, as the listing does
  bool reference_first = false;
  bool checked = false;
  auto run_ours = [&] {
    auto start = clock::now();
    auto answer = call(*store.app, listing.command, listing.args);
    ours += clock::now() - start;
    if (!answer.ok || answer.text.size() < kListed) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(answer);
  };
  auto run_reference = [&] {
    auto start = clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, listing.select, -1, &stmt, nullptr);
    std::string text = "[";
    text.reserve(last_size + last_size / 8);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (text.size() > 1) text.push_back(',');
      text.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    text.push_back(']');
    sqlite3_finalize(stmt);
    reference += clock::now() - start;
    last_size = text.size();
    // Where the records are in their written form, the plain text is the very answer.
    if (!checked && written_form && text != ours_text) state.SkipWithError("not the same answer text");
    checked = true;
    benchmark::DoNotOptimize(text);
  };
  for (auto _ : state) {
    auto before = ours + reference;
    if (reference_first) {
      run_reference();
      run_ours();
    } else {
      run_ours();
      run_reference();
    }
    reference_first = !reference_first;
    state.SetIterationTime((ours + reference - before).count());
  }
  sqlite3_close_v2(db);
  auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours.count() * 1000 / n;
  state.counters["reference_ms"] = reference.count() * 1000 / n;
  state.SetItemsProcessed(state.iterations() * kListed);
}

const bool registered = [] {
  for (size_t i = 0; i < listings().size(); ++i) {
    for (bool written_form : {true, false}) {
      std::string kind = written_form ? "written" : "as_sent";
      std::string name = std::string(listings()[i].command) + "/" + kind;
      benchmark::RegisterBenchmark(("BM_ListingPair/" + name).c_str(), BM_ListingPair, i, written_form)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(20)
          ->UseManualTime();
    }
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_BulkImportPins)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_RawSqliteInsertPins)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
