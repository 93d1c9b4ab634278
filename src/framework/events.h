#pragma once
// Events flow one way, from the native side to every web view: a name and a JSON payload.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace tovra {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // The payload keeps its member order (a record's fields in order).
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
};

// Keeps what was emitted (tests, tovra-invoke).
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    OrderedJson payload;
  };
  void emit(std::string_view event, const OrderedJson& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> take();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tovra
