// The region change: the order of the batch checks, the stop of a running
// embedding pass and the store, and the minimal runtime's part of it.
#include "passes/ProviderRegionChange.hpp"

#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/ProviderKeychain.hpp"
#include "service/ServiceRuntime.hpp"
#include "support/Scratch.hpp"

#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::ProviderKeychain;
using helper::ProviderRegionChange;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using yorv::YorvProviderRegion;

namespace {

// The tests compare the error of run with this text word for word, so a batch refusal has to come
// through unchanged, without a prefix.
constexpr const char* kBatches = "2 batches of records are still at the provider";

// Each test gets its own scratch home and a keychain that can be told to fail. `steps` keeps
// growing through a test, so a test that calls run more than once clears it in between.
class ProviderRegionChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((home_.home() + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_.home() + "/.local/share").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home_.appHome().c_str(), 0700), 0);
    store_ = std::make_shared<FaultyStore>(home_.home() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
  }
  void TearDown() override { helper::KeychainStore::useForTesting(nullptr); }

  // An embedding side that records every step in `steps`; `refusals` answers
  // the batch checks in turn (nothing once it runs out).
  ProviderRegionChange::EmbeddingSide recording(bool passRunning, std::vector<std::optional<std::string>> refusals) {
    // The list is kept in the fixture because the lambdas are called after this function has
    // returned. They hold `this`, so the returned side must not outlive the fixture.
    refusals_ = std::move(refusals);
    ProviderRegionChange::EmbeddingSide side;
    side.batchRefusal = [this]() -> std::optional<std::string> {
      steps.push_back("batches");
      // An empty entry in the list is a check that passes and is used up as well: with {nullopt,
      // kBatches} the first check passes and the second refuses.
      if (refusals_.empty()) return std::nullopt;
      auto r = refusals_.front();
      refusals_.erase(refusals_.begin());
      return r;
    };
    side.stopPass = [this, passRunning](YorvProviderRegion to) {
      steps.push_back("stop " + std::string(yorv::rawValue(to)));
      // Tells run whether a pass was really stopped, which decides whether one is recorded after
      // the store.
      return passRunning;
    };
    side.recordPass = [this](std::string_view state, int status, std::string_view detail) {
      steps.push_back("record " + std::string(state) + " " + std::to_string(status) + " " + std::string(detail));
    };
    return side;
  }
  ProviderRegionChange::Setter setter(std::string text) {
    // The step is noted before the keychain is asked, so a refused write still shows up as a "set"
    // step.
    return [this, text] {
      steps.push_back("set " + text);
      return ProviderKeychain::setRegion(text);
    };
  }
  std::string stored() {
    return store_->copyData(yorv::YorvNames::providerKeychainService(), "openai.region").value_or("none");
  }

  testsupport::ScratchHome home_;
  std::shared_ptr<FaultyStore> store_;
  std::vector<std::string> steps;
  std::vector<std::optional<std::string>> refusals_;
};

const std::string kRecord = "record region_changed -3 stopped: the OpenAI region changed in Settings";

