// The Keychain self-check and the provider key operations through the request
// frame: what each takes from the request, what it logs, the web restart after
// a change, and what a store failure leaves behind.
#include "requests/Handler.hpp"
#include "requests/KeychainFamily.hpp"
#include "requests/ProviderFamily.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/ProviderKeychain.hpp"
#include "passes/ProviderRegionChange.hpp"
#include "runtime/Runtime.hpp"
#include "support/ProviderAccounts.hpp"
#include "support/Scratch.hpp"

#include "Crypto.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace helper;
using platform::SecretStatusCode;
using testsupport::FaultyStore;
using yorv::YorvOp;
using yorv::YorvResponse;
using Op = FaultyStore::Op;

namespace {

// A runtime whose web process is running or not as told; it records the
// restarts and region changes it is asked for.
struct WebRuntime : Runtime {
  // The answer of webHoldsConfig. While it is false, a key or region change asks for no restart.
  bool webRunning = false;
  // An expected of void starts out as success; a test puts an error here to make the restart fail.
  std::expected<void, std::string> restartResult;
  std::vector<std::string> restarts;                 // the reasons
  std::vector<yorv::YorvProviderRegion> regionChanges;

  // The overrides down to helperBuild give fixed answers and record nothing. The behaviour under
  // test goes through the three below them.
  yorv::YorvStatus status(std::string_view) override { return {}; }
  std::optional<std::string> currentSessionToken() override { return std::nullopt; }
  std::optional<Page> currentPage() override { return std::nullopt; }
  std::expected<void, std::string> start() override { return {}; }
  void stop() override {}
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>&) override { return {}; }
  void releaseOperationHold() override {}
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>&) override { return {}; }
  std::string helperBuild() override { return "1"; }
  bool webHoldsConfig() override { return webRunning; }
  std::expected<void, std::string> republishRegistry(const std::string& reason) override {
    restarts.push_back(reason);
    return restartResult;
  }
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion to,
                                                                    const RegionSetter& set) override {
    // Besides noting the region, this runs the real region change with the setter it is given, so
    // the region does reach the store and later status replies show it.
    regionChanges.push_back(to);
    return ProviderRegionChange::run(to, set, {});
  }
};

// Sends encoded requests through a Handler wired to the real keyring and provider families, over a
// store that can be told to fail and a runtime that records. The tests compare the reply, the
// lines logged since the last look and what the store holds.
class SecretOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir creates one level at a time, so each parent comes before its child. A failed assertion
    // in SetUp keeps the test body from running.
    ASSERT_EQ(::mkdir((home_.home() + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_.home() + "/.local/share").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home_.appHome().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_.appHome() + "/logs").c_str(), 0700), 0);
    store_ = std::make_shared<FaultyStore>(home_.home() + "/keychain");
    // The families reach the store through KeychainStore and the tests through store_. Both are
    // the same object, so a test can set faults and read items without going through the handler.
    KeychainStore::useForTesting(store_);
  }
  // The store is installed for the whole process, so it is taken out again; otherwise it would
  // outlast this test, along with its faults.
  void TearDown() override { KeychainStore::useForTesting(nullptr); }

  // Takes a request the whole way: encode, respond, decode. The encoded reply stays in raw_ for
  // checks on its exact text. A reply that does not decode fails the test and comes back as an
  // empty response, so the caller can still read its fields.
  YorvResponse ask(YorvOp op, std::optional<std::string> value = std::nullopt) {
    yorv::YorvRequest request(op);
    request.value = std::move(value);
    raw_ = handler_.respond(yorv::YorvCoder::encode(request), "socket", true, PeerCaller::shell, std::nullopt);
    auto reply = yorv::YorvCoder::decode<YorvResponse>(raw_);
    EXPECT_TRUE(reply) << raw_;
    return reply.value_or(YorvResponse{});
  }
  // The log lines written since the last call.
  std::vector<std::string> newLines() {
    // The swap empties lines_ as it hands the lines over. Tests also call this and drop the
    // result, to clear the lines of their own set-up.
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // Reads the store directly. A store error of whatever kind gives nullopt, not just a missing
  // item, so an injected read fault would look like an absent key.
  std::optional<std::string> storedKey() {
    auto key = store_->copyData(yorv::YorvNames::providerKeychainService(), kKeyAccount);
    if (!key) return std::nullopt;
    return *key;
  }
  // The line a provider operation logs once it has gone through. It says whether a key is stored
  // and under which service, and holds no part of the key.
  std::string providerLine(const std::string& op, bool configured) const {
    return op + ": openai/embeddings configured=" + (configured ? "true" : "false") +
           " service=net.ombrel.vesk.yorv.providers";
  }
  // The log file is a second place where text could end up, apart from the lines caught by log_. A
  // file that does not exist reads as empty.
  std::string appLog() const {
    std::string path = home_.appHome() + "/logs/helper.log";
    return testsupport::exists(path) ? testsupport::readFile(path) : "";
  }

  // Members are built in the order they are declared. The families take runtime_ and log_, and the
  // handler takes a copy of log_ and pointers to the runtime and both families, so each has to
  // stay below what it uses.
  testsupport::ScratchHome home_;
  std::shared_ptr<FaultyStore> store_;
  WebRuntime runtime_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> log_ = [this](const std::string& line) { lines_.push_back(line); };
  KeychainFamily keychain_{log_};
  ProviderFamily provider_{runtime_, log_};
  Handler handler_{[this] {
    Handler::Dependencies d;
    d.runtime = &runtime_;
    d.log = log_;
    d.keychain = &keychain_;
    d.provider = &provider_;
    return d;
  }()};
  std::string raw_;  // the last encoded reply
};

