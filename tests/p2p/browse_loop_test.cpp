// The browse loop fed with what Avahi reports (once per interface and protocol, no re-resolve):
// merging, filters, withdrawal by instance, QR-paired peers, late events and freshness. The real
// registry is exercised by the namespace tests.
#include <gtest/gtest.h>

#include "p2p/browse_loop.h"
#include "p2p/discovery.h"
#include "p2p/p2p_state.h"

namespace tovra::p2p {
namespace {

// One call of the loop's callback. The name arrives as a string_view, so it is copied into a
// string that can still be read once the call has returned.
struct Emitted {
  std::string name;
  Json payload;
};

class Browse : public ::testing::Test {
 protected:
  // Replaces the loop SetUp built, so a test that needs a family filter calls it again first.
  // state_ and emitted_ carry over, and "own-device" is the id the loop must recognise as itself.
  void make_loop(std::optional<std::string> filter = std::nullopt) {
    loop_ = std::make_unique<BrowseLoop>("own-device", std::move(filter), state_,
                                         [this](std::string_view name, const Json& payload) {
                                           emitted_.push_back({std::string(name), payload});
                                         });
  }
  void SetUp() override { make_loop(); }

  // The 0 after the interface matches the 0 in every ServiceRemoved below; a withdrawal has to
  // name the same instance, interface and protocol as the announcement it ends.
  static ServiceResolved resolved(std::string instance, int interface, std::string address,
                                  std::vector<std::string> txt) {
    return ServiceResolved{std::move(instance), interface, 0, std::move(txt), std::move(address), 7000};
  }
  static std::vector<std::string> txt(const std::string& id, std::vector<std::string> more = {}) {
    more.insert(more.begin(), "deviceId=" + id);
    return more;
  }
  // Each lock lasts only for its own statement, so the returned pointer is read unlocked. That
  // works because events are applied on the test's own thread; look the peer up again after an
  // event that may erase it.
  const LocalPeer* peer(const std::string& id) {
    auto it = state_->inner.lock()->peers.find(id);
    return it == state_->inner.lock()->peers.end() ? nullptr : &it->second;
  }

  std::shared_ptr<P2PState> state_ = std::make_shared<P2PState>();
  std::unique_ptr<BrowseLoop> loop_;
  std::vector<Emitted> emitted_;
};

TEST_F(Browse, ResolutionsOfOneInstanceMergeIntoOnePeer) {
  loop_->apply(resolved("tovramaps-peer1", 2, "10.203.0.2", txt("peer1-long-id", {"deviceName=Den"})));
  loop_->apply(resolved("tovramaps-peer1", 3, "192.168.5.2", txt("peer1-long-id", {"deviceName=Den"})));
  loop_->apply(resolved("tovramaps-peer1", 3, "192.168.5.2", txt("peer1-long-id", {"deviceName=Den"})));
  const LocalPeer* p = peer("peer1-long-id");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->addresses, (std::vector<std::string>{"10.203.0.2", "192.168.5.2"}));
  // The first address seen stays the primary one when a second interface adds another.
  EXPECT_EQ(p->ip_address, "10.203.0.2");
  EXPECT_EQ(p->device_name, "Den");
  // No TXT entry gave a type, so this is the default.
  EXPECT_EQ(p->device_type, "desktop");
  EXPECT_EQ(p->port, 7000);
  // The repeat changed nothing, so it was not announced again.
  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[0].name, "p2p:peer-discovered");
  // The second announcement carries the merged peer with both addresses, not just the new one.
  EXPECT_EQ(emitted_[1].payload["peer"]["addresses"].size(), 2u);

  // Withdrawn on one interface it stays; withdrawn on the last it goes, once.
  loop_->apply(ServiceRemoved{"tovramaps-peer1", 2, 0});
  // Interface 3 still announces the instance.
  EXPECT_NE(peer("peer1-long-id"), nullptr);
  loop_->apply(ServiceRemoved{"tovramaps-peer1", 3, 0});
  loop_->apply(ServiceRemoved{"tovramaps-peer1", 3, 0});
  EXPECT_EQ(peer("peer1-long-id"), nullptr);
  ASSERT_EQ(emitted_.size(), 3u);
  EXPECT_EQ(emitted_[2].name, "p2p:peer-lost");
  EXPECT_EQ(emitted_[2].payload, Json({{"deviceId", "peer1-long-id"}}));
}

// Of three announcements one is stored: the first carries the loop's own id, the second has no
// deviceId. An empty address is no reason to drop the third, but it must not enter the address
// list.
TEST_F(Browse, DefaultsOwnAnnouncementAndEmptyIds) {
  loop_->apply(resolved("tovramaps-own-devi", 2, "10.0.0.1", txt("own-device")));
  loop_->apply(resolved("tovramaps-", 2, "10.0.0.1", {"deviceName=x"}));
  loop_->apply(resolved("tovramaps-x", 2, "", txt("bare")));
  EXPECT_EQ(state_->inner.lock()->peers.size(), 1u);
  const LocalPeer* p = peer("bare");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->device_name, "Unknown");
  EXPECT_EQ(p->ip_address, "");
  EXPECT_TRUE(p->addresses.empty());
  EXPECT_FALSE(p->family_group_id);
}

