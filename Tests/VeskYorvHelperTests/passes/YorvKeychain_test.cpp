#include "passes/YorvKeychain.hpp"

#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/ProviderKeychain.hpp"
#include "support/Scratch.hpp"
#include "../../PlatformTests/support/ChildRun.hpp"

#include "Crypto.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

using helper::YorvKeychain;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using Op = FaultyStore::Op;

namespace {

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class YorvKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FaultyStore>(home_.home() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
  }
  void TearDown() override { helper::KeychainStore::useForTesting(nullptr); }

  std::string service() const { return yorv::YorvNames::keychainService(); }
  std::string got(const std::expected<std::string, std::string>& r) const { return r ? *r : "error: " + r.error(); }

  testsupport::ScratchHome home_;
  std::shared_ptr<FaultyStore> store_;
};

TEST_F(YorvKeychainTest, StoreAndReadBackGiveTheSameDigest) {
  EXPECT_EQ(got(YorvKeychain::store("abc")), kAbc);
  EXPECT_EQ(got(YorvKeychain::readDigest()), kAbc);
  EXPECT_EQ(store_->copyData(service(), "yorv-roundtrip").value_or("?"), "abc");
  EXPECT_EQ(service(), yorv::YorvNames::bundleID() + ".test");
}

TEST_F(YorvKeychainTest, TheTextIsKeptExactlyAsGiven) {
  EXPECT_EQ(got(YorvKeychain::store("abc ")), platform::sha256Hex("abc "));
  EXPECT_NE(got(YorvKeychain::readDigest()), kAbc);
  EXPECT_EQ(got(YorvKeychain::readDigest()), platform::sha256Hex("abc "));
  // A later store replaces the item.
  EXPECT_EQ(got(YorvKeychain::store(" ")), platform::sha256Hex(" "));
  EXPECT_EQ(got(YorvKeychain::readDigest()), platform::sha256Hex(" "));
}

TEST_F(YorvKeychainTest, BytesThatAreNotUTF8AreReadWithReplacementCharacters) {
  // As another program might have written it.
  ASSERT_EQ(store_->add(service(), "yorv-roundtrip", "", std::string("ab\xff" "c\xe2\x80", 6)),
            SecretStatusCode::success);
  EXPECT_EQ(got(YorvKeychain::readDigest()), platform::sha256Hex("ab\xef\xbf\xbd" "c\xef\xbf\xbd"));
}

TEST_F(YorvKeychainTest, ClearIsIdempotentAndReadingAfterItFails) {
  ASSERT_TRUE(YorvKeychain::store("abc"));
  EXPECT_EQ(got(YorvKeychain::clear()), kEmpty);
  EXPECT_EQ(got(YorvKeychain::clear()), kEmpty);
  EXPECT_EQ(got(YorvKeychain::readDigest()), "error: the test item could not be read: there is no such item in the keyring");
}

TEST_F(YorvKeychainTest, FailuresNameTheStatus) {
  ASSERT_TRUE(YorvKeychain::store("abc"));
  store_->fail(Op::replace, "yorv-roundtrip", SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(got(YorvKeychain::store("other")), "error: the test item could not be stored: the keyring is locked and may not ask for its password now");
  store_->clearFaults();
  EXPECT_EQ(got(YorvKeychain::readDigest()), kAbc);  // the refused write kept the item

  store_->fail(Op::copy, "yorv-roundtrip", SecretStatusCode::notAvailable);
  EXPECT_EQ(got(YorvKeychain::readDigest()), "error: the test item could not be read: no keyring answers");
  store_->fail(Op::remove, "yorv-roundtrip", SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(got(YorvKeychain::clear()), "error: the test item could not be deleted: the keyring is locked and may not ask for its password now");
}

TEST_F(YorvKeychainTest, TheSelfCheckNeverTouchesTheProviderItems) {
  ASSERT_TRUE(helper::ProviderKeychain::store("sk-test-abcdefgh1234", "openai", "embeddings"));
  ASSERT_TRUE(YorvKeychain::store("abc"));
  ASSERT_TRUE(YorvKeychain::clear());
  EXPECT_EQ(helper::ProviderKeychain::read("openai", "embeddings").value_or(std::nullopt), "sk-test-abcdefgh1234");
}

}  // namespace

// The helper's own store, with no session bus: the first write records the
// file store in run/secret-store.json, and a record that cannot be read is
// made again from what the stores hold, so the items written before are
// still found and nothing is lost.
TEST(KeychainStoreRecord, TheFirstWriteRecordsTheStoreAndAnUnreadableRecordIsMadeAgain) {
  if (!testsupport::isChildRun()) {
    auto run = testsupport::runCurrentTestInChild({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  testsupport::ScratchHome home;
  const std::string record = helper::KeychainStore::recordPath(home.appHome());
  helper::KeychainStore::useForTesting(nullptr);
  EXPECT_EQ(YorvKeychain::store("abc").value_or("?"), kAbc);
  EXPECT_EQ(testsupport::readFile(record), "{\"store\":\"file-store\"}\n");
  EXPECT_EQ(testsupport::modeOf(record), 0600);

  testsupport::writeFile(record, "{\"store\":", 0600);
  helper::KeychainStore::useForTesting(nullptr);
  EXPECT_EQ(YorvKeychain::readDigest().value_or("?"), kAbc);
  EXPECT_EQ(YorvKeychain::store("abc").value_or("?"), kAbc);
  EXPECT_EQ(testsupport::readFile(record), "{\"store\":\"file-store\"}\n");
  helper::KeychainStore::useForTesting(nullptr);
}
