// The five operations on the embedding provider's key and region:
// "provider.status", "provider.store", "provider.validate", "provider.clear"
// and "provider.region". They always act on OpenAI's embeddings key; a
// request cannot name another provider. After a change the web process, which
// reads the key and region only when it starts, is restarted.
#pragma once
#include "Handler.hpp"
#include "YorvProviderStatus.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace helper {

class ProviderFamily final : public OperationFamily {
 public:
  // How long a key check may wait for the provider, in seconds.
  static constexpr double validateTimeout = 20;

  ProviderFamily(Runtime& runtime, std::function<void(const std::string&)> log)
      : runtime_(runtime), log_(std::move(log)) {}

  Outcome perform(yorv::YorvOp op, const Call& call) override;

  // Routes one operation with the request's value to the key and region
  // store (a region change through the runtime); the status or the sentence.
  std::expected<yorv::YorvProviderStatus, std::string> provider(yorv::YorvOp op,
                                                                const std::optional<std::string>& value);

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  Runtime& runtime_;
  std::function<void(const std::string&)> log_;
};

}  // namespace helper
