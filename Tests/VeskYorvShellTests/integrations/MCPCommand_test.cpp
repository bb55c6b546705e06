#include <gtest/gtest.h>

#include <pwd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

#include "ChildReaping.hpp"
#include "IntegrationsSupport.hpp"
#include "System.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPCommand.hpp"
#include "integrations/MCPPipeDrain.hpp"
#include "log/AppLog.hpp"

using shell::MCPCommand;
using shell::MCPCommandResult;

namespace {

const std::string kCommandChild = YORV_TEST_CHILD;

long maxResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(MCPCommandTest, AFloodingToolKeepsItsTimeBoundAndAtMostTheKeptBytes) {
  struct Row {
    const char* bytes;
    const char* stream;
  };
  const std::vector<Row> rows = {{"4294967296", "stdout"}, {"104857600", "stderr"}};
  const long before = maxResidentKiB();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stream);
    const double timeout = 5, grace = 1;
    const double start = platform::uptimeSeconds();
    auto result = MCPCommand::run({kCommandChild, "flood", r.bytes, r.stream}, timeout, std::nullopt, std::nullopt, grace);
    const double took = platform::uptimeSeconds() - start;
    const std::string& flooded = std::string(r.stream) == "stdout" ? result.stdout : result.stderr;
    EXPECT_FALSE(result.overflowed);
    if (result.timedOut) {
      EXPECT_EQ(result.status, 124);
      EXPECT_LE(result.stdout.size(), shell::MCPPipeDrain::mostKept);
    } else {
      // It wrote everything: the first 8 MiB are kept, the rest was drained.
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(flooded, std::string(shell::MCPPipeDrain::mostKept, 'x'));
    }
    // A hang guard, not a time to meet: the run ends at the time-out and
    // its grace (6 s) at the latest, and a busy machine stretches that.
    EXPECT_LT(took, timeout + grace + 30);
    EXPECT_TRUE(testsupport::noChildLeft());
  }
  // Two streams of 8 MiB and their copies, never the gigabytes written.
  EXPECT_LT(maxResidentKiB() - before, 256 * 1024);
}

TEST(MCPCommandTest, StatusesTextsAndRefusals) {
  struct Row {
    std::vector<std::string> argv;
    double timeout;
    std::optional<MCPCommand::Caps> caps;
    std::int32_t status;
    std::string stdout, stderrPrefix;
    bool timedOut, overflowed, launchFailed;
  };
  const std::string timedOut = kCommandChild + " did not finish within 2 seconds and was stopped. ";
  const std::vector<Row> rows = {
      {{kCommandChild, "exit", "3"}, 20, std::nullopt, 3, "out\n", "err", false, false, false},
      {{kCommandChild, "kill-self", "9"}, 20, std::nullopt, 128 + 9, "dying\n", "", false, false, false},
      {{kCommandChild, "sleep", "30"}, 2.9, std::nullopt, 124, "", timedOut, true, false, false},
      {{kCommandChild, "flood", "20", "stdout"}, 20, MCPCommand::Caps{10, 10}, 125, "", "", false, true, false},
      {{kCommandChild, "flood", "20", "stderr"}, 20, MCPCommand::Caps{100, 10}, 125, "", "", false, true, false},
      {{kCommandChild, "flood", "10", "stdout"}, 20, MCPCommand::Caps{10, 0}, 0, "xxxxxxxxxx", "", false, false, false},
      {{"/no/such/tool"}, 20, std::nullopt, 127, "", "No such file or directory", false, false, true},
      // Standard input is the null device: a tool that reads it ends at once.
      {{"/bin/cat"}, 20, std::nullopt, 0, "", "", false, false, false},
  };
  for (const auto& r : rows) {
    const double start = platform::uptimeSeconds();
    auto result = MCPCommand::run(r.argv, r.timeout, std::nullopt, std::nullopt, 1, r.caps);
    const double took = platform::uptimeSeconds() - start;
    const std::string name = r.argv.back();
    EXPECT_EQ(result.argv, r.argv) << name;
    EXPECT_EQ(result.status, r.status) << name;
    EXPECT_EQ(result.stdout, r.stdout) << name;
    EXPECT_TRUE(result.stderr.starts_with(r.stderrPrefix)) << name << ": " << result.stderr;
    if (r.stderrPrefix.empty()) {
      EXPECT_EQ(result.stderr, "") << name;
    }
    EXPECT_EQ(result.timedOut, r.timedOut) << name;
    EXPECT_EQ(result.overflowed, r.overflowed) << name;
    EXPECT_EQ(result.launchFailed, r.launchFailed) << name;
    // A hang guard: the time-out and its grace, with room for a loaded machine.
    EXPECT_LT(took, r.timeout + 15) << name;
    EXPECT_TRUE(testsupport::noChildLeft()) << name;
  }
}

