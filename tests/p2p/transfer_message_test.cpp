// Reading a transfer session's message: only the members the session uses, with the defaults of
// missing or mistyped ones, and any text that is not one valid JSON object refused.
#include <gtest/gtest.h>

#include <string>

#include "framework/json.h"
#include "p2p/transfer_message.h"

namespace tovra::p2p {
namespace {

std::string decoded_chunk(const TransferMessage& message) {
  std::string out;
  if (message.chunk) JsonScanner::decode_string(*message.chunk, out);
  return out;
}

TEST(TransferMessage, ReadsTheMembersTheSessionUses) {
  auto data = read_transfer_message(
      R"({"type":"data","transferId":"t9","payload":{"chunk":"a\"b\u00e9","isLast":true,"x":[1,{"y":null}]},"z":0})");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, "data");
  EXPECT_EQ(data->transfer_id, "t9");
  EXPECT_TRUE(data->payload_is_object);
  EXPECT_EQ(decoded_chunk(*data), "a\"b\xC3\xA9");
  EXPECT_TRUE(data->is_last);

  auto auth = read_transfer_message(R"({"payload":{"sessionKey":"k-1"},"type":"auth"})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->type, "auth");
  EXPECT_EQ(auth->session_key, "k-1");
  EXPECT_EQ(auth->transfer_id, "unknown");

  auto error = read_transfer_message(R"({"type":"error","error":"disk full"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "disk full");
  EXPECT_FALSE(error->has_payload);
}

TEST(TransferMessage, MissingOrMistypedMembersTakeTheirDefaults) {
  struct Case {
    const char* text;
    std::string type, transfer_id, error, session_key;
    bool has_payload, payload_is_object, has_chunk, is_last;
  };
  const Case cases[] = {
      {R"({})", "", "unknown", "Unknown", "", false, false, false, false},
      {R"({"type":5,"transferId":null,"error":[],"payload":"p"})", "", "unknown", "Unknown", "", true, false, false,
       false},
      {R"({"type":"data","payload":{"chunk":5,"isLast":"true","sessionKey":1}})", "data", "unknown", "Unknown", "",
       true, true, false, false},
      {R"({"type":"data","payload":{"isLast":1}})", "data", "unknown", "Unknown", "", true, true, false, false},
      {R"({"type":"data","payload":{"chunk":"","isLast":true}})", "data", "unknown", "Unknown", "", true, true, true,
       true},
      // A member named twice counts with its last value, as the JSON reader takes it.
      {R"({"type":"auth","type":"data"})", "data", "unknown", "Unknown", "", false, false, false, false},
      {R"({"type":"data","type":7})", "", "unknown", "Unknown", "", false, false, false, false},
      {R"({"payload":{"chunk":"a","isLast":true},"payload":{"sessionKey":"k"}})", "", "unknown", "Unknown", "k", true,
       true, false, false},
      // Escaped keys are keys all the same.
      {R"({"typ\u0065":"auth","p\u0061yload":{"session\u004bey":"k"}})", "auth", "unknown", "Unknown", "k", true, true,
       false, false},
  };
  for (const auto& c : cases) {
    auto m = read_transfer_message(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->type, c.type) << c.text;
    EXPECT_EQ(m->transfer_id, c.transfer_id) << c.text;
    EXPECT_EQ(m->error, c.error) << c.text;
    EXPECT_EQ(m->session_key, c.session_key) << c.text;
    EXPECT_EQ(m->has_payload, c.has_payload) << c.text;
    EXPECT_EQ(m->payload_is_object, c.payload_is_object) << c.text;
    EXPECT_EQ(m->chunk.has_value(), c.has_chunk) << c.text;
    EXPECT_EQ(m->is_last, c.is_last) << c.text;
  }
}

TEST(TransferMessage, AnythingButOneValidObjectIsRefused) {
  const std::string refused[] = {
      "[1,2,3]",
      "\"text\"",
      "42",
      "{not json",
      R"({"type":"auth"} {})",
      R"({"type":"auth",})",
      R"({"type":"data","payload":{"chunk":"\ud800"}})",                                  // a lone surrogate
      R"({"type":"data","x":1e400})",                                                     // a number no double holds
      "{\"type\":\"data\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",  // too deep
      "\xEF\xBB\xBF{\"type\":\"auth\"}",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_transfer_message(text)) << text;
  // A hostile but valid document is read without building it: only its members are kept.
  std::string bomb = R"({"type":"data","junk":[)";
  for (int i = 0; i < 200000; ++i) bomb += "{},";
  bomb += "{}]}";
  auto read = read_transfer_message(bomb);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, "data");
}

}  // namespace
}  // namespace tovra::p2p
