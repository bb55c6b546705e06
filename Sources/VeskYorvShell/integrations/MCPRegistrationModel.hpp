// The registration model of the agent-client integrations: the one class that
// registers this app's MCP launcher with agent clients and takes it out again.
// What it does without any state of its own lives here as static members:
// backups, the ledgers of what Connect did and what the user chose, the
// Claude Code merge, the clients' command lines and the texts that tell a
// person what to do by hand. Every operation blocks its caller and answers a
// value; none throws.
#pragma once
#include "YorvMCPClient.hpp"
#include "integrations/MCPRegistration.hpp"
#include "integrations/MCPRegistrationStore.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class ConnectionIntent { enabled, notNow };

class MCPRegistrationModel {
 public:
  // Random bytes for a name; tests pass their own.
  using RandomBytes = std::function<std::string(std::size_t)>;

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
  static std::expected<void, std::string> record(yorv::YorvMCPClient client, const std::string& configPath,
                                                 const std::string& backup, const std::string& tier);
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
                                 const std::string& backup);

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
};

}  // namespace shell
