// The run time's lanes: tasks that throw, tokens that stop transfers, the last reference to the
// application going on a worker, and work refused after shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/app.h"
#include "framework/runtime.h"

using namespace std::chrono_literals;

namespace {

// Each lane gets exceptions of a different kind, among them a plain int, so a lane that caught
// only std::exception would not pass. The tasks queued afterwards can deliver their values only if
// the lanes outlived the throws.
TEST(RuntimeLanes, ATaskThatThrowsEndsOnlyItself) {
  tovra::Runtime rt;
  for (int i = 0; i < 3; ++i) {
    rt.spawn([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(rt.spawn_in_order([] { throw 42; }));
    ASSERT_TRUE(rt.spawn_transfer([](const tovra::CancelToken&) { throw std::logic_error("bad"); }));
  }
  std::promise<int> after;
  ASSERT_TRUE(rt.spawn_in_order([&] { after.set_value(7); }));
  EXPECT_EQ(after.get_future().get(), 7) << "the in-order lane goes on after a task threw";
  std::promise<int> transfer_after;
  ASSERT_TRUE(rt.spawn_transfer([&](const tovra::CancelToken&) { transfer_after.set_value(8); }));
  EXPECT_EQ(transfer_after.get_future().get(), 8);
  EXPECT_TRUE(rt.shutdown(10s));
}

TEST(RuntimeLanes, TransferLaneIsBoundedAndShutdownStopsItsTasksThroughTheirTokens) {
  tovra::Runtime rt;
  std::atomic<int> running{0}, most{0}, stopped{0};
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(rt.spawn_transfer([&](const tovra::CancelToken& token) {
      // Keeps the highest number of tasks seen running at once. If now is 5 and most is 3, the
      // exchange stores 5; if another thread has stored 6 meanwhile, the failed exchange loads 6
      // into seen and the loop ends without lowering it.
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // The token is also the thread's current one, for layers that were not handed it.
      EXPECT_EQ(tovra::CancelToken::current().get(), &token);
      while (!token.cancelled()) std::this_thread::sleep_for(1ms);
      ++stopped;
      --running;
    }));
  }
  while (running.load() < static_cast<int>(tovra::Runtime::kTransferLanes)) std::this_thread::sleep_for(1ms);
  // All 40 tasks count here, though at most kTransferLanes of them have begun. None can end before
  // shutdown, since each loops until its token is cancelled.
  EXPECT_EQ(rt.transfers(), static_cast<size_t>(kTasks)) << "every transfer, running or waiting, has its token";
  EXPECT_TRUE(rt.shutdown(20s)) << "tokens stop running and waiting transfers alike";
  // The tasks that were still waiting are run too, not discarded: they find their token already
  // cancelled, skip the loop and add to stopped, which is how the count reaches 40.
  EXPECT_EQ(stopped.load(), kTasks);
  EXPECT_LE(most.load(), static_cast<int>(tovra::Runtime::kTransferLanes));
  EXPECT_EQ(rt.transfers(), 0u);
}

TEST(RuntimeLanes, RunBlockingCarriesTheCallersToken) {
  tovra::Runtime rt;
  std::promise<bool> seen;
  ASSERT_TRUE(rt.spawn_transfer([&](const tovra::CancelToken& token) {
    // Comparing addresses shows that the blocking work sees the very same token, not a copy. The
    // references captured here stay valid because run_blocking returns the lambda's result, so the
    // transfer task is still in its body while the lambda runs.
    seen.set_value(rt.run_blocking([&] { return tovra::CancelToken::current().get() == &token; }));
  }));
  EXPECT_TRUE(seen.get_future().get());
}

TEST(RuntimeLanes, WorkAfterShutdownIsRefusedWithAnError) {
  tovra::Runtime rt;
  EXPECT_TRUE(rt.shutdown(5s));
  // The refusal takes two forms: the first two calls are only tested for a false value, while
  // spawn_transfer is also checked for the error text that a caller can pass on.
  EXPECT_FALSE(rt.try_spawn([] {}));
  EXPECT_FALSE(rt.spawn_in_order([] {}));
  auto refused = rt.spawn_transfer([](const tovra::CancelToken&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the application is shutting down");
}

TEST(RuntimeLanes, ShutdownGivesUpAfterItsGraceOnATaskThatIgnoresItsToken) {
  auto rt = std::make_unique<tovra::Runtime>();
  std::promise<void> release;
  auto released = release.get_future().share();
  // The shared future is captured by value, so the task has its own hold on the state it waits
  // for. It never looks at its token, so cancelling cannot end it.
  ASSERT_TRUE(rt->spawn_transfer([released](const tovra::CancelToken&) { released.wait(); }));
  while (rt->transfers() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(rt->shutdown(100ms));
  // The task is let go before the run time is destroyed, so that the destructor has a task that
  // can finish.
  release.set_value();
  rt.reset();  // does not wait a second time without limit
}

// Signals when the application that holds it is destroyed.
struct Sentinel {
  static constexpr std::string_view kTypeName = "Sentinel";
  explicit Sentinel(std::promise<std::thread::id>* d) : destroyed(d) {}
  // A copy would run the destructor a second time on the same promise, and set_value would throw
  // there.
  Sentinel(const Sentinel&) = delete;
  std::promise<std::thread::id>* destroyed;
  // Records the thread on which the last owner let go. The pointer is not owned, so the promise
  // must outlive the application that holds this object.
  ~Sentinel() { destroyed->set_value(std::this_thread::get_id()); }
};

TEST(RuntimeLanes, TheLastReferenceToTheApplicationMayGoOnAnyOfItsThreads) {
  struct Case {
    const char* lane;
    std::function<void(tovra::App&, std::function<void()>)> start;
  };
  std::vector<Case> cases = {
      {"worker", [](tovra::App& a, std::function<void()> f) { a.runtime().spawn(std::move(f)); }},
      {"blocking", [](tovra::App& a, std::function<void()> f) { a.runtime().spawn_blocking(std::move(f)); }},
      {"in order",
       [](tovra::App& a, std::function<void()> f) { ASSERT_TRUE(a.runtime().spawn_in_order(std::move(f))); }},
      {"transfer",
       [](tovra::App& a, std::function<void()> f) {
         // Transfer work must accept a token, so the plain function is wrapped in a lambda that
         // ignores it.
         ASSERT_TRUE(a.runtime().spawn_transfer([f = std::move(f)](const tovra::CancelToken&) { f(); }));
       }},
  };
  for (auto& c : cases) {
    std::promise<std::thread::id> destroyed;
    auto done = destroyed.get_future();
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    {
      auto app = tovra::App::create({});
      // The temporary shared_ptr leaves the application's states as the holder, so the sentinel's
      // end marks the end of the application.
      app->states().manage(std::make_shared<Sentinel>(&destroyed));
      // Busy workers, so that the destructor has others to wait for as well as its own thread.
      for (int i = 0; i < 3; ++i) app->runtime().spawn([opened] { opened.wait(); });
      // The task captures its own reference to the application, while the busy workers above
      // capture only the gate. When the block ends the local reference goes, and because the gate
      // is still shut, the task on the lane under test is certain to hold the last one.
      c.start(*app, [app, opened] { opened.wait(); });
    }
    gate.set_value();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << c.lane << ": the destructor waited for itself";
    // A different thread id confirms that the last reference was not dropped here, which would
    // have left the case untested.
    EXPECT_NE(done.get(), std::this_thread::get_id()) << c.lane;
  }
}

}  // namespace
