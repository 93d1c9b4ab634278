#pragma once
// Events to the pages, from any thread: they wait in a bounded queue and reach the pages of the
// registered windows in batches from the main lane, so that a flood of them neither grows memory
// without end nor holds back the answers to commands.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/events.h"

namespace tovra::gtk {

class EventPump : public EventSink, public std::enable_shared_from_this<EventPump> {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override;
  void emit_superseding(std::string_view event, std::string_view key, const OrderedJson& payload) override;
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override;

 private:
  void queue(std::string_view event, std::optional<std::string> key, const OrderedJson& payload,
             std::string window = {});
  void schedule();
  void deliver();

  EventQueue events_;
};

}  // namespace tovra::gtk
