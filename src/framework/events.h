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
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Keeps what was emitted (tests, tovra-invoke).
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> take();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tovra
