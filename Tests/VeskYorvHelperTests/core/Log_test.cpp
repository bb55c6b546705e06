/*
 * Pins the helper's log lines, the escaping of values put into them, the holding back of repeats
 * and the rotation of full logs. The fixture tests fix the clock and use a scratch home, so a
 * written line can be compared byte for byte in the file and on standard error. The rotation tests
 * work on plain files in scratch folders and check sizes, inodes and the .1 and .2 generations.
 * One fixture test joins the two halves: a write that would pass the size bound has to rotate
 * first.
 */
#include "core/Clock.hpp"
#include "core/Log.hpp"

#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using helper::Log;
using helper::LogRotation;
using namespace testsupport;

namespace {

// Log finds its file through the application home, so the scratch home is a member and exists
// before SetUp runs. The logs folder is left for the test to make, because one test needs it
// absent.
class LogTest : public ::testing::Test {
 protected:
  ScratchHome scratch;
  std::string logs() { return scratch.appHome() + "/logs"; }
  std::string prefix() { return "2026-01-31T08:05:09Z helper[" + std::to_string(::getpid()) + "] "; }
  void SetUp() override {
    // 1769846709.75 is 2026-01-31 08:05:09.75 UTC; the expected prefix ends in 09Z, so the
    // fraction is dropped, not rounded up.
    helper::Clock::set([] { return 1769846709.75; });
    makeDirs(scratch.appHome());
  }
  // The clock is shared by the whole process, so the fixed time is taken out again before another
  // test runs.
  void TearDown() override { helper::Clock::set({}); }
};

}  // namespace

TEST_F(LogTest, FirstLineCreatesTheLogAndLaterLinesAppend) {
  ASSERT_EQ(::mkdir(logs().c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  Log::write("first");
  // A line feed inside the message is written as it is and gets no second prefix; escaping is left
  // to logValue.
  Log::write("two\nlines");
  Log::write("");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string expected = prefix() + "first\n" + prefix() + "two\nlines\n" + prefix() + "\n";
  EXPECT_EQ(readFile(Log::path()), expected);
  EXPECT_EQ(err, expected);
  EXPECT_EQ(modeOf(Log::path()), 0600u);
  EXPECT_EQ(Log::path(), scratch.appHome() + "/logs/helper.log");
}

TEST_F(LogTest, WithoutLogsFolderOnlyStandardError) {
  ::testing::internal::CaptureStderr();
  // The logs folder was not made, and writing must not make it: the line reaches standard error
  // and the folder is still absent afterwards.
  Log::write("nowhere to go");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), prefix() + "nowhere to go\n");
  EXPECT_FALSE(exists(logs()));
}

