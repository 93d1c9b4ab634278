// QR pairing: the pairing data this device shows, and a peer added from another device's data.
#include "p2p/local_addresses.h"
#include "p2p_harness.h"

namespace tovra::test {
namespace {

// Lists the keys in the order the object holds them, so comparing the result with a vector checks
// field order as well as presence. A set would hide a reordering.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Pairing, NeedsARunningServer) {
  P2PApp p2p;
  // `err` expects the command to fail and hands back its text, so one line covers both the refusal
  // and its wording.
  EXPECT_EQ(p2p.err("get_p2p_qr_pairing_data", {{"options", {{"sessionKey", "k"}}}}), "Server is not running");
  // The refusal has to come before the key is stored; otherwise a key could exist for a server
  // that was never started.
  EXPECT_TRUE(p2p.state().inner.lock()->sessions.empty());
}

TEST(Pairing, DataCarriesTheIdentityPortAndExpiry) {
  P2PApp p2p;
  auto port = p2p.start_server("dev-9");
  // The expiry is worked out from the clock during the call, so its exact value is unknown.
  // Readings on both sides bound it: with 1000 before and 1004 after, it must lie from 301000 to
  // 301004.
  auto before = p2p::now_ms();
  auto data = p2p.register_key("key-a");
  auto after = p2p::now_ms();
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"deviceId", "deviceName", "addresses", "port", "sessionKey",
                                                     "familyGroupId", "expiresAt"}));
  EXPECT_EQ(data["deviceId"], "dev-9");
  EXPECT_EQ(data["deviceName"], "Kitchen laptop");
  EXPECT_EQ(data["addresses"], OrderedJson(p2p::get_local_addresses()));
  EXPECT_EQ(data["port"], port);
  EXPECT_EQ(data["sessionKey"], "key-a");
  EXPECT_EQ(data["familyGroupId"], nullptr);
  auto expires = data["expiresAt"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 300'000);
  EXPECT_LE(expires, after + 300'000);

  // Registering again re-times the one entry; another key does not revoke the first.
  auto again = p2p.register_key("key-a", 10);
  p2p.register_key("key-b");
  // The lock is taken after the last command and is held to the end of the test. Being declared
  // after `p2p`, it is released before that object's destructor runs the stop commands.
  auto inner = p2p.state().inner.lock();
  EXPECT_EQ(inner->sessions.size(), 2u);
  // The second registration asked for 10 seconds instead of the default 300, so an entry that kept
  // its first expiry would not match this answer.
  EXPECT_EQ(inner->sessions.at("key-a"), again["expiresAt"].get<std::uint64_t>());
}

TEST(Pairing, LifetimeArgumentErrorsRegisterNothing) {
  P2PApp p2p;
  p2p.start_server();
  // 300.0 and 3e2 are whole numbers in value but floating point in type, so the type alone refuses
  // them. The other two are a negative integer and a number written as text.
  for (Json bad : {Json(300.0), Json(-5), Json(3e2), Json("300")}) {
    // Just the shared start of the message is compared, since the reason after it differs with
    // each bad value.
    auto error = p2p.err("get_p2p_qr_pairing_data", {{"options", {{"sessionKey", "k"}, {"expiresInSeconds", bad}}}});
    EXPECT_TRUE(error.starts_with("invalid args `options` for command `get_p2p_qr_pairing_data`: ")) << error;
  }
  EXPECT_TRUE(p2p.state().inner.lock()->sessions.empty());
}

// No server is started here: storing a peer from its pairing data does not depend on this device
// listening.
TEST(Pairing, APeerFromQrDataIsStoredAndAnnounced) {
  P2PApp p2p;
  auto answer = p2p.ok("add_p2p_peer_from_qr", {{"data",
                                                 {{"deviceId", "phone-1"},
                                                  {"deviceName", "Phone"},
                                                  {"addresses", {"10.0.0.7", "10.0.0.8"}},
                                                  {"port", 4321},
                                                  {"sessionKey", "their-key"},
                                                  {"familyGroupId", "fam"}}}});
  EXPECT_EQ(answer.dump(), R"({"success":true})");
  // `take` empties the recorder, so the count at the end of the test covers only what happens
  // after this point.
  auto events = p2p.events().take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "p2p:peer-discovered");
  const auto& peer = events[0].payload["peer"];
  // The event carries the peer with its keys sorted, while the listing below keeps the record's
  // own field order. Both orders are pinned because the two answers are built from different JSON
  // forms.
  EXPECT_EQ(keys_of(peer),
            (std::vector<std::string>{"addresses", "deviceId", "deviceName", "deviceType", "familyGroupId", "ipAddress",
                                      "lastSeen", "port", "publicKey", "sessionKey"}));
  // With several addresses given, the first becomes `ipAddress`.
  EXPECT_EQ(peer["ipAddress"], "10.0.0.7");
  EXPECT_EQ(peer["deviceType"], "unknown");

  auto listed = p2p.ok("get_p2p_discovered_peers");
  ASSERT_EQ(listed["peers"].size(), 1u);
  EXPECT_EQ(keys_of(listed["peers"][0]),
            (std::vector<std::string>{"deviceId", "deviceName", "ipAddress", "addresses", "port", "familyGroupId",
                                      "publicKey", "deviceType", "lastSeen", "sessionKey"}));
  EXPECT_EQ(listed["peers"][0]["sessionKey"], "their-key");

  // A second pairing of the same device replaces the first; no addresses leaves ipAddress empty.
  p2p.ok("add_p2p_peer_from_qr",
         {{"data", {{"deviceId", "phone-1"}, {"deviceName", "Phone 2"}, {"port", 1}, {"sessionKey", "k2"}}}});
  listed = p2p.ok("get_p2p_discovered_peers");
  ASSERT_EQ(listed["peers"].size(), 1u);
  EXPECT_EQ(listed["peers"][0]["deviceName"], "Phone 2");
  EXPECT_EQ(listed["peers"][0]["ipAddress"], "");
  EXPECT_EQ(listed["peers"][0]["addresses"], OrderedJson::array());
  // One event since the last `take`: replacing a known peer is announced like a new one, and
  // listing peers announces nothing.
  EXPECT_EQ(p2p.events().take().size(), 1u);
}

