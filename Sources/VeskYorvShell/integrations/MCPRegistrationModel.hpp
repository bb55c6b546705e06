// The registration model of the agent-client integrations: the one class that
// registers this app's MCP launcher with agent clients and takes it out again.
// An instance asks the helper through its `send`, runs the clients' tools
// through its `run` and keeps the helper's last word on the registrations.
// What needs no state lives here as static members: backups, the ledgers of
// what Connect did and what the user chose, the Claude Code merge, the
// clients' command lines and the texts that tell a person what to do by hand.
// Every operation blocks its caller and answers a value; none throws.
#pragma once
#include "YorvMCPClient.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "integrations/MCPCommand.hpp"
#include "integrations/MCPRegistration.hpp"
#include "integrations/MCPRegistrationStore.hpp"
#include "integrations/MCPSearchAnswer.hpp"
#include "integrations/scan/ConnectionProcess.hpp"
#include "integrations/skills/SkillInstall.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class MCPConnectionScanScheduler;

enum class ConnectionIntent { enabled, notNow };

class MCPRegistrationModel final : public MCPUninstallPort {
 public:
  // Random bytes for a name; tests pass their own.
  using RandomBytes = std::function<std::string(std::size_t)>;
  // One request to the helper: its reply, or the sentence why there is none.
  using Send = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&)>;
  // Runs a client's tool; the argument vector begins with its path.
  using Run = std::function<MCPCommandResult(const std::vector<std::string>&)>;
  // A tool's name to its absolute path, when there is one.
  using Executable = std::function<std::optional<std::string>(const std::string&)>;
  // The launcher test: one search through the launcher, bounded by the time-out.
  using Probe =
      std::function<std::expected<MCPSearchSummary, std::string>(const std::string&, yorv::YorvMCPClient, double)>;

  static constexpr double toolTimeout = 60;
  static constexpr double toolGrace = 3;
  static constexpr double probeTimeout = 45;

  // Connect's (or the wiki command's Turn on) one sentence for a keyring
  // password prompt the person cancelled. A cancel changes nothing, so it
  // says what to do only where the client was not connected before (`inPlace`
  // false): a client whose credential the keyring holds, locked or not, or
  // one whose credential is gone, keeps its row's own words and their one
  // instruction, and the cancel says only that nothing was changed.
  static std::string keyringCancelled(yorv::YorvMCPClient client, bool inPlace = false);

  // Posted on the main queue after a Connect or Remove of any window that
  // did not fail, with the client's raw value under "client": a scan of the
  // client's configuration from before it may be out of date.
  static constexpr const char* didChangeConfiguration = "MCPRegistrationDidChangeConfiguration";
  static void configurationChanged(yorv::YorvMCPClient client);

  // What a client's configuration holds now, by entry name: entries that
  // start a current launcher of this app, an entry "vesk-memory" that starts
  // something else, and entries that start only an earlier launcher.
  struct IntegrationScan {
    std::vector<std::string> ours;
    std::vector<std::string> nameTaken;
    std::vector<std::string> stale;
    bool operator==(const IntegrationScan&) const = default;
  };

  // `run` defaults to MCPCommand::run (60 s, 3 s grace), `executable` to
  // MCPClientPaths::executable.
  explicit MCPRegistrationModel(Send send, Run run = {}, Executable executable = {});

  // The helper's last reported registrations; replaced by every reply that carries them.
  std::vector<yorv::YorvMCPClientStatus> clients;
  // Where skills go; nothing means the running shell's own place.
  std::optional<SkillInstall::Place> skillPlace;
  // Why the wiki command may not be turned on from here; default: a misplaced copy.
  std::function<std::optional<std::string>()> wikiPlacementRefusal;
  // The launcher test; default: MCPStdioProbe::search.
  Probe probe;
  // Seconds since boot for the test's elapsed time; default: platform::uptimeSeconds.
  std::function<double()> uptime;

  // ---- talking to the helper
  MCPRegistrationResult refresh() override;
  // The same, and with `unlocking` the helper may ask the keyring to unlock,
  // once (the person pressed Refresh at a client the keyring keeps locked).
  MCPRegistrationResult refresh(bool unlocking);
  std::optional<yorv::YorvMCPClientStatus> status(yorv::YorvMCPClient client) const;
  // The first launcher path any client reports.
  std::optional<std::string> launcherPath() const;
  // A warning while the helper has not read the library mode; nothing when Connect may go on.
  std::optional<MCPRegistrationResult> holdUntilModeKnown(yorv::YorvMCPClient client);
  MCPRegistrationResult connect(yorv::YorvMCPClient client);
  MCPRegistrationResult remove(yorv::YorvMCPClient client) override;
  MCPRegistrationResult turnOnWiki();
  MCPRegistrationResult turnOffWiki();
  MCPRegistrationResult test(yorv::YorvMCPClient client);
  MCPRegistrationResult rotate(yorv::YorvMCPClient client);
  MCPRegistrationResult setWrite(yorv::YorvMCPClient client, bool mayWrite);
  MCPBackups::Prune prune(const std::string& config, int keeping) override;

  // ---- reading and editing a client's entries
  std::expected<IntegrationScan, std::string> scanIntegration(yorv::YorvMCPClient client) const;
  // The app home's launcher link, the bundle's launcher and launcherPath(),
  // each as written and with its links resolved.
  std::set<std::string> ownedLauncherPaths() const;
  // Whether the entry starts an earlier launcher of this app and no current one.
  bool pointsAtAPreviousLauncher(const nlohmann::json& value) const;
  // Whether any string in the value (walking arrays and member values) is one
  // of the paths, as written or resolved.
  static bool pointsAt(const nlohmann::json& value, const std::set<std::string>& paths);
  // Deletes every Claude Code server entry that starts an owned launcher,
  // whatever its name, keeping everything else as it was.
  std::expected<void, std::string> removeFromClaudeJSON() const;

  // ---- the connection scan
  // One scan: reads the clients' configuration as the scanner does, numbers
  // the result after the snapshot on disk and publishes run/mcp-config-scan.json
  // (0600). Only a manual scan runs the Codex tool; without `runCLI` the
  // scan's own runner is used. `now` is Unix seconds.
  std::expected<void, std::string> scanConnections(bool manual, const ConnectionProcess::Runner& runCLI, double now);
  // The process's one scan scheduler, on the queue "connections-scan",
  // created on first use and never released.
  static std::shared_ptr<MCPConnectionScanScheduler> connectionScans();

  // ---- backups
  // Copies the configuration (zero bytes when missing) to a new file
  // "<path>.vesk-backup-<stamp>-<8 hex>" (0600) beside it, making the folder
  // first; the backup's path, or why not. `now` is seconds since 1970.
  static std::expected<std::string, std::string> makeBackup(const std::string& path);
  static std::expected<std::string, std::string> makeBackup(const std::string& path, double now,
                                                            const RandomBytes& random);
  // "2026-11-13T031500Z": the UTC time without colons.
  static std::string backupStamp(double now);

  // ---- ledgers
  // Records what Connect did (tier "cli" or "json"), with the file's digest as
  // it is now; the other clients' records stay.
  // `configMode` is the file's before Connect (see MCPRegistrationRecord).
  static std::expected<void, std::string> record(yorv::YorvMCPClient client, const std::string& configPath,
                                                 const std::string& backup, const std::string& tier,
                                                 const std::string& configMode = "");
  // What a record keeps of a file before Connect: its permission bits as four
  // octal digits, "missing" when there is none, "" when it cannot be told.
  static std::string configModeOf(const std::string& configPath);
  // Every remembered launcher path and, beside it, its links resolved.
  static std::set<std::string> recordedLauncherPaths();
  // Saves the user's choice for one client and configuration file under this
  // computer's identity; fails while the identity file is not there.
  static std::expected<void, std::string> recordIntent(ConnectionIntent intent, yorv::YorvMCPClient client,
                                                       const std::string& configPath, double now);
  // The last connection scan's file, bounded to 256 KiB; nothing when missing or refused.
  static std::optional<std::string> readScanSnapshot();
  // The configuration path the last scan saw for the client, else the default one normalised.
  static std::string scannedConfigPath(yorv::YorvMCPClient client);

  struct SavedScanRoots {
    std::vector<std::string> saved;    // normalised local folders
    std::vector<std::string> refused;  // as given
    std::expected<void, std::string> written;
  };
  // Replaces the project folders the scanner looks in with the acceptable ones.
  static SavedScanRoots saveScanRoots(const std::vector<std::string>& paths);
  // When the launcher last connected for the client, as the helper wrote it.
  static std::optional<std::string> launcherLastStarted(yorv::YorvMCPClient client);

  // ---- entries
  // Merges the "vesk-memory" entry into the Claude Code file, keeping every
  // other value, or leaves the file untouched and says why.
  static std::expected<void, std::string> mergeClaudeJSON(const std::string& launcher);
  // The client's tool's command line that adds the entry; empty for the wiki.
  static std::vector<std::string> addArgv(const std::string& cli, yorv::YorvMCPClient client,
                                          const std::string& launcher);
  // Puts the backup back over the configuration when nothing changed it since;
  // a sentence fragment beginning with a space that says what happened.
  static std::string undoConnect(yorv::YorvMCPClient client, const std::string& configPath,
                                 const std::string& backup, const std::string& configMode = "");
  // Puts a backup's bytes back over the configuration while it still matches
  // `expecting`, as the file was before Connect (`configMode`): no file when
  // there was none, an empty file when it was empty, its own permission bits.
  // A backup of zero bytes from a record that does not say is no file.
  static std::expected<void, std::string> putBack(const std::string& bytes, const std::string& configPath,
                                                  const std::string& configMode, const MCPFileSnapshot& expecting);

  // ---- texts
  // The text for a POSIX shell: single quotes when it holds one of " $ ` \ ! ',
  // else double quotes.
  static std::string shellQuoted(std::string_view text);
  // The text as a JSON string and as a TOML basic string, quotes included.
  static std::string jsonString(std::string_view text);
  static std::string tomlString(std::string_view text);
  static std::string instructions(yorv::YorvMCPClient client, const std::string& launcher);
  static std::string removalInstructions(yorv::YorvMCPClient client);
  static std::string credentialInstructions(yorv::YorvMCPClient client, const std::string& why);
  static std::string newSessionNote(yorv::YorvMCPClient client);
  static std::string testLauncherCaveat(yorv::YorvMCPClient client);
  // The wiki turn-off whose credential was not revoked, for the helper's
  // revocation state ("still-present" or anything else) and its reason.
  static MCPRegistrationResult wikiNotRevoked(const std::string& state, const std::string& reason);

 private:
  // What became of one request: no answer (the sentence), refused (the
  // helper's reason), or answered with the registrations.
  struct Asked {
    enum class Kind { none, refused, answered } kind;
    std::string sentence;
    yorv::YorvResponse reply;
  };
  struct Connected;
  struct ConnectPlan;
  Asked ask(yorv::YorvOp op, std::optional<yorv::YorvMCPClient> client, std::optional<std::string> value = {});
  // Connect's steps: up to the backup (hold, register, launcher, read, a
  // taken name, already connected), then the entry through the tool or the
  // merge, each success recorded.
  Connected connectEntry(yorv::YorvMCPClient client);
  std::expected<ConnectPlan, Connected> prepareConnect(yorv::YorvMCPClient client);
  Connected connectWithTool(const ConnectPlan& plan, const std::string& tool);
  Connected connectWithoutTool(const ConnectPlan& plan);
  Connected mergeInstead(const ConnectPlan& plan, const std::string& why);
  std::optional<Connected> recordOrUndo(const ConnectPlan& plan, const std::string& tier, const std::string& headline,
                                        const std::string& what);
  std::optional<std::string> entryMissing(const ConnectPlan& plan) const;
  static Connected connectFailed(std::string headline, std::string detail,
                                 std::optional<std::string> instructions = {});
  static Connected connectDone(MCPRegistrationResult::Kind kind, std::string headline, std::string detail);
  MCPRegistrationResult removeEntry(yorv::YorvMCPClient client);
  MCPRegistrationResult withSkills(MCPRegistrationResult result, yorv::YorvMCPClient client, bool connected) const;
  Send send_;
  Run run_;
  Executable executable_;
};

}  // namespace shell
