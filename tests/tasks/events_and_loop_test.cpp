// The window's side of the task model: the event queue under a flood, and a bulk import while a
// main loop keeps turning.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "framework/events.h"
#include "main/startup.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tovra::EventQueue;
using tovra::Json;

namespace {

// Four threads push 250,000 events each, a million in all, into a queue limited to 1000 entries
// and 1 MiB. Nothing is taken meanwhile, so 1000 stay and the other 999,000 must be counted as
// dropped.
TEST(EventQueue, AFloodStaysWithinItsBoundsAndCountsWhatItDropped) {
  EventQueue queue(1000, 1u << 20);
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&queue, t] {
      for (int i = 0; i < 250'000; ++i)
        queue.push("disaster-alert", std::nullopt, fmt::format("{{\"t\":{},\"i\":{}}}", t, i));
    });
  for (auto& e : emitters) e.join();
  EXPECT_EQ(queue.size(), 1000u);
  EXPECT_LE(queue.bytes(), 1u << 20);
  EXPECT_EQ(queue.dropped(), 1'000'000u - 1000u);
  // What was kept is the oldest, in order per emitter.
  std::map<std::string, int> last;
  // Asks for more than the queue can hold, so one call empties it. The emitters interleave freely,
  // so only the order within each t is checked: its i must keep rising.
  for (auto& e : queue.take(2000)) {
    auto j = Json::parse(e.text);
    auto key = j["t"].dump();
    EXPECT_TRUE(!last.count(key) || last[key] < j["i"].get<int>());
    last[key] = j["i"];
  }
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.push("after", std::nullopt, "{}"), EventQueue::Pushed::First) << "room again after a drain";
}

// The second argument is the key under which a newer event replaces a waiting one. The 199,998
// later pushes for a and b change the two waiting texts in place, so both stay ahead of the alert
// that was queued after them.
TEST(EventQueue, ProgressOfOneDownloadSupersedesInPlaceOthersKeepTheirOrder) {
  EventQueue queue;
  EXPECT_EQ(queue.push("download-progress", "a", "a1"), EventQueue::Pushed::First);
  EXPECT_EQ(queue.push("download-progress", "b", "b1"), EventQueue::Pushed::Queued);
  EXPECT_EQ(queue.push("disaster-alert", std::nullopt, "alert"), EventQueue::Pushed::Queued);
  for (int i = 2; i <= 100'000; ++i) {
    queue.push("download-progress", "a", "a" + std::to_string(i));
    queue.push("download-progress", "b", "b" + std::to_string(i));
  }
  // A download's last word ("Complete") has no key: later progress of that id does not jump it.
  queue.push("download-progress", std::nullopt, "a-complete");
  // Queued, not merged into the waiting a100000: the text must land behind a-complete, as the
  // expected list shows.
  EXPECT_EQ(queue.push("download-progress", "a", "a-again"), EventQueue::Pushed::Queued);
  std::vector<std::string> texts;
  for (auto& e : queue.take(100)) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a100000", "b100000", "alert", "a-complete", "a-again"}));
}

// Records how long the loop went between two timer ticks. It needs no lock, as it is touched only
// on the thread that runs the loop.
struct LoopWatch {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  int ticks = 0;
  bool watching = false;
};

gboolean tick(gpointer data) {
  auto* w = static_cast<LoopWatch*>(data);
  auto now = std::chrono::steady_clock::now();
  // Ticks before the invocation only move last forward, so set-up time never counts as a gap.
  if (w->watching) {
    w->longest = std::max(w->longest, now - w->last);
    ++w->ticks;
  }
  w->last = now;
  return G_SOURCE_CONTINUE;
}

