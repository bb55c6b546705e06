/*
 * Checks how files are put in place and read back: publishing whole content under a name, reading
 * with a size limit, and syncing a folder. Publishing goes through a hidden temporary file in the
 * target's folder, so the tests look at the target's content and mode and also for stray temporary
 * names. The flag passed to publish decides whether an earlier target may be replaced or makes the
 * call fail with EEXIST. Two tests use threads to show that this holds under competing writers and
 * during reads.
 */
#include "core/AppHome.hpp"
#include "YorvSafeWrite.hpp"

#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using helper::AppHome;
using namespace testsupport;

namespace {

// Names that a publication may leave behind: ".<name>.<pid>.<tag>.tmp".
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : listNames(dir))
    if (n.front() == '.' && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) out.push_back(n);
  return out;
}

// The fixed part of a temporary name; a tag of eight characters and ".tmp" follow it, which is why
// a test below skips eight characters.
std::string tempPrefix(const std::string& dir, const std::string& name) {
  return dir + "/." + name + "." + std::to_string(::getpid()) + ".";
}

}  // namespace

TEST(Publish, Table) {
  const std::string refusal =
      ": something is already there, and this file is the only record of a secret that cannot be recovered "
      "from anywhere else.";
  // Each case starts in a folder of its own, so an earlier target exists just where `existing` is
  // set.
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // content of an earlier target, mode 0644
    bool replacing;
    std::string bytes;
    std::optional<std::string> error;  // the sentence after the target path, when refused
  };
  const Case cases[] = {
      {"new file", std::nullopt, true, "fresh", std::nullopt},
      {"new file, exclusive", std::nullopt, false, "secret", std::nullopt},
      {"replace", "old content", true, "new content", std::nullopt},
      {"refuse to replace", "only copy", false, "other", refusal},
      {"empty data", std::nullopt, true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string target = dir.path() + "/target.json";
    if (c.existing) writeFile(target, *c.existing, 0644);
    auto r = AppHome::publish(c.bytes, target, c.replacing);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "refusing to overwrite " + target + *c.error);
      // The code, not the sentence, lets a caller tell "already there" from other failures; the
      // exclusive writers below count on it.
      EXPECT_EQ(r.error().code, EEXIST);
      // A refusal must leave the earlier file's bytes and its 0644 mode alone.
      EXPECT_EQ(readFile(target), *c.existing);
      EXPECT_EQ(modeOf(target), 0644u);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(readFile(target), c.bytes);
      // Replacing does not inherit the old mode: a 0644 target comes out as 0600.
      EXPECT_EQ(modeOf(target), 0600u);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(Publish, FailuresLeaveNothingBehind) {
  ScratchDir dir;
  // A folder that does not exist.
  const std::string missing = dir.path() + "/absent/target";
  auto r = AppHome::publish("x", missing, true);
  ASSERT_FALSE(r);
  const std::string prefix = "could not create " + tempPrefix(dir.path() + "/absent", "target");
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  // The tag differs from call to call, so its eight characters are skipped and only the text
  // around it is compared.
  EXPECT_EQ(r.error().message.substr(prefix.size() + 8), ".tmp: No such file or directory");

  // A umask that takes the owner's bits away fails the 0600 test.
  const std::string target = dir.path() + "/t";
  // 0600 with the bits of 0377 taken away leaves 0400, shown as 100400 with the regular file type.
  // The umask belongs to the process, so it is put back right after the call.
  mode_t old = ::umask(0377);
  r = AppHome::publish("x", target, true);
  ::umask(old);
  ASSERT_FALSE(r);
  const std::string tail = " is not the regular 0600 file this process just created (mode 100400, uid " +
                           std::to_string(::getuid()) + ")";
  ASSERT_GT(r.error().message.size(), tail.size());
  EXPECT_EQ(r.error().message.substr(r.error().message.size() - tail.size()), tail);
  EXPECT_EQ(r.error().message.rfind(tempPrefix(dir.path(), "t"), 0), 0u);
  EXPECT_FALSE(exists(target));

  // A folder in the target's place cannot be replaced by a file.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The temporary file can be written here and the last step fails, so this case shows that the
  // cleanup also covers a finished file.
  r = AppHome::publish("x", target, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not publish " + target + ": Is a directory");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Eight threads of one process share the pid part of the temporary name, so the tag has to keep
// their files apart. Checking for the target first and then replacing it could let two of them
// win; exactly one may succeed, and the other seven must see EEXIST rather than some other error.
TEST(Publish, ExactlyOneExclusiveWriterWins) {
  ScratchDir dir;
  const std::string target = dir.path() + "/pg.pw";
  std::atomic<int> wins{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = AppHome::publish("password " + std::to_string(i), target, false);
      if (r)
        ++wins;
      else if (r.error().code == EEXIST)
        ++refusals;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refusals.load(), 7);
  EXPECT_EQ(readFile(target).rfind("password ", 0), 0u);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Publish, ReadersSeeOldOrNewNeverAMix) {
  ScratchDir dir;
  const std::string target = dir.path() + "/state.json";
  // The two contents differ in letter and length, so a cut, empty or mixed read equals neither.
  const std::string a(200000, 'a'), b(150000, 'b');
  // Published before the reader starts, because a missing file would count as a bad read.
  ASSERT_TRUE(AppHome::publish(a, target, true));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto text = readFile(target);
      if (text != a && text != b) ++bad;
    }
  });
  // Even rounds write b and odd rounds a, so every round changes the content.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(AppHome::publish(i % 2 ? a : b, target, true));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(BoundedRead, Limits) {
  ScratchDir dir;
  const std::string p = dir.path() + "/f";
  struct Case {
    std::size_t size, limit;
    bool read;
  };
  // The limit is inclusive: 65536 of 65536 is read, 65537 is not. 1048577 is refused even under a
  // limit of 4194304, so a ceiling of 1048576 holds whatever the caller passes. An empty file is a
  // successful read of nothing.
  const Case cases[] = {
      {1048576, 1048576, true},  {1048577, 1048576, false}, {65536, 65536, true},
      {65537, 65536, false},     {1048577, 4194304, false}, {0, 1048576, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of " + std::to_string(c.limit));
    writeFile(p, std::string(c.size, 'x'));
    auto r = AppHome::boundedRead(p, c.limit);
    ASSERT_EQ(r.has_value(), c.read);
    if (r) {
      EXPECT_EQ(r->size(), c.size);
    }
  }
}

TEST(BoundedRead, RefusesWhatIsNotAPlainFile) {
  ScratchDir dir;
  writeFile(dir.path() + "/real", "{}");
  // The link leads to a file that reads well by its own name, so its refusal is about being a
  // link. The pipe has no writer, and a plain blocking open of it would hang the test.
  ASSERT_EQ(::symlink("real", (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(AppHome::boundedRead(dir.path() + "/real", 1048576), "{}");
  for (const char* name : {"link", "folder", "pipe", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(AppHome::boundedRead(dir.path() + "/" + name, 1048576));
  }
}

// The helper syncs its folders through the one durable sync.
TEST(FsyncDirectory, MissingFolder) {
  // The result is the failure sentence, so a value means the sync failed and an empty result means
  // it worked.
  auto r = yorv::YorvDurable::sync("/nonexistent/folder");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "/nonexistent/folder could not be opened to sync: No such file or directory");
  ScratchDir dir;
  EXPECT_FALSE(yorv::YorvDurable::sync(dir.path()));
}