TEST_F(LogTest, ALogThatCannotBeOpenedIsNeverReplaced) {
  // The folder lets anyone write, the log itself cannot be opened: the line
  // goes to standard error and the log keeps what it holds.
  ASSERT_EQ(::mkdir(logs().c_str(), 0700), 0);
  ::chmod(logs().c_str(), 0777);
  writeFile(Log::path(), "history\n", 0600);
  ::chmod(Log::path().c_str(), 0000);
  const bool root = ::geteuid() == 0;
  // Root passes permission checks, so mode 0000 alone would not stop the open. The filesystem uid
  // belongs to the thread and must go back to 0 before the chmod and the reads below.
  if (root) ::setfsuid(65534);  // this thread checks permissions as "nobody"
  ::testing::internal::CaptureStderr();
  Log::write("after");
  std::string err = ::testing::internal::GetCapturedStderr();
  if (root) ::setfsuid(0);
  ::chmod(Log::path().c_str(), 0600);
  EXPECT_EQ(err, prefix() + "after\n");
  EXPECT_EQ(readFile(Log::path()), "history\n");
  // The open folder would have let "nobody" create a file, so a single name here shows that no new
  // or rotated log was made.
  EXPECT_EQ(listNames(logs()), std::vector<std::string>{"helper.log"});

  // A dangling link in the log's place is left as it is.
  ::unlink(Log::path().c_str());
  ASSERT_EQ(::symlink("/nonexistent/elsewhere", Log::path().c_str()), 0);
  ::testing::internal::CaptureStderr();
  Log::write("again");
  ::testing::internal::GetCapturedStderr();
  // lstat looks at the link itself; stat would follow it to the absent target and fail.
  struct stat st{};
  ASSERT_EQ(::lstat(Log::path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(LogValue, EscapesControlCharacters) {
  // The length 9 keeps the NUL, at which a plain literal would end. The bytes C2 85 are one
  // character, U+0085, so it is escaped as a code point and not as two bytes, while the dash and
  // the accented letters pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text – with ünïcode", "plain text – with ünïcode"},
      {"a\nforged helper[1] line", "a\\nforged helper[1] line"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31m del\x7f", "esc\\x1B[31m del\\x7F"},
      {"next\xC2\x85line", "next\\u0085line"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(helper::logValue(in), out);
}

TEST(LogRotation, RotatesAtTheExactSize) {
  ScratchDir dir;
  const std::string log = dir.path() + "/web.log";
  // truncate extends the empty file with zeros, which gives an exact size without writing ten
  // megabytes.
  auto sized = [&](std::uint64_t n) {
    writeFile(log, "", 0644);
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(n)), 0);
  };
  // One byte under the bound stays, the bound itself (10485760) rotates.
  sized(10485759);
  EXPECT_EQ(LogRotation::rotateIfNeeded(log), LogRotation::Outcome::notNeeded());
  EXPECT_FALSE(exists(log + ".1"));

  sized(10485760);
  {
    // Marks the start of the full log, so that the rotated file can be told from one that merely
    // has the right size.
    int fd = ::open(log.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ::close(fd);
  }
  EXPECT_EQ(LogRotation::rotateIfNeeded(log), LogRotation::Outcome::rotated());
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((log + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10485760);
  // The log was made with mode 0644; its rotated generation is still private to the owner.
  EXPECT_EQ(modeOf(log + ".1"), 0600u);
  EXPECT_EQ(readFile(log + ".1").substr(0, 4), "head");

  EXPECT_EQ(LogRotation::rotateIfNeeded(dir.path() + "/missing.log"), LogRotation::Outcome::notNeeded());
}

TEST(LogRotation, ShiftsGenerationsAndKeepsTheLogsIdentity) {
  ScratchDir dir;
  const std::string log = dir.path() + "/ingest.log";
  writeFile(log + ".1", "previous cut");
  writeFile(log + ".2", "oldest");
  writeFile(log, std::string(LogRotation::bound, 'n'));
  struct stat before{};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  // A child's append descriptor, held across the rotation.
  int appender = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appender, 0);

  // The old .1 becomes .2, the log's content becomes .1, and what .2 held is dropped.
  EXPECT_EQ(LogRotation::rotateIfNeeded(log), LogRotation::Outcome::rotated());
  EXPECT_EQ(readFile(log + ".2"), "previous cut");
  EXPECT_EQ(readFile(log + ".1"), std::string(LogRotation::bound, 'n'));
  ASSERT_EQ(::write(appender, "next", 4), 4);
  ::close(appender);
  // The log keeps its inode and is emptied in place, so a descriptor opened before the rotation
  // still writes to the live log. Its O_APPEND puts "next" at offset 0; moving the file away by
  // name would have sent those bytes to .1.
  EXPECT_EQ(readFile(log), "next");
  struct stat after{};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(LogRotation, StopsAtTheFirstFailure) {
  ScratchDir dir;
  const std::string log = dir.path() + "/pass.log";
  writeFile(log, std::string(LogRotation::bound, 'z'));
  // A folder that is not empty blocks the slot of the oldest generation, the first thing rotation
  // has to clear. The log must then keep its full size, since emptying it would lose lines that
  // were saved nowhere.
  ASSERT_EQ(::mkdir((log + ".2").c_str(), 0700), 0);
  writeFile(log + ".2/keep", "k");
  auto out = LogRotation::rotateIfNeeded(log);
  EXPECT_EQ(out, LogRotation::Outcome::failed("could not remove " + log + ".2: Is a directory"));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), LogRotation::bound);
}

TEST(LogValue, KeepsTheFirstTwoHundredCharacters) {
  const std::string two = "\u00e9";  // two bytes, one character
  EXPECT_EQ(helper::logValue(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(helper::logValue(std::string(201, 'a')), std::string(200, 'a') + "\u2026");
  // 300 accented letters are 600 bytes; the cut keeps 200 letters, or 400 bytes, so it counts
  // characters and does not split one.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += two;
  std::string kept;
  for (int i = 0; i < 200; ++i) kept += two;
  EXPECT_EQ(helper::logValue(accented), kept + "\u2026");
  EXPECT_EQ(helper::echoedValue(accented), kept + "\u2026");
  EXPECT_EQ(helper::echoedValue("a\nb"), "a\nb");  // a sentence keeps its characters
  // The limit counts characters before escaping: three of the five line feeds are kept and become
  // six characters, then the ellipsis.
  EXPECT_EQ(helper::logValue(std::string(5, '\n'), 3), "\\n\\n\\n\u2026");
}

TEST(LogRepeats, OneLinePerKindAndIntervalWithTheCountHeldBack) {
  // The first "a" passes at 100 and opens a 60 second interval. Those at 110 and 159.9 are held
  // back, and 160 is the first moment that passes again, carrying the count of 2. At 300 nothing
  // was held, so the line is plain. "b" has an interval of its own.
  helper::LogRepeats repeats(60);
  EXPECT_EQ(repeats.pass("a", "refused", 100), "refused");
  EXPECT_EQ(repeats.pass("a", "refused", 110), std::nullopt);
  EXPECT_EQ(repeats.pass("a", "refused", 159.9), std::nullopt);
  EXPECT_EQ(repeats.pass("b", "other", 120), "other");
  EXPECT_EQ(repeats.pass("a", "refused", 160), "refused (and 2 more like it)");
  EXPECT_EQ(repeats.pass("a", "refused", 300), "refused");
}

TEST_F(LogTest, TheLogRotatesBeforeALineWouldPassTheBound) {
  ASSERT_EQ(::mkdir(logs().c_str(), 0700), 0);
  const std::string path = Log::path();
  writeFile(path, "", 0600);
  // Ten bytes of room are left, fewer than the prefix alone needs. The log is still under the
  // bound, so a check of its present size would not rotate it; the coming line has to be counted
  // in.
  const off_t nearly = static_cast<off_t>(LogRotation::bound) - 10;
  ASSERT_EQ(::truncate(path.c_str(), nearly), 0);
  ::testing::internal::CaptureStderr();
  Log::write("short");  // 2026-…Z helper[pid] short: more than ten bytes
  ::testing::internal::GetCapturedStderr();
  struct stat one{}, now{};
  ASSERT_EQ(::stat((path + ".1").c_str(), &one), 0);
  EXPECT_EQ(one.st_size, nearly);
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  EXPECT_EQ(readFile(path), prefix() + "short\n");

  // A log below the bound takes the line as it is.
  ::testing::internal::CaptureStderr();
  Log::write("next");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(path), prefix() + "short\n" + prefix() + "next\n");
  EXPECT_EQ(LogRotation::rotateBefore(path, 10), LogRotation::Outcome::notNeeded());
}
