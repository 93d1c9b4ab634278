// start_p2p_server, stop_p2p_server and is_p2p_server_running.
#include <thread>

#include "framework/app.h"
#include "framework/log.h"
#include "p2p/command_bodies.h"
#include "p2p/local_addresses.h"
#include "p2p/log_target.h"
#include "p2p/p2p_state.h"
#include "p2p/peer_server.h"
#include "p2p/records.h"

namespace tovra::p2p {
namespace {

// Success and failure carry the same four keys: a failure has port 0, no addresses and an error
// text, a success has a null error.
OrderedJson start_result(bool success, std::uint16_t port, const std::vector<std::string>& addresses,
                         std::optional<std::string> error) {
  OrderedJson out = OrderedJson::object();
  out["success"] = success;
  out["port"] = port;
  out["addresses"] = addresses;
  out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  return out;
}

// Runs on a worker when accepting ended on an error: a dead server must not keep its port
// recorded. A start or stop that holds the lock is stopping this server anyway.
std::function<void()> forget_port_when_ended(std::weak_ptr<P2PState> weak_state,
                                             std::weak_ptr<PeerServer> weak_server) {
  // Both captures are weak, so a queued job keeps neither the state nor an already replaced server
  // alive.
  return [weak_state, weak_server] {
    for (;;) {
      auto server = weak_server.lock();
      auto state = weak_state.lock();
      if (!server || !state || server->stopping()) return;
      // Trying instead of waiting lets the loop look at stopping() again every 5 ms, so it ends
      // when the holder of the lock is stopping this server.
      if (auto inner = state->inner.try_lock()) {
        // If another server has been recorded meanwhile, the port belongs to that one and must
        // stay.
        if ((*inner)->server_task == server) (*inner)->server_port.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
}

}  // namespace

Result<OrderedJson> start_p2p_server(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  // Options are read before the lock is taken and before anything is stopped, so bad options leave
  // a running server as it was.
  auto options = TRY(inv.arg<StartServerOptions>("options"));
  auto inner = state->inner.lock();
  // The old server is stopped before the bind, so a restart on the same port does not meet its own
  // listener. The lock is held until the command returns.
  if (auto old = std::move(inner->server_task)) old->stop();
  inner->device_id = options.device_id;
  inner->device_name = options.device_name;
  inner->family_group_id = options.family_group_id;

  auto& runtime = inv.app().runtime();
  auto connections = state->connection_io(runtime);
  // Without a requested port, 0 is passed, the usual way to ask the system for a free one; the
  // real number is therefore read back from port() below.
  auto server = connections ? PeerServer::bind(options.port.value_or(0), *connections)
                            : Result<std::shared_ptr<PeerServer>>(fail(connections.error()));
  if (!server) {
    // Whatever ran before has been stopped: nothing listens on a recorded port any more.
    inner->server_port.reset();
    return start_result(false, 0, {}, server.error());
  }
  auto port = (*server)->port();
  ServerIdentity identity{options.device_id, options.device_name, options.family_group_id, port};
  // Off the connections' thread: waiting there for the lock would hold up every connection.
  auto forget = forget_port_when_ended(state, *server);
  (*server)->start(std::move(identity), state, state->limits.copy(),
                   [&runtime, forget] { (void)runtime.post(Lane::Worker, forget); });
  // Port and server are recorded under the same lock, so a forget job that starts early finds both
  // in place and can clear the port.
  inner->server_port = port;
  inner->server_task = std::move(*server);
  auto addresses = get_local_addresses();
  log::info(kLogTarget, "P2P server listening on port {} at {}", port, quoted_list(addresses));
  return start_result(true, port, addresses, std::nullopt);
}

Result<OrderedJson> stop_p2p_server(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  auto inner = state->inner.lock();
  // With no server recorded this does nothing, and the command still succeeds.
  if (auto old = std::move(inner->server_task)) old->stop();
  inner->server_port.reset();
  log::info(kLogTarget, "P2P server stopped");
  return OrderedJson(nullptr);
}

Result<OrderedJson> is_p2p_server_running(const Invocation& inv) {
  auto state = TRY(inv.state<P2PState>());
  auto inner = state->inner.lock();
  OrderedJson out = OrderedJson::object();
  // The port decides, not server_task: a server whose accepting ended on an error loses its port
  // but stays in server_task.
  auto port = inner->server_port;
  out["running"] = port.has_value();
  out["port"] = port ? OrderedJson(*port) : OrderedJson(nullptr);
  out["addresses"] = port ? OrderedJson(get_local_addresses()) : OrderedJson(nullptr);
  return out;
}

Result<OrderedJson> get_p2p_local_addresses(const Invocation&) {
  return to_ordered(Json{{"addresses", get_local_addresses()}});
}

}  // namespace tovra::p2p
