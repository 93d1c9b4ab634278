#pragma once
// The threads of alert polling: the loop and the delayed start each run on a thread of their own
// (never on a worker of the run time), pause on a condition variable, and wake at once when a stop
// or a newer start replaces their generation or when the program ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/cancel.h"

namespace tovra::alerts {

class LoopThreads : public std::enable_shared_from_this<LoopThreads> {
 public:
  LoopThreads() = default;
  ~LoopThreads() { shutdown(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Runs `body` on a new thread, which keeps this object alive; threads that have ended are
  // joined first. Refused (false) after shutdown. Create the object with make_shared.
  bool launch(std::function<void()> body);

  // Makes a new generation current and wakes every pause; answers it.
  std::uint64_t next_generation();
  bool is_current(std::uint64_t generation) const;
  // A token set once `generation` is no longer current (set already when it is not).
  std::shared_ptr<const CancelToken> token_of(std::uint64_t generation) const;
  bool closing() const;

  // Waits `duration`, or less when the generation stops being current or the threads close.
  // Answers whether the generation is still current.
  bool pause(std::chrono::milliseconds duration, std::uint64_t generation);
  // Waits `duration`, or less when the threads close. Answers false when they closed.
  bool pause_unless_closing(std::chrono::milliseconds duration);

  // Wakes every pause for good and joins every thread but the calling one.
  void shutdown();

 private:
  struct Running {
    std::thread thread;
    bool done = false;
  };
  void reap_locked(std::list<std::thread>& finished);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();  // the current generation's
  bool closing_ = false;
  std::list<std::shared_ptr<Running>> threads_;
};

}  // namespace tovra::alerts
