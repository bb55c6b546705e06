/*
 * Runs real child processes through EmbedCommand::run and checks the outcome: a status, the output
 * and the error text. Most tests pass a short script to sh(). Besides the child's own exit codes,
 * the status can be -1 for a failed start, -2 for a time-out or notCollected when the end could
 * not be read. The last tests cover the line of secrets and refusal(), which turns an outcome into
 * a sentence for the user.
 */
#include "passes/EmbedCommand.hpp"

#include "support/Scratch.hpp"

#include "ChildReaping.hpp"

#include "Process.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using helper::EmbedCommand;

namespace {

// PATH is enough for the scripts to find cat and sleep. HOME is left out, which the check for
// "none" relies on.
const helper::Spawn::Environment kEnv{{"PATH", "/usr/bin:/bin"}};

EmbedCommand::Outcome sh(const std::string& script, std::optional<std::string> input = std::nullopt,
                         double timeout = 20) {
  return EmbedCommand::run("/bin/sh", {"-c", script}, kEnv, std::move(input), timeout, 0.3);
}

// Octal 377 is the byte FF, which UTF-8 never contains; it comes back as U+FFFD, the bytes EF BF
// BD. The expected literal is split before the b, which would otherwise be read as part of the hex
// escape.
TEST(EmbedCommand, OutputAndErrorApartAndTheStatusAsReported) {
  EXPECT_EQ(sh("exit 0"), (EmbedCommand::Outcome{0, "", ""}));
  EXPECT_EQ(sh("echo out; echo err >&2; exit 3"), (EmbedCommand::Outcome{3, "out\n", "err\n"}));
  // Only the given environment reaches the child.
  EXPECT_EQ(sh("echo \"${HOME:-none}\""), (EmbedCommand::Outcome{0, "none\n", ""}));
  // Invalid UTF-8 is replaced.
  EXPECT_EQ(sh("printf 'a\\377b'").stdoutText, "a\xEF\xBF\xBD" "b");
}

// One mebibyte is more than a pipe holds by default, so the child ends while input is still being
// written. The broken pipe must not turn its status 0 into a failure.
TEST(EmbedCommand, InputIsDeliveredAndClosed) {
  EXPECT_EQ(sh("cat", std::string("{\"key_hex\":\"00\"}\n")).stdoutText, "{\"key_hex\":\"00\"}\n");
  // A child that waits for the end of its input is released even without input.
  EXPECT_EQ(sh("cat; echo done").stdoutText, "done\n");
  // A child that reads nothing still ends normally when given a large input.
  EXPECT_EQ(sh("exit 0", std::string(1 << 20, 'x')).status, 0);
}

TEST(EmbedCommand, ATimeOutEndsTheChildAndDropsItsOutput) {
  auto start = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across exec, so sleep does not end on SIGTERM either and has
  // to be killed.
  auto outcome = sh("trap '' TERM; echo early; exec sleep 30", std::nullopt, 1);
  EXPECT_EQ(outcome, (EmbedCommand::Outcome{-2, "", "timed out after 1s"}));
  EXPECT_EQ(EmbedCommand::refusal(outcome, "status"), "the job did not finish in time (timed out after 1s)");
  // Well below the thirty seconds of sleep, so the child was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(EmbedCommand, AChildThatNeverReadsItsLargeInputStillTimesOutAndItsGrandchildEnds) {
  testsupport::ScratchDir dir;
  const std::string pidFile = dir.path() + "/grandchild";
  auto start = std::chrono::steady_clock::now();
  // The grandchild ignores SIGTERM and keeps every pipe open; the child reads
  // nothing of eight megabytes.
  auto outcome = sh("(trap '' TERM; exec sleep 60) & echo $! > " + pidFile + "; exec sleep 60",
                    std::string(8 << 20, 'x'), 1);
  EXPECT_EQ(outcome, (EmbedCommand::Outcome{-2, "", "timed out after 1s"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The shell writes this pid before its own sleep begins, so the file is there once run() has
  // returned.
  const pid_t grandchild = std::stoi(testsupport::readFile(pidFile));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // The grandchild is not a child of this process and cannot be waited for, so it is polled for
    // up to two seconds. A zombie counts as ended.
    gone = platform::processGoneOrZombie(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(EmbedCommand, AChildWhoseEndCannotBeReadIsAFailure) {
  EmbedCommand::Outcome outcome;
  {
    // While this object lives, the kernel collects ended children itself, so waiting for one finds
    // nothing. The run has to happen inside the block. Its output is dropped although the script
    // succeeded.
    const testsupport::ChildrenCollectedByTheKernel collecting;
    outcome = sh("echo out; exit 0");
  }
  EXPECT_EQ(outcome, (EmbedCommand::Outcome{EmbedCommand::notCollected, "",
                                            "its exit status could not be read: No child processes"}));
}

TEST(EmbedCommand, ASignalledChildIsOneHundredTwentyEightPlusTheSignal) {
  // $$ is the shell itself. SIGKILL is 9 and SIGTERM is 15, giving 137 and 143.
  EXPECT_EQ(sh("kill -KILL $$").status, 137);
  EXPECT_EQ(sh("kill -TERM $$").status, 143);
}

TEST(EmbedCommand, TheSecretsLine) {
  // Values that are not given are left out, not written as null.
  EXPECT_EQ(EmbedCommand::secretsLine(std::nullopt, std::nullopt, std::nullopt), "{}\n");
  EXPECT_EQ(EmbedCommand::secretsLine(std::nullopt, std::nullopt, yorv::YorvProviderRegion::eu),
            "{\"provider_region\":\"eu\"}\n");
  // The length is passed because the literal begins with a zero byte, where a plain conversion
  // would stop. 4 and 28 bytes make a key of 32.
  const std::string key = std::string("\x00\x01\xab\xff", 4) + std::string(28, '\x10');
  auto line = EmbedCommand::secretsLine(key, helper::EmbedLedgerHead{"c1", 4, "m"}, yorv::YorvProviderRegion::global);
  auto parsed = yorv::parseJson(line.substr(0, line.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(line.back(), '\n');
  // Each byte takes two digits, so the leading zeros must survive.
  std::string hex = "0001abff";
  for (int i = 0; i < 28; ++i) hex += "10";
  EXPECT_EQ((*parsed)["consent_mac_key"], hex);
  EXPECT_EQ((*parsed)["ledger_head"], yorv::parseJson(R"({"consent_id":"c1","seq":4,"mac":"m"})").value());
  EXPECT_EQ((*parsed)["provider_region"], "global");
}

TEST(EmbedCommand, RefusalSentencesByStatusWithTheLastErrorLine) {
  struct Row {
    std::int32_t status;
    const char* stderrText;
    const char* command;
    std::string sentence;
  };
  const std::string attempts = std::string("Click Refresh first. ") + yorv::YorvEmbedCopy::attemptsUnreadable;
  const Row rows[] = {
      {2, "", "status", "the library's database is not answering"},
      {3, "warning\n  the lock is held\t \n\n\n", "status",
       "another embedding step is running \u2014 try again in a moment (the lock is held)"},
      {7, "", "estimate", "the tokenizer file is missing from this build, so nothing can be counted"},
      {10, "", "status", "this library's embedding profile does not match; spending is halted"},
      {14, "", "status", attempts},
      {65, "a\u2028b", "confirm", "the estimate is out of date or was changed \u2014 estimate again (b)"},
      {78, "x\r\x0b\x0c\u0085 ", "status", "this library is not one the app manages (x)"},
      {9, "", "revoke", "embed_job.py revoke exited 9"},
      {-1, "spawn failed: No such file or directory", "status",
       "embed_job.py status exited -1 (spawn failed: No such file or directory)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(EmbedCommand::refusal({row.status, "", row.stderrText}, row.command), row.sentence) << row.status;
}

TEST(EmbedCommand, AMissingProgramIsStatusMinusOne) {
  auto outcome = EmbedCommand::run("/nonexistent/python3", {}, kEnv, std::nullopt, 5);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_TRUE(outcome.stdoutText.empty());
  EXPECT_TRUE(outcome.stderrText.starts_with("spawn failed: ")) << outcome.stderrText;
  // The system's own error text is reused here, so the test does not depend on its wording.
  EXPECT_EQ(EmbedCommand::refusal(outcome, "status"), "embed_job.py status exited -1 (" + outcome.stderrText + ")");
}

}  // namespace
