#pragma once
// The one cancellation token. Whoever started a piece of work cancels it; the work polls the
// token (`cancelled()`), sleeps on it (`wait_for`, which a cancel cuts short), or hands it a
// callback that unblocks a library call (`on_cancel`: close a socket, stop an I/O loop). The lane
// that runs a task makes its token the thread's current one, so the HTTP client and the file work
// deep below see it without every layer passing it on.
#include <chrono>
#include <functional>
#include <memory>

namespace tovra {

class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the token (once; later calls do nothing), wakes every wait_for and runs the callbacks
  // registered so far, on the calling thread.
  void cancel();
  bool cancelled() const;

  // Waits `duration`, or less when the token is set meanwhile. True when it is set.
  bool wait_for(std::chrono::milliseconds duration) const;

  // Keeps a callback registered for as long as it lives. Dropping it unregisters the callback
  // and, when the callback is running on another thread at that moment, waits for it to end.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&& other) noexcept;
    Callback& operator=(Callback&& other) noexcept;
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    friend class CancelToken;
    struct Shared;
    Callback(std::shared_ptr<Shared> shared, unsigned long id) : shared_(std::move(shared)), id_(id) {}
    void reset();
    std::shared_ptr<Shared> shared_;
    unsigned long id_ = 0;
  };

  // Runs `fn` once when the token is set, on the thread that sets it; at once, on this thread,
  // when it is set already.
  [[nodiscard]] Callback on_cancel(std::function<void()> fn) const;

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
  std::shared_ptr<Callback::Shared> shared_;
};

}  // namespace tovra
