/*
 * Answers the runtime and MCP calls by passing them to the families the assembly added, turning
 * their results into the interfaces' own types where those differ. Status, start, stop and hold
 * calls go through raw pointers that begin as null and are used unchecked, so the assembly must
 * set them before the first call. The registry and the embedding pass are looked up by type
 * instead, and a runtime without them still gets a defined answer.
 */
#include "service/ServiceRuntime.hpp"

#include "core/HelperBundle.hpp"
#include "core/KeyringAsk.hpp"
#include "mcp/MCPCredential.hpp"
#include "passes/ProviderRegionChange.hpp"
#include "passes/RuntimeEmbedPass.hpp"
#include "service/RuntimeHolds.hpp"
#include "service/RuntimeRegistry.hpp"
#include "service/RuntimeStart.hpp"
#include "runtime/RuntimeStatus.hpp"
#include "runtime/RuntimeStop.hpp"

namespace helper {

ServiceRuntime::ServiceRuntime(RuntimeEnvironment env) : core_(std::make_shared<RuntimeCore>(std::move(env))) {}

ServiceRuntime::~ServiceRuntime() {
  // The queue ends before any family goes, because its items may still be using them.
  core_->queue().finish();
  // This drops only the map's references. `order_` still holds each family, so the loop below
  // decides when each is destroyed: the last one added goes first. Letting the map hold the last
  // reference would release them in type order instead.
  families_.clear();
  while (!order_.empty()) order_.pop_back();
}

yorv::YorvStatus ServiceRuntime::status(std::string_view transport) {
  auto st = status_->status(transport);
  std::vector<std::string> locked;
  for (auto client : MCPCredential::locked()) locked.emplace_back(yorv::rawValue(client));
  // With no locked credential the field stays as the status family left it, rather than becoming
  // an empty list.
  if (!locked.empty()) st.lockedCredentials = std::move(locked);
  return st;
}

std::optional<std::string> ServiceRuntime::currentSessionToken() { return status_->currentSessionToken(); }

std::optional<Runtime::Page> ServiceRuntime::currentPage() {
  auto page = status_->currentPage();
  if (!page) return std::nullopt;
  return Page{page->url, page->token};
}

std::expected<void, std::string> ServiceRuntime::start() { return start_->start(); }

void ServiceRuntime::stop() { stop_->stop(); }

std::expected<void, std::string> ServiceRuntime::prepareUpdate(const std::optional<yorv::YorvHoldRequest>& hold) {
  return holds_->prepareUpdate(hold);
}

void ServiceRuntime::releaseOperationHold() { holds_->releaseOperationHold(); }

std::expected<void, std::string> ServiceRuntime::releaseUpdateHold(const std::optional<std::string>& shellBuild) {
  return holds_->releaseUpdateHold(shellBuild);
}

bool ServiceRuntime::webHoldsConfig() { return status_->webHoldsConfig(); }

std::expected<void, std::string> ServiceRuntime::republishRegistry(const std::string& reason) {
  if (auto* registry = family<RuntimeRegistry>()) return registry->republishRegistry(reason);
  return std::unexpected(nothingToPublishTo());
}

std::expected<yorv::YorvProviderStatus, std::string> ServiceRuntime::changeRegion(yorv::YorvProviderRegion to,
                                                                                  const RegionSetter& given) {
  // The region is written on the runtime queue while the person's request
  // waits for it: that write is the action's own and may ask the keyring to
  // unlock as the action may; nothing else the queue runs can.
  const RegionSetter set = [&given, action = KeyringAsk::current()] {
    // `action` was captured on the calling thread, while this body may run on the queue's, so it
    // is put in force here and only until `given` returns. `given` is held by reference: whoever
    // receives `set` must be done with it before changeRegion returns.
    const KeyringAsk::OnBehalf onBehalf(action);
    return given();
  };
  if (auto* embed = family<RuntimeEmbedPass>()) return embed->changeRegion(to, set);
  // Without an embedding pass none can hold the old region; the change
  // still waits its turn on the runtime queue.
  return core_->queue().syncResult([&] { return ProviderRegionChange::run(to, set, {}); });
}

yorv::YorvLibraryMode ServiceRuntime::modeForStatus() { return status_->modeForStatus(); }

std::optional<MCPRuntime::Endpoints> ServiceRuntime::mcpEndpoints(yorv::YorvMCPClient client) {
  auto e = status_->mcpEndpoints(client);
  if (!e) return std::nullopt;
  return Endpoints{e->port, e->python, e->server, e->wikiHome};
}

MCPRuntime::Identity ServiceRuntime::ensureLibraryIdentity() {
  if (auto* registry = family<RuntimeRegistry>()) return registry->ensureLibraryIdentity();
  return {Identity::Kind::failed, noIdentityJob};
}

std::optional<std::string> ServiceRuntime::wikiConnectRefusal() {
  // Without an attached bundle there is nothing to check, which counts as no refusal.
  if (!bundle_) return std::nullopt;
  return bundle_->wikiConnectRefusal("wiki");
}

}  // namespace helper
