#include <gtest/gtest.h>

#include "framework/json.h"

TEST(Json, RefusesDocumentsNestedTooDeep) {
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  auto parsed = tovra::parse_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("nested deeper"), std::string::npos);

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
  EXPECT_EQ(tovra::describe_json_value(tovra::Json("x\"y")), "string \"x\\\"y\"");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(true)), "boolean `true`");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json(nullptr)), "null");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json::array()), "sequence");
  EXPECT_EQ(tovra::describe_json_value(tovra::Json::object()), "map");
}

TEST(Json, OrderedCopyKeepsEveryValueAndAscendingKeys) {
  tovra::Json value = tovra::Json::parse(
      R"({"z":[1,-2,3.5,"s",null,true,{"b":1,"a":[]}],"a":{"y":{},"x":"text"},"m":18446744073709551615})");
  tovra::Json expected = value;
  tovra::OrderedJson ordered = tovra::to_ordered(std::move(value));
  EXPECT_EQ(ordered.dump(), expected.dump());
  EXPECT_EQ(tovra::Json(ordered), expected);
  EXPECT_EQ(tovra::to_ordered(tovra::Json(nullptr)).dump(), "null");
}
