// The routing commands of the real tovra-invoke binary, as this build ships them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/invoke_tool.h"
#include "support/temp_dir.h"

namespace tovra::test {
namespace {

namespace fs = std::filesystem;

TEST(RoutingInvoke, CommandsAnswerThroughTheProgram) {
  TempDir home;
  const fs::path tiles = home / "tovra-maps" / "routing-tiles";
  fs::create_directories(tiles);
  auto run = run_invoke(home.path(), {invocation("is_routing_ready"), invocation("init_routing"),
                                      invocation("shutdown_routing"), invocation("get_available_routing_regions")});
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 4u) << run.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"ok", false}}));
  EXPECT_EQ(answers[1], (Json{{"err", R"(Failed to initialize Valhalla actor: Error("Failed to load tileset"))"}}));
  EXPECT_EQ(answers[2], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[3], (Json{{"ok", Json::array()}}));
}

#if !TOVRA_HAS_VALHALLA
// Built without the routing library: real tiles are found, and the answer says this build
// cannot route instead of pretending.
TEST(RoutingInvoke, WithoutTheLibraryInitSaysSo) {
  TempDir home;
  const fs::path tiles = home / "tovra-maps" / "routing-tiles";
  fs::create_directories(tiles);
  std::string command =
      std::string("tar -xf '") + TOVRA_FIXTURES_DIR + "/valhalla/grid_routing.tar' -C '" + tiles.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto run = run_invoke(home.path(), {invocation("init_routing"), invocation("is_routing_ready")});
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 2u) << run.stderr_text;
  const std::string error = answers[0].value("err", "");
  EXPECT_TRUE(error.starts_with(R"(Failed to initialize Valhalla actor: Error(")")) << error;
  EXPECT_NE(error.find("no routing library"), std::string::npos) << error;
  EXPECT_EQ(answers[1], (Json{{"ok", false}}));
}
#endif

}  // namespace
}  // namespace tovra::test
