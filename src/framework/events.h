#pragma once
// Events flow one way, from the native side to every web view: a name and a JSON payload.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // An event that supersedes the earlier one of the same name and `key` (the progress of one
  // download): a sink that queues may keep only the latest while the page is not keeping up.
  virtual void emit_superseding(std::string_view event, std::string_view key, const OrderedJson& payload) {
    (void)key;
    emit(event, payload);
  }
  // An event for the pages of one window only. A sink without windows has nobody to give it to.
  virtual void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) {
    (void)window;
    (void)event;
    (void)payload;
  }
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

// The events waiting for the window's thread, in order and bounded. A superseding event replaces
// the waiting one of its name and key in place; other events keep their order. When the queue is
// full a new event is dropped (and counted) rather than letting memory grow without end.
class EventQueue {
 public:
  struct Entry {
    std::string name;
    std::optional<std::string> key;  // set for superseding events
    std::string text;                // what the page gets (the payload, or a script carrying it)
    std::string window;              // the one window whose pages get it; empty: every window
  };
  enum class Pushed { First, Queued, Merged, Dropped };

  explicit EventQueue(size_t max_events = 10'000, size_t max_bytes = 64u << 20);

  // `First` when the queue was empty before: the caller schedules a drain.
  Pushed push(std::string name, std::optional<std::string> key, std::string text, std::string window = {});
  // Up to `max` entries from the front, in order.
  std::vector<Entry> take(size_t max);

  size_t size() const;
  size_t bytes() const;
  size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  size_t max_events_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool dropping_ = false;  // a drop has been logged since the queue last had room
};

}  // namespace tovra
