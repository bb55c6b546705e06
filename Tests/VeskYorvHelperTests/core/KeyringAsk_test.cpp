// Only a person's own action may have the keyring ask to be unlocked, and a
// Cancel is their answer until the action ends.
#include "core/KeyringAsk.hpp"
#include "core/KeychainStore.hpp"
#include "mcp/MCPCredential.hpp"
#include "mcp/MCPOperations.hpp"
#include "mcp/MCPTesting.hpp"
#include "support/OwnKeyring.hpp"

#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "YorvRequest.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using helper::KeychainStore;
using helper::KeyringAsk;
using helper::MCPCredential;
using platform::SecretInteraction;
using platform::SecretStatus;
using platform::SecretStatusCode;

namespace {

// Says how each read was asked, and cancels the ones that may ask while
// `cancels` holds (a person who dismisses the keyring's prompt).
class PromptingStore final : public platform::SecretStore {
 public:
  std::vector<SecretInteraction> asked;
  bool cancels = false;
  std::string description() const override { return "a prompting test store"; }
  SecretStatus add(std::string_view, std::string_view, std::string_view, std::string_view,
                   SecretInteraction i) override {
    return answer(i);
  }
  std::expected<std::string, SecretStatus> copyData(std::string_view, std::string_view, SecretInteraction i) override {
    auto status = answer(i);
    if (status != SecretStatusCode::success) return std::unexpected(status);
    return std::string("data");
  }
  SecretStatus exists(std::string_view, std::string_view, SecretInteraction i) override { return answer(i); }
  SecretStatus remove(std::string_view, std::string_view, SecretInteraction i) override { return answer(i); }
  SecretStatus replace(std::string_view, std::string_view, std::string_view, std::string_view,
                       SecretInteraction i) override {
    return answer(i);
  }

 private:
  SecretStatus answer(SecretInteraction i) {
    asked.push_back(i);
    if (i == SecretInteraction::notAllowed) return SecretStatusCode::interactionNotAllowed;
    return cancels ? SecretStatusCode::userCanceled : SecretStatusCode::success;
  }
};

class KeyringAskTest : public ::testing::Test {
 protected:
  void SetUp() override { KeychainStore::useForTesting(store_); }
  void TearDown() override { KeychainStore::useForTesting(nullptr); }
  SecretInteraction lastAsked() const { return store_->asked.back(); }

