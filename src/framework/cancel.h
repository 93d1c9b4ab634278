#pragma once
// A cancellation token: a long transfer polls it and stops when it is set. The lane that runs a
// transfer makes its token the thread's current one, so the HTTP client and the file work deep
// below see it without every layer passing it on.
#include <atomic>
#include <memory>

namespace tovra {

class CancelToken {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // The token of the task running on this thread; null outside a stoppable task.
  static std::shared_ptr<const CancelToken> current();
  // Whether the task running on this thread has been asked to stop.
  static bool current_cancelled();

  // Makes `token` the thread's current token for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<const CancelToken> token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<const CancelToken> previous_;
  };

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace tovra
