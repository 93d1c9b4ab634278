#include "framework/runtime.h"

#include <pthread.h>

#include <chrono>

namespace tovra {
namespace {
constexpr auto kIdleLinger = std::chrono::seconds(30);
}

ElasticPool::ElasticPool(std::string name, size_t max_threads) : name_(std::move(name)), max_threads_(max_threads) {}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { worker_loop(); }).detach();
}

void ElasticPool::worker_loop() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleLinger, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  if (--threads_ == 0) all_done_.notify_all();
}

void ElasticPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

Runtime::Runtime()
    : workers_("tovra-worker", 512), blocking_("tovra-blocking", 512), io_guard_(boost::asio::make_work_guard(io_)) {
  unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) io_threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { blocking_.post(std::move(task)); }

void Runtime::shutdown() {
  if (shut_down_.exchange(true)) return;
  io_guard_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace tovra