TEST_F(ProviderRegionChangeTest, TheSameRegionIsStoredAtOnce) {
  ASSERT_TRUE(ProviderKeychain::setRegion("eu"));
  // A pass is said to be running and a refusal is waiting, yet a change to the region already
  // stored consults neither and goes straight to the setter.
  auto r = ProviderRegionChange::run(YorvProviderRegion::eu, setter("eu"), recording(true, {kBatches}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(steps, std::vector<std::string>{"set eu"});
  // No region stored reads as global, so global is the same region too.
  steps.clear();
  store_->remove(yorv::YorvNames::providerKeychainService(), "openai.region");
  ASSERT_TRUE(ProviderRegionChange::run(YorvProviderRegion::global, setter("global"), recording(true, {})));
  EXPECT_EQ(steps, std::vector<std::string>{"set global"});
}

TEST_F(ProviderRegionChangeTest, StepsOfAChange) {
  struct Case {
    const char* name;
    bool passRunning;
    std::vector<std::optional<std::string>> refusals;
    bool setterFails;
    std::vector<std::string> steps;
    bool ok;
  };
  // The batch check runs twice because a pass can still send batches between the first check and
  // its stop. In the fourth row the first check passes, the pass stops, the second check refuses,
  // and the setter is not reached. The pass is recorded after the setter, so the last row, with
  // its failed store, has no record step.
  const std::vector<Case> cases = {
      {"no pass, no batches", false, {}, false, {"batches", "stop us", "batches", "set us"}, true},
      {"a pass is stopped", true, {}, false, {"batches", "stop us", "batches", "set us", kRecord}, true},
      {"batches before the stop", true, {kBatches}, false, {"batches"}, false},
      {"batches sent by the stopped pass", true, {std::nullopt, kBatches}, false, {"batches", "stop us", "batches"},
       false},
      {"the store refuses", true, {}, true, {"batches", "stop us", "batches", "set us"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    store_->clearFaults();
    // Each row starts from eu, so us is a real change. Faults are cleared first, or this write
    // could be refused too.
    ASSERT_TRUE(ProviderKeychain::setRegion("eu"));
    if (c.setterFails) store_->fail(FaultyStore::Op::replace, "openai.region", SecretStatusCode::notAvailable);
    auto r = ProviderRegionChange::run(YorvProviderRegion::us, setter("us"), recording(c.passRunning, c.refusals));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(r.has_value(), c.ok);
    store_->clearFaults();
    if (c.ok) {
      EXPECT_EQ(r->region, "us");
      EXPECT_EQ(stored(), "us");
    } else if (!c.setterFails) {
      EXPECT_EQ(r.error(), kBatches);
      EXPECT_EQ(stored(), "eu");  // nothing was written
    } else {
      EXPECT_EQ(r.error(), "the keyring refused the region: no keyring answers; choose a region again");
    }
  }
}

TEST_F(ProviderRegionChangeTest, AnUnfinishedChangeTakesTheFullPathEvenToTheSameRegion) {
  ASSERT_TRUE(ProviderKeychain::setRegion("eu"));
  // The fault hits the region item and not the separate change mark, openai.region.changing, so
  // the mark is already written when the region is refused.
  store_->fail(FaultyStore::Op::replace, "openai.region", SecretStatusCode::notAvailable);
  ASSERT_FALSE(ProviderKeychain::setRegion("eu"));  // leaves the change mark
  store_->clearFaults();
  auto r = ProviderRegionChange::run(YorvProviderRegion::eu, setter("eu"), recording(false, {}));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Without the mark this would be the short path with the single step "set eu", since eu is the
  // region already stored.
  EXPECT_EQ(steps, (std::vector<std::string>{"batches", "stop eu", "batches", "set eu"}));
  EXPECT_EQ(r->region, "eu");
  EXPECT_FALSE(r->regionError.has_value());
}

TEST_F(ProviderRegionChangeTest, ARuntimeWithoutAWebProcessStoresRegionsDirectly) {
  auto runtimeHolder = helper::ServiceRuntime::assemble(
      helper::RuntimeEnvironment::system(home_.appHome(), "1", std::nullopt));
  auto& runtime = *runtimeHolder;
  EXPECT_FALSE(runtime.webHoldsConfig());
  auto restart = runtime.republishRegistry("provider key provider.store");
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error(),
            "the web process is not running, so there is nothing to publish to \u2014 start Ombrel Viraro and try "
            "again");

  // The setter is the one thing here that writes to `steps`, so the single entry shows that it ran
  // once.
  auto r = runtime.changeRegion(YorvProviderRegion::us, setter("us"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->region, "us");
  EXPECT_EQ(steps, std::vector<std::string>{"set us"});
  // The mark is written before the region. When the mark is refused, the region item has not been
  // touched, so us is still stored and the error can say the region is unchanged.
  store_->fail(FaultyStore::Op::replace, "openai.region.changing", SecretStatusCode::interactionNotAllowed);
  auto refused = runtime.changeRegion(YorvProviderRegion::eu, setter("eu"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the keyring refused the region change: the keyring is locked and may not ask for its password now; the region is unchanged");
  store_->clearFaults();
  EXPECT_EQ(stored(), "us");
}

}  // namespace
