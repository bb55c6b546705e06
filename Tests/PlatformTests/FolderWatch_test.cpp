// FolderWatch against real folders: what counts as a change, and folders that
// are missing, appear, or are replaced.
#include <gtest/gtest.h>

#include "Files.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct WatchedFolder {
  WatchedFolder() {
    std::string tmpl = (fs::temp_directory_path() / "yorv-watch-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~WatchedFolder() { fs::remove_all(path); }
  std::string path;
};

TEST(FolderWatchTest, EachKindOfChangeIsSeenOnceAndQuietIsQuiet) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  fs::create_directories(run);
  platform::FolderWatch watch({root.path, run});
  EXPECT_TRUE(watch.changed()) << "nothing is known at the first call";
  EXPECT_FALSE(watch.changed());

  std::ofstream(root.path + "/settings.json") << "{}";
  std::ofstream(run + "/hold.json") << "{}";
  const std::vector<std::pair<const char*, std::function<void()>>> steps{
      {"created", [&] { std::ofstream(root.path + "/a.json") << "1"; }},
      {"written", [&] { std::ofstream(root.path + "/a.json", std::ios::app) << "2"; }},
      {"renamed over", [&] {
         std::ofstream(run + "/.tmp") << "3";
         fs::rename(run + "/.tmp", run + "/hold.json");
       }},
      {"mode changed", [&] { fs::permissions(root.path + "/settings.json", fs::perms::owner_read); }},
      {"removed", [&] { fs::remove(run + "/hold.json"); }},
  };
  (void)watch.changed();
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_TRUE(watch.changed()) << what;
    EXPECT_FALSE(watch.changed()) << "after " << what;
  }
  // Reading a file is no change.
  std::ifstream(root.path + "/a.json").get();
  EXPECT_FALSE(watch.changed());
}

TEST(FolderWatchTest, AMissingFolderCountsAsChangedUntilItIsThereAndAReplacedOneIsWatchedAgain) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  platform::FolderWatch watch({root.path, run});
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed()) << "run/ is not there to be watched";
  fs::create_directories(run);
  EXPECT_TRUE(watch.changed()) << "watched only now";
  EXPECT_FALSE(watch.changed());

  // Replaced by another folder of the same name: the new one is watched.
  fs::remove_all(run);
  EXPECT_TRUE(watch.changed());
  fs::create_directories(run);
  (void)watch.changed();
  EXPECT_FALSE(watch.changed());
  std::ofstream(run + "/hold.json") << "{}";
  EXPECT_TRUE(watch.changed());

  // Moved away: what happens at the path from then on still counts.
  fs::rename(run, root.path + "/old-run");
  EXPECT_TRUE(watch.changed());
  fs::create_directories(run);
  (void)watch.changed();
  std::ofstream(root.path + "/old-run/elsewhere") << "x";
  (void)watch.changed();  // the parent saw nothing of it, the old folder is no longer watched
  EXPECT_FALSE(watch.changed());
  std::ofstream(run + "/hold.json") << "{}";
  EXPECT_TRUE(watch.changed());
}

}  // namespace
