// The model's ledgers: what Connect did, the launcher paths it wrote, the
// user's choices and the folders the connection scan may look in.
#include "integrations/MCPRegistrationModel.hpp"

#include "YorvFormat.hpp"
#include "YorvSafeWrite.hpp"
#include "connections/AgentConnections.hpp"
#include "connections/ConnectionIntentRecord.hpp"
#include "connections/MCPSafePath.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/scan/ConnectionRecords.hpp"
#include "integrations/scan/ConnectionRowPlan.hpp"
#include "product/AppHomePath.hpp"
#include "Files.hpp"
#include "System.hpp"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

constexpr std::int64_t kScanSnapshotCap = 256 * 1024;
constexpr std::int64_t kIntentCap = 256 * 1024;
constexpr std::int64_t kConnectsCap = 64 * 1024;

// A file of this app's own below the app home, bounded, never through a link.
std::optional<std::string> readOwnFile(const std::string& relative, std::int64_t cap) {
  const std::string home = AppHomePath::root();
  // A missing, oversized or otherwise refused file all end as nothing, so callers cannot tell
  // these apart. The app home is passed along as the root the file has to lie under.
  auto outcome = MCPSafePath::openRegularFile(home + "/" + relative, home, cap, false, std::nullopt,
                                              MCPSafePath::defaultHome());
  if (auto* opened = std::get_if<MCPSafePath::Opened>(&outcome)) return std::move(opened->data);
  return std::nullopt;
}

}  // namespace

// Call this after the entry has been written: the digest is taken from the file as it is now,
// while `backup` and `configMode` describe it before Connect.
std::expected<void, std::string> MCPRegistrationModel::record(yorv::YorvMCPClient client,
                                                              const std::string& configPath,
                                                              const std::string& backup, const std::string& tier,
                                                              const std::string& configMode) {
  MCPRegistrationRecord r;
  r.configMode = configMode;
  r.client = std::string(yorv::rawValue(client));
  r.configPath = configPath;
  r.backupPath = backup;
  // A missing file gets the digest of zero bytes, the same as an empty one. On any other read
  // failure no digest is set, and the record is stored without it.
  auto read = MCPConfigFile::read(configPath);
  if (auto* bytes = std::get_if<std::string>(&read))
    r.afterConnectDigest = MCPDigest::sha256(*bytes);
  else if (std::holds_alternative<MCPConfigFile::Missing>(read))
    r.afterConnectDigest = MCPDigest::sha256("");
  r.tier = tier;
  r.at = yorv::iso8601(platform::unixNow());
  return MCPRegistrationStore::put(r);
}

// Both forms are kept because an entry may name the link or its target. A path that no longer
// resolves stays in as written.
std::set<std::string> MCPRegistrationModel::recordedLauncherPaths() {
  std::set<std::string> out;
  for (const auto& path : MCPLauncherHistory::read()) {
    out.insert(path);
    if (auto resolved = platform::realPath(path)) out.insert(*resolved);
  }
  return out;
}

// Reads the existing choices, merges this one in and publishes the whole file again. Two
// overlapping calls could therefore lose one of the choices.
std::expected<void, std::string> MCPRegistrationModel::recordIntent(ConnectionIntent intent,
                                                                    yorv::YorvMCPClient client,
                                                                    const std::string& configPath, double now) {
  const std::string home = AppHomePath::root();
  // The key is read first because a choice is filed under this computer's identity. Without it
  // nothing is written.
  auto key = AgentConnectionFiles::readMachineKey(home + "/.machine_key");
  if (!key)
    return std::unexpected(
        "this computer's identity file is not there yet, so the choice could not be saved. Try again once the library "
        "has started.");
  auto existing = readOwnFile("state/connection-intent.json", kIntentCap);
  // `existing` is empty when the file is missing or was refused, so the merge must cope with
  // having no earlier choices.
  auto bytes = ConnectionIntentRecord::merge(existing, *key, std::string(yorv::rawValue(client)), configPath,
                                             intent == ConnectionIntent::notNow ? "not_now" : "enabled",
                                             yorv::iso8601(now));
  if (!bytes) return std::unexpected("the choice could not be encoded");
  return yorv::YorvSafeWrite::publish(*bytes, home, {"state"}, "connection-intent.json", 0600);
}

std::optional<std::string> MCPRegistrationModel::readScanSnapshot() {
  return readOwnFile("run/mcp-config-scan.json", kScanSnapshotCap);
}

std::string MCPRegistrationModel::scannedConfigPath(yorv::YorvMCPClient client) {
  // A snapshot that is missing, does not yield this client or has an empty path falls back to the
  // default location.
  auto found = ConnectionRowPlan::Found::from(readScanSnapshot(), std::string(yorv::rawValue(client)));
  if (found && !found->configPath.empty()) return found->configPath;
  return MCPSafePath::normalize(MCPClientPaths::configPath(client));
}

// A refused folder does not fail the call. It is reported back as the person gave it, while
// accepted ones are saved in resolved form.
MCPRegistrationModel::SavedScanRoots MCPRegistrationModel::saveScanRoots(const std::vector<std::string>& paths) {
  SavedScanRoots out;
  const std::string home = platform::homeDirectory();
  for (const auto& path : paths) {
    // Links are resolved before the check, so a folder is judged by where it really is. One that
    // does not exist cannot be resolved and is refused.
    auto resolved = platform::realPath(path);
    if (!resolved) {
      out.refused.push_back(path);
      continue;
    }
    std::string normal = MCPSafePath::normalize(*resolved);
    if (MCPSafePath::localDirectoryRefusal(normal, home))
      out.refused.push_back(path);
    else
      out.saved.push_back(std::move(normal));
  }
  // Encoded even when every folder was refused, so an empty list then replaces the earlier one.
  auto bytes = ConnectionScanRoots::encode(out.saved);
  if (!bytes) {
    out.written = std::unexpected("the folder list could not be encoded");
    return out;
  }
  out.written = yorv::YorvSafeWrite::publish(*bytes, AppHomePath::root(), {"state"}, "connection-scan-roots.json",
                                             0600);
  return out;
}

std::optional<std::string> MCPRegistrationModel::launcherLastStarted(yorv::YorvMCPClient client) {
  auto bytes = readOwnFile("run/mcp-connects.json", kConnectsCap);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends as nothing on the next line.
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find(std::string(yorv::rawValue(client)));
  // A value that is not a string is treated like a missing one, because `get` would throw on it.
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace shell
