#include "framework/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "framework/log.h"

namespace tovra {
namespace {

constexpr std::string_view kLogTarget = "tovra_maps_macos";

thread_local std::shared_ptr<Loop> t_loop;

}  // namespace

// ---- Loop ---------------------------------------------------------------------------------------

std::shared_ptr<Loop> Loop::current() { return t_loop; }

Loop::Scope::Scope(std::shared_ptr<Loop> loop) : previous_(std::exchange(t_loop, std::move(loop))) {}

Loop::Scope::~Scope() { t_loop = std::move(previous_); }

// ---- ElasticPool --------------------------------------------------------------------------------

struct ElasticPool::State {
  std::string name;
  size_t max_threads = 1;
  std::chrono::milliseconds linger{};
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  // Every thread's handle. One that leaves (idle too long) moves to `finished`, joined by the
  // next start or by shutdown; the one thread nobody can join is the one calling shutdown.
  std::list<std::thread> running;
  std::list<std::thread> finished;
  size_t threads = 0;
  size_t idle = 0;
  size_t starting = 0;  // threads created that have not yet taken their first look at the queue
  bool stopping = false;
  std::shared_ptr<Loop> loop;  // this pool as a Loop; refers back weakly
};

namespace {

// The pool whose thread this is; shutdown() from inside a task must not wait for itself.
thread_local const ElasticPool::State* t_pool = nullptr;

class PoolLoop : public Loop {
 public:
  explicit PoolLoop(std::weak_ptr<ElasticPool::State> state) : state_(std::move(state)) {}
  Result<void> post(std::function<void()> fn) override;

 private:
  std::weak_ptr<ElasticPool::State> state_;
};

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

// Joins threads that have left; called without the lock.
void join_all(std::list<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

void worker_loop(std::shared_ptr<ElasticPool::State> s, std::list<std::thread>::iterator self) {
  t_pool = s.get();
  Loop::Scope loop(s->loop);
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
    if (!s->queue.empty() && s->idle == 0 && s->starting == 0 && s->threads < s->max_threads)
      (void)start_thread(s);  // failing, the threads there take the work in turn
    lock.unlock();
    run_guarded(task, s->name);
    // Whatever the task held goes before the lock is taken again: its destructors may post work.
    task = nullptr;
    lock.lock();
  }
  // The handle moves to the finished list: whoever joins next finds it there.
  s->finished.splice(s->finished.end(), s->running, self);
  --s->threads;
  s->all_done.notify_all();
}

// Called with the lock held; the error text when no thread could be created.
std::optional<std::string> start_thread(const std::shared_ptr<ElasticPool::State>& s) {
  ++s->threads;
  ++s->starting;
  try {
    s->running.emplace_back();
    auto self = std::prev(s->running.end());
    // The thread waits for the lock (held here) before it touches its own handle.
    *self = std::thread([s, self] { worker_loop(s, self); });
    return std::nullopt;
  } catch (const std::exception& e) {
    // The counts go back down, or shutdown would wait for a thread that never was.
    s->running.pop_back();
    --s->threads;
    --s->starting;
    if (s->threads == 0) s->all_done.notify_all();
    return std::string(e.what());
  }
}

Result<void> post_to(const std::shared_ptr<ElasticPool::State>& s, std::function<void()> task) {
  std::function<void()> refused;
  std::string error;
  std::list<std::thread> finished;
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
    finished.swap(s->finished);
    auto failed = start_thread(s);
    if (!failed) {
      lock.unlock();
      join_all(finished);
      return {};
    }
    error = fmt::format("failed to spawn a thread: {}", *failed);
    // The task comes back out: it is still the last one queued, as the lock was held
    // throughout. It is dropped outside the lock, where its destructors may post work.
    refused = std::move(s->queue.back());
    s->queue.pop_back();
  }
  join_all(finished);
  refused = nullptr;
  log::error(kLogTarget, "{} could not start a thread: {}", s->name, error);
  return fail(std::move(error));
}

Result<void> PoolLoop::post(std::function<void()> fn) {
  auto s = state_.lock();
  if (!s) return fail("the application is shutting down");
  return post_to(s, std::move(fn));
}

}  // namespace

ElasticPool::ElasticPool(std::string name, size_t max_threads, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = std::max<size_t>(1, max_threads);
  state_->linger = linger;
  state_->loop = std::make_shared<PoolLoop>(state_);
}

ElasticPool::~ElasticPool() { shutdown(); }

Result<void> ElasticPool::post(std::function<void()> task) { return post_to(state_, std::move(task)); }

