#include "passes/ProviderKeychain.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/YorvKeychain.hpp"
#include "support/ProviderAccounts.hpp"
#include "support/Scratch.hpp"

#include "../../PlatformTests/support/ChildRun.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "Crypto.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::ProviderKeychain;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using testsupport::LoopbackHttpServer;
using yorv::YorvProviderValidation;
using yorv::YorvProviderVerdict;
using Op = FaultyStore::Op;

namespace {

constexpr const char* kOpenAI = "openai";
constexpr const char* kEmbeddings = "embeddings";
constexpr const char* kMarkAccount = "openai.region.changing";
constexpr std::string_view kProbeBody = R"({"model":"text-embedding-3-large","input":"vesk memory key check"})";

class ProviderKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((home_.home() + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_.home() + "/.local/share").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home_.appHome().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_.appHome() + "/logs").c_str(), 0700), 0);
    store_ = std::make_shared<FaultyStore>(home_.home() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
    helper::Clock::set([] { return 1797235200.0; });  // 2026-12-14T08:00:00Z
  }
  void TearDown() override {
    helper::KeychainStore::useForTesting(nullptr);
    ProviderKeychain::useBaseURLForTesting(std::nullopt);
    helper::Clock::set(nullptr);
  }

  std::string service() const { return yorv::YorvNames::providerKeychainService(); }
  std::string recordPath() const { return home_.appHome() + "/run/provider-openai-embeddings.json"; }
  std::string log() const {
    std::string path = home_.appHome() + "/logs/helper.log";
    return testsupport::exists(path) ? testsupport::readFile(path) : "";
  }
  std::optional<YorvProviderValidation> record() const {
    if (!testsupport::exists(recordPath())) return std::nullopt;
    return yorv::YorvCoder::decode<YorvProviderValidation>(testsupport::readFile(recordPath()));
  }
  void putRecord(YorvProviderVerdict v) {
    ProviderKeychain::writeValidation({v, "earlier", "2026-12-01T00:00:00Z"}, kOpenAI, kEmbeddings);
    ASSERT_TRUE(record().has_value());
  }

  testsupport::ScratchHome home_;
  std::shared_ptr<FaultyStore> store_;
};

TEST_F(ProviderKeychainTest, StoreTrimsTheKeyAndTheStatusShowsItsSuffixAndDigest) {
  auto s = ProviderKeychain::store("  sk-test-abcdefgh1234\n", kOpenAI, kEmbeddings);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->provider, "openai");
  EXPECT_EQ(s->capability, "embeddings");
  EXPECT_TRUE(s->configured);
  EXPECT_EQ(s->suffix, "1234");
  EXPECT_EQ(s->digest, platform::sha256Hex("sk-test-abcdefgh1234"));
  EXPECT_EQ(s->keychainService, yorv::YorvNames::bundleID() + ".providers");
  EXPECT_EQ(s->region, "global");
  EXPECT_FALSE(s->regionError.has_value());
  EXPECT_FALSE(s->lastValidation.has_value());
  EXPECT_EQ(store_->copyData(service(), kKeyAccount).value_or("?"), "sk-test-abcdefgh1234");
  EXPECT_EQ(ProviderKeychain::read(kOpenAI, kEmbeddings).value_or(std::nullopt), "sk-test-abcdefgh1234");

  // A second store replaces the key.
  auto again = ProviderKeychain::store("sk-other-key-5678", kOpenAI, kEmbeddings);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->suffix, "5678");
}

TEST_F(ProviderKeychainTest, SuffixOnlyFromTwelveCharacters) {
  struct Case {
    std::string key;
    std::optional<std::string> suffix;
  };
  for (const auto& c : {Case{"sk-12345678", std::nullopt}, Case{"sk-123456789", "6789"},
                        Case{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9abc", std::nullopt},
                        Case{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9abcd", "abcd"},
                        Case{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9abc", "\u00e9abc"}}) {
    auto s = ProviderKeychain::store(c.key, kOpenAI, kEmbeddings);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->suffix, c.suffix) << c.key;
    EXPECT_EQ(s->digest, platform::sha256Hex(c.key)) << c.key;
  }
}

TEST_F(ProviderKeychainTest, AnEmptyKeyIsRefusedAndNothingIsStored) {
  for (const char* text : {"", " ", " \n\t\r\n", "\u00a0\u2028"}) {
    auto s = ProviderKeychain::store(text, kOpenAI, kEmbeddings);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "an empty value is not a key \u2014 use remove instead");
  }
  EXPECT_EQ(store_->exists(service(), kKeyAccount), SecretStatusCode::itemNotFound);
}

TEST_F(ProviderKeychainTest, ClearRemovesTheKeyAndTheLastCheckAndNeedsNoKey) {
  auto empty = ProviderKeychain::clear(kOpenAI, kEmbeddings);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->configured);
  EXPECT_FALSE(empty->suffix.has_value());
  EXPECT_FALSE(empty->digest.has_value());

  ASSERT_TRUE(ProviderKeychain::store("sk-test-abcdefgh1234", kOpenAI, kEmbeddings));
  putRecord(YorvProviderVerdict::ok);
  auto cleared = ProviderKeychain::clear(kOpenAI, kEmbeddings);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->configured);
  EXPECT_FALSE(cleared->lastValidation.has_value());
  EXPECT_FALSE(testsupport::exists(recordPath()));
  EXPECT_EQ(ProviderKeychain::read(kOpenAI, kEmbeddings).value_or("?"), std::nullopt);
}

