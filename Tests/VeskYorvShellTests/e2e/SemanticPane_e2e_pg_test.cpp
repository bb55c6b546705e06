// The semantic indexing section's logic against the real helper at ready,
// with the embedding job's stand-in: a key stored, the cost estimated, the
// typed limit confirmed, pause and resume, and turning it off; neither the
// key nor the consent key reaches a log.
#include "e2e/ShellClientLibrary.hpp"

#include "Crypto.hpp"
#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

using namespace e2e;

TEST(SemanticPaneEndToEnd, EstimateTurnOnPauseResumeAndTurnOff) {
  constexpr const char* key = "sk-semantic-pane-key-0123456789abcdef";
  World world;
  RunningHelper helper;
  startReadyLibraryForShellClient(world, helper);
  if (HasFatalFailure() || IsSkipped()) return;
  const Finished pane = run({world.shell(), "semantic-pane", key, "25"}, world.environment(false), 600);
  ASSERT_EQ(pane.status, 0) << pane.out << pane.err;
  const auto& out = pane.out;
  auto has = [&](const std::string& line) { return out.find(line) != std::string::npos; };
  EXPECT_TRUE(has("key: stored\n")) << out;
  EXPECT_TRUE(has("status: Off. Estimate the cost to turn it on.")) << out;
  EXPECT_TRUE(has(" to index all ")) << out;
  EXPECT_FALSE(has("limit: -\n")) << out;
  EXPECT_TRUE(has("limit: 5\n")) << out;
  // The helper took the shown estimate with its token: consent is confirmed.
  // (The job's stand-in reports no budget back, so the confirmation's line
  // is the status's "The budget is unknown", as the rules say.)
  EXPECT_TRUE(has("confirm: ")) << out;
  EXPECT_TRUE(has("stored: confirmed ")) << out;
  EXPECT_TRUE(has("button: Pause\n")) << out;
  EXPECT_TRUE(has("button: Resume\n")) << out;
  EXPECT_TRUE(has("off: Off. ")) << out;

  // The consent key the confirmation made, as the file store keeps it here.
  auto store = platform::makeFileSecretStore(world.home() + "/.local/share/" + world.bundleID() + ".keychain");
  auto consent = store->copyData(
      yorv::YorvNames::providerKeychainService(world.bundleID(), yorv::YorvNames::providerKeychainNamespace),
      yorv::YorvNames::embedConsentKeyAccount);
  std::string consentHex;
  if (consent) consentHex = platform::hexLower(reinterpret_cast<const std::uint8_t*>(consent->data()), consent->size());

  const std::string shellLog = readAll(world.appHome() + "/logs/shell.log");
  EXPECT_NE(shellLog.find("semantic settings: "), std::string::npos) << shellLog;
  for (const auto& log : {shellLog, readAll(world.helperLog()), out}) {
    EXPECT_EQ(log.find(key), std::string::npos);
    if (!consentHex.empty()) {
      EXPECT_EQ(log.find(consentHex), std::string::npos);
    }
  }
}
