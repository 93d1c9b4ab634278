#pragma once
// Bounds on what peers may cost this device, one by one and all together.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovra::p2p {

struct ServerLimits {
  // Time to deliver a whole request head; bytes a request head may take.
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t request_head_bytes = 8192;
  // A WebSocket session that has not presented a valid session key this long after its
  // handshake is closed, and so is one that presents this many wrong keys before a valid one.
  std::chrono::milliseconds auth_timeout{10'000};
  unsigned max_rejected_auths = 3;
  // An authenticated WebSocket session with no message for this long is closed.
  std::chrono::milliseconds idle_timeout{300'000};
  // Connections open at once; further ones are closed as soon as they are accepted.
  std::size_t max_connections = 2048;
  // Connections not authenticated (yet): plain HTTP requests and WebSocket sessions before a
  // valid key, in all and from one source address. Kept well below max_connections, so peers
  // that never authenticate cannot crowd out /health or a correctly keyed sender.
  std::size_t max_unauthenticated = 512;
  std::size_t max_unauthenticated_per_address = 128;
  // Largest WebSocket message before a valid key (an "auth" message is far smaller) and after.
  std::uint64_t max_unauthenticated_message_bytes = 4096;
  std::uint64_t max_message_bytes = 64ull << 20;
  // Largest transfer collected before its last chunk.
  std::uint64_t max_transfer_bytes = 128ull << 20;
  // Bytes that every session together may hold in messages being read and transfers being
  // collected; fixed when the connection tasks start.
  std::uint64_t max_buffered_bytes = 192ull << 20;
};

}  // namespace tovra::p2p
