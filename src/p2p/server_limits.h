#pragma once
// Bounds on what one peer may cost this device.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovra::p2p {

struct ServerLimits {
  // Time to deliver a whole request head; bytes a request head may take.
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t request_head_bytes = 8192;
  // A WebSocket session with no message for this long is closed.
  std::chrono::milliseconds idle_timeout{300'000};
  // Connections open at once; further ones are closed as soon as they are accepted.
  std::size_t max_connections = 2048;
  // Largest WebSocket message, and largest transfer collected before its last chunk.
  std::uint64_t max_message_bytes = 64ull << 20;
  std::uint64_t max_transfer_bytes = 256ull << 20;
};

}  // namespace tovra::p2p
