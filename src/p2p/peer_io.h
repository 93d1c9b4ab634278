#pragma once
// The tasks that carry the peer server's connections, which connections they admit, and the
// bytes all of them together may hold. Connections outlive the server that accepted them, so
// these belong to the peer-sharing state rather than to one server.
#include <utility>  // Boost 1.74's asio headers need std::exchange declared first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "framework/guarded.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "p2p/server_limits.h"

namespace tovra::p2p {

struct ConnectionCounts {
  struct Unauthenticated {
    std::uint64_t id = 0;
    std::function<void()> close;  // ends the connection; set once it runs
  };
  std::size_t open = 0;
  std::size_t unauthenticated = 0;
  std::uint64_t next_id = 0;
  // The unauthenticated connections of each source address, oldest first.
  std::map<std::string, std::list<Unauthenticated>> unauthenticated_by_address;
};

// Holds one place among the open connections for as long as it lives, and one among the
// unauthenticated ones of its source address until authenticated() is called or the place is
// taken back to make room for another address.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<Guarded<ConnectionCounts>> counts, std::string address, std::uint64_t id);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) = delete;
  ~ConnectionSlot();

  // How to end the connection when its place is taken back (called on the accepting thread: it
  // must only post the work). False when the place was taken back already: end it now.
  bool on_evicted(std::function<void()> close);
  void authenticated();

 private:
  std::shared_ptr<Guarded<ConnectionCounts>> counts_;
  std::string address_;
  std::uint64_t id_ = 0;
  bool unauthenticated_ = true;
};

// Bytes that connections may hold together; each takes its share before it allocates.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t capacity) : capacity_(capacity) {}
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes) { held_.fetch_sub(bytes); }
  std::uint64_t held() const { return held_.load(); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> held_{0};
};

// One holder's part of a budget, given back when it ends. Without a budget nothing is bounded.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<ByteBudget> budget = nullptr) : budget_(std::move(budget)) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { shrink(held_); }

  // False, and nothing taken, when the budget has not `bytes` left.
  bool grow(std::uint64_t bytes);
  void shrink(std::uint64_t bytes);
  std::uint64_t held() const { return held_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t held_ = 0;
};

// A server's listening socket, accepting on the connections' I/O thread so that a connection is
// served where it was accepted. Only that thread uses the acceptor once accepting has begun;
// any thread may shut the socket (a stop, quit): that frees its port and refuses connections at
// once, and wakes the pending accept with an error, after which the I/O thread closes it.
class Listener {
 public:
  explicit Listener(boost::asio::io_context& io) : acceptor_(io) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  // Call once the socket is bound and listening.
  void opened();
  // Stops accepting now (from any thread).
  void shut();
  bool is_shut() const;
  // On the I/O thread: closes the socket.
  void close();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  int socket_ = -1;  // the open socket (never a number the system may have handed out again)
  bool shut_ = false;
};

class PeerIo : public std::enable_shared_from_this<PeerIo> {
 public:
  // Runs the connections' I/O as a task on `runtime`'s service lane; the task holds the object,
  // so it lives until the task has ended, and quit ends it. One thread serves every connection:
  // no request crosses threads, and a connection's work is a parse of at most one bounded
  // message between waits. The byte budget is `limits.max_buffered_bytes`. An error when the run
  // time takes no more work.
  static Result<std::shared_ptr<PeerIo>> create(Runtime& runtime, const ServerLimits& limits);
  // Ends every connection and the tasks, and waits for them (but for the calling one).
  void shutdown();
  PeerIo(const PeerIo&) = delete;
  PeerIo& operator=(const PeerIo&) = delete;

  boost::asio::io_context& io() { return io_; }
  // A listening socket on this I/O, shut at quit with the connections; an error after quit.
  Result<std::shared_ptr<Listener>> listener();
  // A place for a new connection from `address`, or none when `limits` leave no room for it (all
  // connections, or the unauthenticated ones of that address). When all unauthenticated places
  // are taken, the oldest unauthenticated connection of the address holding the most is ended
  // to make room, so peers that never authenticate, from however many addresses, cannot keep
  // another address from /health or from presenting its key.
  std::optional<ConnectionSlot> admit(const std::string& address, const ServerLimits& limits);
  std::size_t open_connections() const;
  std::size_t unauthenticated_connections() const;
  const std::shared_ptr<ByteBudget>& budget() const { return budget_; }

 private:
  explicit PeerIo(std::uint64_t budget_bytes);
  void quit();

  boost::asio::io_context io_{1};  // run by one thread
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<Guarded<ConnectionCounts>> counts_ = std::make_shared<Guarded<ConnectionCounts>>();
  std::shared_ptr<ByteBudget> budget_;
  std::vector<Task> tasks_;
  struct Listeners {
    std::vector<std::weak_ptr<Listener>> open;
    bool quit = false;
  };
  Guarded<Listeners> listeners_;
};

}  // namespace tovra::p2p
