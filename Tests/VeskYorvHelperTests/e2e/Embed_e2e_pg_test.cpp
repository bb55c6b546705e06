// Semantic indexing through the built helper's socket, on a managed library
// whose PostgreSQL the helper started: the key, an estimate confirmed on the
// connection it was issued to, a pass started by "run now", a region change
// refused while a batch is at the provider and accepted once it is done, a
// revocation, and no secret in any log.
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "YorvRequest.hpp"
#include "e2e/ServedHelper.hpp"
#include "postgres/PgTestCluster.hpp"

#include "Crypto.hpp"
#include "SecretStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <csignal>
#include <fstream>

using namespace e2e;
using yorv::YorvOp;
using yorv::YorvRequest;
using yorv::YorvResponse;

namespace {

constexpr const char* kKey = "sk-e2e-embedding-key-0123456789abcdef";

struct EmbedE2EPg : ServedHelper {
  void SetUp() override { pgtest::requireUnprivileged(); }

  void write(const std::string& relative, const std::string& text) {
    const std::string path = world.appHome() + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  void awaitLog(const std::string& text, double seconds = 120) {
    ASSERT_TRUE(waitForText(world.helperLog(), text, seconds))
        << "no \"" << text << "\" in the helper log:\n"
        << readAll(world.helperLog()) << "\nstandard error:\n"
        << readAll(world.root() + "/helper.err");
  }
  yorv::YorvEmbedReport embed(YorvOp op) {
    auto r = ask(YorvRequest(op));
    EXPECT_TRUE(r.ok) << yorv::rawValue(op) << ": " << r.error.value_or("");
    EXPECT_TRUE(r.embed);
    return r.embed.value_or(yorv::YorvEmbedReport{});
  }
  // Done: answered ok, or stored with only the web restart that follows
  // refused (this build does not restart the web process for a new key).
  static bool kept(const YorvResponse& r, const std::string& lead) {
    return r.ok || r.error.value_or("").starts_with(lead + ", but Ombrel Viraro could not restart its search process");
  }
  std::string consentKeyHex() {
    auto store = platform::makeFileSecretStore(world.home() + "/.local/share/" + world.bundleID() + ".keychain");
    auto key = store->copyData(yorv::YorvNames::providerKeychainService(world.bundleID(),
                                                                         yorv::YorvNames::providerKeychainNamespace),
                               yorv::YorvNames::embedConsentKeyAccount);
    if (!key) return {};
    return platform::hexLower(reinterpret_cast<const std::uint8_t*>(key->data()), key->size());
  }
};

TEST_F(EmbedE2EPg, ConsentARunARegionChangeAndARevocationOverTheSocket) {
  write("run/payload-control.json", R"({"embed_job":{"heads":2,"stay":true},"yorv_app.py":{"record_keys":true}})");
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");

  auto stored = ask(YorvRequest(YorvOp::providerStore, std::string(kKey)));
  ASSERT_TRUE(kept(stored, "The key was stored")) << stored.error.value_or("");

  // The estimate and its confirmation on one connection.
  auto both = run({world.shell(), "--then-confirm", "20", "--raw",
                   yorv::YorvCoder::encode(YorvRequest(YorvOp::embedEstimate))},
                  world.environment(false));
  ASSERT_EQ(both.status, 0) << both.err;
  const auto cut = both.out.find('\n');
  auto estimate = yorv::YorvCoder::decode<YorvResponse>(both.out.substr(0, cut));
  auto confirmed = yorv::YorvCoder::decode<YorvResponse>(both.out.substr(cut + 1, both.out.find('\n', cut + 1) - cut - 1));
  ASSERT_TRUE(estimate && confirmed) << both.out;
  ASSERT_TRUE(estimate->ok) << estimate->error.value_or("");
  EXPECT_EQ(estimate->embed->consentState, "awaiting_confirmation");
  ASSERT_TRUE(confirmed->ok) << confirmed->error.value_or("");
  EXPECT_EQ(confirmed->embed->consentState, "confirmed");
  EXPECT_TRUE(confirmed->embed->actionNote.value_or("").starts_with(
      "Semantic indexing is on. Click Refresh to check progress."));
  const std::string hex = consentKeyHex();
  ASSERT_EQ(hex.size(), 64u);

  // A web process started after the confirmation is handed the consent key
  // and the ledger mark.
  const auto status = ask(YorvRequest(YorvOp::status));
  ASSERT_TRUE(status.status);
  std::int64_t webPid = 0;
  for (const auto& service : status.status->services)
    if (service.role == yorv::YorvRole::web) webPid = service.lane.pid.value_or(0);
  ASSERT_GT(webPid, 0);
  ASSERT_TRUE(signalStarted(static_cast<pid_t>(webPid), SIGKILL));
  ASSERT_TRUE(waitForText(world.appHome() + "/run/yorv_app.keys.json", "consent_mac_key", 60))
      << readAll(world.helperLog());
  const std::string keys = readAll(world.appHome() + "/run/yorv_app.keys.json");
  EXPECT_NE(keys.find("\"ledger_head\": [\n    \"consent_id\"\n  ]"), std::string::npos) << keys;

  // Run now starts a pass; the status shows it running.
  auto ran = embed(YorvOp::embedRunNow);
  EXPECT_EQ(ran.actionNote, "A pass is running under the budget you confirmed. Click Refresh to check progress.");
  EXPECT_EQ(embed(YorvOp::embedStatus).running, true);

  // A batch being submitted with its file recorded holds the region.
  write("data/batch/manifests/b1.json", R"({"status":"submitting","file_id":"file-1"})");
  auto refused = ask(YorvRequest(YorvOp::providerRegion, std::string("eu")));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.value_or("").starts_with("1 batch is still at OpenAI's current region"))
      << refused.error.value_or("");
  EXPECT_EQ(embed(YorvOp::embedStatus).running, true);

