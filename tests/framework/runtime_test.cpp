/*
 * Checks that the runtime still runs new tasks while others block, hands back the result of
 * blocking work, and finishes queued work on shutdown. Promises and futures carry the signals
 * between the tasks and the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/runtime.h"

TEST(Runtime, ABlockedTaskDoesNotStarveOthers) {
  tovra::Runtime rt;
  std::promise<void> release;
  // Shared, because each of the 32 tasks holds its own copy of the future.
  auto released = release.get_future().share();
  // Occupy many workers with tasks that wait.
  for (int i = 0; i < 32; ++i) rt.spawn([released] { released.wait(); });
  std::promise<int> done;
  rt.spawn([&] { done.set_value(42); });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  release.set_value();
  rt.shutdown();
}

TEST(Runtime, RunBlockingReturnsTheValue) {
  tovra::Runtime rt;
  std::promise<int> got;
  rt.spawn([&] { got.set_value(rt.run_blocking([] { return 6 * 7; })); });
  EXPECT_EQ(got.get_future().get(), 42);
}

TEST(Runtime, ShutdownWaitsForQueuedWork) {
  std::atomic<int> ran{0};
  {
    tovra::Runtime rt;
    for (int i = 0; i < 100; ++i) rt.spawn_blocking([&] { ++ran; });
    rt.shutdown();
  }
  EXPECT_EQ(ran.load(), 100);
}
