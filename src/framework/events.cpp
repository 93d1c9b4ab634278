#include "framework/events.h"

namespace tovra {

void RecordingEventSink::emit(std::string_view event, const OrderedJson& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

}  // namespace tovra
