// The runtime of a helper that does not yet carry the library's services: it
// reports its phase and the planned services of the recorded library mode,
// keeps the hold record around updates and exports, and refuses to start
// services it does not have.
#pragma once
#include "Runtime.hpp"

#include <functional>
#include <mutex>

namespace helper {

class MinimalRuntime : public Runtime {
 public:
  struct Environment {
    std::string appHome;                         // the app home root
    std::string helperBuild;                     // CFBundleVersion or "unknown"
    std::optional<std::string> helperBundlePath;  // the bundle the helper started from
    std::int32_t pid = 0;
    std::function<double()> now;                 // Unix seconds
    std::function<void(const std::string&)> log;
  };

  explicit MinimalRuntime(Environment env) : env_(std::move(env)) {}

  // The sentence of every start: this build runs no services.
  static constexpr const char* noServices =
      "this build of the helper does not carry the library's services, so there is nothing to start";

  yorv::YorvStatus status(std::string_view transport) override;
  std::optional<std::string> currentSessionToken() override { return std::nullopt; }
  std::optional<Page> currentPage() override { return std::nullopt; }
  std::expected<void, std::string> start() override;
  void stop() override;
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold) override;
  void releaseOperationHold() override;
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& shellBuild) override;
  std::string helperBuild() override { return env_.helperBuild; }
  // No web process runs in this build, so none holds a configuration and
  // none can be restarted.
  bool webHoldsConfig() override { return false; }
  std::expected<void, std::string> republishRegistry(const std::string& reason) override;
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion to,
                                                                    const RegionSetter& set) override;

  // Why nothing can be restarted: the web process is not running.
  static constexpr const char* nothingToPublishTo =
      "the web process is not running, so there is nothing to publish to \u2014 start Ombrel Viraro and try again";

  yorv::YorvPhase phase();

  // The services planned for a library mode, in plan order, with the lanes of
  // a runtime that has touched none of them.
  static std::vector<yorv::YorvService> plannedServices(yorv::YorvLibraryMode mode);

 private:
  std::optional<yorv::YorvUpdateHold> recordedHold() const;
  std::string holdPath() const;
  void log(const std::string& line) const {
    if (env_.log) env_.log(line);
  }

  Environment env_;
  std::mutex stateLock_;    // the phase
  std::mutex runtimeQueue_;  // one state change at a time
  yorv::YorvPhase phase_ = yorv::YorvPhase::idle;
};

}  // namespace helper
