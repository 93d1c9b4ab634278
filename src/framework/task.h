#pragma once
// Background work, one way: a Task runs a function on a lane of the run time with a cancellation
// token of its own, and hands its outcome to a completion that runs on the loop that started it
// (the window's main lane when started from the window's thread, the starting lane when started
// from a worker). Quit cancels every task and joins it.
//
//   auto task = app.runtime().start(Lane::Blocking,
//       [](const CancelToken& token) -> Result<int> { ...; return 42; },
//       [](Result<int> outcome) { /* runs on the starting loop */ });
//   task->cancel();   // the work polls its token, sleeps on it, or registers on_cancel
//   task->join();     // waits for the work to end
//
// A long-lived loop (polling, a server's accept loop, a connection, a browse loop) is a task on
// Lane::Service whose work runs until its token is set; its owner keeps the Task and cancels it
// to stop the loop. Work that blocks inside a library registers `token.on_cancel` to unblock it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/cancel.h"
#include "framework/result.h"

namespace tovra {

// Where work can be sent to run later, in the order sent: a lane of the run time, or the
// window's main lane. A thread that runs a loop's work knows that loop as its current one.
class Loop {
 public:
  virtual ~Loop() = default;
  // Queues `fn`; an error (and `fn` dropped) when the loop no longer takes work.
  virtual Result<void> post(std::function<void()> fn) = 0;

  // The loop of this thread; null on a thread that runs none.
  static std::shared_ptr<Loop> current();

  // Makes `loop` this thread's current loop for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Loop> loop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Loop> previous_;
  };
};

// The handle of one started task. Copies share the task; dropping every handle neither cancels
// nor waits for it (the run time still stops it at quit).
class Task {
 public:
  // Asks the work to stop: sets its token.
  void cancel() const;
  bool cancelled() const;
  // Whether the work has ended (its completion may still wait for its loop).
  bool finished() const;
  // Waits for the work to end. On the task's own thread it returns at once.
  void join() const;
  // Like join, at most `limit`; true when the work has ended.
  bool join_for(std::chrono::milliseconds limit) const;
  const std::shared_ptr<CancelToken>& token() const;

  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovra
