/*
 * Turns events into JavaScript calls and runs them in the pages of the registered windows. The
 * emit variants all go through queue, which stores a finished script; a push that reports First
 * schedules deliver on the main lane. deliver takes one batch and schedules itself again while
 * entries remain.
 */
#include "framework/gtk/gtk_events.h"

#include <fmt/format.h>

#include "framework/gtk/gtk_internal.h"
#include "framework/gtk/window_registry.h"

namespace tovra::gtk {

void EventPump::emit(std::string_view event, const OrderedJson& payload) { queue(event, std::nullopt, payload); }

void EventPump::emit_superseding(std::string_view event, std::string_view key, const OrderedJson& payload) {
  queue(event, std::string(key), payload);
}

void EventPump::emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) {
  queue(event, std::nullopt, payload, std::string(window));
}

void EventPump::queue(std::string_view event, std::optional<std::string> key, const OrderedJson& payload,
                      std::string window) {
  // The && test makes the script do nothing in a page without the internals object. Invalid UTF-8
  // in the payload is replaced instead of throwing.
  std::string script =
      fmt::format("window.__TOVRA_INTERNALS__ && window.__TOVRA_INTERNALS__.emit({}, {});",
                  Json(std::string(event)).dump(), payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  if (events_.push(std::string(event), std::move(key), std::move(script), std::move(window)) ==
      EventQueue::Pushed::First)
    schedule();
}

void EventPump::schedule() {
  (void)post_main_later([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deliver();
  });
}

// One batch per turn of the loop; what is left waits for the next turn.
void EventPump::deliver() {
  // With 600 events waiting and no new ones, three turns take 256, 256 and 88.
  constexpr size_t kEventsPerTurn = 256;
  auto batch = events_.take(kEventsPerTurn);
  auto windows = WindowRegistry::instance().all();
  for (const auto& entry : batch)
    for (const auto& window : windows)
      if (entry.window.empty() || entry.window == window.label)
        webkit_web_view_evaluate_javascript(window.view, entry.text.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
  if (events_.size() > 0) schedule();
}

}  // namespace tovra::gtk
