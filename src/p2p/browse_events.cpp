/*
 * Hands browse events from one thread to another through a mutex-guarded queue, and reads values
 * out of raw TXT entries. push and close change the state under the lock and then wake the
 * receiver, which waits for an event, a close reason or the end of its time.
 */
#include "p2p/browse_events.h"

#include <strings.h>

namespace tovra::p2p {
namespace {

// Decodes each sequence and also rejects forms that decode but are not allowed: 0xC3 0xA9 gives
// 0xE9 and passes, while 0xC0 0x80 gives 0, below the 0x80 a two-byte form needs, and fails.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

void EventChannel::push(BrowseEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void EventChannel::close(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = std::move(reason);
    queue_.clear();
  }
  ready_.notify_all();
}

EventChannel::Received EventChannel::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The condition is tested before the time, so a wait of zero still hands out an event already
  // queued.
  if (!ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); })) return TimedOut{};
  if (closed_) return Closed{*closed_};
  auto event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

// The first entry with the key wins, even when its value is empty or invalid.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& entry : txt) {
    std::string_view e = entry;
    auto eq = e.find('=');
    std::string_view k = e.substr(0, eq);
    if (k.size() != key.size() || ::strncasecmp(k.data(), key.data(), k.size()) != 0) continue;
    if (eq == std::string_view::npos) return std::string();
    std::string_view v = e.substr(eq + 1);
    return valid_utf8(v) ? std::string(v) : std::string();
  }
  return std::nullopt;
}

}  // namespace tovra::p2p
