// One connection scan: its inputs gathered from the environment, the app home
// and the previous snapshot, the scanner run, the snapshot numbered and
// published, and one log line.
#include "integrations/MCPRegistrationModel.hpp"

#include "System.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "YorvSafeWrite.hpp"
#include "connections/MCPSafePath.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/scan/ConnectionCodexCLI.hpp"
#include "integrations/scan/ConnectionRecords.hpp"
#include "integrations/scan/ConnectionScanner.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "product/ShellBuild.hpp"
#include "registration/RegistrationOwnership.hpp"

#include <nlohmann/json.hpp>

namespace shell {

using nlohmann::json;

namespace {

constexpr std::int64_t kScanFileCap = 262144;

// Turns every outcome other than an opened file into nullopt, so callers treat a refused or failed
// read just like an absent file and carry on without it.
std::optional<std::string> readUnderAppHome(const std::string& appHome, const std::string& relative,
                                            const std::string& home) {
  auto outcome = MCPSafePath::openRegularFile(appHome + "/" + relative, appHome, kScanFileCap, false, std::nullopt, home);
  if (auto* opened = std::get_if<MCPSafePath::Opened>(&outcome)) return std::move(opened->data);
  return std::nullopt;
}

}  // namespace

// Fails only when the snapshot cannot be encoded or published. A client whose own status reports
// trouble is still a successful scan, since that status is part of what gets published.
std::expected<void, std::string> MCPRegistrationModel::scanConnections(bool manual,
                                                                       const ConnectionProcess::Runner& runCLI,
                                                                       double now) {
  const std::string home = platform::homeDirectory();
  const std::string appHome = AppHomePath::root();

  std::optional<std::string> sourceWindowDir;
  if (auto bytes = readUnderAppHome(appHome, "logs/migration/source-window.json", home)) {
    // With exceptions off, malformed text parses to a discarded value, which fails is_object, so a
    // damaged file leaves sourceWindowDir unset instead of ending the scan.
    auto window = json::parse(*bytes, nullptr, false);
    if (window.is_object() && window.contains("source_dir") && window["source_dir"].is_string())
      sourceWindowDir = window["source_dir"].get<std::string>();
  }
  const auto previous = readUnderAppHome(appHome, "run/mcp-config-scan.json", home);
  std::shared_ptr<const json> previousCodex;
  if (previous) {
    auto snapshot = json::parse(*previous, nullptr, false);
    // The null default makes a missing schema compare unequal to 2. The checks run from the
    // outside in, so each lookup happens only once its parent is known to be an object holding
    // that key.
    if (snapshot.is_object() && snapshot.value("schema", json()) == json(2) && snapshot.contains("clients") &&
        snapshot["clients"].is_object() && snapshot["clients"].contains("codex") &&
        snapshot["clients"]["codex"].is_object())
      previousCodex = std::make_shared<const json>(snapshot["clients"]["codex"]);
  }

  ConnectionScanInputs inputs;
  // The Codex tool: the first candidate that verifies stamps the stored
  // result in every scan; only a manual scan runs it.
  {
    const auto connectPath = executable_("codex");
    // Where it would start, judged once: what the checks judge is where it runs.
    const auto start = MCPClientPaths::toolStartFolder();
    std::vector<std::string> candidates;
    // Order decides the winner: the path found by executable_ is tried before the known folders,
    // and the loop stops at the first candidate that verifies.
    if (connectPath) candidates.push_back(*connectPath);
    for (const auto& folder : ConnectionCodexCLI::knownDirectories(home)) candidates.push_back(folder + "/codex");
    std::optional<ConnectionScanCode> kept;
    std::optional<std::string> found;
    for (const auto& candidate : candidates) {
      auto verdict = ConnectionCodexCLI::verify(candidate, home, connectPath, start.value_or(""));
      if (auto* cli = std::get_if<ConnectionVerifiedCLI>(&verdict)) {
        inputs.codexStampCLI = *cli;
        break;
      }
      const auto code = std::get<ConnectionScanCode>(verdict);
      // A missing candidate leaves neither a code nor a path behind, so when all of them are
      // missing the refusal below falls back to cliMissing and no found path is given.
      if (code == ConnectionScanCode::cliMissing) continue;
      kept = code;
      if (!found) found = candidate;
    }
    // A background scan leaves codexCLI empty even when a candidate verified; only codexStampCLI
    // carries it then. In a manual scan the refusal may still hold an earlier candidate's code
    // although a later one verified.
    if (manual) {
      inputs.codexCLI = inputs.codexStampCLI;
      inputs.codexCLIRefusal = kept.value_or(ConnectionScanCode::cliMissing);
      inputs.codexCLIFound = inputs.codexStampCLI ? std::optional(inputs.codexStampCLI->path) : found;
    }
  }

  const auto owned = ownedLauncherPaths();
  const auto recorded = recordedLauncherPaths();
  const std::string bundle = RegistrationOwnership::mainBundlePath();
  // Both classifiers get the same paths and differ only in the client name. Their home is the
  // normalized form, while inputs.home keeps the string as the platform gave it.
  auto classifier = [&](const char* client) {
    ConnectionClassifier c;
    c.client = client;
    c.home = MCPSafePath::normalize(home);
    c.owned = owned;
    c.recorded = recorded;
    c.bundlePath = bundle;
    c.sourceWindowDir = sourceWindowDir;
    return c;
  };
  inputs.home = home;
  inputs.claudeConfigDir = MCPClientPaths::environment("CLAUDE_CONFIG_DIR");
  inputs.codexHome = MCPClientPaths::environment("CODEX_HOME");
  inputs.claudeCLI = executable_("claude");
  inputs.classifier = classifier("claude-code");
  inputs.codexClassifier = classifier("codex");
  inputs.scanRootsPath = appHome + "/state/connection-scan-roots.json";
  inputs.appHome = appHome;
  inputs.tempRoot = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID()).value_or("");
  inputs.previousCodex = previousCodex;
  inputs.now = now;

