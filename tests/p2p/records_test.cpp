// Option records, the peer record's two JSON forms and the small rules beside them: the id
// prefix, key expiry, key comparison and TXT lookup.
#include <limits>

#include <gtest/gtest.h>

#include "p2p/browse_events.h"
#include "p2p/discovery.h"
#include "p2p/local_peer.h"
#include "p2p/p2p_state.h"
#include "p2p/records.h"
#include "p2p/session_keys.h"

namespace tovra::p2p {
namespace {

// One row of a decoding table: `name` labels a failure, and `input` goes to the `from_json` of the
// record under test.
struct DecodeCase {
  const char* name;
  Json input;
  std::string error;  // empty: accepted
};

TEST(OptionRecords, ReadObjectsAndArraysWithTheReasonsUsersKnow) {
  // The rows also fix which error wins. `{"port": 1}` lacks both name and id, and the name is
  // reported; `{"deviceId": 5}` lacks the name too, yet the wrong type is reported first. In array
  // form the fields go by position, and all four places must be filled, with null for an optional
  // one.
  const DecodeCase start_cases[] = {
      {"object", {{"deviceName", "n"}, {"deviceId", "i"}, {"extra", 1}}, ""},
      {"port null", {{"port", nullptr}, {"deviceName", "n"}, {"deviceId", "i"}}, ""},
      {"array", Json::array({8080, "n", "i", nullptr}), ""},
      {"missing name first", {{"port", 1}}, "missing field `deviceName`"},
      {"missing id", {{"deviceName", "n"}}, "missing field `deviceId`"},
      {"wrong type before missing", {{"deviceId", 5}}, "invalid type: integer `5`, expected a string"},
      {"port too large",
       {{"port", 70000}, {"deviceName", "n"}, {"deviceId", "i"}},
       "invalid value: integer `70000`, expected u16"},
      {"too few", Json::array({1, "n"}), "invalid length 2, expected struct StartServerOptions with 4 elements"},
      {"too many", Json::array({1, "n", "i", nullptr, 5}), "invalid length 5, expected fewer elements in array"},
      {"not a record", "text", "invalid type: string \"text\", expected struct StartServerOptions"},
  };
  for (const auto& c : start_cases) {
    // A refused input gives an error text instead of throwing, so one loop can run good and bad
    // rows alike.
    auto decoded = StartServerOptions::from_json(c.input);
    if (c.error.empty())
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << (decoded ? "" : decoded.error());
    else
      EXPECT_EQ(decoded ? "accepted" : decoded.error(), c.error) << c.name;
  }

  // The single field is optional, so an object may omit it or set it to null. An array may not: it
  // needs its one element even for an optional field.
  const DecodeCase discovery_cases[] = {
      {"empty object", Json::object(), ""},
      {"null group", {{"familyGroupId", nullptr}}, ""},
      {"empty array", Json::array(), "invalid length 0, expected struct DiscoveryOptions with 1 element"},
  };
  for (const auto& c : discovery_cases) {
    auto decoded = DiscoveryOptions::from_json(c.input);
    if (c.error.empty()) {
      // This must stop the test on failure, because the next line reads through `decoded`.
      ASSERT_TRUE(decoded.has_value()) << c.name;
      EXPECT_FALSE(decoded->family_group_id) << c.name;
    } else {
      EXPECT_EQ(decoded ? "accepted" : decoded.error(), c.error) << c.name;
    }
  }

  // 300.0 is refused for its type although its value is whole, and the message prints it without
  // the fraction, as `300`.
  const DecodeCase pairing_cases[] = {
      {"no lifetime", {{"sessionKey", "k"}}, ""},
      {"fraction",
       {{"sessionKey", "k"}, {"expiresInSeconds", 300.0}},
       "invalid type: floating point `300`, expected u64"},
      {"negative", {{"sessionKey", "k"}, {"expiresInSeconds", -1}}, "invalid value: integer `-1`, expected u64"},
      {"no key", {{"expiresInSeconds", 5}}, "missing field `sessionKey`"},
  };
  for (const auto& c : pairing_cases) {
    auto decoded = QRPairingOptions::from_json(c.input);
    if (c.error.empty())
      EXPECT_TRUE(decoded.has_value()) << c.name;
    else
      EXPECT_EQ(decoded ? "accepted" : decoded.error(), c.error) << c.name;
  }

  // All seven places are filled, with different kinds of value side by side, so a shift by one
  // position would fail to decode or land in the wrong field. The checks below pick the port, the
  // addresses and the last element.
  auto input = QRPairingInput::from_json(Json::array({"id", "name", nullptr, {"10.0.0.1"}, 9000, "key", "fam"}));
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->port, 9000);
  EXPECT_EQ(input->addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(input->family_group_id, "fam");
  // Length is checked for the array as a whole: the error names the seven expected elements, not
  // the first missing field.
  EXPECT_EQ(QRPairingInput::from_json(Json::array({"id"})).error(),
            "invalid length 1, expected struct QRPairingInput with 7 elements");
}

TEST(LocalPeerRecord, DirectFormKeepsFieldOrderAndValueFormSortsKeys) {
  LocalPeer peer{"id1",        "Laptop",     "10.0.0.2", {"10.0.0.2"}, 9000,
                 std::nullopt, std::nullopt, "desktop",  42,           std::nullopt};
  // Unset optionals are treated differently: `familyGroupId` and `publicKey` are written as null,
  // while `sessionKey` is left out entirely.
  EXPECT_EQ(peer.to_json().dump(),
            R"({"deviceId":"id1","deviceName":"Laptop","ipAddress":"10.0.0.2","addresses":["10.0.0.2"],"port":9000,)"
            R"("familyGroupId":null,"publicKey":null,"deviceType":"desktop","lastSeen":42})");
  // Setting the key and the group shows the value form with both filled in; `publicKey` stays
  // unset and still appears as null.
  peer.session_key = "secret";
  peer.family_group_id = "fam";
  // `to_ordered` keeps the order it is given, so the sorted keys in this text come from
  // `to_value`.
  EXPECT_EQ(
      to_ordered(peer.to_value()).dump(),
      R"({"addresses":["10.0.0.2"],"deviceId":"id1","deviceName":"Laptop","deviceType":"desktop",)"
      R"("familyGroupId":"fam","ipAddress":"10.0.0.2","lastSeen":42,"port":9000,"publicKey":null,"sessionKey":"secret"})");
}

TEST(InstanceName, UsesAtMostEightBytesCutAtACharacterBoundary) {
  // Eleven bytes are cut to eight, a shorter id is used whole, and an empty one leaves just the
  // fixed start of the name.
  EXPECT_EQ(instance_name("abcdefghijk"), "tovramaps-abcdefgh");
  EXPECT_EQ(instance_name("abc"), "tovramaps-abc");
  EXPECT_EQ(instance_name(""), "tovramaps-");
  // "abcdefg" then a two-byte "é": the eighth byte lies inside it, so the cut falls before it.
  EXPECT_EQ(id_prefix("abcdefg\xC3\xA9xyz"), "abcdefg");
  // Four-byte characters: two fit exactly.
  EXPECT_EQ(id_prefix("\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82"), "\xF0\x9F\x98\x80\xF0\x9F\x98\x81");
}

TEST(SessionKeys, ExpirySaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Without a lifetime a key lasts 300 seconds, added in milliseconds to the given time.
  EXPECT_EQ(key_expiry(1000, std::nullopt), 1000 + 300'000);
  // Zero is a real lifetime, not a request for the default: the key expires at the moment it is
  // made.
  EXPECT_EQ(key_expiry(1000, 0), 1000);
  // Here the multiplication by 1000 would already overflow, so it has to be guarded apart from the
  // addition.
  EXPECT_EQ(key_expiry(1000, kMax), kMax);
  // The product falls just 615 short of the maximum, so adding 1000 would wrap round to a small
  // number and the key would count as long expired.
  EXPECT_EQ(key_expiry(1000, kMax / 1000), kMax);  // the product fits, the sum does not
  EXPECT_EQ(key_expiry(kMax - 5, 1), kMax);
}

TEST(SessionKeys, PurgeRemovesKeysAtOrBeforeNow) {
  // The three expiries surround the purge time of 100: 99 and 100 go, 101 stays. A key is
  // therefore valid only while the time is before its expiry.
  std::map<std::string, std::uint64_t> sessions{{"old", 99}, {"edge", 100}, {"new", 101}};
  purge_expired(sessions, 100);
  EXPECT_EQ(sessions, (std::map<std::string, std::uint64_t>{{"new", 101}}));
}

TEST(SessionKeys, ComparisonIsExactByteEquality) {
  EXPECT_TRUE(keys_equal("abc", "abc"));
  EXPECT_TRUE(keys_equal("", ""));
  // The near misses cover a shorter prefix, a longer text, other letter case, a different last
  // byte and nothing at all.
  for (const char* other : {"ab", "abcd", "ABC", "abd", ""}) EXPECT_FALSE(keys_equal("abc", other)) << other;
}

TEST(SessionKeys, AuthenticationRefusesEmptyUnknownAndExpiredKeys) {
  P2PState state;
  // One reading of the clock serves the whole test, so `now - 1` is expired and `now + 60'000` is
  // live however slowly the test runs.
  auto now = now_ms();
  EXPECT_FALSE(authenticate(state, "key", now));  // nothing registered
  // The lock lasts for this statement only, so it is free again when `authenticate` reads the
  // sessions.
  state.inner.lock()->sessions = {{"key", now + 60'000}, {"", now + 60'000}, {"stale", now - 1}};
  EXPECT_TRUE(authenticate(state, "key", now));
  EXPECT_FALSE(authenticate(state, "", now));  // an empty key never authenticates, even registered
  EXPECT_FALSE(authenticate(state, "ke", now));
  EXPECT_FALSE(authenticate(state, "stale", now));
  EXPECT_FALSE(state.inner.lock()->sessions.contains("stale"));  // purged on the way
  EXPECT_TRUE(state.inner.lock()->sessions.contains("key"));     // using a key does not consume it
}

TEST(TxtRecords, LookupIgnoresCaseAndReadsBareOrBrokenValuesAsEmpty) {
  // The entries cover a name in other case, a name without `=`, a value that is not valid UTF-8
  // and a value containing `=`. The last is split at the first `=` only, giving `a=b`.
  std::vector<std::string> txt{"DEVICEID=abc", "flag", "deviceName=bad\xFF", "familyGroupId=a=b"};
  EXPECT_EQ(txt_value(txt, "deviceId"), "abc");
  EXPECT_EQ(txt_value(txt, "FLAG"), "");
  EXPECT_EQ(txt_value(txt, "deviceName"), "");
  EXPECT_EQ(txt_value(txt, "familyGroupId"), "a=b");
  // A missing name gives no value, which callers can tell apart from the empty text of a bare
  // flag.
  EXPECT_EQ(txt_value(txt, "publicKey"), std::nullopt);
}

TEST(Clock, NowIsMillisecondsSinceTheEpoch) {
  // `std::time` counts whole seconds, so this can lie up to 999 ms behind the true time: at 5.9
  // seconds it gives 5000 while `now_ms` gives 5900. The upper bound of 2000 ms allows for that
  // and leaves about a second for a slow run.
  auto before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
  auto now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 2000);
}

}  // namespace
}  // namespace tovra::p2p
