#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "addons/harness.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Store : ::testing::Test {
  AddonHarness h;
  void SetUp() override { h.make_headless(); }
  fs::path file() const { return h.data_home.data_dir() / "tovra-cache.json"; }
  OrderedJson load() { return h.ok("plugin:store|load", {{"path", "tovra-cache.json"}, {"options", {{"defaults", Json::object()}, {"autoSave", true}}}}); }
};

TEST_F(Store, KeysAndValuesRoundTrip) {
  auto rid = load();
  EXPECT_EQ(h.ok("plugin:store|get_store", {{"path", "tovra-cache.json"}}), rid);
  EXPECT_EQ(load(), rid);  // loading again answers the same store
  EXPECT_EQ(h.ok("plugin:store|get", {{"rid", rid}, {"key", "token"}}), OrderedJson::array({nullptr, false}));
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "token"}, {"value", "secret-value"}});
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "user"}, {"value", {{"name", "Ann"}, {"id", 7}}}});
  EXPECT_EQ(h.ok("plugin:store|get", {{"rid", rid}, {"key", "token"}}), OrderedJson::array({"secret-value", true}));
  EXPECT_EQ(h.ok("plugin:store|has", {{"rid", rid}, {"key", "user"}}), OrderedJson(true));
  EXPECT_EQ(h.ok("plugin:store|keys", {{"rid", rid}}), OrderedJson::array({"token", "user"}));
  EXPECT_EQ(h.ok("plugin:store|length", {{"rid", rid}}), OrderedJson(2));
  EXPECT_EQ(h.ok("plugin:store|entries", {{"rid", rid}})[0], OrderedJson::array({"token", "secret-value"}));
  EXPECT_EQ(h.ok("plugin:store|values", {{"rid", rid}}).size(), 2u);
  EXPECT_EQ(h.ok("plugin:store|delete", {{"rid", rid}, {"key", "token"}}), OrderedJson(true));
  EXPECT_EQ(h.ok("plugin:store|delete", {{"rid", rid}, {"key", "token"}}), OrderedJson(false));
  h.ok("plugin:store|clear", {{"rid", rid}});
  EXPECT_EQ(h.ok("plugin:store|length", {{"rid", rid}}), OrderedJson(0));
  EXPECT_EQ(read(file()), "{}");
}

TEST_F(Store, WritesAreAtomicAndPrivate) {
  auto rid = load();
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "token"}, {"value", "s3cret"}});
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(read(file())), Json({{"token", "s3cret"}}));
  // Nothing but the store file is left beside it.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(h.data_home.data_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(Store, SurvivesARestart) {
  auto rid = load();
  h.ok("plugin:store|set", {{"rid", rid}, {"key", "session"}, {"value", {{"token", "abc"}, {"expires", 123}}}});
  h.ok("plugin:store|save", {{"rid", rid}});

  // A new application over the same data directory reads it back.
  h.make_headless();
  auto again = load();
  EXPECT_EQ(h.ok("plugin:store|get", {{"rid", again}, {"key", "session"}}),
            OrderedJson::array({OrderedJson{{"expires", 123}, {"token", "abc"}}, true}));
  // A change on disk shows after reload.
  std::ofstream(file()) << R"({"other": 1})";
  h.ok("plugin:store|reload", {{"rid", again}});
  EXPECT_EQ(h.ok("plugin:store|keys", {{"rid", again}}), OrderedJson::array({"other"}));
  h.ok("plugin:store|reset", {{"rid", again}});
  EXPECT_EQ(h.ok("plugin:store|length", {{"rid", again}}), OrderedJson(0));
}

TEST_F(Store, BadNamesAndFilesAreRefused) {
  for (const char* name : {"../escape.json", "/etc/passwd", "a/../../b.json", ""})
    EXPECT_EQ(h.error("plugin:store|load", {{"path", name}}), std::string("invalid store path: ") + name);
  fs::create_directories(h.data_home.data_dir());
  std::ofstream(file()) << "not json";
  auto error = h.error("plugin:store|load", {{"path", "tovra-cache.json"}});
  EXPECT_TRUE(error.starts_with("failed to deserialize store ")) << error;
  EXPECT_EQ(read(file()), "not json");  // the broken file is left as it was
  EXPECT_EQ(h.error("plugin:store|get", {{"rid", 4242}, {"key", "x"}}), "resource id 4242 is invalid");
  fs::remove(file());
  auto rid = load();
  EXPECT_EQ(h.error("plugin:store|set", {{"rid", rid}}),
            "invalid args `key` for command `plugin:store|set`: command plugin:store|set missing required key key");
}

}  // namespace
}  // namespace tovra::test