TEST(MainLoop, KeepsTurningDuringABulkImportOf200000Records) {
  // Declared before the app, so the folder and the variable outlast it.
  tovra::test::ScopedDataHome home;
  auto app = tovra::main::assemble(tovra::main::default_settings());
  tovra::main::setup_data_directory(*app);
  tovra::main::setup_user_database(*app);
  Json pins = Json::array();
  for (int i = 0; i < 200'000; ++i)
    pins.push_back({{"id", "pin-" + std::to_string(i)},
                    {"name", "Pin " + std::to_string(i)},
                    {"category", "WATER"},
                    {"latitude", 45.0 + i * 1e-6},
                    {"longitude", -122.0},
                    {"createdAt", 1700000000000LL + i}});
  std::string records = pins.dump();

  // A context of the test's own, so only the sources attached here run on it.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  LoopWatch watch;
  // Fires about every 2 ms; a longer gap means something kept the loop from turning.
  GSource* timer = g_timeout_source_new(2);
  g_source_set_callback(timer, tick, &watch, nullptr);
  g_source_attach(timer, context);

  struct Outcome {
    GMainLoop* loop;
    // Starts as a failure, so the test can't pass on an answer that was never delivered.
    tovra::Result<Json> answer = tovra::fail("no answer");
    std::thread::id answered_on;
    std::chrono::steady_clock::time_point started, ended;
  } outcome{loop};
  const auto loop_thread = std::this_thread::get_id();
  // The invocation arrives on the loop's thread, the way the page's message does.
  std::shared_ptr<tovra::App> held = app;
  // Captures locals by reference, and so does the answer callback. That holds because
  // g_main_loop_run doesn't return until the answer has come back to this thread.
  auto invoke_from_loop = [&] {
    watch.watching = true;
    // The first gap counts from here, so time spent inside invoke() itself is measured too.
    watch.last = outcome.started = std::chrono::steady_clock::now();
    held->invoke("storage_bulk_import_pins", Json{{"recordsJson", records}}, {},
                 [&](tovra::Result<tovra::OrderedJson> r) {
                   // Noted before the hop back to the loop, to show which thread the command
                   // answered on.
                   outcome.answered_on = std::this_thread::get_id();
                   outcome.answer = r ? tovra::Result<Json>(Json(*r)) : tovra::fail(r.error());
                   // The answer goes back to the loop's thread, as answers to the page do.
                   g_main_context_invoke(
                       context,
                       [](gpointer data) -> gboolean {
                         auto* o = static_cast<Outcome*>(data);
                         o->ended = std::chrono::steady_clock::now();
                         g_main_loop_quit(o->loop);
                         return G_SOURCE_REMOVE;
                       },
                       &outcome);
                 });
  };
  // GLib passes its callback a single pointer and takes no capturing lambda, so the closure
  // travels as the address of this std::function, which must outlive the source.
  std::function<void()> first = invoke_from_loop;
  // An idle source runs only once the loop is turning, so the invocation comes from inside it. It
  // removes itself after one call.
  GSource* start = g_idle_source_new();
  g_source_set_callback(
      start,
      [](gpointer f) -> gboolean {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_REMOVE;
      },
      &first, nullptr);
  g_source_attach(start, context);
  // Drops the creator's reference; the context holds its own while the source is attached.
  g_source_unref(start);
  g_main_loop_run(loop);

  // The timer would repeat forever, so it is detached explicitly before its reference is dropped.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  ASSERT_TRUE(outcome.answer) << outcome.answer.error();
  EXPECT_EQ(*outcome.answer, Json(200'000));
  EXPECT_NE(outcome.answered_on, loop_thread) << "the import ran off the loop's thread";
  // Spans from the invocation to the answer's arrival on the loop's thread. For an import of 2000
  // ms the longest gap must stay under 500 ms.
  auto took = outcome.ended - outcome.started;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  RecordProperty("import_ms", std::to_string(ms(took)));
  RecordProperty("longest_gap_ms", std::to_string(ms(watch.longest)));
  std::printf("import %lld ms, %d turns of the loop, longest gap %lld ms\n", static_cast<long long>(ms(took)),
              watch.ticks, static_cast<long long>(ms(watch.longest)));
  // Had the import run on the loop, one gap would span all of it.
  EXPECT_LT(watch.longest * 4, took);
  // With no ticks at all, longest would still be zero and pass the check above, so the loop must
  // also be seen turning.
  EXPECT_GE(watch.ticks, 10);
}

}  // namespace
