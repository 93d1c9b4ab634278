// The one background-task type and the one cancellation token: a task runs on its lane with a
// token of its own, its completion comes back on the loop that started it, cancel wakes what it
// waits on, and quit cancels and joins every task.
#include "framework/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/runtime.h"

namespace {

using namespace std::chrono_literals;
using tovra::CancelToken;
using tovra::Lane;
using tovra::Result;
using tovra::Runtime;
using tovra::Task;

// A thread id seen from the thread itself.
std::thread::id here() { return std::this_thread::get_id(); }

// The sleeper asks for ten minutes but is given thirty seconds to report, so only a wait cut short
// by the cancel passes. It does not matter whether the sleeper starts waiting before or after the
// cancel, as a token stays cancelled.
TEST(CancelToken, WaitsEndAtOnceAndCallbacksRunOnceOnTheCancellingThread) {
  auto token = std::make_shared<CancelToken>();
  std::atomic<int> calls{0};
  std::thread::id called_on;
  // The returned handle has to be kept: dropping it would take the callback off the token before
  // the cancel.
  auto registered = token->on_cancel([&] {
    ++calls;
    called_on = here();
  });
  std::promise<bool> woke;
  std::thread sleeper([&] { woke.set_value(token->wait_for(10min)); });
  std::thread canceller([&] { token->cancel(); });
  // The id is read before the join, because a joined std::thread reports an empty id.
  auto cancelled_from = canceller.get_id();
  canceller.join();
  ASSERT_EQ(woke.get_future().wait_for(30s), std::future_status::ready) << "a cancel cuts a wait short";
  sleeper.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(called_on, cancelled_from);
  token->cancel();
  EXPECT_EQ(calls.load(), 1) << "a second cancel runs nothing again";
  EXPECT_TRUE(token->cancelled());
  EXPECT_TRUE(token->wait_for(0ms));

  // Registered after the fact: runs at once, here.
  std::thread::id late_on;
  // The callback runs inside on_cancel, before it returns, so late_on can be read on the next line
  // without any synchronisation.
  auto late = token->on_cancel([&] { late_on = here(); });
  EXPECT_EQ(late_on, here());
}

TEST(CancelToken, ADroppedCallbackNeverRunsAndDroppingWaitsForOneRunning) {
  CancelToken token;
  std::atomic<bool> dropped_ran{false};
  {
    // The handle dies at the end of this block, well before the cancel, so its callback must never
    // run.
    auto dropped = token.on_cancel([&] { dropped_ran = true; });
  }

  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  // Holding the handle in a unique_ptr lets another thread destroy it at a chosen moment with
  // reset.
  auto running = std::make_unique<CancelToken::Callback>(token.on_cancel([&] {
    entered.set_value();
    released.wait();
    finished = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  // Once this returns the callback is running and blocked on release, so the dropper's reset meets
  // it halfway through.
  entered.get_future().wait();
  std::thread dropper([&] {
    running.reset();  // waits for the callback running on the canceller
    EXPECT_TRUE(finished.load()) << "the callback's data was let go while it still ran";
  });
  // The pause gives the dropper time to reach reset while the callback is still blocked. A reset
  // that did not wait would then find finished still false.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  dropper.join();
  canceller.join();
  EXPECT_FALSE(dropped_ran.load());
}

TEST(Task, CompletesOnTheLoopThatStartedIt) {
  Runtime rt;
  // Started from the in-order lane: the completion comes back to that lane's thread.
  struct Seen {
    std::thread::id starter, worker, completion;
    // The outcome starts as a failure, so a completion that never stored its result cannot pass
    // for success.
    Result<int> outcome = tovra::fail("none");
  };
  auto seen = std::make_shared<Seen>();
  std::promise<void> done;
  ASSERT_TRUE(rt.spawn_in_order([&rt, seen, &done] {
    seen->starter = here();
    // Calling start from inside an in-order task makes that lane the loop to which the completion
    // returns. The shared Seen is captured by value by each stage and so outlives the task that
    // made the call.
    auto started = rt.start(
        Lane::Blocking,
        [seen](const CancelToken&) -> Result<int> {
          seen->worker = here();
          return 42;
        },
        [seen, &done](Result<int> outcome) {
          seen->completion = here();
          seen->outcome = std::move(outcome);
          // Set last, after the other fields are written, so the test thread can read them without
          // a lock once the future is ready.
          done.set_value();
        });
    ASSERT_TRUE(started) << started.error();
  }));
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(seen->outcome);
  EXPECT_EQ(*seen->outcome, 42);
  EXPECT_NE(seen->worker, seen->starter) << "the work ran on its own lane";
  EXPECT_EQ(seen->completion, seen->starter) << "the in-order lane has one thread: the completion came back to it";
}

TEST(Task, WithoutALoopTheCompletionFollowsTheWorkOnItsThread) {
  Runtime rt;
  std::promise<std::pair<std::thread::id, std::thread::id>> threads;
  auto worker = std::make_shared<std::thread::id>();
  // The test thread has no loop to return to, so the completion runs straight after the work on
  // the same thread. Work that returns nothing pairs with a completion that takes no argument.
  auto started = rt.start(
      Lane::Worker, [worker](const CancelToken&) { *worker = here(); },
      [worker, &threads] {
        threads.set_value({*worker, here()});
      });
  ASSERT_TRUE(started);
  auto [ran_on, completed_on] = threads.get_future().get();
  EXPECT_NE(ran_on, here());
  EXPECT_EQ(completed_on, ran_on);
}

TEST(Task, CancelStopsAWaitingTaskAndJoinWaitsForIt) {
  Runtime rt;
  std::atomic<bool> saw_cancel{false};
  auto started = rt.start(Lane::Service, [&](const CancelToken& token) {
    EXPECT_EQ(CancelToken::current().get(), &token) << "the task's token is its thread's current one";
    // wait_for returns true when the token was cancelled and false when the time ran out, so
    // saw_cancel tells the two apart.
    saw_cancel = token.wait_for(10min);
  });
  ASSERT_TRUE(started);
  Task task = *started;
  EXPECT_FALSE(task.join_for(50ms)) << "still waiting on its token";
  task.cancel();
  // The work writes to saw_cancel through a reference to this stack frame, so it has to be joined
  // before the value is read and before the test returns.
  task.join();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(saw_cancel.load());
}

TEST(Task, AThrowIsTheOutcomeAndJoinFromItsOwnThreadDoesNotWait) {
  Runtime rt;
  std::promise<Result<int>> outcome;
  // A task's handle exists only once start has returned, so it is handed to the work through this
  // shared slot, guarded by the mutex. If the work runs first it finds the slot empty and skips
  // the join.
  auto self = std::make_shared<std::optional<Task>>();
  std::mutex mutex;
  auto started = rt.start(
      Lane::Worker,
      [self, &mutex](const CancelToken&) -> Result<int> {
        std::optional<Task> me;
        {
          std::lock_guard lock(mutex);
          // The handle is copied under the lock and joined after the lock is released, so the
          // mutex is never held during a join.
          me = *self;
        }
        if (me) me->join();  // from its own thread: at once
        throw std::runtime_error("boom");
      },
      [&outcome](Result<int> r) { outcome.set_value(std::move(r)); });
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(started);
    *self = *started;
  }
  auto r = outcome.get_future().get();
  ASSERT_FALSE(r);
  // The exception's text becomes part of the error: "boom" arrives as "the task failed: boom".
  EXPECT_EQ(r.error(), "the task failed: boom");
}

TEST(Task, QuitCancelsAndJoinsEveryTaskAndRefusesNewOnes) {
  auto rt = std::make_unique<Runtime>();
  constexpr int kLoops = 12;
  std::atomic<int> ended{0};
  std::vector<Task> loops;
  for (int i = 0; i < kLoops; ++i) {
    // The remainder of i by 3 picks the lane: 0 gives Service, 1 Blocking and 2 Transfer, so the
    // 12 loops are spread four to each.
    Lane lane = i % 3 == 0 ? Lane::Service : i % 3 == 1 ? Lane::Blocking : Lane::Transfer;
    auto started = rt->start(lane, [&ended](const CancelToken& token) {
      // A time-out returns false and waits again; only a cancel ends the loop, so each step of
      // ended stands for one cancelled task.
      while (!token.wait_for(10min)) {
      }
      ++ended;
    });
    ASSERT_TRUE(started);
    loops.push_back(*started);
  }
  while (rt->tasks() < kLoops) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(rt->shutdown(30s));
  EXPECT_EQ(ended.load(), kLoops);
  // The handles remain usable after shutdown and report their tasks as finished.
  for (const auto& t : loops) EXPECT_TRUE(t.finished());
  EXPECT_EQ(rt->tasks(), 0u);
  auto refused = rt->start(Lane::Worker, [](const CancelToken&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the application is shutting down");
}

// Work that waits outside the lanes (a client's own loop) is told to stop once, when quit begins
// and before the tasks' tokens are set; a hook given after quit runs at once.
TEST(Runtime, ShutdownHooksRunOnceWhenQuitBeginsBeforeTheTokens) {
  Runtime rt;
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    // The hooks and the task's last note may come from different threads, so the list is changed
    // only under the lock.
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  auto loop = rt.start(Lane::Service, [&](const CancelToken& token) {
    while (!token.wait_for(10min)) {
    }
    note("token");
  });
  ASSERT_TRUE(loop);
  rt.on_shutdown([&] { note("first hook"); });
  rt.on_shutdown([&] { note("second hook"); });
  EXPECT_TRUE(order.empty()) << "a hook ran before quit";
  EXPECT_TRUE(rt.shutdown(30s));
  // A second shutdown succeeds as well and must not run the hooks again, which the exact three
  // entries below confirm.
  EXPECT_TRUE(rt.shutdown(30s));
  EXPECT_EQ(order, (std::vector<std::string>{"first hook", "second hook", "token"}));
  rt.on_shutdown([&] { note("late hook"); });
  EXPECT_EQ(order.back(), "late hook");
  // Three notes from the quit plus the late one make 4, so registering late did not run the
  // earlier hooks again.
  EXPECT_EQ(order.size(), 4u);
}

TEST(SerialQueue, RunsInOrderOnOneThreadAndEndsOnIt) {
  Runtime rt;
  std::thread::id last_on;
  std::promise<void> ended;
  // The function given here is the queue's closing step: it runs on the queue's own thread after
  // stop, which is why its thread id can be compared with that of the posted work.
  auto started = tovra::SerialQueue::start(rt, [&] {
    last_on = here();
    ended.set_value();
  });
  ASSERT_TRUE(started);
  auto queue = *started;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> all;
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(queue->post([&, i] {
      // Neither container has a lock, which holds only because one thread runs all the posts. The
      // test reads them after waiting on the promises.
      order.push_back(i);
      threads.insert(here());
      // The last post signals, and since posts run in order, the other 499 have run by then.
      if (i == 499) all.set_value();
    }));
  all.get_future().wait();
  queue->stop();
  ended.get_future().wait();
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(last_on, *threads.begin());
  EXPECT_FALSE(queue->post([] {})) << "a stopped queue takes nothing";
}

}  // namespace