  // Once it is done the change goes ahead and stops the pass.
  write("data/batch/manifests/b1.json", R"({"status":"done","file_id":"file-1"})");
  auto changed = ask(YorvRequest(YorvOp::providerRegion, std::string("eu")));
  EXPECT_TRUE(kept(changed, "The region was saved")) << changed.error.value_or("");
  auto after = embed(YorvOp::embedStatus);
  EXPECT_EQ(after.running, false);
  ASSERT_TRUE(after.lastPass);
  EXPECT_EQ(after.lastPass->state, "region_changed");
  EXPECT_EQ(after.lastPass->exitCode, -3);
  EXPECT_NE(readAll(world.appHome() + "/run/embed.out").find("region eu"), std::string::npos);

  auto revoked = embed(YorvOp::embedRevoke);
  EXPECT_EQ(revoked.consentState, "awaiting_confirmation");
  EXPECT_EQ(revoked.actionNote, "Off. Click Estimate cost to turn it on again.");
  EXPECT_EQ(consentKeyHex(), "");

  // No secret in any log the helper or the job writes.
  const std::string rolePassword = readAll(world.appHome() + "/run/role.pw");
  ASSERT_FALSE(rolePassword.empty());
  for (const std::string& log : {world.helperLog(), world.appHome() + "/logs/embed.log",
                                 world.appHome() + "/run/embed.out", world.appHome() + "/run/embed.stderr"}) {
    const std::string text = readAll(log);
    EXPECT_EQ(text.find(kKey), std::string::npos) << log;
    EXPECT_EQ(text.find(hex), std::string::npos) << log;
    EXPECT_EQ(text.find(rolePassword.substr(0, rolePassword.find_last_not_of("\n") + 1)), std::string::npos) << log;
  }
}

TEST_F(EmbedE2EPg, APassThatEndsOnItsOwnLeavesItsAcknowledgementsInTheEmbedLog) {
  // Two heads, then the job reads the helper's messages for a few seconds and
  // ends: the supervisor's ticks acknowledge the heads while it runs.
  write("run/payload-control.json", R"({"embed_job":{"heads":2,"linger":8}})");
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:");
  auto stored = ask(YorvRequest(YorvOp::providerStore, std::string(kKey)));
  ASSERT_TRUE(kept(stored, "The key was stored")) << stored.error.value_or("");
  auto both = run({world.shell(), "--then-confirm", "20", "--raw",
                   yorv::YorvCoder::encode(YorvRequest(YorvOp::embedEstimate))},
                  world.environment(false));
  ASSERT_EQ(both.status, 0) << both.err;
  const auto cut = both.out.find('\n');
  auto confirmed = yorv::YorvCoder::decode<YorvResponse>(both.out.substr(cut + 1, both.out.find('\n', cut + 1) - cut - 1));
  ASSERT_TRUE(confirmed && confirmed->ok) << both.out;

  (void)embed(YorvOp::embedRunNow);
  const std::string log = world.appHome() + "/logs/embed.log";
  ASSERT_TRUE(waitForText(log, "seq=2\n", 60)) << readAll(world.helperLog()) << readAll(log);
  const std::string text = readAll(log);
  EXPECT_NE(text.find("ack consent_id="), std::string::npos) << text;
  EXPECT_NE(text.find(" seq=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("consent_id=none"), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos);

  // Once the job has ended, the runtime's own pass is over and recorded.
  bool ended = false;
  for (int i = 0; i < 60 && !ended; ++i) {
    ended = embed(YorvOp::embedStatus).running == false;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ended) << readAll(world.helperLog());
  auto after = embed(YorvOp::embedStatus);
  ASSERT_TRUE(after.lastPass) << readAll(world.helperLog());
  EXPECT_EQ(after.lastPass->state, "idle") << readAll(world.helperLog());
}

}  // namespace
