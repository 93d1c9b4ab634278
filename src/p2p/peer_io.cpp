#include "p2p/peer_io.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace tovra::p2p {

ConnectionSlot::ConnectionSlot(std::shared_ptr<Guarded<ConnectionCounts>> counts, std::string address)
    : counts_(std::move(counts)), address_(std::move(address)) {}

ConnectionSlot::~ConnectionSlot() {
  if (!counts_) return;
  authenticated();
  counts_->with([](ConnectionCounts& counts) { --counts.open; });
}

void ConnectionSlot::authenticated() {
  if (!counts_ || !unauthenticated_) return;
  unauthenticated_ = false;
  counts_->with([&](ConnectionCounts& counts) {
    --counts.unauthenticated;
    auto it = counts.unauthenticated_by_address.find(address_);
    if (it != counts.unauthenticated_by_address.end() && --it->second == 0) counts.unauthenticated_by_address.erase(it);
  });
}

bool ByteBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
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
  bytes = std::min(bytes, held_);
  if (budget_) budget_->give(bytes);
  held_ -= bytes;
}

PeerIo::PeerIo(std::uint64_t budget_bytes)
    : guard_(boost::asio::make_work_guard(io_)), budget_(std::make_shared<ByteBudget>(budget_bytes)) {}

std::shared_ptr<PeerIo> PeerIo::create(const ServerLimits& limits) {
  std::shared_ptr<PeerIo> io(new PeerIo(limits.max_buffered_bytes));
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i)
    io->threads_.emplace_back([io] {
      pthread_setname_np(pthread_self(), "tovra-p2p-conn");
      io->io_.run();
    });
  return io;
}

void PeerIo::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

std::optional<ConnectionSlot> PeerIo::admit(const std::string& address, const ServerLimits& limits) {
  bool admitted = counts_->with([&](ConnectionCounts& counts) {
    if (counts.open >= limits.max_connections || counts.unauthenticated >= limits.max_unauthenticated) return false;
    auto& from_address = counts.unauthenticated_by_address[address];
    if (from_address >= limits.max_unauthenticated_per_address) {
      if (from_address == 0) counts.unauthenticated_by_address.erase(address);
      return false;
    }
    ++from_address;
    ++counts.unauthenticated;
    ++counts.open;
    return true;
  });
  if (!admitted) return std::nullopt;
  return std::optional<ConnectionSlot>(std::in_place, counts_, address);
}

std::size_t PeerIo::open_connections() const {
  return counts_->read([](const ConnectionCounts& counts) { return counts.open; });
}

std::size_t PeerIo::unauthenticated_connections() const {
  return counts_->read([](const ConnectionCounts& counts) { return counts.unauthenticated; });
}

}  // namespace tovra::p2p
