#pragma once
// What the mDNS registry reports to the browse loop, and the channel that carries it from the
// registry's own thread to the loop's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovra::p2p {

// One resolution of an instance on one interface and protocol.
struct ServiceResolved {
  std::string instance;  // the instance name, e.g. "tovramaps-abcdefgh"
  int interface = 0;
  int protocol = 0;
  std::vector<std::string> txt;  // raw TXT entries, "key=value" or "key"
  std::string address;           // IP address text; empty when the registry gave none
  std::uint16_t port = 0;
};

// An instance's announcement withdrawn (or expired) on one interface and protocol.
struct ServiceRemoved {
  std::string instance;
  int interface = 0;
  int protocol = 0;
};

using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved>;

class EventChannel {
 public:
  struct Closed {
    std::string reason;
  };
  struct TimedOut {};
  using Received = std::variant<BrowseEvent, Closed, TimedOut>;

  void push(BrowseEvent event);
  // The first reason wins; events not yet received are dropped.
  void close(std::string reason);
  // The next event, the close reason once closed, or TimedOut after `wait`.
  Received receive(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrowseEvent> queue_;
  std::optional<std::string> closed_;
};

// A TXT value by key, ignoring case: none when absent; an entry without a value, or whose value
// is not valid UTF-8, reads as the empty text.
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key);

}  // namespace tovra::p2p