TEST_F(ProviderKeychainTest, StoringAKeyDropsTheLastCheck) {
  putRecord(YorvProviderVerdict::rejected);
  auto before = ProviderKeychain::status(kOpenAI, kEmbeddings);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(before->lastValidation.has_value());
  EXPECT_EQ(before->lastValidation->verdict, YorvProviderVerdict::rejected);
  auto s = ProviderKeychain::store("sk-new-key-abcdefgh", kOpenAI, kEmbeddings);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->lastValidation.has_value());
}

TEST_F(ProviderKeychainTest, AnUnreadableRecordIsLeftOutOfTheStatus) {
  ASSERT_EQ(::mkdir((home_.appHome() + "/run").c_str(), 0700), 0);
  for (const char* bytes : {"", "{", R"({"verdict":"great","detail":"x","at":"2026-12-01T00:00:00Z"})",
                            R"({"verdict":"ok","detail":"x"})"}) {
    testsupport::writeFile(recordPath(), bytes);
    auto s = ProviderKeychain::status(kOpenAI, kEmbeddings);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->lastValidation.has_value()) << bytes;
  }
}

TEST_F(ProviderKeychainTest, TestingWithoutAKeyRecordsMissingAndSendsNothing) {
  LoopbackHttpServer server;
  ProviderKeychain::useBaseURLForTesting(server.baseURL() + "/v1");
  auto s = ProviderKeychain::validate(kOpenAI, kEmbeddings, 5);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->lastValidation.has_value());
  EXPECT_EQ(s->lastValidation->verdict, YorvProviderVerdict::missing);
  EXPECT_EQ(s->lastValidation->detail, "no openai key is configured, so nothing was sent");
  EXPECT_EQ(s->lastValidation->at, "2026-12-14T08:00:00Z");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(log().find("provider validate"), std::string::npos);
  EXPECT_EQ(testsupport::modeOf(home_.appHome() + "/run"), 0700u);
  EXPECT_EQ(testsupport::modeOf(recordPath()), 0600u);
}

TEST_F(ProviderKeychainTest, TestingAKeyRecordsTheVerdictAndLogsIt) {
  LoopbackHttpServer server;
  server.answer(401, R"({"error":{"message":"Incorrect API key"}})");
  ProviderKeychain::useBaseURLForTesting(server.baseURL() + "/v1");
  ASSERT_TRUE(ProviderKeychain::store("sk-test-abcdefgh1234", kOpenAI, kEmbeddings));

  auto s = ProviderKeychain::validate(kOpenAI, kEmbeddings, 5);
  ASSERT_TRUE(s.has_value()) << s.error();
  YorvProviderValidation expected{YorvProviderVerdict::rejected, "the provider rejected this key (HTTP 401)",
                                  "2026-12-14T08:00:00Z"};
  EXPECT_EQ(s->lastValidation, expected);
  EXPECT_EQ(record(), expected);
  EXPECT_EQ(testsupport::modeOf(recordPath()), 0600u);
  EXPECT_NE(log().find("provider validate: openai/embeddings \u2192 rejected\n"), std::string::npos) << log();
  // The key reaches the provider and nothing else does; the log never holds it.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/embeddings");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test-abcdefgh1234");
  EXPECT_EQ(log().find("sk-test"), std::string::npos);
}

TEST_F(ProviderKeychainTest, TheCheckSendsOneExactRequest) {
  LoopbackHttpServer server;
  server.answer(200, R"({"data":[]})");
  auto v = ProviderKeychain::probe("sk-probe-key", server.baseURL() + "/v1", 5);
  EXPECT_EQ(v.verdict, YorvProviderVerdict::ok);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/embeddings");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-probe-key");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["content-length"], "66");
  EXPECT_EQ(reqs[0].body, kProbeBody);
  EXPECT_EQ(reqs[0].body.size(), 66u);
}

