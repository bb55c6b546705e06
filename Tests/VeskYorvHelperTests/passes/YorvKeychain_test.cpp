/*
 * Exercises storing, reading and clearing one keychain test item, and the choice of store beneath
 * it. YorvKeychain answers with SHA-256 digests or an error text and works on whatever store
 * KeychainStore currently holds, which is state shared by the whole process. The fixture puts a
 * FaultyStore there, so that single operations can be made to fail, and takes it out again
 * afterwards. The KeychainStoreRecord tests use the helper's own store instead and follow the
 * record file that decides whether it may be used; passing null to useForTesting makes the next
 * use open the store afresh.
 */
#include "passes/YorvKeychain.hpp"

#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/ProviderKeychain.hpp"
#include "support/Scratch.hpp"
#include "../../PlatformTests/support/ChildRun.hpp"

#include "Crypto.hpp"
#include "SecretStore.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using helper::YorvKeychain;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using Op = FaultyStore::Op;

namespace {

// Written out rather than computed, so that the digest of "abc" is checked against a fixed value
// and not only against the project's own sha256Hex.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The store lives inside the scratch home. Members are destroyed in reverse order, so store_ is
// let go before home_, and TearDown has by then removed the process-wide reference to it.
class YorvKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FaultyStore>(home_.home() + "/keychain");
    helper::KeychainStore::useForTesting(store_);
  }
  void TearDown() override { helper::KeychainStore::useForTesting(nullptr); }

  std::string service() const { return yorv::YorvNames::keychainService(); }
  // Folds value and error into one string, so that a single comparison covers both and a failed
  // check prints the error text.
  std::string got(const std::expected<std::string, std::string>& r) const { return r ? *r : "error: " + r.error(); }

  testsupport::ScratchHome home_;
  std::shared_ptr<FaultyStore> store_;
};

TEST_F(YorvKeychainTest, StoreAndReadBackGiveTheSameDigest) {
  EXPECT_EQ(got(YorvKeychain::store("abc")), kAbc);
  EXPECT_EQ(got(YorvKeychain::readDigest()), kAbc);
  // Reads past YorvKeychain straight from the store: the item holds the text itself, and the
  // digest is only what callers get back.
  EXPECT_EQ(store_->copyData(service(), "yorv-roundtrip").value_or("?"), "abc");
  EXPECT_EQ(service(), yorv::YorvNames::bundleID() + ".test");
}

TEST_F(YorvKeychainTest, TheTextIsKeptExactlyAsGiven) {
  // The trailing space must change the digest. If the text were trimmed on the way in, "abc "
  // would give the same digest as "abc".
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
  // The stray ff becomes one U+FFFD (ef bf bd), and the cut-off sequence e2 80 at the end also
  // becomes one, not two. The literals are split before the c because a hex escape would otherwise
  // take it in as a further digit.
  EXPECT_EQ(got(YorvKeychain::readDigest()), platform::sha256Hex("ab\xef\xbf\xbd" "c\xef\xbf\xbd"));
}

TEST_F(YorvKeychainTest, ClearIsIdempotentAndReadingAfterItFails) {
  ASSERT_TRUE(YorvKeychain::store("abc"));
  EXPECT_EQ(got(YorvKeychain::clear()), kEmpty);
  // Clearing an item that is already gone succeeds with the same digest, although reading it is an
  // error.
  EXPECT_EQ(got(YorvKeychain::clear()), kEmpty);
  EXPECT_EQ(got(YorvKeychain::readDigest()), "error: the test item could not be read: there is no such item in the keyring");
}