  std::shared_ptr<PromptingStore> store_ = std::make_shared<PromptingStore>();
};

TEST_F(KeyringAskTest, OutsideAPersonsActionNothingAsks) {
  auto& store = KeychainStore::shared();
  (void)store.copyData("s", "a", SecretInteraction::allowed);
  EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
  EXPECT_EQ(store.replace("s", "a", "l", "d", SecretInteraction::allowed), SecretStatusCode::interactionNotAllowed);
  EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
}

TEST_F(KeyringAskTest, AnActionAsksOnceACancelHoldsUntilItEndsAndTheNextActionAsksAgain) {
  auto& store = KeychainStore::shared();
  {
    KeyringAsk::PersonAction connect;
    // A call that says it may not ask stays so.
    (void)store.copyData("s", "a", SecretInteraction::notAllowed);
    EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
    store_->cancels = true;
    EXPECT_EQ(store.copyData("s", "a", SecretInteraction::allowed).error(), SecretStatusCode::userCanceled);
    EXPECT_EQ(lastAsked(), SecretInteraction::allowed);
    // The same action's later calls (a write, the statuses) no longer ask,
    // and what stops them is said as the Cancel it is, not as a keyring
    // that may not ask; an action nested in it shares the answer.
    EXPECT_EQ(store.replace("s", "a", "l", "d", SecretInteraction::allowed), SecretStatusCode::userCanceled);
    EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
    KeyringAsk::PersonAction nested;
    EXPECT_EQ(store.remove("s", "a", SecretInteraction::allowed), SecretStatusCode::userCanceled);
    EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
    // A call that never asks is not the Cancel's.
    EXPECT_EQ(store.exists("s", "a", SecretInteraction::notAllowed), SecretStatusCode::interactionNotAllowed);
  }
  store_->cancels = false;
  KeyringAsk::PersonAction again;
  EXPECT_EQ(store.copyData("s", "a", SecretInteraction::allowed).value_or("?"), "data");
  EXPECT_EQ(lastAsked(), SecretInteraction::allowed);
}

// The work of an action that another thread runs while the action waits for
// it (the runtime queue's) asks as the action does, and its Cancel is the
// action's; the same thread's other work, and every other thread, never asks.
TEST_F(KeyringAskTest, OnlyTheActionsOwnCallsAskWhateverThreadRunsThem) {
  auto& store = KeychainStore::shared();
  KeyringAsk::PersonAction region;
  const KeyringAsk::Ticket action = KeyringAsk::current();
  ASSERT_TRUE(action);

  std::vector<SecretInteraction> queue;
  std::thread([&] {
    (void)store.copyData("s", "other work of the queue", SecretInteraction::allowed);
    queue.push_back(lastAsked());
    {
      const KeyringAsk::OnBehalf onBehalf(action);
      // A nested action on the lent thread is still the same one.
      KeyringAsk::PersonAction nested;
      store_->cancels = true;
      EXPECT_EQ(store.replace("s", "a", "l", "d", SecretInteraction::allowed), SecretStatusCode::userCanceled);
      queue.push_back(lastAsked());
    }
    (void)store.copyData("s", "other work of the queue", SecretInteraction::allowed);
    queue.push_back(lastAsked());
  }).join();
  EXPECT_EQ(queue, (std::vector<SecretInteraction>{SecretInteraction::notAllowed, SecretInteraction::allowed,
                                                   SecretInteraction::notAllowed}));
  EXPECT_FALSE(KeyringAsk::current() == nullptr) << "the lent thread gave the action back, it did not end it";
  // The Cancel on the queue is the person's answer for the rest of the action.
  EXPECT_EQ(store.copyData("s", "a", SecretInteraction::allowed).error(), SecretStatusCode::userCanceled);
  EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
}

}  // namespace

// ---------------------------------------------------------------- a real keyring

namespace {

// The store's calls with the thread that made them and how each was allowed
// to ask; the calls go on to the real keyring.
class RecordingStore final : public platform::SecretStore {
 public:
  struct Call {
    std::thread::id thread;
    SecretInteraction interaction;
  };
  explicit RecordingStore(std::unique_ptr<platform::SecretStore> inner) : inner(std::move(inner)) {}
  std::string description() const override { return inner->description(); }
  SecretStatus add(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                   SecretInteraction i) override {
    note(i);
    return inner->add(s, a, l, d, i);
  }
  std::expected<std::string, SecretStatus> copyData(std::string_view s, std::string_view a,
                                                    SecretInteraction i) override {
    note(i);
    return inner->copyData(s, a, i);
  }
  SecretStatus exists(std::string_view s, std::string_view a, SecretInteraction i) override {
    note(i);
    return inner->exists(s, a, i);
  }
  SecretStatus remove(std::string_view s, std::string_view a, SecretInteraction i) override {
    note(i);
    return inner->remove(s, a, i);
  }
  SecretStatus replace(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                       SecretInteraction i) override {
    note(i);
    return inner->replace(s, a, l, d, i);
  }
  std::vector<Call> calls() {
    std::lock_guard g(lock_);
    return calls_;
  }

  std::unique_ptr<platform::SecretStore> inner;