// ------------------------------------------------------------ self-check

TEST_F(SecretOperationsTest, StoreThenDigestGiveTheSameDigestAndOnlyTheDigestTravels) {
  auto stored = ask(YorvOp::secretStore, "abc");
  // The whole reply is compared as text, so an extra field, such as the value itself, would fail
  // here.
  EXPECT_EQ(raw_, R"({"digest":")" + platform::sha256Hex("abc") + R"(","ok":true,"v":7})");
  EXPECT_EQ(newLines(), std::vector<std::string>{"keyring write ok (service net.ombrel.vesk.yorv.test)"});

  auto digest = ask(YorvOp::secretDigest);
  EXPECT_TRUE(digest.ok);
  EXPECT_EQ(digest.digest, stored.digest);
  EXPECT_TRUE(newLines().empty());

  // Not trimmed: one blank is a value, and its own digest.
  auto blank = ask(YorvOp::secretStore, " ");
  EXPECT_TRUE(blank.ok);
  EXPECT_EQ(blank.digest, platform::sha256Hex(" "));
  EXPECT_EQ(ask(YorvOp::secretDigest).digest, platform::sha256Hex(" "));
}

TEST_F(SecretOperationsTest, AStoreWithoutAValueTouchesNothing) {
  ASSERT_TRUE(ask(YorvOp::secretStore, "kept").ok);
  newLines();
  // A missing value and an empty one are refused alike, with no log line, and the item stored
  // earlier keeps its digest.
  for (auto value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = ask(YorvOp::secretStore, value);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "secret.store needs a value");
    EXPECT_FALSE(r.digest.has_value());
  }
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(ask(YorvOp::secretDigest).digest, platform::sha256Hex("kept"));
}

TEST_F(SecretOperationsTest, ClearIsLoggedAndDigestAfterItFails) {
  ASSERT_TRUE(ask(YorvOp::secretStore, "abc").ok);
  newLines();
  // The second round clears an item that is already gone. It succeeds and logs just as the first
  // did, so a caller may repeat a clear.
  for (int i = 0; i < 2; ++i) {
    auto cleared = ask(YorvOp::secretClear);
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.digest, platform::sha256Hex(""));
  }
  EXPECT_EQ(newLines(), std::vector<std::string>(2, "keyring cleared (service net.ombrel.vesk.yorv.test)"));

  auto gone = ask(YorvOp::secretDigest);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "the test item could not be read: there is no such item in the keyring");
  EXPECT_FALSE(gone.digest.has_value());
  EXPECT_TRUE(newLines().empty());
}

