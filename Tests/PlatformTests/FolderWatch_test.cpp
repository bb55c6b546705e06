// FolderWatch against real folders: what counts as a change, and folders that
// are missing, appear, or are replaced.
#include <gtest/gtest.h>

#include "Files.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>
#include <sys/syscall.h>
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

TEST(FolderWatchTest, WatchingByNameCountsOnlyThatEntryAndTheFolderItself) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  fs::create_directories(run);
  platform::FolderWatch watch({run}, {"status.json"});
  EXPECT_FALSE(watch.watchingAll()) << "nothing is watched before the first call";
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.watchingAll());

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
    EXPECT_EQ(watch.changed(), counts) << what;
    EXPECT_FALSE(watch.changed()) << "after " << what;
  }

  // The folder itself replaced counts whatever its entries are called, and
  // the new one is watched from then on.
  fs::rename(run, root.path + "/old-run");
  fs::create_directories(run);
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

// A thread waiting on the watch wakes for the named entry's news and sleeps
// through the rest; what woke it is still there for `changed`, and an
// interrupt ends the wait.
TEST(FolderWatchTest, AWaitEndsOnlyForNewsThatCountsOrAnInterrupt) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  fs::create_directories(run);
  platform::FolderWatch watch({run}, {"status.json"});
  ASSERT_TRUE(watch.changed());

  // Other entries' news, then an interrupt: taken, and the wait ends as
  // interrupted, not as changed.
  std::ofstream(run + "/roles.json") << "{}";
  fs::rename(run + "/roles.json", run + "/roles.old");
  std::promise<bool> first;
  std::thread waiter([&] { first.set_value(watch.wait()); });
  watch.interrupt();
  waiter.join();
  EXPECT_FALSE(first.get_future().get());
  EXPECT_FALSE(watch.changed()) << "other entries' news was taken and did not count";

  // An interrupt holds for every later wait; a fresh watch waits for the file.
  EXPECT_FALSE(watch.wait());
  platform::FolderWatch again({run}, {"status.json"});
  ASSERT_TRUE(again.changed());
  std::promise<bool> second;
  std::thread sleeper([&] { second.set_value(again.wait()); });
  std::ofstream(run + "/web.port") << "1";
  std::ofstream(run + "/.status.json.tmp") << "{}";
  fs::rename(run + "/.status.json.tmp", run + "/status.json");
  auto woke = second.get_future();
  // A guard, not a time to meet: a wait that never ends is interrupted.
  const bool ended = woke.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) again.interrupt();
  sleeper.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(woke.get());
  EXPECT_TRUE(again.changed()) << "what woke the wait is kept for the reader";
  EXPECT_FALSE(again.changed());
}


// Whether a thread of this process sleeps in poll now (its state and the
// system call it is in, as /proc says).
bool sleepsInPoll(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') return false;
  std::ifstream call(task + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

long voluntarySwitches(const std::string& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// Watching files by name, the kernel wakes a waiting thread for those files
// alone while they are there: the helper rewriting the folder's other files
// (a heartbeat, the passes' files) costs the thread no wake-up at all. Each
// write of another file is followed until the thread sleeps again, so a
// wake-up it caused would be counted.
TEST(FolderWatchTest, AWaitOnNamedFilesIsNotWokenByTheFoldersOtherFiles) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  fs::create_directories(run);
  const auto publish = [&](const std::string& name) {
    std::ofstream(run + "/." + name + ".tmp") << name;
    fs::rename(run + "/." + name + ".tmp", run + "/" + name);
  };
  publish("status.json");
  publish("connects.json");
  platform::FolderWatch watch({run}, {"status.json", "connects.json"});
  ASSERT_TRUE(watch.changed());
  ASSERT_TRUE(watch.watchingAll());

  std::promise<pid_t> started;
  std::promise<std::pair<bool, long>> ended;  // what the wait gave, the thread's sleeps after it
  std::thread waiter([&] {
    started.set_value(static_cast<pid_t>(::gettid()));
    const bool woke = watch.wait();
    ended.set_value({woke, voluntarySwitches("/proc/thread-self/status")});
  });
  const pid_t tid = started.get_future().get();
  // A guard, not a time to meet: a thread that never sleeps again fails.
  const auto asleep = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sleepsInPoll(tid) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return sleepsInPoll(tid);
  };
  ASSERT_TRUE(asleep());
  const long before = voluntarySwitches("/proc/self/task/" + std::to_string(tid) + "/status");
  for (int i = 0; i < 20; ++i) {
    publish("roles.json");
    std::ofstream(run + "/web.port", std::ios::app) << i;
    fs::remove(run + "/web.port");
    ASSERT_TRUE(asleep());
  }
  publish("status.json");
  auto result = ended.get_future();
  const bool woke = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!woke) watch.interrupt();
  waiter.join();
  ASSERT_TRUE(woke);
  const auto [counted, after] = result.get();
  EXPECT_TRUE(counted);
  EXPECT_EQ(after - before, 0) << "the wait went back to sleep for other files' news";
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());
}

// Several readers share one watch: each is told of its own files (and of a
// folder that went), since it last asked, and not of the others'.
TEST(FolderWatchTest, ReadersOfOneWatchHearOnlyOfTheirOwnFiles) {
  WatchedFolder root;
  const std::string run = root.path + "/run";
  fs::create_directories(run);
  platform::FolderWatch watch({root.path, run});
  const auto settings = watch.addReader({root.path + "/settings.json", run + "/hold.json"});
  const auto ledger = watch.addReader({run + "/ledger.json"});
  EXPECT_TRUE(watch.changed(settings)) << "a reader's first ask";
  EXPECT_TRUE(watch.changed(ledger));
  EXPECT_FALSE(watch.changed(settings));
  EXPECT_FALSE(watch.changed(ledger));

  const auto publish = [&](const std::string& folder, const std::string& name) {
    std::ofstream(folder + "/." + name + ".tmp") << name;
    fs::rename(folder + "/." + name + ".tmp", folder + "/" + name);
  };
  struct Step {
    const char* what;
    std::function<void()> step;
    bool settingsHear, ledgerHears;
  };
  const std::vector<Step> steps{
      {"another file of the home", [&] { publish(root.path, "pages.json"); }, false, false},
      {"another file of run/", [&] { publish(run, "roles.json"); }, false, false},
      {"the settings", [&] { publish(root.path, "settings.json"); }, true, false},
      {"the hold, written in place", [&] { std::ofstream(run + "/hold.json", std::ios::app) << "x"; }, true, false},
      {"the ledger", [&] { publish(run, "ledger.json"); }, false, true},
      {"the ledger removed", [&] { fs::remove(run + "/ledger.json"); }, false, true},
      {"run/ replaced", [&] {
         fs::rename(run, root.path + "/old-run");
         fs::create_directories(run);
       }, true, true},
  };
  for (const auto& [what, step, settingsHear, ledgerHears] : steps) {
    step();
    // The ledger's reader asks first: what it takes from the kernel is kept
    // for the other reader.
    EXPECT_EQ(watch.changed(ledger), ledgerHears) << what;
    EXPECT_EQ(watch.changed(settings), settingsHear) << what;
    EXPECT_FALSE(watch.changed(ledger)) << "after " << what;
    EXPECT_FALSE(watch.changed(settings)) << "after " << what;
  }
}

}  // namespace
