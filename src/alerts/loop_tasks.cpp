/*
 * Runs polling bodies as runtime tasks and tells them when to stop. Each call of next_generation
 * outdates the number before it, and a body learns this from is_current, pause or its token.
 * `closing_` is never reset, so once it is set no generation counts as current. One mutex guards
 * all of this state, and tokens are cancelled only after it is released.
 */
#include "alerts/loop_tasks.h"

#include <utility>

namespace tovra::alerts {

bool LoopTasks::launch(Runtime& runtime, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  // Dropping ended tasks here keeps the list from growing with each restart.
  std::erase_if(tasks_, [](const Task& task) { return task.finished(); });
  // The lock is held from the check of `closing_` to the push, so a shutdown either refuses this
  // launch or finds its task in the list.
  auto started =
      runtime.start(Lane::Service, [self = shared_from_this(), body = std::move(body)](const CancelToken& token) {
        // Quit sets the token: the pauses wake for good and the body ends.
        auto quit = token.on_cancel([self] { self->close(); });
        body();
      });
  if (!started) return false;
  tasks_.push_back(std::move(*started));
  return true;
}

std::uint64_t LoopTasks::next_generation() {
  std::shared_ptr<CancelToken> previous;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    previous = std::exchange(token_, std::make_shared<CancelToken>());
    wake_.notify_all();
    generation = generation_;
  }
  // Cancelled outside the lock, so that whatever runs on cancellation can call back into this
  // object.
  previous->cancel();
  return generation;
}

std::shared_ptr<const CancelToken> LoopTasks::token_of(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (!closing_ && generation_ == generation) return token_;
  auto stale = std::make_shared<CancelToken>();
  stale->cancel();
  return stale;
}

bool LoopTasks::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return !closing_ && generation_ == generation;
}

bool LoopTasks::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool LoopTasks::pause(std::chrono::milliseconds duration, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting and after each wake, so a change made just before the
  // call is not missed and a spurious wake does not shorten the pause.
  wake_.wait_for(lock, duration, [&] { return closing_ || generation_ != generation; });
  return !closing_ && generation_ == generation;
}

bool LoopTasks::pause_unless_closing(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [&] { return closing_; });
  return !closing_;
}

void LoopTasks::close() {
  std::shared_ptr<CancelToken> current;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    current = token_;
  }
  current->cancel();
}

void LoopTasks::shutdown() {
  close();
  std::vector<Task> all;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, because a body that is ending may still need
    // the mutex.
    all.swap(tasks_);
  }
  // A task that drops the last owner of this object ends right after; join returns at once there.
  for (auto& task : all) task.join();
}

}  // namespace tovra::alerts