TEST(MCPCommandTest, AToolWhoseEndCannotBeReadFailsAndSaysSo) {
  MCPCommandResult result;
  {
    const testsupport::ChildrenCollectedByTheKernel collecting;
    result = MCPCommand::run({kCommandChild, "exit", "0"}, 20);
  }
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.stderr.starts_with(kCommandChild + " ended, but how it ended could not be read (No child processes). "))
      << result.stderr;
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST(MCPCommandTest, AToolIgnoringSIGTERMIsKilledAfterTheGrace) {
  const double start = platform::uptimeSeconds();
  auto result = MCPCommand::run({kCommandChild, "ignore-term", "30"}, 1, std::nullopt, std::nullopt, 1);
  const double took = platform::uptimeSeconds() - start;
  EXPECT_EQ(result.status, 124);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.stdout, "ready\n");
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 25.0);  // a hang guard: the tool alone would sleep 30 s
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST(MCPCommandTest, AGrandchildHoldingThePipeDoesNotHoldTheCall) {
  const double start = platform::uptimeSeconds();
  auto result = MCPCommand::run({kCommandChild, "detach", "30"}, 20);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_NE(result.stdout.find("grandchild "), std::string::npos);
  EXPECT_LT(platform::uptimeSeconds() - start, 15.0);  // a hang guard: the grandchild lives 30 s
  EXPECT_TRUE(testsupport::noChildLeft());
}

TEST(MCPCommandTest, TheToolsPathHoldsOnlyFoldersNoOneElseCanChange) {
  testsupport::ShellScratchHome home;
  testsupport::ScopedEnvironment env;
  env.set("HOME", home.home());
  const std::string bin = home.home() + "/.local/bin";
  testsupport::makeDirs(bin);
  // The scratch home lies in a folder only this user may change.
  for (const auto& d : {home.home(), home.home() + "/.local", bin}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  const std::string shared = home.home() + "/shared", inside = shared + "/mine", group = home.home() + "/group";
  for (const auto& d : {shared, inside, group}) testsupport::makeDirs(d);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(inside.c_str(), 0755), 0);
  // A folder a group others are in may write: the group of the account
  // "nobody", its primary group (only root can give a folder that group;
  // the person's own group may be theirs alone, which a folder may keep).
  const passwd* nobody = ::getpwnam("nobody");
  const bool shareable = ::geteuid() == 0 && nobody;
  if (shareable) ASSERT_EQ(::chown(group.c_str(), static_cast<uid_t>(-1), nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
  env.set("PATH", shared + ":" + inside + ":/usr/bin:/bin::relative:" + (shareable ? group + ":" : "") +
                      "/no/such/folder:/usr/bin");
  auto result = MCPCommand::run({kCommandChild, "report"}, 20);
  ASSERT_EQ(result.status, 0);
  // The search folders first (those that are there), then the inherited
  // PATH's folders that pass, each once.
  EXPECT_NE(result.stdout.find("\nenv PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin\n"), std::string::npos)
      << result.stdout;
  const std::string log = testsupport::readFile(shell::AppLog::path());
  EXPECT_NE(log.find("client tools run without these folders on PATH: " + shared + " (others may change its folder " +
                     shared + "); " + inside + " (others may change its folder " + shared + "); " +
                     (shareable ? group + " (others may change its folder " + group + "); " : std::string()) +
                     "relative (it is not an absolute folder)\n"),
            std::string::npos)
      << log;

  env.set("PATH", std::nullopt);
  auto bare = MCPCommand::run({kCommandChild, "report"}, 20);
  EXPECT_NE(bare.stdout.find("\nenv PATH=" + bin + ":/usr/local/bin:/usr/bin\n"), std::string::npos) << bare.stdout;
  // A whole environment of the caller's own is passed unchanged.
  auto own = MCPCommand::run({kCommandChild, "report"}, 20, std::map<std::string, std::string>{{"ONLY", "this"}});
  EXPECT_NE(own.stdout.find("\nenv ONLY=this\n"), std::string::npos);
  EXPECT_EQ(own.stdout.find("env PATH="), std::string::npos);
}

TEST(MCPCommandTest, InvalidUTF8IsReplacedAndOutputJoinsTheTrimmedTexts) {
  auto result = MCPCommand::run({"/bin/sh", "-c", "printf 'a\\377b'; printf ' \\n warn \\n' >&2"}, 20);
  EXPECT_EQ(result.stdout, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(result.output(), "a\xEF\xBF\xBD" "b\nwarn");
  EXPECT_TRUE(result.ok());
  MCPCommandResult quiet;
  quiet.stderr = " only \n";
  EXPECT_EQ(quiet.output(), "only");
  EXPECT_EQ(MCPCommand::timeOutSentence("/t", 60), "/t did not finish within 60 seconds and was stopped. ");
}

TEST(MCPCommandTest, AvailableWithNoTimeOrRoomReturnsAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(shell::MCPPipeDrain::available(fds[0], 0, 10), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(shell::MCPPipeDrain::available(fds[0], 1, 0), (std::pair<std::string, bool>{"", false}));
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto first = shell::MCPPipeDrain::available(fds[0], 5, 2);
  EXPECT_EQ(first.first, "ab");
  auto rest = shell::MCPPipeDrain::available(fds[0], 5, 10);
  EXPECT_EQ(rest, (std::pair<std::string, bool>{"c", true}));
  ::close(fds[0]);
}

}  // namespace