TEST_F(SecretOperationsTest, SelfCheckStoreFailuresAreLoggedAndKeepTheItemThatWasThere) {
  ASSERT_TRUE(ask(YorvOp::secretStore, "earlier").ok);
  newLines();
  // The fault is bound to one operation on one account, here the replacing of the self-check item,
  // and lasts until clearFaults.
  store_->fail(Op::replace, yorv::YorvNames::keychainAccount, SecretStatusCode::interactionNotAllowed);
  auto refused = ask(YorvOp::secretStore, "later");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "the test item could not be stored: the keyring is locked and may not ask for its password now");
  EXPECT_EQ(newLines(), std::vector<std::string>{"keyring write failed: the test item could not be stored: the keyring is locked and may not ask for its password now"});
  store_->clearFaults();
  EXPECT_EQ(ask(YorvOp::secretDigest).digest, platform::sha256Hex("earlier"));

  // A refused clear is not logged.
  store_->fail(Op::remove, yorv::YorvNames::keychainAccount, SecretStatusCode::notAvailable);
  auto clear = ask(YorvOp::secretClear);
  EXPECT_EQ(clear.error, "the test item could not be deleted: no keyring answers");
  EXPECT_TRUE(newLines().empty());
}

// ------------------------------------------------------------ provider key

TEST_F(SecretOperationsTest, StoreStatusAndClearOfTheKey) {
  const std::string key = "sk-proj-ABCDEFGHIJKL7q3Z";
  // The blanks and the line feed around the key are cut before it is stored, so the digest is that
  // of the bare key. The self-check store, in contrast, keeps its blanks.
  auto stored = ask(YorvOp::providerStore, "  " + key + "\n");
  ASSERT_TRUE(stored.ok) << stored.error.value_or("");
  ASSERT_TRUE(stored.provider);
  EXPECT_TRUE(stored.provider->configured);
  // The suffix is the last four characters of the key.
  EXPECT_EQ(stored.provider->suffix, "7q3Z");
  EXPECT_EQ(stored.provider->digest, platform::sha256Hex(key));
  EXPECT_EQ(stored.provider->keychainService, "net.ombrel.vesk.yorv.providers");
  EXPECT_FALSE(stored.digest.has_value());
  EXPECT_EQ(storedKey(), key);
  EXPECT_EQ(newLines(), std::vector<std::string>{providerLine("provider.store", true)});

  // The status says the same and logs nothing.
  auto status = ask(YorvOp::providerStatus);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.provider, stored.provider);
  EXPECT_TRUE(newLines().empty());

  auto cleared = ask(YorvOp::providerClear);
  ASSERT_TRUE(cleared.provider);
  EXPECT_FALSE(cleared.provider->configured);
  EXPECT_FALSE(cleared.provider->suffix.has_value());
  EXPECT_FALSE(cleared.provider->digest.has_value());
  EXPECT_FALSE(storedKey().has_value());
  EXPECT_EQ(newLines(), std::vector<std::string>{providerLine("provider.clear", false)});

  // No key text anywhere in the helper log.
  EXPECT_EQ(appLog().find(key.substr(0, key.size() - 4)), std::string::npos);
}

TEST_F(SecretOperationsTest, AKeyOfOnlyBlanksIsRefusedBeforeTheStore) {
  ASSERT_TRUE(ask(YorvOp::providerStore, "sk-old-key-0000000").ok);
  newLines();
  // The last value has a no-break space among the ASCII blanks, so trimming has to know that
  // character too, or it would be stored as a key.
  for (auto value : {std::optional<std::string>(), std::optional<std::string>(""),
                     std::optional<std::string>(" \n\t \u00a0\r\n")}) {
    auto r = ask(YorvOp::providerStore, value);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "provider.store needs a key");
    EXPECT_FALSE(r.provider.has_value());
  }
  EXPECT_TRUE(newLines().empty());
  EXPECT_EQ(storedKey(), "sk-old-key-0000000");
}

