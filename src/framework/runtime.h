#pragma once
// The run time: every command and background task runs on a thread of its own lane, never on the
// window's thread.
// - workers: asynchronous commands and short background tasks; grows when every thread is busy.
// - blocking: work that blocks for long (unpacking, hashing, the mDNS loop); grows likewise.
// - in order: one thread that runs synchronous commands one after another, in arrival order.
// - transfers: downloads and the unpacking of large archives, a bounded number at once, each
//   with a cancellation token; more wait their turn, so no server can use up threads or files.
// A thread that cannot be created, or a task that throws, is an error for that task only.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/cancel.h"
#include "framework/result.h"

namespace tovra {

// A pool of threads that starts another thread whenever work arrives and none is idle, up to
// `max_threads`; beyond that the work waits in order. Idle threads leave after `linger`.
class ElasticPool {
 public:
  ElasticPool(std::string name, size_t max_threads, std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `task`. An error (and `task` dropped) when the pool is stopping, or when a thread was
  // needed and could not be created.
  Result<void> post(std::function<void()> task);
  // Stops taking work and waits for queued and running work to end, at most `grace` when given.
  // A call from one of the pool's own threads does not wait for that thread. True when every
  // thread has ended.
  bool shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);
  // Threads alive now.
  size_t threads() const;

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

  // Runs `task` on a worker (asynchronous commands, background tasks). The try_ forms answer the
  // error when no thread could take it; the others log it and drop the task.
  Result<void> try_spawn(std::function<void()> task);
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool.
  Result<void> try_spawn_blocking(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // Runs `task` on the in-order lane after everything queued there before it.
  Result<void> spawn_in_order(std::function<void()> task);
  // Runs `task` in the transfer lane with a token of its own (also the thread's current token
  // while it runs). Tokens are set by stop_transfers() and at shutdown.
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

  boost::asio::io_context& io() { return *io_; }

  // Runs `stop` when shutdown() begins, before the lanes are waited for: for work that waits
  // outside the lanes (the HTTP add-on's client) and must end with them.
  void on_shutdown(std::function<void()> stop);

  // Sets the token of every running and queued transfer.
  void stop_transfers();
  // Transfers running or waiting now.
  size_t transfers() const;

  // Stops taking work, stops the transfers through their tokens and waits for every lane's work
  // to end, at most `grace` when given. True when everything ended. Later calls do nothing and
  // answer the first call's outcome when it waited without limit. Safe from a task's own thread.
  bool shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

 private:
  ElasticPool workers_;
  ElasticPool blocking_;
  ElasticPool in_order_;
  ElasticPool transfer_lane_;
  // Shared with the transfers' tasks: one that outlives a shutdown that gave up on it still
  // finds the list when it ends.
  struct TransferTokens {
    std::mutex mutex;
    std::set<std::shared_ptr<CancelToken>> tokens;
    bool stopping = false;
  };
  std::shared_ptr<TransferTokens> transfers_ = std::make_shared<TransferTokens>();
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard_;
  std::vector<std::thread> io_threads_;
  std::mutex shutdown_mutex_;
  std::vector<std::function<void()>> shutdown_hooks_;
  bool shut_down_ = false;
  bool everything_ended_ = false;
};

}  // namespace tovra