// The comparison is case-sensitive, and with a filter set a peer that names no group is left out
// too.
TEST_F(Browse, FamilyFilterIsExact) {
  make_loop("fam1");
  struct Case {
    const char* id;
    std::vector<std::string> extra;
    bool stored;
  };
  const Case cases[] = {
      {"same", {"familyGroupId=fam1"}, true},
      {"upper", {"familyGroupId=FAM1"}, false},
      {"other", {"familyGroupId=fam2"}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases)
    loop_->apply(resolved(std::string("tovramaps-") + c.id, 2, "10.0.0.3", txt(c.id, c.extra)));
  for (const auto& c : cases) EXPECT_EQ(peer(c.id) != nullptr, c.stored) << c.id;
}

// The second resolution fails the filter, yet it cannot simply be ignored: the peer stored by the
// first must go and be reported lost.
TEST_F(Browse, AnInstanceThatLeavesTheFamilyGroupIsLost) {
  make_loop("fam1");
  loop_->apply(resolved("tovramaps-mover", 2, "10.0.0.9", txt("mover", {"familyGroupId=fam1"})));
  ASSERT_NE(peer("mover"), nullptr);
  loop_->apply(resolved("tovramaps-mover", 2, "10.0.0.9", txt("mover", {"familyGroupId=fam2"})));
  EXPECT_EQ(peer("mover"), nullptr);
  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[1].name, "p2p:peer-lost");
}

TEST_F(Browse, AnnouncementsNeverChangeOrRemoveAQrPairedPeer) {
  // The trailing 1 and "secret" are last_seen and session_key; the low time makes any later
  // sighting visible.
  LocalPeer paired{"paired-device", "Phone",   "10.9.9.9", {"10.9.9.9"}, 4321, std::nullopt,
                   std::nullopt,    "unknown", 1,          "secret"};
  state_->inner.lock()->peers[paired.device_id] = paired;
  loop_->apply(resolved("tovramaps-paired-d", 2, "10.66.66.66", txt("paired-device", {"deviceName=Impostor"})));
  const LocalPeer* p = peer("paired-device");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->session_key, "secret");
  EXPECT_EQ(p->addresses, std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(p->device_name, "Phone");
  EXPECT_GT(p->last_seen, 1u);  // seen, though
  loop_->apply(ServiceRemoved{"tovramaps-paired-d", 2, 0});
  EXPECT_NE(peer("paired-device"), nullptr);
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(Browse, AWithdrawalRemovesOnlyThePeerItsAnnouncementCreated) {
  // It has no session key, so pairing does not protect it: it survives only because removal goes
  // by the instance that created a peer, not by the id prefix both share.
  LocalPeer other{"abcdefgh-other", "Other", "", {}, 1, std::nullopt, std::nullopt, "desktop", 1, std::nullopt};
  state_->inner.lock()->peers[other.device_id] = other;
  loop_->apply(resolved("tovramaps-abcdefgh", 2, "10.0.0.4", txt("abcdefgh-real")));
  // An instance never resolved here, though its name matches both ids' prefix.
  loop_->apply(ServiceRemoved{"tovramaps-abcdefgh #2", 2, 0});
  // Nothing follows the dash, so matching by prefix would hit every peer.
  loop_->apply(ServiceRemoved{"tovramaps-", 2, 0});
  EXPECT_EQ(state_->inner.lock()->peers.size(), 2u);
  loop_->apply(ServiceRemoved{"tovramaps-abcdefgh", 2, 0});
  EXPECT_EQ(peer("abcdefgh-real"), nullptr);
  EXPECT_NE(peer("abcdefgh-other"), nullptr);
}

TEST_F(Browse, NothingChangesAfterTheLoopWasStopped) {
  {
    // Stopping and clearing happen under one lock, so no event can slip a peer in between them.
    // The guard ends with the block, before the state is locked again.
    auto inner = state_->inner.lock();
    loop_->mark_stopped();
    inner->peers.clear();
  }
  loop_->apply(resolved("tovramaps-late", 2, "10.0.0.5", txt("late")));
  EXPECT_TRUE(state_->inner.lock()->peers.empty());
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(Browse, StandingAnnouncementsStayFresh) {
  loop_->apply(resolved("tovramaps-fresh", 2, "10.0.0.6", txt("fresh")));
  loop_->apply(resolved("tovramaps-gone", 2, "10.0.0.7", txt("gone")));
  loop_->apply(ServiceRemoved{"tovramaps-gone", 2, 0});
  // Put back by hand after its withdrawal: being in the map is not enough to be refreshed, an
  // announcement must still stand.
  state_->inner.lock()->peers["gone"] = LocalPeer{"gone", "G", "", {}, 1, {}, {}, "desktop", 5, std::string("k")};
  // Set back to 5 so that the refreshed time can only come from the call below.
  state_->inner.lock()->peers["fresh"].last_seen = 5;
  loop_->refresh(123456);
  EXPECT_EQ(peer("fresh")->last_seen, 123456u);
  EXPECT_EQ(peer("gone")->last_seen, 5u);
}

TEST_F(Browse, TheLoopEndsWhenItsChannelCloses) {
  EventChannel channel;
  channel.push(resolved("tovramaps-a", 2, "10.0.0.8", txt("a")));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel.close("receiving on a closed channel");
  });
  // Blocks this thread until the channel closes. The event queued beforehand must still be
  // applied, and a loop that ignored the close would hang the test here.
  loop_->run(channel, std::chrono::milliseconds(20));
  closer.join();
  EXPECT_NE(peer("a"), nullptr);
}

}  // namespace
}  // namespace tovra::p2p