TEST_F(SecretOperationsTest, ARefusedKeyWriteIsLoggedAndKeepsTheKeyThatWasThere) {
  ASSERT_TRUE(ask(YorvOp::providerStore, "sk-old-key-0000000").ok);
  newLines();
  store_->fail(Op::replace, kKeyAccount, SecretStatusCode::interactionNotAllowed);
  auto r = ask(YorvOp::providerStore, "sk-new-key-1111111");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the keyring refused the write: the keyring is locked and may not ask for its password now");
  EXPECT_FALSE(r.provider.has_value());
  EXPECT_EQ(newLines(),
            std::vector<std::string>{"provider.store failed: the keyring refused the write: the keyring is locked and may not ask for its password now"});
  // The refusal shows in the reply and in the log, and the store must still hold the first key
  // once the fault is lifted.
  store_->clearFaults();
  EXPECT_EQ(storedKey(), "sk-old-key-0000000");
  EXPECT_TRUE(runtime_.restarts.empty());
}

TEST_F(SecretOperationsTest, RegionWithoutAValueAnswersTheStatusAndChangesNothing) {
  runtime_.webRunning = true;
  auto status = ask(YorvOp::providerStatus);
  newLines();
  // With no value the operation is a question. It answers like provider.status but, unlike that,
  // writes a log line.
  auto region = ask(YorvOp::providerRegion);
  EXPECT_TRUE(region.ok);
  EXPECT_EQ(region.provider, status.provider);
  EXPECT_EQ(region.provider->region, "global");
  EXPECT_EQ(newLines(), std::vector<std::string>{providerLine("provider.region", false)});
  EXPECT_TRUE(runtime_.regionChanges.empty());
  EXPECT_TRUE(runtime_.restarts.empty());
  // The region reads as global when no region item exists, and asking does not create one.
  EXPECT_EQ(store_->exists(yorv::YorvNames::providerKeychainService(), kRegionAccount),
            SecretStatusCode::itemNotFound);
}

TEST_F(SecretOperationsTest, AKnownRegionGoesThroughTheRuntimeAndOthersAreRefused) {
  auto eu = ask(YorvOp::providerRegion, "eu");
  ASSERT_TRUE(eu.ok) << eu.error.value_or("");
  EXPECT_EQ(eu.provider->region, "eu");
  EXPECT_EQ(runtime_.regionChanges, std::vector<yorv::YorvProviderRegion>{yorv::YorvProviderRegion::eu});
  EXPECT_EQ(newLines(), std::vector<std::string>{providerLine("provider.region", false)});

  // Compared byte for byte: neither reaches the runtime, the store refuses
  // both, and the region stays.
  for (std::string value : {"Global", " us", "us\n", ""}) {
    auto r = ask(YorvOp::providerRegion, value);
    EXPECT_FALSE(r.ok) << value;
    // For the value "us\n" the reply repeats the line feed, while the log line checked below has
    // to stay a single line.
    EXPECT_EQ(r.error, value + " is not an OpenAI region \u2014 choose " + kRegionList);
    // lines_ is read in place because newLines would empty it before the checks are done; the call
    // at the end clears it for the next value.
    ASSERT_EQ(lines_.size(), 1u) << value;
    EXPECT_TRUE(lines_[0].starts_with("provider.region failed: ")) << lines_[0];
    EXPECT_EQ(lines_[0].find('\n'), std::string::npos);  // the value cannot break the log line
    newLines();
  }
  EXPECT_EQ(runtime_.regionChanges.size(), 1u);
  EXPECT_EQ(ask(YorvOp::providerStatus).provider->region, "eu");
}