TEST_F(YorvKeychainTest, FailuresNameTheStatus) {
  // Stored first so that the refused replacement below has an earlier value to leave in place.
  ASSERT_TRUE(YorvKeychain::store("abc"));
  store_->fail(Op::replace, "yorv-roundtrip", SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(got(YorvKeychain::store("other")), "error: the test item could not be stored: the keyring is locked and may not ask for its password now");
  store_->clearFaults();
  EXPECT_EQ(got(YorvKeychain::readDigest()), kAbc);  // the refused write kept the item

  store_->fail(Op::copy, "yorv-roundtrip", SecretStatusCode::notAvailable);
  EXPECT_EQ(got(YorvKeychain::readDigest()), "error: the test item could not be read: no keyring answers");
  // No clearFaults runs after the copy fault, yet the message speaks of a locked keyring and not
  // of an absent one, so the error comes from the removal itself.
  store_->fail(Op::remove, "yorv-roundtrip", SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(got(YorvKeychain::clear()), "error: the test item could not be deleted: the keyring is locked and may not ask for its password now");
}

TEST_F(YorvKeychainTest, TheSelfCheckNeverTouchesTheProviderItems) {
  ASSERT_TRUE(helper::ProviderKeychain::store("sk-test-abcdefgh1234", "openai", "embeddings"));
  ASSERT_TRUE(YorvKeychain::store("abc"));
  ASSERT_TRUE(YorvKeychain::clear());
  // A read error and an absent key both collapse to nullopt here, and either one fails the
  // comparison with the stored key.
  EXPECT_EQ(helper::ProviderKeychain::read("openai", "embeddings").value_or(std::nullopt), "sk-test-abcdefgh1234");
}

}  // namespace

// The helper's own store, with no session bus. A new home is recorded as one
// with no store chosen yet when the store is opened, so that a library set
// up in it afterwards does not make it look used, and its first write records
// the file store. A record that cannot be read is kept as it is, and a home
// used before without a record is never taken for new: with no keyring
// answering, nothing is read or written and nothing recorded.
TEST(KeychainStoreRecord, ANewHomeRecordsTheFileStoreAndAnUnreadableOrUsedOneWaitsForAKeyring) {
  // The bus address has to be in the environment from the start, so the parent only launches this
  // same test in a child process whose address leads to no bus. The child skips this branch and
  // runs the body. Checking ranOneTest matters because a run whose filter matches no test can also
  // exit with 0.
  if (!testsupport::isChildRun()) {
    auto run = testsupport::runCurrentTestInChild({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(run.ranOneTest()) << run.output;
    return;
  }
  testsupport::ScratchHome home;
  const std::string record = helper::KeychainStore::recordPath(home.appHome());
  const std::string noKeyring = "the test item could not be read: no keyring answers";
  auto failure = [](const std::expected<std::string, std::string>& r) { return r ? "ok: " + *r : r.error(); };
  // Drops any store already open, so that the next line opens one for this scratch home and writes
  // its record.
  helper::KeychainStore::useForTesting(nullptr);
  (void)helper::KeychainStore::shared();  // as the helper opens it at its start
  EXPECT_EQ(testsupport::readFile(record), "{\"store\":\"not-chosen\"}\n");
  // This file counts as a sign of earlier use, but the record was written before it appeared, so
  // the store below still goes to the file store.
  testsupport::writeFile(home.appHome() + "/library.json", "{}", 0600);
  EXPECT_EQ(YorvKeychain::store("abc").value_or("?"), kAbc);
  EXPECT_EQ(testsupport::readFile(record), "{\"store\":\"file-store\"}\n");
  EXPECT_EQ(testsupport::modeOf(record), 0600);
  // A second handle on the same directory, opened without consulting the record. It shows later
  // that "abc" is still there while the helper's own store refuses to answer.
  auto files = platform::makeFileSecretStore(platform::fileSecretStoreDirectory(yorv::YorvNames::bundleID()));

  // Cut-off JSON stands for a record that cannot be read. The store has to be reopened after this,
  // since the one already open has made its choice.
  testsupport::writeFile(record, "{\"store\":", 0600);
  helper::KeychainStore::useForTesting(nullptr);
  EXPECT_EQ(failure(YorvKeychain::readDigest()), noKeyring);
  EXPECT_EQ(failure(YorvKeychain::store("other")), "the test item could not be stored: no keyring answers");
  EXPECT_EQ(testsupport::readFile(record), "{\"store\":");
  EXPECT_EQ(files->copyData(yorv::YorvNames::keychainService(), yorv::YorvNames::keychainAccount).value_or("?"), "abc");

  // No record, and the client registrations of earlier use under run/.
  ASSERT_EQ(::unlink(record.c_str()), 0);
  // Removed so that the registrations file written next is the only sign of earlier use.
  ASSERT_EQ(::unlink((home.appHome() + "/library.json").c_str()), 0);
  testsupport::writeFile(home.appHome() + "/run/mcp-registrations.json", "{}", 0600);
  helper::KeychainStore::useForTesting(nullptr);
  EXPECT_EQ(failure(YorvKeychain::readDigest()), noKeyring);
  EXPECT_EQ(failure(YorvKeychain::store("other")), "the test item could not be stored: no keyring answers");
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(files->copyData(yorv::YorvNames::keychainService(), yorv::YorvNames::keychainAccount).value_or("?"), "abc");
  // Lets go of the store opened for this scratch home before the home itself goes away.
  helper::KeychainStore::useForTesting(nullptr);
}

// Being under run/ is not enough to count as use: locks, the status file and secret-store.json do
// not, while registrations, connects, password files and the backup job do.
TEST(KeychainStoreRecord, EarlierUseIsALibraryABackupFolderOrARecordUnderRun) {
  struct Row {
    const char* file;
    bool used;
  };
  const Row rows[] = {
      {nullptr, false},
      {"run/helper.lock", false},
      {"run/.s.PGSQL.5432.lock", false},
      {"run/secret-store.json", false},
      {"run/mcp-status.json", false},
      {"library.json", true},
      {"backup.json", true},
      {"run/mcp-registrations.json", true},
      {"run/mcp-connects.json", true},
      {"run/pg.pw", true},
      {"run/role.pw", true},
      {"run/backup-job.json", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file ? row.file : "(an empty home)");
    testsupport::ScratchHome home;
    // The folder is made for each row, including the first, so an empty run/ must not count as
    // use. The files all hold the same "{}", which leaves the name as the only difference between
    // rows.
    std::filesystem::create_directories(home.appHome() + "/run");
    if (row.file) testsupport::writeFile(home.appHome() + "/" + row.file, "{}", 0600);
    EXPECT_EQ(helper::KeychainStore::showsEarlierUse(home.appHome()), row.used);
  }
}
