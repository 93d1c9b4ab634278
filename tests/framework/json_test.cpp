/*
 * Holds the JSON readers to one set of rules: the plain, ordered and strict parsers, and a scanner
 * that walks a text without building a tree. Where the scanner and the plain parser should agree,
 * the same text goes through both, so a change to one has to be matched in the other. The scanner
 * is used step by step: open an object, take a key, consume its value, repeat, then call finish,
 * which tells a clean end from a failure.
 */
#include <gtest/gtest.h>

#include "framework/json.h"

TEST(Json, RefusesDocumentsNestedTooDeep) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto parsed = tovra::parse_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("nested deeper"), std::string::npos);

  // 100 levels lie below the bound of 128, which a later test pins down exactly.
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(tovra::parse_json(ok));
  // Brackets inside strings do not count.
  EXPECT_TRUE(tovra::parse_json("{\"a\":\"" + std::string(500, '[') + "\"}"));
  EXPECT_FALSE(tovra::parse_json("{bad json"));
}

TEST(Json, DescribesValuesTheWayArgumentErrorsName) {
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(5)), "integer `5`");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(-3)), "integer `-3`");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(1.5)), "floating point `1.5`");
  // The text is shown in its JSON form, with the inner quote escaped.
  EXPECT_EQ(tovra::describe_json_value(tovra::Json("x\"y")), "string \"x\\\"y\"");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(true)), "boolean `true`");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(nullptr)), "null");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json::array()), "sequence");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json::object()), "map");
}

TEST(Json, OrderedCopyKeepsEveryValueAndAscendingKeys) {
  // The number under "m" is the largest unsigned 64-bit integer; a copy that went through a signed
  // integer or a double would change it.
  tovra::Json value = tovra::Json::parse(
      R"({"z":[1,-2,3.5,"s",null,true,{"b":1,"a":[]}],"a":{"y":{},"x":"text"},"m":18446744073709551615})");
  // Copied first, because the conversion below takes the value by move.
  tovra::Json expected = value;
  tovra::OrderedJson ordered = tovra::to_ordered(std::move(value));
  EXPECT_EQ(ordered.dump(), expected.dump());
  EXPECT_EQ(tovra::Json(ordered), expected);
  EXPECT_EQ(tovra::to_ordered(tovra::Json(nullptr)).dump(), "null");
}

TEST(Json, TheStrictReaderRefusesAByteOrderMarkDoubledKeysAndDepth) {
  auto with_mark = tovra::parse_strict_json("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_FALSE(with_mark);
  EXPECT_NE(with_mark.error().find("byte-order mark"), std::string::npos);
  EXPECT_TRUE(tovra::parse_strict_json(" \t\r\n{\"a\":1} \n"));
  // The doubled key sits one level down, so the check has to cover nested objects and not just the
  // outermost one.
  auto doubled = tovra::parse_strict_json(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error(), "duplicate field `b`");
  // The same key in sibling objects is no doubling.
  EXPECT_TRUE(tovra::parse_strict_json(R"([{"b":1},{"b":2}])"));
  auto deep = tovra::parse_strict_json(std::string(200, '[') + std::string(200, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // The two texts list their members in different order; Json compares by content, so they are
  // still equal.
  EXPECT_EQ(*tovra::parse_strict_json(R"({"z":1,"a":[true,null,"x"]})"),
            tovra::Json::parse(R"({"a":[true,null,"x"],"z":1})"));
}

TEST(Json, TheDepthBoundHoldsInsideTheParseForEveryForm) {
  // The bound is inclusive: 128 open brackets pass and 129 fail, in both parsers and in the
  // scanner.
  std::string at_bound = std::string(128, '[') + std::string(128, ']');
  std::string past_bound = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(tovra::parse_json(at_bound));
  EXPECT_FALSE(tovra::parse_json(past_bound));
  EXPECT_TRUE(tovra::parse_ordered_json(at_bound));
  EXPECT_FALSE(tovra::parse_ordered_json(past_bound));
  EXPECT_TRUE(tovra::JsonScanner(at_bound).skip_value());
  EXPECT_FALSE(tovra::JsonScanner(past_bound).skip_value());
  // An ordered parse keeps the members' order; a doubled key keeps its last value, as before.
  EXPECT_EQ(tovra::parse_ordered_json(R"({"z":1,"a":2,"z":3})")->dump(), R"({"z":3,"a":2})");
}

namespace {

// Whether the scanner takes `text` as one valid JSON value.
bool scans(std::string_view text) {
  tovra::JsonScanner in(text);
  // Both calls are needed: skip_value takes one value, and finish refuses anything but white space
  // after it. "[] []" fails only at the second.
  return in.skip_value() && in.finish();
}

}  // namespace

TEST(JsonScanner, ChecksTheWholeTextAsTheParserDoes) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Numbers are judged by their final value, not by their exponent. A 1 after 400 zeros behind the
  // point is 10^-401: with e800 it becomes 10^399, too large for a double, while with e400 it is
  // 0.1 and valid.
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,0,-0,1E+2,true,false,null,"s",{}],"b":{"c":[]}})", true},
      {" \t\n\r[] \n", true},
      {R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")", true},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {"1e-400", true},                    // reads as zero
      {"184467440737095516150000", true},  // too large for an integer, a double holds it
      {"1e400", false},                    // infinite: the parser refuses it
      {"-" + std::string(400, '9'), false},
      {"0." + std::string(400, '0') + "1e800", false},
      {"0." + std::string(400, '0') + "1e400", true},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"+1", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"[1 2]", false},
      {"[", false},
      {"{\"a\":", false},
      {"\"open", false},
      {"", false},
      {"   ", false},
      {"[] []", false},
      {"\"tab\there\"", false},  // a raw control character
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\ud83d")", false},        // a high surrogate alone
      {R"("\ud83d\u0041")", false},  // followed by no low one
      {R"("\ude00")", false},        // a low surrogate alone
      {"\"\xC3\"", false},
      {"\"\xC0\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xFF\"", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark
      {"//x\n1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scans(c.text), c.valid) << c.text;
    // The parser agrees, except that it skips a byte-order mark.
    if (!c.text.starts_with("\xEF\xBB\xBF")) {
      EXPECT_EQ(tovra::parse_json(c.text).has_value(), c.valid) << c.text;
    }
  }
}

