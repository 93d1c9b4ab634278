#pragma once
// The tasks of alert polling: the loop and the delayed start each run as a task on the run time's
// service lane, pause on a condition variable, and wake at once when a stop or a newer start
// replaces their generation, or when the program ends (quit sets their tokens).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/cancel.h"
#include "framework/runtime.h"

namespace tovra::alerts {

class LoopTasks : public std::enable_shared_from_this<LoopTasks> {
 public:
  LoopTasks() = default;
  ~LoopTasks() { shutdown(); }
  LoopTasks(const LoopTasks&) = delete;
  LoopTasks& operator=(const LoopTasks&) = delete;

  // Runs `body` as a task on `runtime`'s service lane; the task keeps this object alive. Refused
  // (false) after shutdown, or when the run time takes no more work. Create with make_shared.
  bool launch(Runtime& runtime, std::function<void()> body);

  // Makes a new generation current and wakes every pause; answers it.
  std::uint64_t next_generation();
  bool is_current(std::uint64_t generation) const;
  // A token set once `generation` is no longer current (set already when it is not).
  std::shared_ptr<const CancelToken> token_of(std::uint64_t generation) const;
  bool closing() const;

  // Waits `duration`, or less when the generation stops being current or the tasks close.
  // Answers whether the generation is still current.
  bool pause(std::chrono::milliseconds duration, std::uint64_t generation);
  // Waits `duration`, or less when the tasks close. Answers false when they closed.
  bool pause_unless_closing(std::chrono::milliseconds duration);

  // Wakes every pause for good and waits for every task but the calling one.
  void shutdown();

 private:
  // Wakes every pause for good.
  void close();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();  // the current generation's
  bool closing_ = false;
  std::vector<Task> tasks_;
};

}  // namespace tovra::alerts
