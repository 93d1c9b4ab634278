#include "framework/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "framework/log.h"

namespace tovra {
namespace {

constexpr std::string_view kLogTarget = "tovra_maps_macos";

thread_local std::shared_ptr<const CancelToken> t_token;

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};

}  // namespace

std::shared_ptr<const CancelToken> CancelToken::current() { return t_token; }

bool CancelToken::current_cancelled() { return t_token && t_token->cancelled(); }

CancelToken::Scope::Scope(std::shared_ptr<const CancelToken> token) : previous_(std::exchange(t_token, std::move(token))) {}

CancelToken::Scope::~Scope() { t_token = std::move(previous_); }

struct ElasticPool::State {
  std::string name;
  size_t max_threads = 1;
  std::chrono::milliseconds linger{};
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t starting = 0;  // threads created that have not yet taken their first look at the queue
  bool stopping = false;
  bool abandoned = false;  // a bounded shutdown gave up waiting: the destructor does not wait again
};

namespace {

// The pool whose thread this is; shutdown() from inside a task must not wait for itself.
thread_local const ElasticPool::State* t_pool = nullptr;

// A task that throws ends only itself: the thread goes on with the next one.
void run_guarded(std::function<void()>& task, const std::string& pool) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "A task on {} failed: {}", pool, e.what());
  } catch (...) {
    log::error(kLogTarget, "A task on {} failed with an unknown exception", pool);
  }
}

std::optional<std::string> start_thread(const std::shared_ptr<ElasticPool::State>& s);

void worker_loop(std::shared_ptr<ElasticPool::State> s) {
  t_pool = s.get();
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lock(s->mutex);
  --s->starting;
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->wake.wait_for(lock, s->linger, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    // More work waits and nobody is free or on the way for it: one more thread, in case this
    // task blocks for long. Threads are added one at a time this way, so a burst of short tasks
    // does not start a thread each.
    if (!s->queue.empty() && s->idle == 0 && s->starting == 0 && s->threads < s->max_threads) (void)start_thread(s);  // failing, the threads there take the work in turn
    lock.unlock();
    run_guarded(task, s->name);
    // Whatever the task held goes before the lock is taken again: its destructors may post work.
    task = nullptr;
    lock.lock();
  }
  --s->threads;
  s->all_done.notify_all();
}

// Called with the lock held; the error text when no thread could be created.
std::optional<std::string> start_thread(const std::shared_ptr<ElasticPool::State>& s) {
  ++s->threads;
  ++s->starting;
  try {
    std::thread([s] { worker_loop(s); }).detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    // The counts go back down, or shutdown would wait for a thread that never was.
    --s->threads;
    --s->starting;
    if (s->threads == 0) s->all_done.notify_all();
    return std::string(e.what());
  }
}

}  // namespace

ElasticPool::ElasticPool(std::string name, size_t max_threads, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = std::max<size_t>(1, max_threads);
  state_->linger = linger;
}

ElasticPool::~ElasticPool() {
  bool abandoned;
  {
    std::lock_guard lock(state_->mutex);
    abandoned = state_->abandoned;
  }
  if (abandoned) return;
  shutdown();
}

Result<void> ElasticPool::post(std::function<void()> task) {
  auto s = state_;
  std::function<void()> refused;
  std::string error;
  {
    std::unique_lock lock(s->mutex);
    if (s->stopping) return fail("the application is shutting down");
    s->queue.push_back(std::move(task));
    // An idle thread takes it, or one on its way (which adds another if the work keeps coming).
    // The idle one is woken after the lock is let go, so that it does not wake only to wait.
    if (s->idle > 0) {
      lock.unlock();
      s->wake.notify_one();
      return {};
    }
    if (s->starting > 0 || s->threads >= s->max_threads) return {};
    auto failed = start_thread(s);
    if (!failed) return {};
    error = fmt::format("failed to spawn a thread: {}", *failed);
    // The task comes back out: it is still the last one queued, as the lock was held
    // throughout. It is dropped outside the lock, where its destructors may post work.
    refused = std::move(s->queue.back());
    s->queue.pop_back();
  }
  refused = nullptr;
  log::error(kLogTarget, "{} could not start a thread: {}", s->name, error);
  return fail(std::move(error));
}