TEST_F(ProviderKeychainTest, TheVerdictFollowsTheStatusCode) {
  struct Case {
    int status;
    YorvProviderVerdict verdict;
    const char* detail;
  };
  const Case cases[] = {
      {200, YorvProviderVerdict::ok, "the provider accepted this key"},
      {204, YorvProviderVerdict::ok, "the provider accepted this key"},
      {401, YorvProviderVerdict::rejected, "the provider rejected this key (HTTP 401)"},
      {403, YorvProviderVerdict::rejected, "the provider rejected this key (HTTP 403)"},
      {429, YorvProviderVerdict::unknown, "the provider answered HTTP 429 \u2014 that is not a verdict on the key"},
      {500, YorvProviderVerdict::unknown, "the provider answered HTTP 500 \u2014 that is not a verdict on the key"},
      {503, YorvProviderVerdict::unknown, "the provider answered HTTP 503 \u2014 that is not a verdict on the key"},
      {404, YorvProviderVerdict::unknown, "the provider answered HTTP 404 \u2014 that is not a verdict on the key"},
  };
  LoopbackHttpServer server;
  for (const auto& c : cases) {
    server.answer(c.status, c.status == 204 ? "" : "{}");
    auto v = ProviderKeychain::probe("sk-probe-key", server.baseURL() + "/v1", 5);
    EXPECT_EQ(v.verdict, c.verdict) << c.status;
    EXPECT_EQ(v.detail, c.detail) << c.status;
    EXPECT_EQ(v.at, "2026-12-14T08:00:00Z");
  }
}

TEST_F(ProviderKeychainTest, NoAnswerIsANetworkVerdict) {
  LoopbackHttpServer server;
  server.setMode(LoopbackHttpServer::Mode::hang);
  auto hung = ProviderKeychain::probe("sk-probe-key", server.baseURL() + "/v1", 1);
  EXPECT_EQ(hung.verdict, YorvProviderVerdict::network);
  EXPECT_EQ(hung.detail, "the provider did not answer within 1s");

  for (auto mode : {LoopbackHttpServer::Mode::close, LoopbackHttpServer::Mode::garbage}) {
    server.setMode(mode);
    auto v = ProviderKeychain::probe("sk-probe-key", server.baseURL() + "/v1", 5);
    EXPECT_EQ(v.verdict, YorvProviderVerdict::network);
    EXPECT_EQ(v.detail.rfind("could not reach the provider: ", 0), 0u) << v.detail;
  }

  int port;
  {
    LoopbackHttpServer gone;
    port = gone.port();
  }
  auto refused = ProviderKeychain::probe("sk-probe-key", "http://127.0.0.1:" + std::to_string(port) + "/v1", 5);
  EXPECT_EQ(refused.verdict, YorvProviderVerdict::network);
  EXPECT_EQ(refused.detail.rfind("could not reach the provider: ", 0), 0u) << refused.detail;
}

TEST_F(ProviderKeychainTest, AddressesAndKeysThatCannotBeSent) {
  auto v = ProviderKeychain::probe("sk-probe-key", "not a url", 5);
  EXPECT_EQ(v.verdict, YorvProviderVerdict::unknown);
  EXPECT_EQ(v.detail, "the provider address is not a URL: not a url");

  LoopbackHttpServer server;
  auto injected = ProviderKeychain::probe("sk-a\r\nX-Other: 1", server.baseURL() + "/v1", 5);
  EXPECT_EQ(injected.verdict, YorvProviderVerdict::unknown);
  EXPECT_EQ(injected.detail, "the key holds a line break or another control character, so it was not sent");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ProviderKeychainTest, RegionDefaultsToGlobalAndIsStored) {
  auto r = ProviderKeychain::region();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, yorv::YorvProviderRegion::global);

  putRecord(YorvProviderVerdict::ok);
  auto s = ProviderKeychain::setRegion("eu");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->provider, "openai");
  EXPECT_EQ(s->capability, "embeddings");
  EXPECT_EQ(s->region, "eu");
  EXPECT_FALSE(s->lastValidation.has_value());  // a region change drops the last check
  EXPECT_EQ(ProviderKeychain::region().value_or(yorv::YorvProviderRegion::global), yorv::YorvProviderRegion::eu);
  EXPECT_EQ(store_->exists(service(), kMarkAccount), SecretStatusCode::itemNotFound);
  EXPECT_EQ(store_->copyData(service(), kRegionAccount).value_or("?"), "eu");
  EXPECT_EQ(ProviderKeychain::regionChangePending().value_or(true), false);
}

