// The OpenAI key section's requests and the sentences that describe their
// outcome. The key goes to the helper once, in "provider.store", and is kept
// nowhere here; from then on the pane sees only the helper's status of it.
// Every request blocks its caller (the send function's 20-second time-out
// bounds it); the section's window calls them on a queue of its own.
#pragma once
#include "YorvProviderStatus.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "product/ActionResult.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace shell {

class ProviderSettingsModel {
 public:
  using Reply = std::expected<yorv::YorvResponse, std::string>;
  using Send = std::function<Reply(const yorv::YorvRequest&)>;
  static constexpr double timeout = 20;

  explicit ProviderSettingsModel(Send send, std::function<void(const std::string&)> log = {})
      : send_(std::move(send)), log_(std::move(log)) {}

  ActionResult refresh();
  // Trims white space and line breaks; an empty key sends nothing.
  ActionResult store(const std::string& key);
  ActionResult validate();
  ActionResult setRegion(yorv::YorvProviderRegion region);
  ActionResult clear();

  const std::optional<yorv::YorvProviderStatus>& current() const { return current_; }
  std::optional<yorv::YorvProviderRegion> region() const;
  static std::string describe(const yorv::YorvProviderStatus& status);
  static const char* dataBoundary();
  // "provider state unknown", or "<provider>/<capability>: configured · <service>".
  std::string stateLine() const;

 private:
  ActionResult ask(const yorv::YorvRequest& request,
                   const std::function<ActionResult(const yorv::YorvProviderStatus&)>& interpret);
  bool configuredBefore() const { return current_ && current_->configured; }

  Send send_;
  std::function<void(const std::string&)> log_;
  std::optional<yorv::YorvProviderStatus> current_;
};

}  // namespace shell
