// This app's two ledgers of what Connect did, under the app home:
// run/mcp-registrations.json (per client: the file changed, its backup, its
// digest right after, how the entry was written and when) and
// run/mcp-launchers.json (every launcher path ever written into a client's
// configuration). Both are read bounded without following links and replaced
// atomically with mode 0600.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// What one Connect did to one client's configuration.
struct MCPRegistrationRecord {
  std::string client;              // "claude-code" or "codex"
  std::string configPath;          // the configuration file the entry went into
  std::string backupPath;          // the backup taken just before
  std::string afterConnectDigest;  // SHA-256 of the file right after; "" when unreadable
  std::string tier;                // "cli" (the client's tool) or "json" (merged directly)
  std::string at;                  // ISO 8601 in UTC, whole seconds
  // The file before Connect, so that putting the backup back gives the same
  // file: its permission bits as four octal digits ("0644"), "missing" when
  // there was none, "" in a record written before this was kept.
  std::string configMode;
  bool operator==(const MCPRegistrationRecord&) const = default;
};

struct MCPRegistrationStore {
  using Records = std::map<std::string, MCPRegistrationRecord>;

  // A folder used in place of the app home; nothing in the app sets it.
  static std::optional<std::string> directoryOverride;

  // "<app home>/run/mcp-registrations.json"; makes "run" (0700) first, ignoring failure.
  static std::string file();
  // The records that decode, by client; a member that does not decode counts
  // as absent. Empty when the file is missing, refused or not a JSON object.
  static Records read();
  // The same for a registrations file elsewhere (another app home).
  static Records readFrom(const std::string& path);
  // Replaces the file's decodable members with `records`, keeping members
  // that do not decode as they are. Refuses, leaving the file alone, when it
  // exists but is not a JSON object this app can update.
  static std::expected<void, std::string> write(const Records& records);
  // Adds or replaces one record the same way.
  static std::expected<void, std::string> put(const MCPRegistrationRecord& record);

  // The record's six keys (and "configMode" when known) as one compact JSON object.
  static std::string encode(const MCPRegistrationRecord& record);
};

struct MCPLauncherHistory {
  // A folder used in place of the store's folder; nothing in the app sets it.
  static std::optional<std::string> directoryOverride;

  // "<app home>/run/mcp-launchers.json"; makes "run" like the store.
  static std::string file();
  // The remembered paths, oldest first; empty when missing, refused or not
  // an array of strings.
  static std::vector<std::string> read();
  // Appends a path not yet listed; an empty or known path writes nothing.
  static std::expected<void, std::string> remember(const std::string& path);
};

}  // namespace shell
