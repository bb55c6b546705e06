// The nine "embed.*" operations as a dispatcher family: hands each request,
// with the connection it came on, to EmbedOperations; logs every refusal and
// every success but a status; after a confirmation restarts a running web
// process so that it reads the new consent key.
#pragma once
#include "requests/Handler.hpp"
#include "passes/EmbedOperations.hpp"

#include <functional>
#include <string>

namespace helper {

class EmbedFamily final : public OperationFamily {
 public:
  EmbedFamily(EmbedOperations& operations, Runtime& runtime, std::function<void(const std::string&)> log)
      : operations_(operations), runtime_(runtime), log_(std::move(log)) {}

  static constexpr const char* restartAdvice =
      "Search by meaning starts once Ombrel Viraro restarts: quit and reopen it.";

  Outcome perform(yorv::YorvOp op, const Call& call) override;

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  EmbedOperations& operations_;
  Runtime& runtime_;
  std::function<void(const std::string&)> log_;
};

}  // namespace helper
