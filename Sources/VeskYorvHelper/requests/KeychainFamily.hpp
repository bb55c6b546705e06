// "secret.store", "secret.clear" and "secret.digest": the Keychain self-check
// over the request frame. The test text never comes back; every answer is a
// digest.
#pragma once
#include "Handler.hpp"

#include <functional>
#include <string>

namespace helper {

class KeychainFamily final : public OperationFamily {
 public:
  explicit KeychainFamily(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  Outcome perform(yorv::YorvOp op, const Call& call) override;

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  std::function<void(const std::string&)> log_;
};

}  // namespace helper