TEST_F(ProviderKeychainTest, OnlyTheThreeRegionNamesAreAccepted) {
  ASSERT_TRUE(ProviderKeychain::setRegion("us"));
  for (const char* bad : {"Global", " us", "eu ", "EU", ""}) {
    auto s = ProviderKeychain::setRegion(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error(), std::string(bad) + " is not an OpenAI region \u2014 choose " + kRegionList);
  }
  auto none = ProviderKeychain::setRegion(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), std::string("nothing is not an OpenAI region \u2014 choose ") + kRegionList);
  EXPECT_EQ(store_->copyData(service(), kRegionAccount).value_or("?"), "us");
}

TEST_F(ProviderKeychainTest, AStoredRegionThisBuildDoesNotKnow) {
  ASSERT_EQ(store_->add(service(), kRegionAccount, "l", "EU"), SecretStatusCode::success);
  auto r = ProviderKeychain::region();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the stored OpenAI region is not one this build knows; choose one in Settings");
  auto s = ProviderKeychain::status(kOpenAI, kEmbeddings);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->region.has_value());
  EXPECT_EQ(s->regionError, r.error());
}

TEST_F(ProviderKeychainTest, AnUnfinishedRegionChangeIsReportedUntilARegionIsChosen) {
  const std::string notFinished =
      "a change of OpenAI region did not finish, so the region is not known; choose a region in Settings > "
      "Semantic Search";
  ASSERT_TRUE(ProviderKeychain::setRegion("eu"));
  ASSERT_EQ(store_->add(service(), kMarkAccount, "l", "us"), SecretStatusCode::success);
  ASSERT_TRUE(ProviderKeychain::store("sk-test-abcdefgh1234", kOpenAI, kEmbeddings));

  auto s = ProviderKeychain::status(kOpenAI, kEmbeddings);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->region.has_value());
  EXPECT_EQ(s->regionError, notFinished);

  LoopbackHttpServer server;
  ProviderKeychain::useBaseURLForTesting(server.baseURL() + "/v1");
  auto v = ProviderKeychain::validate(kOpenAI, kEmbeddings, 5);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), notFinished);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(testsupport::exists(recordPath()));

  // Choosing any region, the previous one too, completes the change.
  auto done = ProviderKeychain::setRegion("eu");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->region, "eu");
  EXPECT_FALSE(done->regionError.has_value());
  EXPECT_EQ(store_->exists(service(), kMarkAccount), SecretStatusCode::itemNotFound);
}

TEST_F(ProviderKeychainTest, KeyFailuresNameTheStatusAndLoseNothing) {
  ASSERT_TRUE(ProviderKeychain::store("sk-old-key-abcdefgh", kOpenAI, kEmbeddings));
  putRecord(YorvProviderVerdict::ok);

  store_->fail(Op::replace, kKeyAccount, SecretStatusCode::interactionNotAllowed);
  auto write = ProviderKeychain::store("sk-new-key-abcdefgh", kOpenAI, kEmbeddings);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "the keyring refused the write: the keyring is locked and may not ask for its password now");
  store_->clearFaults();
  EXPECT_EQ(ProviderKeychain::read(kOpenAI, kEmbeddings).value_or(std::nullopt), "sk-old-key-abcdefgh");
  EXPECT_TRUE(record().has_value());

  store_->fail(Op::remove, kKeyAccount, SecretStatusCode::notAvailable);
  auto removal = ProviderKeychain::clear(kOpenAI, kEmbeddings);
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error(), "the keyring refused the removal: no keyring answers");
  store_->clearFaults();
  EXPECT_EQ(ProviderKeychain::read(kOpenAI, kEmbeddings).value_or(std::nullopt), "sk-old-key-abcdefgh");
  EXPECT_TRUE(record().has_value());

  store_->fail(Op::copy, kKeyAccount, SecretStatusCode::interactionNotAllowed);
  const std::string unreadable = "the keyring would not return the openai key: the keyring is locked and may not ask for its password now";
  auto status = ProviderKeychain::status(kOpenAI, kEmbeddings);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), unreadable);
  auto v = ProviderKeychain::validate(kOpenAI, kEmbeddings, 5);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), unreadable);
  EXPECT_EQ(record()->detail, "earlier");  // nothing was written
}

TEST_F(ProviderKeychainTest, RegionReadFailuresStayInTheStatus) {
  store_->fail(Op::exists, kMarkAccount, SecretStatusCode::notAvailable);
  auto s = ProviderKeychain::status(kOpenAI, kEmbeddings);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->region.has_value());
  EXPECT_EQ(s->regionError, "the keyring would not say whether a region change finished: no keyring answers");

  store_->clearFaults();
  store_->fail(Op::copy, kRegionAccount, SecretStatusCode::interactionNotAllowed);
  s = ProviderKeychain::status(kOpenAI, kEmbeddings);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->regionError, "the keyring would not return the OpenAI region: the keyring is locked and may not ask for its password now");
}