bool ElasticPool::shutdown(std::optional<std::chrono::milliseconds> grace) {
  auto s = state_;
  std::unique_lock lock(s->mutex);
  s->stopping = true;
  s->wake.notify_all();
  size_t self = t_pool == s.get() ? 1 : 0;
  auto ended = [&] { return s->threads <= self; };
  if (grace) {
    bool done = s->all_done.wait_for(lock, *grace, ended);
    if (!done) s->abandoned = true;
    return done;
  }
  s->all_done.wait(lock, ended);
  return true;
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

Runtime::Runtime()
    : workers_("tovra-worker", 512),
      blocking_("tovra-blocking", 512),
      in_order_("tovra-in-order", 1),
      transfer_lane_("tovra-transfer", kTransferLanes),
      io_(std::make_shared<boost::asio::io_context>()),
      io_guard_(boost::asio::make_work_guard(*io_)) {
  unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) {
    try {
      io_threads_.emplace_back([io = io_] { io->run(); });
    } catch (const std::exception& e) {
      log::error(kLogTarget, "Could not start an I/O thread: {}", e.what());
      break;
    }
  }
}

Runtime::~Runtime() { shutdown(); }

Result<void> Runtime::try_spawn(std::function<void()> task) { return workers_.post(std::move(task)); }

void Runtime::spawn(std::function<void()> task) { (void)try_spawn(std::move(task)); }

Result<void> Runtime::try_spawn_blocking(std::function<void()> task) { return blocking_.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { (void)try_spawn_blocking(std::move(task)); }

Result<void> Runtime::spawn_in_order(std::function<void()> task) { return in_order_.post(std::move(task)); }

Result<void> Runtime::spawn_transfer(std::function<void(const CancelToken&)> task) {
  auto token = std::make_shared<CancelToken>();
  auto list = transfers_;
  {
    std::lock_guard lock(list->mutex);
    if (list->stopping) token->cancel();
    list->tokens.insert(token);
  }
  auto forget = [list](const std::shared_ptr<CancelToken>& t) {
    std::lock_guard lock(list->mutex);
    list->tokens.erase(t);
  };
  auto posted = transfer_lane_.post([token, forget, task = std::move(task)] {
    // The token leaves the list however the task ends.
    OnExit done{[&] { forget(token); }};
    CancelToken::Scope scope(token);
    task(*token);
  });
  if (!posted) forget(token);
  return posted;
}

void Runtime::stop_transfers() {
  std::lock_guard lock(transfers_->mutex);
  for (const auto& token : transfers_->tokens) token->cancel();
}

size_t Runtime::transfers() const {
  std::lock_guard lock(transfers_->mutex);
  return transfers_->tokens.size();
}

void Runtime::on_shutdown(std::function<void()> stop) {
  {
    std::lock_guard lock(shutdown_mutex_);
    if (!shut_down_) {
      shutdown_hooks_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

bool Runtime::shutdown(std::optional<std::chrono::milliseconds> grace) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(shutdown_mutex_);
    if (shut_down_) return everything_ended_;
    shut_down_ = true;
    hooks.swap(shutdown_hooks_);
  }
  for (auto& stop : hooks) stop();
  hooks.clear();
  {
    std::lock_guard lock(transfers_->mutex);
    transfers_->stopping = true;
  }
  stop_transfers();
  auto deadline = grace ? std::optional(std::chrono::steady_clock::now() + *grace) : std::nullopt;
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  bool ended = true;
  // The lanes that feed others stop first, so their last tasks still find the blocking pool.
  for (ElasticPool* pool : {&in_order_, &transfer_lane_, &workers_, &blocking_}) ended = pool->shutdown(remaining()) && ended;

  io_guard_.reset();
  io_->stop();
  for (auto& t : io_threads_) {
    // The last reference to the application may go on one of these threads.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  std::lock_guard lock(shutdown_mutex_);
  everything_ended_ = ended;
  return ended;
}

}  // namespace tovra