 private:
  void note(SecretInteraction i) {
    std::lock_guard g(lock_);
    calls_.push_back({std::this_thread::get_id(), i});
  }
  std::mutex lock_;
  std::vector<Call> calls_;
};

// One step of the two threads, in order.
class Steps {
 public:
  void reach(int step) {
    std::lock_guard g(lock_);
    at_ = step;
    changed_.notify_all();
  }
  void await(int step) {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return at_ >= step; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int at_ = 0;
};

}  // namespace

// GNOME Keyring with Codex's credential in its locked login keyring. While a
// person's action runs on one connection's thread and may ask, the launcher's
// mcp.connect on another connection's thread reads without asking (the
// keyring stays locked, nothing is prompted) and is refused as locked; the
// action's own read does ask, and once its prompt ends unanswered (a Cancel)
// its later calls say the prompt was cancelled.
TEST(KeyringAskOnGnomeKeyring, ALaunchersConnectOnAnotherThreadNeverAsksWhileAPersonsActionMayAsk) {
  if (testsupport::rerunOnABusOfItsOwn()) return;
  testsupport::OwnKeyring keyring;
  testsupport::ScratchHome home;
  testsupport::makeDirs(home.appHome() + "/run");
  testsupport::makeDirs(home.appHome() + "/logs");
  auto real = platform::makeSecretServiceStore();
  ASSERT_TRUE(real) << "the keyring of the test's own does not answer";
  auto store = std::make_shared<RecordingStore>(std::move(real));
  const std::string service = yorv::YorvNames::mcpKeychainService();
  ASSERT_EQ(store->inner->replace(service, "codex", "Ombrel Viraro \u2014 MCP credential for Codex",
                                  R"({"secret":"codex-credential-of-an-earlier-run-000000","write":false})"),
            SecretStatusCode::success);
  ASSERT_TRUE(keyring.lock());
  KeychainStore::useForTesting(store);
  struct Restore {
    ~Restore() {
      KeychainStore::useForTesting(nullptr);
      mcptest::clearTables();
    }
  } restore;

  Steps steps;
  std::thread::id actionThread;
  std::optional<std::string> ownRead, laterWrite;
  std::thread action([&] {
    actionThread = std::this_thread::get_id();
    KeyringAsk::PersonAction connect;
    steps.reach(1);
    steps.await(2);
    auto read = MCPCredential::read(yorv::YorvMCPClient::codex);
    if (!read) ownRead = read.error();
    auto written = MCPCredential::writeRecord(yorv::YorvMCPClient::codex, {"a-new-one", false, {}});
    if (!written) laterWrite = written.error();
  });

  steps.await(1);
  mcptest::WebStandIn web;
  helper::MCPOperations operations(web, home.appHome(), [](const std::string&) {});
  yorv::YorvRequest request(yorv::YorvOp::mcpConnect);
  request.client = "codex";
  const std::optional<std::string> connection;
  const auto outcome =
      operations.perform(yorv::YorvOp::mcpConnect, helper::Call{request, "socket", helper::PeerCaller::launcher, connection});
  steps.reach(2);
  action.join();

  // Refused as locked, in the words the launcher shows the person.
  EXPECT_EQ(outcome.failure, std::optional<std::string>(yorv::YorvCopy::mcpKeyringLocked));
  EXPECT_FALSE(outcome.fields.mcp.has_value());
  std::size_t launcherCalls = 0, actionAsked = 0;
  for (const auto& call : store->calls()) {
    if (call.thread == actionThread) {
      if (call.interaction == SecretInteraction::allowed) ++actionAsked;
      continue;
    }
    ++launcherCalls;
    EXPECT_EQ(call.interaction, SecretInteraction::notAllowed) << "the launcher's connect may not ask";
  }
  EXPECT_GE(launcherCalls, 1u);
  // The action asked once; its prompt could not be answered here.
  EXPECT_EQ(actionAsked, 1u);
  EXPECT_EQ(ownRead, "the keyring would not return the codex credential: " +
                         KeychainStore::statusText(SecretStatusCode::userCanceled));
  EXPECT_EQ(laterWrite, "the keyring refused the write: " + KeychainStore::statusText(SecretStatusCode::userCanceled));
  EXPECT_EQ(keyring.locked(), std::optional<bool>(true));
}
