#pragma once
// Shared between the GTK files of the framework; toolkit types stay inside src/framework/gtk/.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "framework/gtk/webview_app.h"

namespace tovra::gtk::detail {

// A capture-less lambda as a signal handler.
template <class F>
GCallback callback(F fn) {
  return reinterpret_cast<GCallback>(+fn);
}

// Runs `fn` on the GTK main thread: at once when already there, otherwise from the loop.
void post_main(std::function<void()> fn);

// Runs `fn` on the GTK main thread and waits for its result.
template <class F>
auto call_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_main([task] { (*task)(); });
  return result.get();
}

// Registers a URL scheme whose requests are answered by `handler` on a worker thread.
void register_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler);

std::unique_ptr<Tray> make_tray(const std::string& id, const Pixels& icon, const std::string& title);

GdkPixbuf* pixbuf_from(const Pixels& pixels);

}  // namespace tovra::gtk::detail
