/*
 * Admits connections, counts the memory they hold, and runs their I/O on one service task. A
 * connection gets its slot from admit(), registers a way to be closed with on_evicted(), and gives
 * its unauthenticated place back through authenticated() or by ending. The slots share one locked
 * set of counts with PeerIo, so they can outlive the server that accepted them. Quit shuts the
 * registered listeners first and then stops the I/O context.
 */
#include "p2p/peer_io.h"

#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace tovra::p2p {

ConnectionSlot::ConnectionSlot(std::shared_ptr<Guarded<ConnectionCounts>> counts, std::string address, std::uint64_t id)
    : counts_(std::move(counts)), address_(std::move(address)), id_(id) {}

ConnectionSlot::~ConnectionSlot() {
  // Moving a slot empties its counts pointer, so only the last holder gives the place back.
  if (!counts_) return;
  authenticated();
  counts_->with([](ConnectionCounts& counts) { --counts.open; });
}

namespace {

// This slot's entry among the unauthenticated ones of its address; none once taken back.
std::list<ConnectionCounts::Unauthenticated>::iterator find_entry(ConnectionCounts& counts, const std::string& address,
                                                                  std::uint64_t id, bool& found) {
  found = false;
  auto waiting = counts.unauthenticated_by_address.find(address);
  if (waiting == counts.unauthenticated_by_address.end()) return {};
  for (auto it = waiting->second.begin(); it != waiting->second.end(); ++it)
    if (it->id == id) {
      found = true;
      return it;
    }
  return {};
}

}  // namespace

// Stores the closer in this slot's entry. False means admit() removed the entry before a closer
// existed, so the caller has to end the connection itself.
bool ConnectionSlot::on_evicted(std::function<void()> close) {
  if (!counts_ || !unauthenticated_) return true;
  return counts_->with([&](ConnectionCounts& counts) {
    bool found = false;
    auto entry = find_entry(counts, address_, id_, found);
    if (found) entry->close = std::move(close);
    return found;
  });
}

void ConnectionSlot::authenticated() {
  if (!counts_ || !unauthenticated_) return;
  // Cleared first, so the destructor's call after an explicit one does nothing and the place is
  // counted out once.
  unauthenticated_ = false;
  counts_->with([&](ConnectionCounts& counts) {
    bool found = false;
    auto entry = find_entry(counts, address_, id_, found);
    if (!found) return;  // taken back already, and counted out then
    auto& list = counts.unauthenticated_by_address[address_];
    list.erase(entry);
    // Empty lists leave the map, because admit() takes the front of the heaviest one without
    // checking that it has an entry.
    if (list.empty()) counts.unauthenticated_by_address.erase(address_);
    --counts.unauthenticated;
  });
}

