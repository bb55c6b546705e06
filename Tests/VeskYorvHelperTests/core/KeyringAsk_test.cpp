// Only a person's own action may have the keyring ask to be unlocked, and a
// Cancel is their answer until the action ends.
#include "core/KeyringAsk.hpp"
#include "core/KeychainStore.hpp"

#include <gtest/gtest.h>

#include <vector>

using helper::KeychainStore;
using helper::KeyringAsk;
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
    // The same action's later calls (a write, the statuses) no longer ask;
    // an action nested in it shares the answer.
    EXPECT_EQ(store.replace("s", "a", "l", "d", SecretInteraction::allowed), SecretStatusCode::interactionNotAllowed);
    EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
    KeyringAsk::PersonAction nested;
    (void)store.remove("s", "a", SecretInteraction::allowed);
    EXPECT_EQ(lastAsked(), SecretInteraction::notAllowed);
  }
  store_->cancels = false;
  KeyringAsk::PersonAction again;
  EXPECT_EQ(store.copyData("s", "a", SecretInteraction::allowed).value_or("?"), "data");
  EXPECT_EQ(lastAsked(), SecretInteraction::allowed);
}

}  // namespace
