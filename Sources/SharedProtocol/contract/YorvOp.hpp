// The closed list of operations a request may name, and the wire version rule.
#pragma once
#include "YorvCoder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yorv {

// A new operation needs an enumerator here, a pair in the table below and a higher kYorvOpCount.
// The order of the enumerators carries no meaning on the wire as long as requests use the raw
// texts.
enum class YorvOp {
  status, sessionToken, start, stop, openPage,
  secretStore, secretClear, secretDigest,
  providerStatus, providerStore, providerValidate, providerClear, providerRegion,
  libraryStatus, libraryProbe, libraryAttach, librarySetup, libraryProgress, libraryRetry,
  sourcesDiscover, sourcesRead, sourcesWrite,
  ingestStart, prepareUpdate,
  mcpConnect, mcpRegister, mcpRotate, mcpRevoke, mcpStatus, mcpGrant,
  embedStatus, embedEstimate, embedConfirm, embedRevoke, embedRunNow, embedPause, embedResume, embedRequeue,
  embedCheckAgain,
  libraryFacts, libraryExport, libraryMigrate,
  libraryBackupStatus, libraryBackupChoose, libraryBackupRun, libraryBackupRecoveryKey,
  libraryRestore, librarySwitch, libraryBackupFinish, libraryBackupClearLock,
  libraryEndQuery, updateRelease,
  prSyncStatus, prSyncSet,
  entitiesStatus, entitiesSet, entitiesDeleteModel,
  shutdown, ping,
};

// The texts are written by hand and not derived from the enumerators, so renaming an enumerator
// leaves its text alone, while editing a text changes what the other program has to send. Dots
// separate the group from the action and hyphens join words inside one part: embedRunNow is
// "embed.run-now" and libraryBackupClearLock is "library.backup.clear-lock".
YORV_ENUM(YorvOp,
  {YorvOp::status, "status"}, {YorvOp::sessionToken, "session.token"}, {YorvOp::start, "start"},
  {YorvOp::stop, "stop"}, {YorvOp::openPage, "open.page"},
  {YorvOp::secretStore, "secret.store"}, {YorvOp::secretClear, "secret.clear"},
  {YorvOp::secretDigest, "secret.digest"},
  {YorvOp::providerStatus, "provider.status"}, {YorvOp::providerStore, "provider.store"},
  {YorvOp::providerValidate, "provider.validate"}, {YorvOp::providerClear, "provider.clear"},
  {YorvOp::providerRegion, "provider.region"},
  {YorvOp::libraryStatus, "library.status"}, {YorvOp::libraryProbe, "library.probe"},
  {YorvOp::libraryAttach, "library.attach"}, {YorvOp::librarySetup, "library.setup"},
  {YorvOp::libraryProgress, "library.progress"}, {YorvOp::libraryRetry, "library.retry"},
  {YorvOp::sourcesDiscover, "sources.discover"}, {YorvOp::sourcesRead, "sources.read"},
  {YorvOp::sourcesWrite, "sources.write"},
  {YorvOp::ingestStart, "ingest.start"}, {YorvOp::prepareUpdate, "prepare.update"},
  {YorvOp::mcpConnect, "mcp.connect"}, {YorvOp::mcpRegister, "mcp.register"}, {YorvOp::mcpRotate, "mcp.rotate"},
  {YorvOp::mcpRevoke, "mcp.revoke"}, {YorvOp::mcpStatus, "mcp.status"}, {YorvOp::mcpGrant, "mcp.grant"},
  {YorvOp::embedStatus, "embed.status"}, {YorvOp::embedEstimate, "embed.estimate"},
  {YorvOp::embedConfirm, "embed.confirm"}, {YorvOp::embedRevoke, "embed.revoke"},
  {YorvOp::embedRunNow, "embed.run-now"}, {YorvOp::embedPause, "embed.pause"},
  {YorvOp::embedResume, "embed.resume"}, {YorvOp::embedRequeue, "embed.requeue"},
  {YorvOp::embedCheckAgain, "embed.check-again"},
  {YorvOp::libraryFacts, "library.facts"}, {YorvOp::libraryExport, "library.export"},
  {YorvOp::libraryMigrate, "library.migrate"},
  {YorvOp::libraryBackupStatus, "library.backup.status"}, {YorvOp::libraryBackupChoose, "library.backup.choose"},
  {YorvOp::libraryBackupRun, "library.backup.run"},
  {YorvOp::libraryBackupRecoveryKey, "library.backup.recovery-key"},
  {YorvOp::libraryRestore, "library.restore"}, {YorvOp::librarySwitch, "library.switch"},
  {YorvOp::libraryBackupFinish, "library.backup.finish"},
  {YorvOp::libraryBackupClearLock, "library.backup.clear-lock"},
  {YorvOp::libraryEndQuery, "library.end-query"}, {YorvOp::updateRelease, "update.release"},
  {YorvOp::prSyncStatus, "pr-sync.status"}, {YorvOp::prSyncSet, "pr-sync.set"},
  {YorvOp::entitiesStatus, "entities.status"}, {YorvOp::entitiesSet, "entities.set"},
  {YorvOp::entitiesDeleteModel, "entities.delete-model"},
  {YorvOp::shutdown, "shutdown"}, {YorvOp::ping, "ping"})

inline constexpr std::size_t kYorvOpCount = 59;
// Stops the build when a pair is added or removed without changing the count. It compares sizes
// only, so it does not notice a misspelled text.
static_assert(std::size(YorvEnumTable<YorvOp>::entries) == kYorvOpCount);

// The range of protocol versions this build speaks, with both ends included. minimumSupported must
// not exceed version, or accepts() would refuse every number.
struct YorvWire {
  static constexpr std::int64_t version = 7;
  static constexpr std::int64_t minimumSupported = 7;

  // With both constants at 7 only 7 passes, and 6 and 8 are refused. Raising version to 8 while
  // leaving the minimum at 7 would accept 7 and 8, so the minimum has to rise too when older
  // messages can no longer be understood.
  static constexpr bool accepts(std::int64_t v) { return v >= minimumSupported && v <= version; }
  // "protocol version <v> is not supported by this build (it speaks 7…7) — install the matching app and helper"
  static std::string incompatible(std::int64_t v);
};

}  // namespace yorv
