// Discovery commands without a reachable mDNS daemon: the start fails with the registry's own
// text and stores nothing; stop and the listing answer all the same. (With a daemon: the
// namespace tests.)
#include <cstdlib>

#include "p2p_harness.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

TEST(Discovery, WithoutADaemonTheStartFailsAndStoresNothing) {
  TempDir dir;
  // A system bus that does not exist: libavahi-client cannot reach any daemon.
  std::string bus = "unix:path=" + (dir / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  P2PApp p2p;
  p2p.ok("add_p2p_peer_from_qr",
         {{"data", {{"deviceId", "a"}, {"deviceName", "A"}, {"port", 1}, {"sessionKey", "k"}}}});
  auto error = p2p.err("start_p2p_discovery", {{"options", Json::object()}});
  EXPECT_TRUE(error.starts_with("mDNS init failed: ")) << error;
  EXPECT_EQ(p2p.state().inner.lock()->mdns_daemon, nullptr);
  EXPECT_EQ(p2p.state().inner.lock()->peers.size(), 1u);  // a failed start leaves the peers
  EXPECT_EQ(
      p2p.err("start_p2p_discovery", {{"options", Json::array()}}),
      "invalid args `options` for command `start_p2p_discovery`: invalid length 0, expected struct DiscoveryOptions "
      "with 1 element");
  EXPECT_EQ(p2p.ok("stop_p2p_discovery"), nullptr);
  EXPECT_EQ(p2p.ok("get_p2p_discovered_peers").dump(), R"({"peers":[]})");  // stop empties the peers
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tovra::test
