#pragma once
// The window's thread, one way in: the main lane. Work for the toolkit is queued here and runs
// from the GTK main loop, in the order posted. It never runs on the calling thread when no loop
// turns: before the loop starts it waits for it, and once the loop has ended (the quit grace
// period) it is dropped and whoever waits for it gets an error. The lane is defined in gtk_app.cpp.
// No toolkit type appears in this header.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "framework/result.h"
#include "framework/task.h"

namespace tovra::gtk {

// Whether this thread is inside a turn of the GTK main loop.
bool on_main_thread();

// Runs `fn` on the window's thread: at once when called inside a turn of the loop, otherwise from
// the loop, in the order posted. An error (and `fn` dropped) once the loop has ended.
Result<void> post_main(std::function<void()> fn);

// Like post_main, but from the loop even when called on the window's thread (a later turn).
Result<void> post_main_later(std::function<void()> fn);

// Ends the lane when the loop has ended: queued work is dropped, later work refused.
void close_main_lane();

// The main lane as a Loop: what the window's thread sees as Loop::current() while the
// application runs, so that tasks started there complete there.
std::shared_ptr<Loop> main_loop();

namespace detail {
inline std::string shutting_down() { return "the application is shutting down"; }
}  // namespace detail

// Runs `fn` (which answers a Result) on the window's thread and waits for its answer; "the
// application is shutting down" when the loop ended before it ran.
template <class F>
auto call_main(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  // The closure holds the only reference: dropped unrun, it breaks the promise.
  if (!post_main([task = std::move(task)] { (*task)(); })) return fail(detail::shutting_down());
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail(detail::shutting_down());
  }
}

}  // namespace tovra::gtk
