/*
 * Restarts the web role with the rest of its chain so that the new process reads fresh settings,
 * and separately obtains a library identity. republishRegistry enters the runtime queue, checks
 * the lane there and hands over to restartForRegistryLocked, which stops the whole chain and
 * starts it again in plan order. ensureLibraryIdentity runs the backup command and turns its exit
 * status and summary into ok, busy or failed.
 */
#include "service/RuntimeRegistry.hpp"
#include "YorvJSON.hpp"

#include "YorvCopy.hpp"
#include "backup/LibraryBackup.hpp"

namespace helper {

using yorv::YorvHealth;
using yorv::YorvRole;

bool RuntimeRegistry::webRunning() {
  return core_.withState([](LockedState& s) {
    auto it = s.lanes.find(YorvRole::web);
    return it != s.lanes.end() && (it->second.health == YorvHealth::ready || it->second.health == YorvHealth::starting);
  });
}

std::expected<void, std::string> RuntimeRegistry::republishRegistry(const std::string& reason) {
  // Asked on the queue, not before it: a restart the helper makes itself
  // (the keyring unlocked) runs there as one piece, with web's lane down in
  // its middle, and a request that lands then waits for it to end (as long
  // as web's start may take) instead of finding web "not running".
  return core_.queue().syncResult([&]() -> std::expected<void, std::string> {
    if (!webRunning()) return std::unexpected(nothingToPublishTo());
    return restartForRegistryLocked(reason);
  });
}

std::expected<void, std::string> RuntimeRegistry::restartForRegistryLocked(const std::string& reason) {
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  const auto chain = Plan::chain(YorvRole::web, mode);
  std::string roles;
  for (const auto& spec : chain) roles += (roles.empty() ? "" : ", ") + std::string(yorv::rawValue(spec.role));
  core_.log("restarting " + roles + " to publish a new registry (" + reason + ")");
  stop_.stopSpecsLocked(chain, reason);

  for (const auto& spec : chain) {
    if (auto started = core_.startService(spec); !started) {
      const std::string error = started.error().description();
      // One failure takes down the whole chain again, including services this loop had already
      // brought back. The failed lane is painted after this stop, so that the stop cannot
      // overwrite it.
      stop_.stopSpecsLocked(chain, "a registry republish failed to restart web");
      yorv::YorvLane lane;
      lane.health = YorvHealth::failed;
      lane.reason = yorv::YorvCopy::restarting(YorvRole::web);
      lane.recovery = std::string(yorv::YorvCopy::restartingStep);
      lane.restarts = core_.restarts(YorvRole::web);
      lane.detail = error + ". The web process did not start. Its log is at " + core_.logPath(YorvRole::web) + ".";
      core_.setLane(YorvRole::web, lane);
      // The long-lived roles enter the supervised set although they are down, and the phase
      // becomes starting, not failed, in keeping with the lane's restarting text.
      for (const auto& c : chain)
        if (c.kind == ServiceKind::longLived) core_.queueState().supervised.insert(c.role);
      core_.setPhase(yorv::YorvPhase::starting);
      return std::unexpected("the web process did not come back: " + error);
    }
    // Other kinds have no lasting process to show as ready or to supervise.
    if (spec.kind != ServiceKind::longLived) continue;
    core_.setLane(spec.role, core_.readyLane(spec.role));
    core_.queueState().supervised.insert(spec.role);
  }
  if (core_.slots().syncCLIEnvironment) core_.slots().syncCLIEnvironment(core_.phase());
  return {};
}

MCPRuntime::Identity RuntimeRegistry::ensureLibraryIdentity() {
  using Kind = MCPRuntime::Identity::Kind;
  if (LibraryBackup::readIdentity(core_.appHome())) return {Kind::ok, {}};
  auto ran = backup_.command().backupCommand({"ensure-identity", "--app-home", core_.appHome()}, std::nullopt,
                                             identityTimeout);
  backup_.records().appendBackupLog(ran.stdoutText + ran.stderrText);
  auto summary = LibraryBackup::summary(ran.stdoutText);
  // A missing summary, a missing key and a value that is not a string all give nullopt, so the
  // tests below need no checks of their own.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!summary || !summary->is_object()) return std::nullopt;
    auto it = summary->find(key);
    if (it == summary->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Status 3 means busy whatever the summary says, while ok needs both status 0 and state "ok".
  // Status 0 with state "busy" is busy, status 1 with a reason fails with that reason, and status
  // 0 without a summary fails as "exit 0".
  if (ran.status == 3) return {Kind::busy, {}};
  if (ran.status == 0 && text("state") == std::optional<std::string>("ok")) return {Kind::ok, {}};
  if (summary) {
    if (text("state") == std::optional<std::string>("busy")) return {Kind::busy, {}};
    if (auto reason = text("reason")) return {Kind::failed, *reason};
  }
  return {Kind::failed, "exit " + std::to_string(ran.status)};
}

}  // namespace helper
