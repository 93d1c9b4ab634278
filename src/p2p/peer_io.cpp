#include "p2p/peer_io.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace tovra::p2p {

PeerIo::PeerIo() : guard_(boost::asio::make_work_guard(io_)) {}

std::shared_ptr<PeerIo> PeerIo::create() {
  std::shared_ptr<PeerIo> io(new PeerIo());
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

std::optional<ConnectionSlot> PeerIo::take_slot(std::size_t limit) {
  std::size_t open = count_->load();
  do {
    if (open >= limit) return std::nullopt;
  } while (!count_->compare_exchange_weak(open, open + 1));
  return ConnectionSlot(count_);
}

}  // namespace tovra::p2p