bool ElasticPool::shutdown(std::optional<std::chrono::milliseconds> grace) {
  auto s = state_;
  std::list<std::thread> to_join;
  std::thread self_handle;
  bool done = true;
  {
    std::unique_lock lock(s->mutex);
    s->stopping = true;
    s->wake.notify_all();
    const bool inside = t_pool == s.get();
    size_t self = inside ? 1 : 0;
    auto ended = [&] { return s->threads <= self; };
    if (grace)
      done = s->all_done.wait_for(lock, *grace, ended);
    else
      s->all_done.wait(lock, ended);
    to_join.swap(s->finished);
    if (done && inside) {
      // This thread cannot join itself: it leaves its handle behind and ends on its own right
      // after, touching nothing but the pool's shared state.
      auto me = std::find_if(s->running.begin(), s->running.end(),
                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (me != s->running.end()) self_handle = std::move(*me);
    }
  }
  join_all(to_join);
  if (self_handle.joinable()) self_handle.detach();
  return done;
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::shared_ptr<Loop> ElasticPool::loop() const { return state_->loop; }

// ---- Tasks --------------------------------------------------------------------------------------

struct Task::State {
  explicit State(Lane l) : lane(l) {}
  const Lane lane;
  const std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  bool finished = false;
  std::thread::id thread;  // the thread running the work, once it runs
};

void Task::cancel() const { state_->token->cancel(); }

bool Task::cancelled() const { return state_->token->cancelled(); }

bool Task::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void Task::join() const {
  std::unique_lock lock(state_->mutex);
  if (state_->thread == std::this_thread::get_id()) return;
  state_->ended.wait(lock, [&] { return state_->finished; });
}

bool Task::join_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  if (state_->thread == std::this_thread::get_id()) return state_->finished;
  return state_->ended.wait_for(lock, limit, [&] { return state_->finished; });
}

const std::shared_ptr<CancelToken>& Task::token() const { return state_->token; }

// The live tasks, shared with their closures: a task that outlives a shutdown that gave up on
// it still finds the list when it ends.
struct Runtime::Tasks {
  std::mutex mutex;
  std::set<std::shared_ptr<Task::State>> live;
  bool stopping = false;
  std::vector<std::function<void()>> shutdown_hooks;

  template <class F>
  void each(Lane lane, F fn) {
    std::vector<std::shared_ptr<Task::State>> copy;
    {
      std::lock_guard lock(mutex);
      copy.assign(live.begin(), live.end());
    }
    for (auto& t : copy)
      if (t->lane == lane) fn(*t);
  }
};

namespace {

// Owned by a task's closure: however the closure goes (run, or dropped unrun by a pool that
// stopped), the task ends and leaves the list of live tasks.
struct TaskEnd {
  TaskEnd(std::shared_ptr<Task::State> s, std::shared_ptr<Runtime::Tasks> t)
      : state(std::move(s)), tasks(std::move(t)) {}
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  std::shared_ptr<Task::State> state;
  std::shared_ptr<Runtime::Tasks> tasks;
  ~TaskEnd() {
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
    }
    state->ended.notify_all();
    std::lock_guard lock(tasks->mutex);
    tasks->live.erase(state);
  }
};

}  // namespace

std::string detail::task_failure(std::string_view what) { return fmt::format("the task failed: {}", what); }

std::string_view lane_name(Lane lane) {
  switch (lane) {
    case Lane::Worker:
      return "the workers";
    case Lane::Blocking:
      return "the blocking lane";
    case Lane::InOrder:
      return "the in-order lane";
    case Lane::Transfer:
      return "the transfer lane";
    case Lane::Service:
      return "the service lane";
  }
  return "a lane";
}

Runtime::Runtime()
    : workers_("tovra-worker", 512),
      blocking_("tovra-blocking", 512),
      in_order_("tovra-in-order", 1),
      transfer_lane_("tovra-transfer", kTransferLanes),
      // A service holds its thread for as long as it runs, so idle threads do not linger.
      service_("tovra-service", 256, std::chrono::seconds(1)),
      tasks_(std::make_shared<Tasks>()) {}

Runtime::~Runtime() { shutdown(); }

ElasticPool& Runtime::pool(Lane lane) {
  switch (lane) {
    case Lane::Worker:
      return workers_;
    case Lane::Blocking:
      return blocking_;
    case Lane::InOrder:
      return in_order_;
    case Lane::Transfer:
      return transfer_lane_;
    case Lane::Service:
      return service_;
  }
  return workers_;
}

Result<void> Runtime::post(Lane lane, std::function<void()> task) {
  if (lane == Lane::Transfer || lane == Lane::Service) {
    auto started = start_erased(lane, [task = std::move(task)](const CancelToken&) { task(); }, {});
    if (!started) return fail(started.error());
    return {};
  }
  return pool(lane).post(std::move(task));
}

