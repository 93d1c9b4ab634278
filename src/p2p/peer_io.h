#pragma once
// The threads that carry the peer server's connections, and the count of connections open.
// Connections outlive the server that accepted them, so these belong to the peer-sharing state
// rather than to one server.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tovra::p2p {

// Holds one place among the open connections for as long as it lives.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept = default;
  ~ConnectionSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

class PeerIo : public std::enable_shared_from_this<PeerIo> {
 public:
  // The threads hold the object, so it lives until the last of them has ended.
  static std::shared_ptr<PeerIo> create();
  // Ends every connection and the threads (joined, or left to end by themselves when called
  // from one of them).
  void shutdown();
  PeerIo(const PeerIo&) = delete;
  PeerIo& operator=(const PeerIo&) = delete;

  boost::asio::io_context& io() { return io_; }
  // A place for one more connection, or none when `limit` are open.
  std::optional<ConnectionSlot> take_slot(std::size_t limit);
  std::size_t open_connections() const { return count_->load(); }

 private:
  PeerIo();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::thread> threads_;
};

}  // namespace tovra::p2p
