#include "passes/EmbedCommand.hpp"

#include <gtest/gtest.h>

#include <chrono>

using helper::EmbedCommand;

namespace {

const helper::Spawn::Environment kEnv{{"PATH", "/usr/bin:/bin"}};

EmbedCommand::Outcome sh(const std::string& script, std::optional<std::string> input = std::nullopt,
                         double timeout = 20) {
  return EmbedCommand::run("/bin/sh", {"-c", script}, kEnv, std::move(input), timeout, 0.3);
}

TEST(EmbedCommand, OutputAndErrorApartAndTheStatusAsReported) {
  EXPECT_EQ(sh("exit 0"), (EmbedCommand::Outcome{0, "", ""}));
  EXPECT_EQ(sh("echo out; echo err >&2; exit 3"), (EmbedCommand::Outcome{3, "out\n", "err\n"}));
  // Only the given environment reaches the child.
  EXPECT_EQ(sh("echo \"${HOME:-none}\""), (EmbedCommand::Outcome{0, "none\n", ""}));
  // Invalid UTF-8 is replaced.
  EXPECT_EQ(sh("printf 'a\\377b'").stdoutText, "a\xEF\xBF\xBD" "b");
}

TEST(EmbedCommand, InputIsDeliveredAndClosed) {
  EXPECT_EQ(sh("cat", std::string("{\"key_hex\":\"00\"}\n")).stdoutText, "{\"key_hex\":\"00\"}\n");
  // A child that waits for the end of its input is released even without input.
  EXPECT_EQ(sh("cat; echo done").stdoutText, "done\n");
  // A child that reads nothing still ends normally when given a large input.
  EXPECT_EQ(sh("exit 0", std::string(1 << 20, 'x')).status, 0);
}

TEST(EmbedCommand, ATimeOutEndsTheChildAndDropsItsOutput) {
  auto start = std::chrono::steady_clock::now();
  auto outcome = sh("trap '' TERM; echo early; exec sleep 30", std::nullopt, 0.5);
  EXPECT_EQ(outcome, (EmbedCommand::Outcome{-2, "", "timed out after 0s"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(EmbedCommand, AMissingProgramIsStatusMinusOne) {
  auto outcome = EmbedCommand::run("/nonexistent/python3", {}, kEnv, std::nullopt, 5);
  EXPECT_EQ(outcome.status, -1);
  EXPECT_TRUE(outcome.stdoutText.empty());
  EXPECT_TRUE(outcome.stderrText.starts_with("spawn failed: ")) << outcome.stderrText;
}

}  // namespace
