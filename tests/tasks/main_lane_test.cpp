// Work for the window's thread: it waits for the loop instead of running on the poster's thread,
// and after the loop has ended it is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/gtk/gtk_internal.h"

namespace {

using tovra::gtk::detail::call_main;
using tovra::gtk::detail::close_main_lane;
using tovra::gtk::detail::post_main;

void turn_loop(int times) {
  for (int i = 0; i < times; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainLane, WorkFromAnotherThreadRunsOnTheLoopsThreadInOrder) {
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i)
      post_main([&, i] {
        ran.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
  });
  poster.join();
  EXPECT_TRUE(ran.empty()) << "nothing ran on the posting thread while no loop turned";
  for (int i = 0; i < 100 && ran.size() < 1000; ++i) turn_loop(1);
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[i], i);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainLane, WorkAfterTheLoopEndedIsDroppedAndWaitersAreReleased) {
  std::atomic<bool> queued_ran{false}, late_ran{false};
  std::thread([&] { post_main([&] { queued_ran = true; }); }).join();
  close_main_lane();
  tovra::Result<void> waited = {};
  std::thread([&] {
    post_main([&] { late_ran = true; });
    waited = call_main([&]() -> tovra::Result<void> {
      late_ran = true;
      return {};
    });
  }).join();
  turn_loop(10);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(late_ran.load());
  ASSERT_FALSE(waited) << "a caller waiting for the loop gets an error, not a hang";
  EXPECT_EQ(waited.error(), "the application is shutting down");
}

}  // namespace
