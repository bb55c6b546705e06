// FolderWatch against real folders: what counts as a change, and folders that
// are missing, appear, or are replaced.
#include <gtest/gtest.h>

#include "Files.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <tuple>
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

// The kernel holds news for the watch: what an event loop waiting on the
// descriptor would see, without asking.
bool newsWaiting(const platform::FolderWatch& watch) {
  pollfd p{watch.descriptor(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(FolderWatchTest, WatchingByNameCountsOnlyThatEntryAndTheFolderItself) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  fs::create_directories(run);
  platform::FolderWatch watch({run}, {"status.json"});
  EXPECT_FALSE(watch.watchingAll()) << "nothing is watched before the first call";
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watchingAll());
  ASSERT_GE(watch.descriptor(), 0);
  EXPECT_FALSE(newsWaiting(watch));

  const auto publish = [&](const std::string& name, const std::string& text) {
    std::ofstream(run + "/." + name + ".tmp") << text;
    fs::rename(run + "/." + name + ".tmp", run + "/" + name);
  };
  const std::vector<std::tuple<const char*, std::function<void()>, bool>> steps{
      {"another file published", [&] { publish("helper.lock", "1"); }, false},
      {"another file written in place", [&] { std::ofstream(run + "/web.port", std::ios::app) << "2"; }, false},
      {"another file removed", [&] { fs::remove(run + "/helper.lock"); }, false},
      {"the file published by a rename into place", [&] { publish("status.json", "{}"); }, true},
      {"the file written in place", [&] { std::ofstream(run + "/status.json", std::ios::app) << " "; }, true},
      {"the file's mode changed", [&] { fs::permissions(run + "/status.json", fs::perms::owner_read); }, true},
      {"the file removed", [&] { fs::remove(run + "/status.json"); }, true},
  };
  for (const auto& [what, step, counts] : steps) {
    step();
    EXPECT_TRUE(newsWaiting(watch)) << what << ": the kernel tells every entry's news";
    EXPECT_EQ(watch.changed(), counts) << what;
    EXPECT_FALSE(newsWaiting(watch)) << what << ": the news was taken";
    EXPECT_FALSE(watch.changed()) << "after " << what;
  }

  // The folder itself replaced counts whatever its entries are called, and
  // the new one is watched from then on.
  fs::rename(run, root.path + "/old-run");
  fs::create_directories(run);
  EXPECT_TRUE(newsWaiting(watch));
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watchingAll());
  publish("status.json", "{}");
  EXPECT_TRUE(watch.changed());

  // Gone for good: not watched, so only asking tells when it is back.
  fs::remove_all(run);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.watchingAll());
  EXPECT_TRUE(watch.changed());
  fs::create_directories(run);
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watchingAll());
}

}  // namespace