bool ByteBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    // Compares with what is left instead of adding, so a huge request cannot wrap round: with
    // capacity 100 and 70 held, 30 fits and 31 is refused. When another thread changes the total,
    // the exchange reloads it and the test runs again.
    if (bytes > capacity_ - std::min(held, capacity_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

bool BudgetShare::grow(std::uint64_t bytes) {
  if (budget_ && !budget_->take(bytes)) return false;
  held_ += bytes;
  return true;
}

void BudgetShare::shrink(std::uint64_t bytes) {
  // Capped at this share's own holding, so the budget does not get back more than was taken from
  // it.
  bytes = std::min(bytes, held_);
  if (budget_) budget_->give(bytes);
  held_ -= bytes;
}

void Listener::opened() {
  std::lock_guard lock(mutex_);
  socket_ = acceptor_.native_handle();
  // A stop may come before the socket number is known; shut() then only set the flag, and the
  // shutdown is made up for here.
  if (shut_) ::shutdown(socket_, SHUT_RDWR);
}

void Listener::shut() {
  std::lock_guard lock(mutex_);
  if (shut_) return;
  shut_ = true;
  // Shutting a listening socket takes it out of the listening table: its port is free for the
  // next bind, new connections are refused, and its waiting accept fails.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool Listener::is_shut() const {
  std::lock_guard lock(mutex_);
  return shut_;
}

void Listener::close() {
  std::lock_guard lock(mutex_);
  // Forgotten under the lock before the close, so a later shut() cannot hit a number the system
  // has reused.
  socket_ = -1;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// The work guard keeps run() from returning while there is no connection or listener yet.
PeerIo::PeerIo(std::uint64_t budget_bytes)
    : guard_(boost::asio::make_work_guard(io_)), budget_(std::make_shared<ByteBudget>(budget_bytes)) {}

Result<std::shared_ptr<PeerIo>> PeerIo::create(Runtime& runtime, const ServerLimits& limits) {
  std::shared_ptr<PeerIo> io(new PeerIo(limits.max_buffered_bytes));
  auto started = runtime.start(Lane::Service, [io](const CancelToken& token) {
    // Quit sets the token: every connection and listener ends with the I/O.
    auto quit = token.on_cancel([io] { io->quit(); });
    io->io_.run();
  });
  if (!started) {
    io->shutdown();
    return fail(fmt::format("the peer connections could not start: {}", started.error()));
  }
  io->tasks_.push_back(std::move(*started));
  return io;
}

void PeerIo::quit() {
  auto open = listeners_.with([](Listeners& listeners) {
    // Flag and list change under one lock: a listener made concurrently is either in the list
    // taken here or refused by listener().
    listeners.quit = true;
    return std::move(listeners.open);
  });
  for (auto& weak : open)
    if (auto listener = weak.lock()) listener->shut();
  io_.stop();
}

void PeerIo::shutdown() {
  guard_.reset();
  quit();
  for (auto& task : tasks_) task.join();
}

Result<std::shared_ptr<Listener>> PeerIo::listener() {
  auto listener = std::make_shared<Listener>(io_);
  bool quit = listeners_.with([&](Listeners& listeners) {
    if (listeners.quit) return true;
    std::erase_if(listeners.open, [](const std::weak_ptr<Listener>& weak) { return weak.expired(); });
    listeners.open.push_back(listener);
    return false;
  });
  if (quit) return fail("the application is shutting down");
  return listener;
}

// Suppose 4 unauthenticated places are full, address A holding 3 and B 1, with the per-address cap
// above 3. A newcomer from B is admitted because 3 > 1, and A's oldest is ended; one from A is
// refused because 3 is not more than its own 3.
std::optional<ConnectionSlot> PeerIo::admit(const std::string& address, const ServerLimits& limits) {
  std::function<void()> evict;
  std::optional<std::uint64_t> id = counts_->with([&](ConnectionCounts& counts) -> std::optional<std::uint64_t> {
    if (counts.open >= limits.max_connections) return std::nullopt;
    auto& by_address = counts.unauthenticated_by_address;
    std::size_t mine = 0;
    if (auto it = by_address.find(address); it != by_address.end()) mine = it->second.size();
    if (mine >= limits.max_unauthenticated_per_address) return std::nullopt;
    if (counts.unauthenticated >= limits.max_unauthenticated) {
      auto heaviest = by_address.begin();
      for (auto it = by_address.begin(); it != by_address.end(); ++it)
        if (it->second.size() > heaviest->second.size()) heaviest = it;
      // Room is made only at the cost of an address holding more than this one would.
      if (heaviest == by_address.end() || heaviest->second.size() <= mine) return std::nullopt;
      evict = std::move(heaviest->second.front().close);
      heaviest->second.pop_front();
      if (heaviest->second.empty()) by_address.erase(heaviest);
      // Only the unauthenticated count drops; the evicted connection stays among the open ones
      // until its slot is destroyed.
      --counts.unauthenticated;
    }
    std::uint64_t next = ++counts.next_id;
    by_address[address].push_back({next, nullptr});
    ++counts.unauthenticated;
    ++counts.open;
    return next;
  });
  // Called after the lock is released, so the closer does not run inside the counts' lock. It is
  // null when the connection had not registered one yet.
  if (evict) evict();
  if (!id) return std::nullopt;
  return std::optional<ConnectionSlot>(std::in_place, counts_, address, *id);
}

std::size_t PeerIo::open_connections() const {
  return counts_->read([](const ConnectionCounts& counts) { return counts.open; });
}

std::size_t PeerIo::unauthenticated_connections() const {
  return counts_->read([](const ConnectionCounts& counts) { return counts.unauthenticated; });
}

}  // namespace tovra::p2p
