// Commands through the dispatcher's lanes against the same handlers called in place (the
// reference: no lane, no thread hop), and the longest stall of a main loop while a bulk import
// of 200,000 records runs: on the in-order lane, against running it in place on the loop's thread.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/scratch.h"
#include "framework/app.h"
#include "main/command_table.h"
#include "main/startup.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using tovra::Json;

using tovra::bench::Scratch;

// Counts answers down to zero.
struct Countdown {
  std::mutex mutex;
  std::condition_variable zero;
  size_t left = 0;
  void done() {
    std::lock_guard lock(mutex);
    if (--left == 0) zero.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    zero.wait(lock, [&] { return left == 0; });
  }
};

constexpr int kBatch = 1000;

// arg 0: through the dispatcher; 1: the handler called in place.
void run_commands(benchmark::State& state, const char* command, Json args) {
  auto app = tovra::main::assemble(tovra::main::default_settings());
  const auto* spec = tovra::main::CommandTable::program().find(command);
  const bool in_place = state.range(0) == 1;
  for (auto _ : state) {
    Countdown countdown;
    countdown.left = kBatch;
    auto reply = [&](tovra::Result<tovra::OrderedJson> r) {
      benchmark::DoNotOptimize(r);
      countdown.done();
    };
    for (int i = 0; i < kBatch; ++i) {
      if (in_place)
        spec->command.run(tovra::Invocation(app, command, args, {}, reply));
      else
        app->invoke(command, args, {}, reply);
    }
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(in_place ? "in place (reference)" : "dispatcher");
}

void BM_SyncCommand(benchmark::State& state) { run_commands(state, "get_app_version", Json::object()); }
void BM_AsyncCommand(benchmark::State& state) {
  run_commands(state, "get_download_progress", Json{{"downloadId", "x"}});
}
BENCHMARK(BM_SyncCommand)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_AsyncCommand)->Arg(0)->Arg(1)->UseRealTime();

std::string pins_json(int n) {
  Json pins = Json::array();
  for (int i = 0; i < n; ++i)
    pins.push_back({{"id", "pin-" + std::to_string(i)},
                    {"name", "Pin " + std::to_string(i)},
                    {"category", i % 3 ? "WATER" : "SHELTER"},
                    {"latitude", 45.0 + i * 1e-5},
                    {"longitude", -122.0 - i * 1e-5},
                    {"priority", i % 5},
                    {"isActive", true},
                    {"createdAt", 1700000000000LL + i},
                    {"lastUpdated", 1700000000000LL + i},
                    {"notes", "Stocked with water and blankets; check every spring."}});
  return pins.dump();
}

struct Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  bool watching = false;  // from the moment the command is invoked
  Loop() { g_main_context_push_thread_default(context); }
  ~Loop() {
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

// arg 0: the import through the dispatcher (in-order lane); 1: in place on the loop's thread;
// 2: no import, the loop alone for 3 s (what the machine's load alone does to it).
void BM_ImportMainLoopStall(benchmark::State& state) {
  static const std::string records = pins_json(200'000);
  const bool in_place = state.range(0) == 1;
  const bool idle = state.range(0) == 2;
  double longest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto app = tovra::main::assemble(tovra::main::default_settings());
    auto store = tovra::storage::open_user_database(scratch.path);
    if (!store) {
      state.SkipWithError(store.error().c_str());
      return;
    }
    app->states().manage(std::move(*store));
    Loop loop;
    GSource* timer = g_timeout_source_new(1);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Loop*>(data);
          auto now = std::chrono::steady_clock::now();
          if (l->watching) l->longest = std::max(l->longest, now - l->last);
          l->last = now;
          return G_SOURCE_CONTINUE;
        },
        &loop, nullptr);
    g_source_attach(timer, loop.context);
    // The message as the intake thread hands it over, read off the loop's thread.
    Json args{{"recordsJson", records}};
    state.ResumeTiming();

    std::function<void()> start = [&] {
      loop.watching = true;
      loop.last = std::chrono::steady_clock::now();
      auto reply = [&](tovra::Result<tovra::OrderedJson> r) {
        if (!r) state.SkipWithError(r.error().c_str());
        g_main_context_invoke(
            loop.context,
            [](gpointer l) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop.loop);
      };
      if (in_place)
        tovra::main::CommandTable::program()
            .find("storage_bulk_import_pins")
            ->command.run(tovra::Invocation(app, "storage_bulk_import_pins", std::move(args), {}, reply));
      else
        app->invoke("storage_bulk_import_pins", std::move(args), {}, reply);
    };
    GSource* go = g_idle_source_new();
    g_source_set_callback(
        go,
        [](gpointer f) -> gboolean {
          (*static_cast<std::function<void()>*>(f))();
          return G_SOURCE_REMOVE;
        },
        &start, nullptr);
    g_source_attach(go, loop.context);
    g_source_unref(go);
    g_main_loop_run(loop.loop);
    // The gap still open when the answer came in counts too.
    loop.longest = std::max(loop.longest, std::chrono::steady_clock::now() - loop.last);
    g_source_destroy(timer);
    g_source_unref(timer);
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(loop.longest).count());
  }
  state.counters["longest_stall_ms"] = longest_ms;
  state.SetLabel(idle       ? "no import, loop alone (baseline)"
                 : in_place ? "in place on the loop (reference)"
                            : "in-order lane");
}
BENCHMARK(BM_ImportMainLoopStall)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