TEST(Pairing, StaleAndFuturePeersAreLeftOutOfTheListingButKept) {
  P2PApp p2p;
  p2p.ok("add_p2p_peer_from_qr",
         {{"data", {{"deviceId", "a"}, {"deviceName", "A"}, {"port", 1}, {"sessionKey", "k"}}}});
  p2p.ok("add_p2p_peer_from_qr",
         {{"data", {{"deviceId", "b"}, {"deviceName", "B"}, {"port", 1}, {"sessionKey", "k"}}}});
  {
    // The braces release the lock before the listing command runs; the times are set directly so
    // that the test need not wait for a peer to age.
    auto inner = p2p.state().inner.lock();
    // By the time of the listing this peer is at least 30 seconds old, so an age of exactly 30000
    // ms already has to count as stale.
    inner->peers.at("a").last_seen = p2p::now_ms() - 30'000;
    inner->peers.at("b").last_seen = p2p::now_ms() + 60'000;
  }
  EXPECT_EQ(p2p.ok("get_p2p_discovered_peers")["peers"], OrderedJson::array());
  EXPECT_EQ(p2p.state().inner.lock()->peers.size(), 2u);
}

TEST(Pairing, PairingInputErrors) {
  P2PApp p2p;
  // 70000 is above 65535, the largest value a u16 holds. It must be refused, as a narrowing
  // conversion would wrap it to 4464.
  EXPECT_EQ(p2p.err("add_p2p_peer_from_qr",
                    {{"data", {{"deviceId", "a"}, {"deviceName", "A"}, {"port", 70000}, {"sessionKey", "k"}}}}),
            "invalid args `data` for command `add_p2p_peer_from_qr`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(p2p.err("add_p2p_peer_from_qr", {{"data", {{"deviceId", "a"}, {"deviceName", "A"}, {"port", 1}}}}),
            "invalid args `data` for command `add_p2p_peer_from_qr`: missing field `sessionKey`");
  // Both refusals happen while the arguments are decoded, so neither leaves a peer behind nor
  // sends an event.
  EXPECT_TRUE(p2p.state().inner.lock()->peers.empty());
  EXPECT_TRUE(p2p.events().events().empty());
}

}  // namespace
}  // namespace tovra::test