  const json clients = ConnectionScanner::scan(inputs, manual, runCLI ? runCLI : ConnectionProcess::runner(0.5));
  // The number continues from the raw text of the previous snapshot, apart from the schema check
  // above: a previous generation of 41 makes this one 42.
  const std::int64_t generation = ConnectionSnapshot::previousGeneration(previous) + 1;
  auto bytes = ConnectionSnapshot::encode(clients, generation, yorv::iso8601(now), ShellBuild::number());
  // Returning here comes before the publish call, so the snapshot already on disk stays in place
  // when the new one cannot be encoded.
  if (!bytes) {
    AppLog::write("connections scan: the snapshot could not be encoded under its cap");
    return std::unexpected("the result could not be written down under its size limit");
  }
  // The outcome is kept rather than tested at once, so that the summary built next reaches the log
  // whether or not publishing worked. Mode 0600 limits the file to its owner.
  auto published = yorv::YorvSafeWrite::publish(*bytes, appHome, {"run"}, "mcp-config-scan.json", 0600);

  std::string summary;
  // Builds one part per client, joined by spaces: status S for the first and status T with error
  // code E for the second give "claude-code=S codex=T/E". A status that is absent or not a string
  // shows as "?".
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    const auto& client = it.value();
    std::string part = it.key() + "=" +
                       (client.contains("status") && client["status"].is_string() ? client["status"].get<std::string>()
                                                                                    : "?");
    if (client.contains("error_code") && client["error_code"].is_string())
      part += "/" + client["error_code"].get<std::string>();
    summary += (summary.empty() ? "" : " ") + part;
  }
  if (!published) {
    AppLog::write("connections scan " + std::to_string(generation) + ": " + summary + "; the snapshot was not published");
    // The publish error goes back unchanged; when the scheduler ran the scan, it posts this text
    // under "reason".
    return std::unexpected(published.error());
  }
  AppLog::write("connections scan " + std::to_string(generation) + " (" + (manual ? "manual" : "background") +
                "): " + summary);
  return {};
}

}  // namespace shell
