// Work for the window's thread: it waits for the loop instead of running on the poster's thread,
// and after the loop has ended it is dropped. The add-ons that touch the toolkit (window, menu,
// tray, dialog) go through the same lane: a command of theirs never runs toolkit work on the
// worker that carries it, neither before the loop turns nor after it has ended. The lane closes for
// good, so the tests that close it come last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/addons/window/window_addon.h"
#include "framework/app.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/runtime.h"

namespace {

using namespace std::chrono_literals;
using tovra::gtk::call_main;
using tovra::gtk::close_main_lane;
using tovra::gtk::post_main;

void turn_loop(int times) {
  for (int i = 0; i < times; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainLane, WorkFromAnotherThreadRunsOnTheLoopsThreadInOrder) {
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(post_main([&, i] {
        ran.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }));
  });
  poster.join();
  EXPECT_TRUE(ran.empty()) << "nothing ran on the posting thread while no loop turned";
  for (int i = 0; i < 100 && ran.size() < 1000; ++i) turn_loop(1);
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[i], i);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainLane, CallMainAnswersAnyResultFromTheLoop) {
  std::promise<tovra::Result<std::thread::id>> answered;
  auto answer = answered.get_future();
  std::thread caller([&] {
    answered.set_value(call_main([]() -> tovra::Result<std::thread::id> { return std::this_thread::get_id(); }));
  });
  for (int i = 0; i < 5000 && answer.wait_for(1ms) != std::future_status::ready; ++i) turn_loop(1);
  caller.join();
  auto ran_on = answer.get();
  ASSERT_TRUE(ran_on) << ran_on.error();
  EXPECT_EQ(*ran_on, std::this_thread::get_id());
  EXPECT_FALSE(tovra::gtk::on_main_thread()) << "between turns nobody owns the loop";
}

// An add-on command for the window's thread, from a worker, while the loop is not turning: the
// answer waits for the loop (it would come at once if the work ran on the worker), and once the
// loop has ended it is refused instead of run.
TEST(MainLane, WindowAddonWaitsForTheLoopAndIsRefusedAfterIt) {
  auto app = tovra::App::create({});
  tovra::addons::window::register_window_queries(*app);
  auto ask = [&] {
    auto answer = std::make_shared<std::promise<tovra::Result<tovra::OrderedJson>>>();
    auto future = answer->get_future();
    app->invoke("plugin:window|get_all_windows", tovra::Json::object(), tovra::InvokeSource::native(),
                [answer](tovra::Result<tovra::OrderedJson> r) { answer->set_value(std::move(r)); });
    return future;
  };

  auto before = ask();
  EXPECT_EQ(before.wait_for(300ms), std::future_status::timeout) << "the toolkit work ran off the window's thread";
  for (int i = 0; i < 2000 && before.wait_for(0ms) != std::future_status::ready; ++i) {
    turn_loop(1);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(before.wait_for(0ms), std::future_status::ready) << "the loop ran the work";
  auto listed = before.get();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, tovra::OrderedJson::array());

  close_main_lane();
  auto after = ask();
  ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
  auto refused = after.get();
  ASSERT_FALSE(refused) << "answered " << refused->dump() << ": the work ran on the worker after the loop ended";
  EXPECT_EQ(refused.error(), "the application is shutting down");
}

TEST(MainLane, WorkAfterTheLoopEndedIsDroppedAndWaitersAreReleased) {
  std::atomic<bool> queued_ran{false}, late_ran{false};
  std::thread([&] { (void)post_main([&] { queued_ran = true; }); }).join();
  close_main_lane();
  tovra::Result<void> posted = {};
  tovra::Result<void> waited = {};
  std::thread([&] {
    posted = post_main([&] { late_ran = true; });
    waited = call_main([&]() -> tovra::Result<void> {
      late_ran = true;
      return {};
    });
  }).join();
  turn_loop(10);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(late_ran.load());
  EXPECT_FALSE(posted) << "the poster learns that its work was dropped";
  ASSERT_FALSE(waited) << "a caller waiting for the loop gets an error, not a hang";
  EXPECT_EQ(waited.error(), "the application is shutting down");
}

}  // namespace