TEST_F(SecretOperationsTest, ValidateLogsAndNeverRestarts) {
  runtime_.webRunning = true;
  auto r = ask(YorvOp::providerValidate);
  // No key is stored, so the operation itself succeeds and the verdict reports the key as missing.
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  ASSERT_TRUE(r.provider->lastValidation);
  EXPECT_EQ(r.provider->lastValidation->verdict, yorv::YorvProviderVerdict::missing);
  EXPECT_EQ(newLines(), std::vector<std::string>{providerLine("provider.validate", false)});
  EXPECT_TRUE(runtime_.restarts.empty());
}

TEST_F(SecretOperationsTest, ChangesRestartTheWebProcessOnlyWhileItHoldsTheConfiguration) {
  // Stopped: nothing is restarted.
  EXPECT_TRUE(ask(YorvOp::providerStore, "sk-a-key-of-some-length").ok);
  EXPECT_TRUE(runtime_.restarts.empty());

  runtime_.webRunning = true;
  EXPECT_TRUE(ask(YorvOp::providerStatus).ok);
  // The same key as before is stored again, and that still asks for a restart.
  EXPECT_TRUE(ask(YorvOp::providerStore, "sk-a-key-of-some-length").ok);
  EXPECT_TRUE(ask(YorvOp::providerRegion, "us").ok);
  EXPECT_TRUE(ask(YorvOp::providerClear).ok);
  // Four requests give three restarts, as the status changes nothing. Each reason ends with the
  // name of its operation.
  EXPECT_EQ(runtime_.restarts, (std::vector<std::string>{"provider key provider.store", "provider key provider.region",
                                                         "provider key provider.clear"}));
}

TEST_F(SecretOperationsTest, AFailedRestartKeepsTheChangeAndSaysSo) {
  runtime_.webRunning = true;
  runtime_.restartResult = std::unexpected("the web process did not come back");
  const std::string tail =
      ", but Ombrel Viraro could not restart its search process to use the change (the web process did not come "
      "back). Quit and reopen Ombrel Viraro.";

  struct Case {
    YorvOp op;
    std::optional<std::string> value;
    std::string lead;
  };
  // The order matters: the key stored by the first case is why the region case logs
  // configured=true, and the clear comes last, so it logs false.
  for (const auto& c : {Case{YorvOp::providerStore, "sk-stored-anyway-123", "The key was stored"},
                        Case{YorvOp::providerRegion, "eu", "The region was saved"},
                        Case{YorvOp::providerClear, std::nullopt, "The key was removed from the keyring"}}) {
    auto r = ask(c.op, c.value);
    const std::string name(yorv::rawValue(c.op));
    EXPECT_FALSE(r.ok) << name;
    // The reply is a failure although the change was made, so its text has to tell the user both.
    EXPECT_EQ(r.error, c.lead + tail);
    EXPECT_FALSE(r.provider.has_value()) << raw_;
    // The change is logged as done first, and the failed restart follows as a line of its own.
    EXPECT_EQ(newLines(), (std::vector<std::string>{providerLine(name, c.op != YorvOp::providerClear),
                                                    name + ": web restart failed: the web process did not come back"}));
  }
  // Every change stands.
  EXPECT_FALSE(storedKey().has_value());
  // Clearing the key leaves the region item alone, so eu from the second case is still there.
  EXPECT_EQ(store_->copyData(yorv::YorvNames::providerKeychainService(), kRegionAccount).value_or("?"), "eu");
}

TEST_F(SecretOperationsTest, OperationsOfAnotherFamilyAreNotRoutedHere) {
  yorv::YorvRequest request(YorvOp::ping);
  const std::optional<std::string> connection;
  Call call{request, "socket", PeerCaller::shell, connection};
  // The families are called directly here, without the handler in between. Each answers a foreign
  // operation with a failure that names it.
  auto other = provider_.perform(YorvOp::ping, call);
  EXPECT_EQ(other.failure, "ping is not a provider operation");
  EXPECT_EQ(keychain_.perform(YorvOp::providerStatus, call).failure, "provider.status is not a keyring operation");
}

}  // namespace
