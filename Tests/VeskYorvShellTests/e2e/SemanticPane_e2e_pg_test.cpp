// The semantic indexing section's logic against the real helper at ready,
// with the embedding job's stand-in: a key stored, the cost estimated, the
// typed limit confirmed, pause and resume, the pass under that limit, and
// turning it off and on again; neither the key nor the consent key of the
// consent left on reaches a log. An estimate the job takes 30 s over leaves
// the window's own connection and its page answering all along.
#include "e2e/ShellClientLibrary.hpp"

#include "Crypto.hpp"
#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace e2e;

TEST(SemanticPaneEndToEnd, EstimateTurnOnPauseResumeAndTurnOff) {
  constexpr const char* key = "sk-semantic-pane-key-0123456789abcdef";
  World world;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  addLibraryRecords(world, 12);
  if (HasFatalFailure()) return;
  // A pass the job's stand-in runs sends one batch.
  std::ofstream(world.appHome() + "/run/payload-control.json")
      << R"({"embed_job": {"summary": {"state": "submitted", "submitted": 1}}})";
  const Finished pane = run({world.shell(), "semantic-pane", key, "25"}, world.environment(false), 600);
  ASSERT_EQ(pane.status, 0) << pane.out << pane.err;
  const auto& out = pane.out;
  auto has = [&](const std::string& line) { return out.find(line) != std::string::npos; };
  // No key yet: said, and Turn on refused in the section with what to do,
  // in the helper's words (a refresh would not help).
  EXPECT_TRUE(has("no key: Off. Estimate the cost to turn it on. No OpenAI key is stored.\n")) << out;
  EXPECT_TRUE(has("refused: Ombrel Viraro could not do that. No OpenAI key is stored, so nothing was turned on. Add "
                  "one under OpenAI key, above, then click Estimate cost and Turn on.\n"))
      << out;
  EXPECT_TRUE(has("key: stored\n")) << out;
  EXPECT_TRUE(has("status: Off. Estimate the cost to turn it on.")) << out;
  EXPECT_EQ(line(out, "status: ").find("No OpenAI key"), std::string::npos) << out;
  EXPECT_TRUE(has(" to index all 12 records")) << out;
  EXPECT_FALSE(has("limit: -\n")) << out;
  EXPECT_TRUE(has("limit: 5\n")) << out;
  // The helper took the shown estimate with its token: consent is confirmed
  // under the typed limit, which the job reports back as its monthly budget.
  // No pass has run under it yet, so the status says what it waits for,
  // once: the confirmation's answer is that status, not said again.
  EXPECT_TRUE(has("confirm: \n")) << out;
  EXPECT_TRUE(has("on: Waiting for the next pass. The first pass has not run yet.")) << out;
  EXPECT_TRUE(has("stored: confirmed 25\n")) << out;
  EXPECT_TRUE(has("button: Pause\n")) << out;
  EXPECT_TRUE(has("button: Resume\n")) << out;
  // The pass Resume started ran under the limit; on again after it, the
  // confirmation names the limit.
  EXPECT_TRUE(has("ran: On, up to $25.00 a month. 3,823,529 tokens left. Last pass: ")) << out;
  EXPECT_TRUE(has("off: Off. ")) << out;
  EXPECT_TRUE(has("again: Semantic indexing is on. Up to $25.00 a month. Batches go out on the next pass.\n")) << out;
  EXPECT_TRUE(has("key: removed\n")) << out;
  EXPECT_NE(line(out, "removed: ").find(" No OpenAI key is stored. "), std::string::npos) << out;

  // The consent key the last confirmation made, as the file store keeps it here.
  auto store = platform::makeFileSecretStore(world.home() + "/.local/share/" + world.bundleID() + ".keychain");
  auto consent = store->copyData(
      yorv::YorvNames::providerKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace),
      yorv::YorvNames::embedConsentKeyAccount);
  ASSERT_TRUE(consent.has_value());
  const std::string consentHex =
      platform::hexLower(reinterpret_cast<const std::uint8_t*>(consent->data()), consent->size());
  ASSERT_FALSE(consentHex.empty());

  const std::string shellLog = readAll(world.appHome() + "/logs/shell.log");
  EXPECT_NE(shellLog.find("semantic settings: "), std::string::npos) << shellLog;
  for (const auto& log : {shellLog, readAll(world.helperLog()), out}) {
    EXPECT_EQ(log.find(key), std::string::npos);
    EXPECT_EQ(log.find(consentHex), std::string::npos);
  }
}

// The estimate runs over the section's own connection while the window's
// connection keeps answering "status" and the window's page its health, each
// while the estimate is still out, and the estimate then answers in full.
TEST(SemanticPaneEndToEnd, AThirtySecondEstimateLeavesTheWindowsStatusAndPageAnswering) {
  World world;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  addLibraryRecords(world, 3);
  if (HasFatalFailure()) return;
  std::ofstream(world.appHome() + "/run/payload-control.json")
      << R"({"embed_job": {"commands": {"estimate": {"sleep": 30}}}})";
  const Finished pane =
      run({world.shell(), "pane-while-window", "sk-semantic-pane-key-0123456789abcdef"}, world.environment(false), 600);
  ASSERT_EQ(pane.status, 0) << pane.out << pane.err;
  const auto& out = pane.out;
  EXPECT_NE(out.find(" to index all "), std::string::npos) << out;
  const std::string status = line(out, "status while waiting: ");
  int answered = -1, asked = -1;
  ASSERT_EQ(std::sscanf(status.c_str(), "%d of %d", &answered, &asked), 2) << out;
  EXPECT_GE(asked, 10) << "a status each second of the 30" << out;
  EXPECT_EQ(answered, asked) << out;
  EXPECT_GE(std::stoi(line(out, "health while waiting: ")), 3) << out;
  std::printf("%s", out.c_str());  // the longest turn of the main loop, for the record
}
