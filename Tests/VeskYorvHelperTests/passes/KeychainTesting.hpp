// A secret store for tests of the Keychain users: the real file store in a
// scratch folder, with chosen operations made to fail with a chosen status, so
// that every status sentence and what survives each failure can be shown.
#pragma once
#include "SecretStore.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

class FaultyStore final : public platform::SecretStore {
 public:
  enum class Op { add, copy, exists, remove, replace };

  explicit FaultyStore(const std::string& directory) : inner_(platform::makeFileSecretStore(directory)) {}

  // Makes `op` on items of `account` fail with `status` until cleared.
  void fail(Op op, const std::string& account, platform::SecretStatus status) { faults_[{op, account}] = status; }
  void clearFaults() { faults_.clear(); }

  std::string description() const override { return "a test store"; }

  platform::SecretStatus add(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                             platform::SecretInteraction i = platform::SecretInteraction::allowed) override {
    if (auto f = fault(Op::add, a)) return *f;
    return inner_->add(s, a, l, d, i);
  }
  std::expected<std::string, platform::SecretStatus> copyData(std::string_view s, std::string_view a,
                                                              platform::SecretInteraction i = platform::SecretInteraction::allowed) override {
    if (auto f = fault(Op::copy, a)) return std::unexpected(*f);
    return inner_->copyData(s, a, i);
  }
  platform::SecretStatus exists(std::string_view s, std::string_view a, platform::SecretInteraction i = platform::SecretInteraction::allowed) override {
    if (auto f = fault(Op::exists, a)) return *f;
    return inner_->exists(s, a, i);
  }
  platform::SecretStatus remove(std::string_view s, std::string_view a, platform::SecretInteraction i = platform::SecretInteraction::allowed) override {
    if (auto f = fault(Op::remove, a)) return *f;
    return inner_->remove(s, a, i);
  }
  platform::SecretStatus replace(std::string_view s, std::string_view a, std::string_view l, std::string_view d,
                                 platform::SecretInteraction i = platform::SecretInteraction::allowed) override {
    if (auto f = fault(Op::replace, a)) return *f;
    return inner_->replace(s, a, l, d, i);
  }

 private:
  std::optional<platform::SecretStatus> fault(Op op, std::string_view account) const {
    auto it = faults_.find({op, std::string(account)});
    if (it == faults_.end()) return std::nullopt;
    return it->second;
  }

  std::unique_ptr<platform::SecretStore> inner_;
  std::map<std::pair<Op, std::string>, platform::SecretStatus> faults_;
};

}  // namespace testsupport
