#pragma once
// The run time: asynchronous commands and background tasks run on worker threads; work that
// blocks for long (unpacking, hashing, transfers, the mDNS loop) runs on a separate pool. Both
// pools grow when every thread is busy, so a stalled task never starves the others; idle threads
// leave after a while. An io_context serves asynchronous network I/O (servers, timers).
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tovra {

// A pool of threads that starts another thread whenever work arrives and none is idle.
class ElasticPool {
 public:
  ElasticPool(std::string name, size_t max_threads);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::function<void()> task);
  // Waits for queued work to finish and the threads to end.
  void shutdown();

 private:
  void worker_loop();

  std::string name_;
  size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker (asynchronous commands, background tasks).
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool.
  void spawn_blocking(std::function<void()> task);

  // Runs `fn` on the blocking pool and waits for its result (from a worker).
  template <class F>
  auto run_blocking(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    return future.get();
  }

  boost::asio::io_context& io() { return io_; }

  // Stops accepting work and joins every thread. Called once at exit.
  void shutdown();

 private:
  ElasticPool workers_;
  ElasticPool blocking_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard_;
  std::vector<std::thread> io_threads_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace tovra
