// The read-only connection scan: Claude Code's file with its user and project
// entries, the `.mcp.json` files of the project folders the user approved,
// and Codex through its own tool in a throw-away sandbox (manual scans only).
// Every entry is classified; every file goes through MCPSafePath; deadlines on
// an injected clock bound the whole scan. The answer is one JSON object per
// client, "claude-code" and "codex"; nothing is written.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connections/MCPSafePath.hpp"
#include "integrations/scan/ConnectionClassifier.hpp"
#include "integrations/scan/ConnectionCodexCLI.hpp"
#include "integrations/scan/ConnectionProcess.hpp"

namespace shell {

// Everything one scan hands to its stages.
struct ConnectionScanInputs {
  std::string home;
  std::optional<std::string> claudeConfigDir;
  std::optional<std::string> codexHome;
  std::optional<std::string> claudeCLI;
  std::optional<ConnectionVerifiedCLI> codexCLI;  // manual scans: the tool that verified
  ConnectionScanCode codexCLIRefusal = ConnectionScanCode::cliMissing;
  std::optional<std::string> codexCLIFound;
  // Background scans: the Codex candidate that verifies (looked at, never
  // run), so a stored manual result is kept while the tool is unchanged.
  std::optional<ConnectionVerifiedCLI> codexStampCLI;
  ConnectionClassifier classifier;
  ConnectionClassifier codexClassifier;
  std::string scanRootsPath;
  std::string appHome;
  std::string tempRoot;
  std::shared_ptr<const nlohmann::json> previousCodex;  // the last snapshot's "codex" object, if any
  double now = 0;  // wall time, Unix seconds
};

// The time the Codex stage may give its tool.
struct ConnectionScanBudget {
  double seconds = 9;
  double grace = 0.5;
};

// The rows of `codex mcp list --json`.
struct CodexListing {
  struct Row {
    ConnectionLaunch launch;
    bool enabled = true;
  };
  static std::variant<std::vector<Row>, ConnectionScanCode> parse(std::string_view data);
};

// Whether Claude Code would use a project's server.
struct ConnectionRepoApproval {
  static bool approved(const std::string& name, const nlohmann::json& project, const nlohmann::json& local);
};

struct ConnectionScanner {
  using Clock = std::function<double()>;
  // The process's system uptime.
  static double uptimeClock();

  struct ClaudeStage;
  struct RepoStage;

  // {"claude-code": …, "codex": …}.
  static nlohmann::json scan(const ConnectionScanInputs& inputs, bool manual, const ConnectionProcess::Runner& runCLI,
                             const Clock& clock = uptimeClock);
  static ClaudeStage scanClaude(const ConnectionScanInputs& inputs, ConnectionClassifier& classifier,
                                double deadline, const Clock& clock);
  static RepoStage scanRepos(const ConnectionScanInputs& inputs, const nlohmann::json& claudeRoot,
                             ConnectionClassifier& classifier, double deadline, const Clock& clock);
  static nlohmann::json scanCodex(const ConnectionScanInputs& inputs, bool manual, ConnectionClassifier& classifier,
                                  const ConnectionScanBudget& budget, double deadline,
                                  const ConnectionProcess::Runner& runCLI, const Clock& clock);

  // "device:inode:size:seconds.nanoseconds" of an opened file.
  static std::string stamp(const MCPSafePath::Opened& opened);
};

}  // namespace shell