Result<void> Runtime::spawn_transfer(std::function<void(const CancelToken&)> task) {
  auto started = start(Lane::Transfer, std::move(task));
  if (!started) return fail(started.error());
  return {};
}

Result<Task> Runtime::start_erased(Lane lane, Body work, std::function<void()> complete) {
  auto state = std::make_shared<Task::State>(lane);
  auto tasks = tasks_;
  {
    std::lock_guard lock(tasks->mutex);
    if (tasks->stopping) return fail("the application is shutting down");
    tasks->live.insert(state);
  }
  std::shared_ptr<Loop> origin = complete ? Loop::current() : nullptr;
  auto end = std::make_shared<TaskEnd>(state, tasks);
  auto posted = pool(lane).post(
      [state, end, lane, work = std::move(work), complete = std::move(complete), origin = std::move(origin)]() mutable {
        {
          std::lock_guard lock(state->mutex);
          state->thread = std::this_thread::get_id();
        }
        {
          CancelToken::Scope scope(state->token);
          try {
            work(*state->token);
          } catch (const std::exception& e) {
            log::error(kLogTarget, "A task on {} failed: {}", lane_name(lane), e.what());
          } catch (...) {
            log::error(kLogTarget, "A task on {} failed with an unknown exception", lane_name(lane));
          }
          work = nullptr;
        }
        if (!complete) return;
        if (!origin) return complete();
        if (auto handed = origin->post(std::move(complete)); !handed)
          log::debug(kLogTarget, "A task's completion was dropped: {}", handed.error());
      });
  if (!posted) return fail(posted.error());
  return Task(std::move(state));
}

void Runtime::stop_transfers() {
  tasks_->each(Lane::Transfer, [](Task::State& t) { t.token->cancel(); });
}

size_t Runtime::transfers() const {
  size_t n = 0;
  tasks_->each(Lane::Transfer, [&](Task::State&) { ++n; });
  return n;
}

size_t Runtime::tasks() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->live.size();
}

void Runtime::on_shutdown(std::function<void()> stop) {
  {
    std::lock_guard lock(tasks_->mutex);
    if (!tasks_->stopping) {
      tasks_->shutdown_hooks.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

bool Runtime::shutdown(std::optional<std::chrono::milliseconds> grace) {
  std::vector<std::shared_ptr<Task::State>> live;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->stopping = true;
    live.assign(tasks_->live.begin(), tasks_->live.end());
    hooks.swap(tasks_->shutdown_hooks);
  }
  for (auto& stop : hooks) stop();
  hooks.clear();
  for (auto& t : live) t->token->cancel();
  live.clear();
  auto deadline = grace ? std::optional(std::chrono::steady_clock::now() + *grace) : std::nullopt;
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  bool ended = true;
  // The lanes that feed others stop first, so their last tasks still find the blocking pool.
  for (ElasticPool* p : {&in_order_, &transfer_lane_, &service_, &workers_, &blocking_})
    ended = p->shutdown(remaining()) && ended;
  return ended;
}

// ---- SerialQueue --------------------------------------------------------------------------------

struct SerialQueue::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> waiting;
  bool closed = false;

  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(waiting);
    }
    wake.notify_all();
  }
};

Result<std::shared_ptr<SerialQueue>> SerialQueue::start(Runtime& runtime, std::function<void()> last) {
  auto shared = std::make_shared<Shared>();
  auto serve = [shared, last = std::move(last)](const CancelToken& token) {
    auto stop = token.on_cancel([shared] { shared->close(); });
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->wake.wait(lock, [&] { return shared->closed || !shared->waiting.empty(); });
      if (shared->closed) break;
      auto fn = std::move(shared->waiting.front());
      shared->waiting.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(kLogTarget, "A piece of serial work failed: {}", e.what());
      }
      fn = nullptr;
      lock.lock();
    }
    lock.unlock();
    if (last) last();
  };
  auto task = runtime.start(Lane::Service, std::move(serve));
  if (!task) return fail(task.error());
  auto queue = std::make_shared<SerialQueue>(shared);
  queue->task_ = std::move(*task);
  return queue;
}

SerialQueue::~SerialQueue() { stop(); }

Result<void> SerialQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return fail("the application is shutting down");
    shared_->waiting.push_back(std::move(fn));
  }
  shared_->wake.notify_one();
  return {};
}

void SerialQueue::stop() {
  shared_->close();
  if (task_) task_->join();
}

}  // namespace tovra
