// The helper's runtime as the rest of the helper sees it: one object per
// process, held by shared_ptr, made by assemble() (service/Assembly.cpp)
// from the core and its families. It answers the request frame (Runtime) and
// the MCP operations (MCPRuntime) by handing each call to the family that
// owns it; families not named here are reached through family<F>().
#pragma once
#include "mcp/MCPRuntime.hpp"
#include "runtime/Runtime.hpp"
#include "runtime/RuntimeCore.hpp"

#include <map>
#include <memory>
#include <typeindex>
#include <vector>

namespace helper {

class HelperBundle;
class RuntimeStart;
class RuntimeStatus;
class RuntimeStop;
class RuntimeHolds;

class ServiceRuntime final : public Runtime, public MCPRuntime {
 public:
  // Builds the core and every family and wires them (service/Assembly.cpp).
  static std::shared_ptr<ServiceRuntime> assemble(RuntimeEnvironment env);
  // Ends the runtime queue (the running item finishes, queued ones are
  // dropped), then releases the families and the core. Stops no child.
  ~ServiceRuntime() override;

  // The sentence of an identity asked for before the backup job is carried.
  static constexpr const char* noIdentityJob =
      "this build of the helper does not carry the library's services, so there is nothing to start";

  RuntimeCore& core() { return *core_; }
  // The family of type F, or nullptr when this runtime has none.
  template <class F>
  F* family() {
    auto it = families_.find(std::type_index(typeid(F)));
    return it == families_.end() ? nullptr : static_cast<F*>(it->second.get());
  }
  // The moved-bundle checks of the wiki's connection.
  void attachBundle(HelperBundle* bundle) { bundle_ = bundle; }

  // ---------------------------------------------------------------- Runtime
  yorv::YorvStatus status(std::string_view transport) override;
  std::optional<std::string> currentSessionToken() override;
  std::optional<Page> currentPage() override;
  std::expected<void, std::string> start() override;
  void stop() override;
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold) override;
  void releaseOperationHold() override;
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>& shellBuild) override;
  std::string helperBuild() override { return core_->environment().helperBuild; }
  bool webHoldsConfig() override;
  std::expected<void, std::string> republishRegistry(const std::string& reason) override;
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion to,
                                                                    const RegionSetter& set) override;

  // ---------------------------------------------------------------- MCPRuntime
  yorv::YorvLibraryMode modeForStatus() override;
  yorv::YorvPhase phase() override { return core_->phase(); }
  std::optional<Endpoints> mcpEndpoints(yorv::YorvMCPClient client) override;
  Identity ensureLibraryIdentity() override;
  std::optional<std::string> wikiConnectRefusal() override;

  // ---------------------------------------------------------------- library members' hooks
  std::string resources() { return core_->resources(); }
  long postgresPort() { return static_cast<long>(core_->port(yorv::YorvRole::postgres)); }

 private:
  friend class Assembly;  // the assembly's steps add the families (Assembly.cpp)
  explicit ServiceRuntime(RuntimeEnvironment env);
  // Keeps a family for the runtime's life and makes it reachable by type.
  template <class F, class... Args>
  F& add(Args&&... args) {
    auto made = std::make_shared<F>(std::forward<Args>(args)...);
    order_.push_back(made);
    families_[std::type_index(typeid(F))] = made;
    return *made;
  }

  std::shared_ptr<RuntimeCore> core_;
  std::map<std::type_index, std::shared_ptr<void>> families_;
  std::vector<std::shared_ptr<void>> order_;  // construction order; released last first
  RuntimeStart* start_ = nullptr;
  RuntimeStatus* status_ = nullptr;
  RuntimeStop* stop_ = nullptr;
  RuntimeHolds* holds_ = nullptr;
  HelperBundle* bundle_ = nullptr;
};

}  // namespace helper
