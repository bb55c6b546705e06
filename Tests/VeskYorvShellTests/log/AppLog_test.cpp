/*
 * Exercises the shell's log file end to end: where it is created, with which modes, how a line is
 * laid out, and when the file is rotated. Tests write through AppLog::write into a scratch home
 * and then read the files back from disk. Where the exact text or length of a line matters, the
 * clock is fixed first, because the time stamp is part of the line. Suppression cannot be undone
 * within a process, so that test forks.
 */
#include "log/AppLog.hpp"

#include "clock/ShellClock.hpp"
#include "support/ShellScratch.hpp"

#include "Files.hpp"
#include "LogRotation.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace shell;
using namespace shelltest;

namespace {

// Fixes the clock for one scope. The destructor runs even when an ASSERT leaves the test early, so
// the fixed time does not leak into the next test.
struct FixedTime {
  FixedTime() { ShellClock::setNow([] { return 1738311302.0; }); }  // 2025-01-31T08:15:02Z
  ~FixedTime() { ShellClock::setNow({}); }
};

// The line breaks are dropped, and a last line without one still counts. Empty text gives an empty
// list.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(AppLogTest, FirstMessageCreatesOwnerOnlyFolderAndFileThenAppends) {
  ScratchHome home;
  FixedTime time;

  AppLog::write("first");
  const std::string file = home.appHome() + "/logs/shell.log";
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(modeOf(home.appHome() + "/logs"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readFile(file), "2025-01-31T08:15:02Z shell[" + pid + "] first\n");

  // A line break inside a message is written as it is, so one message may span two lines and the
  // second has no prefix.
  AppLog::write("second\nwith a break");
  EXPECT_EQ(readFile(file), "2025-01-31T08:15:02Z shell[" + pid + "] first\n" +
                                "2025-01-31T08:15:02Z shell[" + pid + "] second\nwith a break\n");
}

TEST(AppLogTest, AnExistingLogIsNeverReplacedEvenWhenItCannotBeOpened) {
  ScratchHome home;
  ASSERT_TRUE(platform::makeDirectories(home.appHome() + "/logs"));
  const std::string file = home.appHome() + "/logs/shell.log";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("earlier\n", f);
    std::fclose(f);
  }
  ::chmod(file.c_str(), 0400);
  AppLog::write("lost");
  // Root can open the file in spite of mode 0400, so the contents are compared only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_EQ(readFile(file), "earlier\n");
  }
  // The mode is unchanged, which shows that the file was neither recreated nor made writable to
  // get the message in.
  EXPECT_EQ(modeOf(file), 0400u);

  // A link in its place is not followed.
  ::unlink(file.c_str());
  // The target does not exist, so opening the log through the link with create would make it
  // appear.
  const std::string elsewhere = home.home() + "/elsewhere";
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  AppLog::write("not through the link");
  EXPECT_FALSE(exists(elsewhere));
}

TEST(AppLogTest, ConcurrentWritersLeaveWholeLines) {
  ScratchHome home;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) AppLog::write("t" + std::to_string(t) + " " + payload);
    });
  for (auto& th : threads) th.join();
  auto lines = linesOf(readFile(home.appHome() + "/logs/shell.log"));
  // 8 threads with 50 messages each must give 400 lines: none lost, none merged.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    auto cut = l.find("] t");
    ASSERT_NE(cut, std::string::npos) << l;
    EXPECT_TRUE(l.ends_with(" " + payload)) << l;
    // After the cut come "] t" (3 characters), one digit for the thread and a space, which makes
    // 5. The sum holds only while thread numbers have a single digit. Text from another writer
    // inside the line would change its length.
    EXPECT_EQ(l.size(), cut + 5 + payload.size()) << l;
  }
}

TEST(AppLogTest, TheLogIsRotatedBeforeALineWouldTakeItPastTheBoundAndKeepsTwoEarlierGenerations) {
  ScratchHome home;
  FixedTime time;
  ASSERT_TRUE(platform::makeDirectories(home.appHome() + "/logs"));
  const std::string file = home.appHome() + "/logs/shell.log";
  // Built with the same time and process id that write() will use, so its size is the exact number
  // of bytes the next message adds.
  const std::string line = AppLog::line(ShellClock::now(), ::getpid(), "a page kept posting");
  // Room for exactly one more line: it goes in; the one after it rotates.
  const std::string full(platform::LogRotation::bound - line.size(), 'a');
  testsupport::writeFile(file, full);
  AppLog::write("a page kept posting");
  EXPECT_EQ(readFile(file), full + line);
  EXPECT_FALSE(exists(file + ".1"));
  // The file now stands exactly at the bound, so this line moves it to ".1" and starts a new one.
  AppLog::write("a page kept posting");
  EXPECT_EQ(readFile(file), line);
  EXPECT_EQ(readFile(file + ".1"), full + line);
  EXPECT_EQ(modeOf(file + ".1"), 0600u);

  // A log written without end never holds more than the bound, and only two
  // earlier generations stay.
  const std::string payload(4000, 'p');
  // 6000 messages of more than 4000 bytes come to over 24 MB, so old generations have to be
  // dropped along the way.
  for (int i = 0; i < 6000; ++i) AppLog::write(payload);
  for (const auto& generation : {file, file + ".1", file + ".2"}) {
    struct stat st{};
    ASSERT_EQ(::stat(generation.c_str(), &st), 0) << generation;
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), platform::LogRotation::bound) << generation;
  }
  EXPECT_FALSE(exists(file + ".3"));
  const auto lines = linesOf(readFile(file));
  ASSERT_FALSE(lines.empty());
  // The newest message is whole and in the current file, not split across a rotation.
  EXPECT_TRUE(lines.back().ends_with("] " + payload));
}

TEST(AppLogTest, SuppressedCreatesNothing) {
  ScratchHome home;
  // Suppression lasts for the process, so it runs in a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code and leaves with _exit, so it does not go on to run the
  // remaining tests or the parent's cleanup.
  if (child == 0) {
    AppLog::suppress();
    AppLog::write("never");
    ::_exit(AppLog::suppressed() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Not even the parent folders are made when the log is suppressed.
  EXPECT_FALSE(exists(home.home() + "/.local"));
}
