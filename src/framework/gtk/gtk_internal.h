#pragma once
// Shared between the GTK files of the framework; toolkit types stay inside src/framework/gtk/.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "framework/gtk/webview_app.h"

namespace tovra::gtk::detail {

// A capture-less lambda as a signal handler.
template <class F>
GCallback callback(F fn) {
  return reinterpret_cast<GCallback>(+fn);
}

// Whether this is the thread running the GTK main loop.
bool on_main_thread();

// Runs `fn` on the GTK main thread: at once when already there, otherwise from the loop, in the
// order posted. After the loop has ended the work is dropped with a log line.
void post_main(std::function<void()> fn);

// Like post_main, but from the loop even when called on the main thread (a later turn).
void post_main_later(std::function<void()> fn);

// Ends the lane to the main thread when the loop has ended: queued work is dropped.
void close_main_lane();

// Runs `fn` on the GTK main thread and waits for its result; an error when the loop ended first.
template <class F>
auto call_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  static_assert(std::is_same_v<R, Result<void>>, "work for the main thread answers Result<void>");
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  // The closure holds the only reference: dropped unrun, it breaks the promise.
  post_main([task = std::move(task)] { (*task)(); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("the application is shutting down");
  }
}

// Registers a URL scheme whose requests are answered by `handler` on a worker thread.
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler);

std::unique_ptr<Tray> make_tray(const std::string& id, const Pixels& icon, const std::string& title);
Result<std::shared_ptr<TrayMenu>> make_tray_menu(const std::vector<MenuItem>& items);
// Whether an old-style (XEmbed) system tray runs on the default display.
bool xembed_tray_present();

GdkPixbuf* pixbuf_from(const Pixels& pixels);

}  // namespace tovra::gtk::detail
