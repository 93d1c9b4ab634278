/*
 * Two stores of events, each guarded by its own mutex. The recorder keeps a copy of each event and
 * hands them back as a copy or by emptying itself. The queue first tries to merge a keyed push
 * into a waiting entry and only then checks its limits, while a take removes from the front. Both
 * sides keep bytes_ equal to the summed weight of the waiting entries.
 */
#include "framework/events.h"

#include "framework/log.h"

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

namespace {
size_t weight(const EventQueue::Entry& e) {
  return e.name.size() + e.text.size() + e.window.size() + (e.key ? e.key->size() : 0);
}
}  // namespace

EventQueue::EventQueue(size_t max_events, size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

EventQueue::Pushed EventQueue::push(std::string name, std::optional<std::string> key, std::string text,
                                    std::string window) {
  std::unique_lock lock(mutex_);
  if (key) {
    // The newest waiting event of this name that it may replace; an event of the name without a
    // key (a download's "Complete", say) stands between them and ends the search.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->name != name) continue;
      if (!it->key) break;
      if (*it->key == *key) {
        // Name and key are equal, so only the text changes the weight: 25 bytes replacing 40 lower
        // bytes_ by 15.
        bytes_ -= it->text.size();
        bytes_ += text.size();
        it->text = std::move(text);
        return Pushed::Merged;
      }
    }
  }
  Entry entry{std::move(name), std::move(key), std::move(text), std::move(window)};
  size_t w = weight(entry);
  // Filling the limit exactly is allowed: with 90 of 100 bytes used, a weight of 10 enters and 11
  // is dropped.
  if (entries_.size() >= max_events_ || bytes_ + w > max_bytes_) {
    ++dropped_;
    bool first_drop = !dropping_;
    dropping_ = true;
    // Logging happens outside the mutex; `entry` is local, so its name is still readable.
    lock.unlock();
    if (first_drop)
      log::warn("tovra_maps_macos", "The window is not keeping up with events: {} dropped, more may follow",
                entry.name);
    return Pushed::Dropped;
  }
  bool was_empty = entries_.empty();
  bytes_ += w;
  entries_.push_back(std::move(entry));
  return was_empty ? Pushed::First : Pushed::Queued;
}

std::vector<EventQueue::Entry> EventQueue::take(size_t max) {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  while (!entries_.empty() && out.size() < max) {
    // Weighed before the move below, which may empty the strings.
    bytes_ -= weight(entries_.front());
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  // Room was made, so the next drop is logged again.
  if (!out.empty()) dropping_ = false;
  return out;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t EventQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tovra
