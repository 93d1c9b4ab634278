#pragma once
// Add-on commands run on workers; GTK may be touched only on its main thread.
#include <gtk/gtk.h>

#include <functional>
#include <future>

#include "framework/json.h"
#include "framework/result.h"

namespace tovra::addons {

// Runs `fn` on the GTK main thread and waits for its answer.
inline Result<OrderedJson> on_main_thread(std::function<Result<OrderedJson>()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  using Task = std::packaged_task<Result<OrderedJson>()>;
  auto task = new Task(std::move(fn));
  auto result = task->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<Task*>(data); });
  return result.get();
}

}  // namespace tovra::addons