TEST_F(ProviderKeychainTest, RegionWriteFailuresAtEachStep) {
  ASSERT_TRUE(ProviderKeychain::setRegion("us"));

  store_->fail(Op::replace, kMarkAccount, SecretStatusCode::interactionNotAllowed);
  auto mark = ProviderKeychain::setRegion("eu");
  ASSERT_FALSE(mark.has_value());
  EXPECT_EQ(mark.error(), "the keyring refused the region change: the keyring is locked and may not ask for its password now; the region is unchanged");
  store_->clearFaults();
  EXPECT_EQ(ProviderKeychain::region().value_or(yorv::YorvProviderRegion::global), yorv::YorvProviderRegion::us);

  store_->fail(Op::replace, kRegionAccount, SecretStatusCode::notAvailable);
  auto write = ProviderKeychain::setRegion("eu");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "the keyring refused the region: no keyring answers; choose a region again");
  store_->clearFaults();
  EXPECT_EQ(ProviderKeychain::regionChangePending().value_or(false), true);  // the mark stays
  EXPECT_FALSE(ProviderKeychain::region().has_value());

  store_->fail(Op::remove, kMarkAccount, SecretStatusCode::interactionNotAllowed);
  auto finish = ProviderKeychain::setRegion("eu");
  ASSERT_FALSE(finish.has_value());
  EXPECT_EQ(finish.error(),
            "the region was stored but its change could not be marked finished: the keyring is locked and may not ask for its password now; choose the region "
            "again");
  store_->clearFaults();
  EXPECT_EQ(store_->copyData(service(), kRegionAccount).value_or("?"), "eu");

  auto fixed = ProviderKeychain::setRegion("eu");
  ASSERT_TRUE(fixed.has_value()) << fixed.error();
  EXPECT_EQ(fixed->region, "eu");
}

TEST_F(ProviderKeychainTest, NamesThatWouldLeaveTheRunFolderHaveNoRecord) {
  EXPECT_EQ(ProviderKeychain::validationFile(kOpenAI, kEmbeddings), recordPath());
  for (auto [p, c] : {std::pair{"../x", "embeddings"}, {"openai", "a/b"}, {".hidden", "embeddings"}, {"", "x"}})
    EXPECT_EQ(ProviderKeychain::validationFile(p, c), "") << p << " " << c;
}

// The same operations against a real Secret Service, in a child process with a
// private keyring (the items have fixed names, so the shared test keyring
// would let parallel tests meet).
TEST(ProviderKeychainOnTheSecretService, KeyRegionAndSelfCheckRoundTrip) {
  if (!testsupport::isChildRun()) {
    auto run = testsupport::runCurrentTestInChild({std::string(YORV_SOURCE_DIR) + "/scripts/with-secret-service"}, {});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  testsupport::ScratchHome home;
  helper::KeychainStore::useForTesting(nullptr);
  // It names the store its record gives, never what answers on the bus.
  EXPECT_EQ(helper::KeychainStore::shared().description(), "no store on record yet");

  auto stored = ProviderKeychain::store(" sk-live-abcdefgh9876 ", kOpenAI, kEmbeddings);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(helper::KeychainStore::shared().description(), "the Secret Service on the session bus");
  EXPECT_EQ(stored->suffix, "9876");
  auto region = ProviderKeychain::setRegion("us");
  ASSERT_TRUE(region.has_value()) << region.error();
  EXPECT_EQ(region->region, "us");
  EXPECT_TRUE(region->configured);
  auto cleared = ProviderKeychain::clear(kOpenAI, kEmbeddings);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->configured);
  EXPECT_EQ(cleared->region, "us");

  EXPECT_EQ(helper::YorvKeychain::store("abc").value_or("?"), platform::sha256Hex("abc"));
  EXPECT_EQ(helper::YorvKeychain::readDigest().value_or("?"), platform::sha256Hex("abc"));
  EXPECT_EQ(helper::YorvKeychain::clear().value_or("?"), platform::sha256Hex(""));
  auto afterClear = helper::YorvKeychain::readDigest();
  ASSERT_FALSE(afterClear.has_value());
  EXPECT_EQ(afterClear.error(), "the test item could not be read: there is no such item in the keyring");
  helper::KeychainStore::useForTesting(nullptr);
}

}  // namespace
