/*
 * Checks how the shell's location and zoom are turned into JSON, written to state/shell.json under
 * a home folder and read back. Decoding repairs bad parts one at a time, and encoding clamps what
 * it writes. Publishing goes through a temporary file beside the target and a rename, so the tests
 * look at modes, leftovers and planted links. Loading falls back to the default state when the
 * file is missing or is not a plain file.
 */
#include <gtest/gtest.h>
#include "YorvJSON.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "state/ShellState.hpp"
#include "../../PlatformTests/support/NamedPipe.hpp"
#include "support/ShellWorld.hpp"

using shell::AppLocation;
using shell::ShellState;
using shell::ShellStateStore;

namespace {

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// permission bits along with set-id and sticky, so an extra bit would also fail a comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct DecodeRow {
  std::string file;
  std::string path;
  std::optional<std::string> query;
  double zoom;
};

TEST(ShellStateStoreTest, DecodingFallsBackPartByPart) {
  // Zoom is held between 0.5 and 3.0, so 7 gives 3.0 and 0.1 gives 0.5. Path and query stand or
  // fall together: a query of 3 sends /wiki back to /today, yet the zoom of 2 is kept. An empty
  // query counts as none and leaves the path alone.
  const std::vector<DecodeRow> rows = {
      {R"({"surface":"atlas"})", "/atlas", std::nullopt, 1.0},
      {R"({"path":"/search","query":"q=x%20y","zoom":7})", "/search", "q=x%20y", 3.0},
      {R"({"zoom":0.1})", "/today", std::nullopt, 0.5},
      {R"({"path":7,"zoom":1.5})", "/today", std::nullopt, 1.5},
      {R"({"path":"/wiki","query":3,"zoom":2})", "/today", std::nullopt, 2.0},
      {R"({"path":"/wiki","query":"","zoom":true})", "/wiki", std::nullopt, 1.0},
      {R"({"path":"/nowhere"})", "/today", std::nullopt, 1.0},
      {R"({"path":"/wiki","query":"a b"})", "/today", std::nullopt, 1.0},
      {R"({"surface":"nowhere","zoom":1.33})", "/today", std::nullopt, 1.33},
      {R"([1,2])", "/today", std::nullopt, 1.0},
      {"not json", "/today", std::nullopt, 1.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto state = ShellStateStore::decode(row.file);
    EXPECT_EQ(state.location.path, row.path);
    EXPECT_EQ(state.location.query, row.query);
    EXPECT_DOUBLE_EQ(state.zoom, row.zoom);
  }
}

TEST(ShellStateStoreTest, EncodingWritesSortedKeysTheSurfaceAndAClampedZoom) {
  ShellState state;
  state.location = AppLocation{"/activity/stats", "range=7d"};
  // NaN has no place in a range and cannot be written as a JSON number, so it is stored as 1.0.
  state.zoom = NAN;
  auto json = yorv::parseJson(ShellStateStore::encode(state));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, yorv::Json::parse(
                       R"({"path":"/activity/stats","query":"range=7d","surface":"activity","theme":"dark","zoom":1.0})"));
  state.location = AppLocation{"/entities", std::nullopt};
  state.zoom = 9;
  json = yorv::parseJson(ShellStateStore::encode(state));
  // The surface is derived from the path, and /entities is stored under "today". Without a query
  // the key is left out, and a zoom of 9 is clamped to 3.0.
  EXPECT_EQ(*json, yorv::Json::parse(R"({"path":"/entities","surface":"today","theme":"dark","zoom":3.0})"));
  state.zoom = 1.25;
  EXPECT_EQ(ShellStateStore::decode(ShellStateStore::encode(state)), state);
}

TEST(ShellStateStoreTest, PublishCreatesTheFolderAndFileOwnerOnly) {
  shelltest::ScratchFolder home;
  const std::string path = home / "state/shell.json";
  ASSERT_TRUE(ShellStateStore::publish("{}", path));
  EXPECT_EQ(modeOf(home / "state"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(home.read("state/shell.json"), "{}");
  ASSERT_TRUE(ShellStateStore::publish("{\"zoom\":2}", path));
  EXPECT_EQ(ShellStateStore::load(home.path()).zoom, 2.0);
  // A single entry after two publishes shows that no temporary file was left beside shell.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "state"), {}), 1);
}

TEST(ShellStateStoreTest, AFailedRenameLeavesTheOldEntryAndNoTemporary) {
  shelltest::ScratchFolder home;
  // A non-empty folder at the target cannot be replaced by a file.
  home.write("state/shell.json/keep", "old");
  EXPECT_FALSE(ShellStateStore::publish("{}", home / "state/shell.json"));
  EXPECT_EQ(home.read("state/shell.json/keep"), "old");
  // The one entry is the folder that blocked the rename; the temporary file must be gone although
  // publishing failed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "state"), {}), 1);
}

TEST(ShellStateStoreTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  shelltest::ScratchFolder home;
  home.write("victim", "untouched");
  std::filesystem::create_directories(home / "state");
  // This is the name publishing uses for its temporary file, built from the process id, so the
  // link lies exactly where the write would go.
  const std::string temp = home / ("state/.shell.json." + std::to_string(::getpid()));
  std::filesystem::create_symlink(home / "victim", temp);
  ASSERT_TRUE(ShellStateStore::publish("new", home / "state/shell.json"));
  EXPECT_EQ(home.read("victim"), "untouched");
  EXPECT_EQ(home.read("state/shell.json"), "new");
  // symlink_status looks at the link itself. Following it would find the victim file, which still
  // exists, and say nothing about the link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}

TEST(ShellStateStoreTest, AMissingFileLoadsTheDefaultState) {
  shelltest::ScratchFolder home;
  EXPECT_EQ(ShellStateStore::load(home.path()), ShellState{});
}

TEST(ShellStateStoreTest, ANamedPipeOrALinkInPlaceOfTheFileLoadsTheDefaultAtOnceAndIsLogged) {
  shelltest::ShellWorld world;
  const auto& home = world.home;
  // The link's target holds valid values that are not the defaults, so a load that followed the
  // link would be noticed.
  home.write("state/elsewhere.json", R"({"path":"/search","zoom":2})");
  const std::string file = home / "state/shell.json";
  ASSERT_TRUE(testsupport::makeNamedPipe(file));
  ShellState loaded;
  // Starts from a zoom that is not the default, so the comparison below also proves that the load
  // ran and assigned its result.
  loaded.zoom = 2;
  // Opening a named pipe for reading normally blocks until a writer appears, so a plain open would
  // hang the shell at startup.
  EXPECT_TRUE(testsupport::answersWithinASecond(file, [&] { loaded = ShellStateStore::load(home.path()); }));
  EXPECT_EQ(loaded, ShellState{});
  EXPECT_EQ(world.count("shell state: " + file + " is not a plain file; using the default state"), 1u);
  std::filesystem::remove(file);
  std::filesystem::create_symlink(home / "state/elsewhere.json", file);
  EXPECT_EQ(ShellStateStore::load(home.path()), ShellState{});
  EXPECT_EQ(world.count("shell state: " + file + " is a link; using the default state"), 1u);
}

}  // namespace
