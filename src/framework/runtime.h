#pragma once
// The run time: the one owner of the program's threads. Every command and every piece of
// background work runs on a thread of one of its lanes, never on the window's thread:
// - Worker: asynchronous commands and short background work; grows when every thread is busy.
// - Blocking: work that blocks for long (unpacking, hashing, an integrity check); grows likewise.
// - InOrder: one thread that runs synchronous commands one after another, in arrival order.
// - Transfer: downloads and the unpacking of large archives, a bounded number at once, each with
//   a cancellation token; more wait their turn, so no server can use up threads or files.
// - Service: loops that run for as long as a feature is on (alert polling, a server's accept loop
//   and its connections, a browse loop, the notifier); each holds a thread until its token is set.
// Cancellable background work is a Task (task.h), started with `start`. A thread that cannot be
// created, or a task that throws, is an error for that task only. Quit (shutdown) sets every
// task's token and joins every thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/cancel.h"
#include "framework/result.h"
#include "framework/task.h"

namespace tovra {

enum class Lane { Worker, Blocking, InOrder, Transfer, Service };

std::string_view lane_name(Lane lane);

// A pool of threads that starts another thread whenever work arrives and none is idle, up to
// `max_threads`; beyond that the work waits in order. Idle threads leave after `linger`. The
// pool is the current Loop of its threads.
class ElasticPool {
 public:
  ElasticPool(std::string name, size_t max_threads, std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `task`. An error (and `task` dropped) when the pool is stopping, or when a thread was
  // needed and could not be created.
  Result<void> post(std::function<void()> task);
  // Stops taking work, waits for queued and running work to end (at most `grace` when given) and
  // joins the threads. A call from one of the pool's own threads does not wait for that thread.
  // True when every thread has ended; a later call waits again for what is left.
  bool shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);
  // Threads alive now.
  size_t threads() const;
  // The pool as a Loop (what its threads see as Loop::current()).
  std::shared_ptr<Loop> loop() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  static constexpr size_t kTransferLanes = 8;

  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `work(token)` on `lane` as a task. `done`, when given, receives what the work answers
  // (a Result<T>, or nothing for void work) on the loop that called start: the main lane from
  // the window's thread, the calling lane from one of its threads; from a thread without a loop
  // it runs on the task's thread right after the work. A completion whose loop has stopped
  // taking work is dropped. An error when the task could not be started.
  template <class Work, class Done>
  Result<Task> start(Lane lane, Work work, Done done);
  template <class Work>
  Result<Task> start(Lane lane, Work work) {
    return start_erased(lane, make_body<Work, std::nullptr_t>(std::move(work), nullptr), {});
  }

  // Runs `task` on `lane` without a handle (Transfer and Service work still get a token, the
  // thread's current one). An error when no thread could take it.
  Result<void> post(Lane lane, std::function<void()> task);

  // Shorthands: try_ forms answer the error, the others log it and drop the task.
  Result<void> try_spawn(std::function<void()> task) { return post(Lane::Worker, std::move(task)); }
  void spawn(std::function<void()> task) { (void)post(Lane::Worker, std::move(task)); }
  Result<void> try_spawn_blocking(std::function<void()> task) { return post(Lane::Blocking, std::move(task)); }
  void spawn_blocking(std::function<void()> task) { (void)post(Lane::Blocking, std::move(task)); }
  Result<void> spawn_in_order(std::function<void()> task) { return post(Lane::InOrder, std::move(task)); }
  // A transfer with its token (also the thread's current token while it runs).
  Result<void> spawn_transfer(std::function<void(const CancelToken&)> task);

  // Runs `fn` on the blocking pool and waits for its result (from a worker). The caller's
  // cancellation token goes along. Runs `fn` in place when no blocking thread can be had.
  template <class F>
  auto run_blocking(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto token = CancelToken::current();
    auto body = std::make_shared<F>(std::move(fn));
    auto started = try_spawn_blocking([promise, body, token] {
      CancelToken::Scope scope(token);
      try {
        if constexpr (std::is_void_v<R>) {
          (*body)();
          promise->set_value();
        } else {
          promise->set_value((*body)());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!started) return (*body)();
    return future.get();
  }

  // Runs `stop` once, when shutdown() begins, before the lanes are waited for: for work that
  // waits outside the lanes (the HTTP client's loop) and must end with them.
  void on_shutdown(std::function<void()> stop);

  // Sets the token of every running and queued transfer.
  void stop_transfers();
  // Transfers running or waiting now.
  size_t transfers() const;
  // Tasks of any lane running or waiting now.
  size_t tasks() const;

  // Stops taking work, sets every task's token and waits for every lane's work to end, at most
  // `grace` when given, then joins the threads. True when everything ended; a later call waits
  // again for whatever is left. Safe from a task's own thread (which it does not wait for).
  bool shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  struct Tasks;

 private:
  using Body = std::function<void(const CancelToken&)>;

  // The work wrapped so that a throw becomes the outcome (for work that answers a Result) and
  // the outcome lands in `slot` for the completion.
  template <class Work, class Slot>
  static Body make_body(Work work, std::shared_ptr<Slot> slot);

  Result<Task> start_erased(Lane lane, Body work, std::function<void()> complete);
  ElasticPool& pool(Lane lane);

  ElasticPool workers_;
  ElasticPool blocking_;
  ElasticPool in_order_;
  ElasticPool transfer_lane_;
  ElasticPool service_;
  std::shared_ptr<Tasks> tasks_;
};

namespace detail {
template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;
std::string task_failure(std::string_view what);
}  // namespace detail

template <class Work, class Slot>
Runtime::Body Runtime::make_body(Work work, std::shared_ptr<Slot> slot) {
  using R = std::invoke_result_t<Work&, const CancelToken&>;
  static_assert(std::is_void_v<R> || detail::is_result_v<R>, "a task answers a Result<T> or nothing");
  return [work = std::move(work), slot = std::move(slot)](const CancelToken& token) mutable {
    if constexpr (std::is_void_v<R>) {
      work(token);
    } else {
      R outcome = fail(std::string());
      try {
        outcome = work(token);
      } catch (const std::exception& e) {
        outcome = fail(detail::task_failure(e.what()));
      } catch (...) {
        outcome = fail(detail::task_failure("unknown exception"));
      }
      if constexpr (!std::is_same_v<Slot, std::nullptr_t>) slot->emplace(std::move(outcome));
    }
  };
}

template <class Work, class Done>
Result<Task> Runtime::start(Lane lane, Work work, Done done) {
  using R = std::invoke_result_t<Work&, const CancelToken&>;
  if constexpr (std::is_void_v<R>) {
    return start_erased(lane, make_body<Work, std::nullptr_t>(std::move(work), nullptr),
                        [done = std::move(done)]() mutable { done(); });
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    auto body = make_body(std::move(work), slot);
    return start_erased(lane, std::move(body), [slot, done = std::move(done)]() mutable {
      if (*slot) done(std::move(**slot));
    });
  }
}

// Work run one piece at a time, in the order queued, on one service task of the run time: for a
// library that wants a single thread (libnotify) or input that must keep its order (the pages'
// messages). Stopping it, or the run time's quit, drops what still waits and joins the task.
class SerialQueue {
 public:
  // `last`, when given, runs on the queue's thread once the queue has stopped.
  static Result<std::shared_ptr<SerialQueue>> start(Runtime& runtime, std::function<void()> last = {});
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // An error (and `fn` dropped) once the queue has stopped.
  Result<void> post(std::function<void()> fn);
  void stop();

  struct Shared;
  explicit SerialQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<Task> task_;
};

}  // namespace tovra
