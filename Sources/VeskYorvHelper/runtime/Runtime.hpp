// What the request frame and the lifecycle operations ask of the service
// runtime; ServiceRuntime implements it.
#pragma once
#include "YorvProviderStatus.hpp"
#include "YorvRequest.hpp"
#include "YorvStatus.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

class Runtime {
 public:
  virtual ~Runtime() = default;

  struct Page {
    std::string url;    // "http://localhost:<port>/"
    std::string token;  // the web session token
  };

  // The snapshot for one reply, tagged with the transport it answers over.
  // Reads under the state lock only; cannot fail.
  virtual yorv::YorvStatus status(std::string_view transport) = 0;
  // The web session token while the web service is ready.
  virtual std::optional<std::string> currentSessionToken() = 0;
  // The page while the web service is ready, has a token and a port.
  virtual std::optional<Page> currentPage() = 0;

  // Starts the planned services; nothing or the sentence why not.
  virtual std::expected<void, std::string> start() = 0;
  // Stops every service in reverse plan order; returns once done.
  virtual void stop() = 0;
  // Records the hold (purpose "update" when absent), then stops everything.
  virtual std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold) = 0;
  // Ends a recorded hold whose purpose is not "update".
  virtual void releaseOperationHold() = 0;
  // Ends the recorded hold when the asking shell may, then starts again.
  virtual std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& shellBuild) = 0;

  // The helper's build: CFBundleVersion of its bundle, or "unknown".
  virtual std::string helperBuild() = 0;

  // Whether the web process holds the configuration it read at its start
  // (its service is starting or ready). Reads under the state lock only.
  virtual bool webHoldsConfig() = 0;
  // Restarts the web process so that it reads its configuration again;
  // returns once it is ready, or the sentence why it could not be restarted.
  virtual std::expected<void, std::string> republishRegistry(const std::string& reason) = 0;
  // Stores a new OpenAI region through `set`, on the runtime queue, once no
  // embedding work can still use the old one; the status or the refusal.
  using RegionSetter = std::function<std::expected<yorv::YorvProviderStatus, std::string>()>;
  virtual std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion to,
                                                                            const RegionSetter& set) = 0;
};

}  // namespace helper
