/*
 * Implements a cancellation flag that can be polled, waited on, or hooked with callbacks. A token
 * and its Callback handles share one Shared block, so a handle stays usable after the token is
 * gone. cancel sets the flag once and runs the callbacks on its own thread, while reset on a
 * handle removes its callback or waits for it to end. Scope makes a token the current one for its
 * thread.
 */
#include "framework/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tovra {

// The mutex guards the callbacks and the running fields. The flag is atomic so that cancelled()
// can poll it without the lock, but it is set under the lock, so that waiters and on_cancel cannot
// miss the change.
struct CancelToken::Callback::Shared {
  std::mutex mutex;
  std::condition_variable changed;  // the token was set, or a callback ended
  std::atomic<bool> set{false};
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long next_id = 0;
  unsigned long running = 0;  // the callback being run by cancel(), 0 when none
  std::thread::id running_on;
};

namespace {
thread_local std::shared_ptr<const CancelToken> t_token;
}  // namespace

CancelToken::CancelToken() : shared_(std::make_shared<Callback::Shared>()) {}

CancelToken::~CancelToken() = default;

// The first call does the work. A later one returns at once, possibly while callbacks are still
// running on the first caller's thread.
void CancelToken::cancel() {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.set.load()) return;
  s.set.store(true, std::memory_order_release);
  s.changed.notify_all();
  // Callbacks run in order of registration. The loop ends because on_cancel adds none once the
  // flag is set.
  while (!s.callbacks.empty()) {
    auto first = s.callbacks.begin();
    auto id = first->first;
    auto fn = std::move(first->second);
    s.callbacks.erase(first);
    s.running = id;
    s.running_on = std::this_thread::get_id();
    // Callbacks run without the lock, so they may use the token or drop handles themselves.
    lock.unlock();
    fn();
    // The captures are destroyed while this callback still counts as running, so a reset that
    // waits for it returns after they are gone.
    fn = nullptr;
    lock.lock();
    s.running = 0;
    s.changed.notify_all();
  }
}

bool CancelToken::cancelled() const { return shared_->set.load(std::memory_order_acquire); }

bool CancelToken::wait_for(std::chrono::milliseconds duration) const {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  // The end of a callback wakes this wait too, so the flag is checked again. The result is false
  // when the time runs out first.
  return s.changed.wait_for(lock, duration, [&] { return s.set.load(); });
}

CancelToken::Callback CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->set.load()) {
      // Incremented before use, so ids start at 1 and 0 can mean "none".
      auto id = ++shared_->next_id;
      shared_->callbacks.emplace(id, std::move(fn));
      return Callback(shared_, id);
    }
  }
  // Already cancelled: the function runs right here, outside the lock, and the returned handle is
  // empty.
  fn();
  return {};
}

CancelToken::Callback::Callback(Callback&& other) noexcept
    : shared_(std::move(other.shared_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Callback& CancelToken::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    // The old callback is released first, which may block until it has finished.
    reset();
    shared_ = std::move(other.shared_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelToken::Callback::~Callback() { reset(); }

// After this returns, the callback will not start and is no longer running, unless it is the
// callback itself that made the call. What the callback uses may then be destroyed. Calling it
// again does nothing.
void CancelToken::Callback::reset() {
  if (!shared_) return;
  {
    std::unique_lock lock(shared_->mutex);
    // Has no effect if cancel has already taken the callback out to run it. The check on running
    // covers that case.
    shared_->callbacks.erase(id_);
    // A callback running on this very thread is the one dropping itself: it cannot wait for itself.
    if (shared_->running == id_ && shared_->running_on != std::this_thread::get_id())
      shared_->changed.wait(lock, [&] { return shared_->running != id_; });
  }
  shared_.reset();
  id_ = 0;
}

std::shared_ptr<const CancelToken> CancelToken::current() { return t_token; }

bool CancelToken::current_cancelled() { return t_token && t_token->cancelled(); }

// Scopes nest: each keeps the token it replaced and puts it back at its end. They must therefore
// end on the thread that made them, in reverse order.
CancelToken::Scope::Scope(std::shared_ptr<const CancelToken> token)
    : previous_(std::exchange(t_token, std::move(token))) {}

CancelToken::Scope::~Scope() { t_token = std::move(previous_); }

}  // namespace tovra