TEST(JsonScanner, ReadsMembersAndHandsOutStringsInOnePiece) {
  std::string long_text(100000, 'x');
  // The first key is written with an escape and must come out as "type", so keys are decoded
  // before they are handed over.
  std::string text = R"( {"typ\u0065":"data","n":[1,{"deep":[true]}],"payload":{"chunk":")" + long_text +
                     R"(","esc":"a\"b\\c\u00e9\ud83d\ude00"},"flag":false} )";
  tovra::JsonScanner in(text);
  ASSERT_TRUE(in.begin_object());
  std::string key;
  std::vector<std::string> keys;
  std::string_view chunk;
  std::string escaped;
  bool flag = true;
  // Each member's value has to be consumed before the next call, which is why the last branch
  // skips values it has no use for. The loop also ends on a failure; finish() afterwards tells the
  // two apart.
  while (in.next_member(key)) {
    keys.push_back(key);
    if (key == "payload") {
      ASSERT_TRUE(in.begin_object());
      // Reuses key and so overwrites "payload". This does no harm, since the name is already
      // stored and no later branch looks at it.
      while (in.next_member(key)) {
        if (key == "chunk") {
          // Read as a view, this string has no escapes and can point into the text; the member
          // with escapes goes into a std::string, which has room for the decoded form.
          ASSERT_TRUE(in.read_string(chunk));
        } else {
          ASSERT_TRUE(in.read_string(escaped));
        }
      }
    } else if (key == "flag") {
      ASSERT_TRUE(in.read_bool(flag));
    } else if (key == "type") {
      std::string type;
      ASSERT_TRUE(in.read_string(type));
      EXPECT_EQ(type, "data");
    } else {
      ASSERT_TRUE(in.skip_value());
    }
  }
  EXPECT_TRUE(in.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "n", "payload", "flag"}));
  // The long string is a view into the text itself: nothing was copied.
  EXPECT_EQ(chunk.size(), long_text.size());
  // The view must begin inside the text's own buffer, so it is valid only as long as that text
  // lives unchanged.
  EXPECT_GE(chunk.data(), text.data());
  EXPECT_LT(chunk.data(), text.data() + text.size());
  EXPECT_EQ(escaped, tovra::Json::parse(R"("a\"b\\c\u00e9\ud83d\ude00")").get<std::string>());
  EXPECT_FALSE(flag);

  // Reading the wrong kind, or past a broken member, fails and keeps failing.
  tovra::JsonScanner wrong(R"({"a":1})");
  ASSERT_TRUE(wrong.begin_object());
  ASSERT_TRUE(wrong.next_member(key));
  std::string_view raw;
  // The value is a number. The failed read marks the scanner as failed for good, so finish()
  // refuses although the text itself is valid JSON.
  EXPECT_FALSE(wrong.read_string(raw));
  EXPECT_TRUE(wrong.failed());
  EXPECT_FALSE(wrong.finish());
}

TEST(JsonScanner, DecodesEveryEscapeAsTheParserDoes) {
  // These are the contents between the quotes, which is what decode_string takes; the quotes are
  // added back for the parser. The fourth entry holds the lowest and the highest surrogate pair,
  // and the last one checks that an empty string stays empty.
  const std::string raws[] = {R"(plain)",
                              R"(\"\\\/\b\f\n\r\t)",
                              R"(\u0000\u001f\u007f\u0080\u07ff\u0800\uffff)",
                              R"(\ud800\udc00\udbff\udfff)",
                              "mixed \\u00e9 caf\xC3\xA9",
                              ""};
  for (const auto& raw : raws) {
    std::string decoded;
    tovra::JsonScanner::decode_string(raw, decoded);
    EXPECT_EQ(decoded, tovra::Json::parse("\"" + raw + "\"").get<std::string>()) << raw;
  }
}
