/*
 * Offers the same generations, tokens and pauses as LoopTasks, but on threads that it creates and
 * joins itself. A thread marks its record as done when its body returns, and the next launch
 * collects the marked ones. Shutdown takes over the records that are left and waits for their
 * threads.
 */
#include "alerts/loop_threads.h"

#include <utility>

namespace tovra::alerts {

// The caller must hold `mutex_`, which guards both the list and the `done` flags. Handles are only
// moved out here, so that the caller can join them after unlocking.
void LoopThreads::reap_locked(std::list<std::thread>& finished) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move((*it)->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool LoopThreads::launch(std::function<void()> body) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    reap_locked(finished);
    auto running = std::make_shared<Running>();
    // Created under the lock, so the thread's own end (which takes the lock) always finds its
    // handle stored.
    running->thread = std::thread([self = shared_from_this(), running, body = std::move(body)] {
      body();
      // The thread shares ownership of its record, so it can still set the flag after shutdown has
      // emptied the list. Nothing after this needs the lock, so a join that follows the flag is
      // short.
      std::lock_guard end(self->mutex_);
      running->done = true;
    });
    threads_.push_back(std::move(running));
  }
  // Joined outside the lock: an ending thread takes it one last time.
  for (auto& t : finished) t.join();
  return true;
}

std::uint64_t LoopThreads::next_generation() {
  std::shared_ptr<CancelToken> previous;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    previous = std::exchange(token_, std::make_shared<CancelToken>());
    wake_.notify_all();
    generation = generation_;
  }
  // Comes after the swap, so whoever reacts to the old token already finds the new generation in
  // place.
  previous->cancel();
  return generation;
}

std::shared_ptr<const CancelToken> LoopThreads::token_of(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (!closing_ && generation_ == generation) return token_;
  // An outdated number gets a token that is already cancelled: with generation 4 current, asking
  // for 3 gives work that stops at its first check.
  auto stale = std::make_shared<CancelToken>();
  stale->cancel();
  return stale;
}

bool LoopThreads::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return !closing_ && generation_ == generation;
}

bool LoopThreads::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool LoopThreads::pause(std::chrono::milliseconds duration, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [&] { return closing_ || generation_ != generation; });
  return !closing_ && generation_ == generation;
}

bool LoopThreads::pause_unless_closing(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [&] { return closing_; });
  return !closing_;
}

void LoopThreads::shutdown() {
  std::list<std::shared_ptr<Running>> all;
  std::shared_ptr<CancelToken> current;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    // Emptying the list under the lock gives each handle to one caller only, so a second shutdown
    // finds nothing to join.
    all.swap(threads_);
    current = token_;
  }
  current->cancel();
  for (auto& running : all) {
    if (!running->thread.joinable()) continue;
    // The last owner of the state may be the loop itself; it ends on its own right after.
    if (running->thread.get_id() == std::this_thread::get_id()) running->thread.detach();
    else running->thread.join();
  }
}

}  // namespace tovra::alerts
