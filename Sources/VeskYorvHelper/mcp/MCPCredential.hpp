// The agent clients' MCP side of the helper: the stable link to the launcher,
// the record of each client's last connection, the clients' credentials in
// the secret store with their write grants, the tables that let a change be
// tried on the web process before it is committed, the token registry handed
// to the web process, and the status file published for it.
#pragma once
#include "YorvJSON.hpp"
#include "YorvMCPClient.hpp"
#include "YorvStamp.hpp"
#include "SecretStore.hpp"

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

struct MCPCredential {
  // ---- launcher link: <app home>/bin/vesk-mcp → <bundle>/Contents/MacOS/vesk-mcp

  // The launcher inside `bundle`, or inside the running program's bundle when
  // absent (beside the running program when it runs outside a bundle).
  static std::string launcherBundlePath(const std::optional<std::string>& bundle);

  // The link's destination; nothing when there is no symbolic link there.
  static std::optional<std::string> launcherLinkTarget();
  static std::optional<std::string> launcherLinkTarget(const std::string& appHomeRoot);

  // Re-creates the link to the launcher of `bundle` (or the running bundle);
  // returns the link path or a sentence. Leaves an old link in place when the
  // bundle carries no launcher.
  static std::expected<std::string, std::string> refreshLauncherLink(const std::optional<std::string>& bundle);
  static std::expected<std::string, std::string> refreshLauncherLink(const std::string& appHomeRoot,
                                                                     const std::optional<std::string>& bundle);

  // ---- connection record: run/mcp-connects.json, raw client name → ISO 8601 time

  // The record; empty when it is missing, unreadable, not JSON or holds a
  // value that is not text.
  static std::map<std::string, std::string> readConnects();
  static std::map<std::string, std::string> readConnects(const std::string& appHomeRoot);

  // Records now as the client's last connection. Failures are dropped: the
  // connection goes ahead without its record.
  static void recordConnect(yorv::YorvMCPClient client);
  // Writes an empty record ({}) where there is none yet, so that the record
  // is there beside the status file from the helper's first start on: the
  // shell's watch of the two follows each by its own inode and is never
  // woken by the folder's other files, which it would be while one of them
  // was missing (the kernel tells an arrival in a folder only by folder).
  // An existing record, or anything else at its place, is left alone;
  // failures are dropped.
  static void keepConnectionRecord(const std::string& appHomeRoot);
  static void recordConnect(const std::string& appHomeRoot, yorv::YorvMCPClient client, double unixNow);

  static std::mutex& clock();

  // ---- credentials: one secret-store item per client, never logged

  // The decoded content of one item.
  struct Record {
    std::string secret;                    // never empty
    std::optional<bool> mayWrite;          // absent: stored before the write switch existed
    std::vector<std::string> ignoredKeys;  // members a newer build left there, sorted
    bool operator==(const Record&) const = default;
  };

  // A credential change being tried on the web process, not yet committed.
  struct Staging {
    enum class Kind { secret, absent };
    Kind kind = Kind::absent;
    std::string secret;  // for `secret`: the new credential

    static Staging withSecret(std::string s) { return {Kind::secret, std::move(s)}; }
    static Staging removal() { return {Kind::absent, {}}; }
    bool operator==(const Staging&) const = default;
  };

  // Where a client's item lives in the secret store.
  struct Query {
    std::string service;  // <bundle id>.mcp.providers
    std::string account;  // the client's raw name
  };

  // Whether a client may write, and why not when that needs saying.
  struct Grant {
    bool allowed = false;
    std::optional<std::string> reason;
    bool operator==(const Grant&) const = default;
  };

  using ScopeMap = std::map<yorv::YorvMCPClient, std::vector<std::string>>;

  // Serialises every MCP operation and every connection (recursive).
  static std::recursive_mutex& operationLock();
  // Guards the staging tables and `served`; each accessor below holds it for
  // its one read or write only, never around store or file work.
  static std::mutex& stagingLock();
  // Serialises writers of run/mcp-status.json.
  static std::mutex& statusLock();

  static void stage(yorv::YorvMCPClient client, Staging change);
  static void unstage(yorv::YorvMCPClient client);
  static std::optional<Staging> staged(yorv::YorvMCPClient client);
  static void stageGrant(yorv::YorvMCPClient client, bool allowed);
  static void unstageGrant(yorv::YorvMCPClient client);
  static std::optional<bool> stagedGrant(yorv::YorvMCPClient client);
  // The scopes the running web process was given per client; absent while no
  // web process runs with a registry. Set and cleared by the runtime.
  static void setServed(std::optional<ScopeMap> scopes);
  static std::optional<ScopeMap> served();
  // The clients whose credential the keyring keeps locked, as the last read
  // that may not ask found it: the registry's last build, or the keyring
  // watch's look after the keyring changed. The status reports them.
  static void setLocked(yorv::YorvMCPClient client, bool locked);
  static std::set<yorv::YorvMCPClient> locked();
  // Whether a store status means the keyring holds the item but keeps it
  // locked (or the person did not unlock it).
  static bool isLockedStatus(platform::SecretStatus status);

  // A registered client whose item the store no longer holds: remembered
  // from the rebuild of the status file that found it gone until the item is
  // back or the person removes the client, and reported as its status's
  // `credential` "missing". Kept in run/mcp-missing.json under the app home,
  // so that the next start finds what was true before it: the status file
  // no longer says the client was registered once the loss was seen.
  static constexpr const char* missingFileName = "mcp-missing.json";
  static void noteMissing(const std::string& appHomeRoot, yorv::YorvMCPClient client);
  static void forgetMissing(const std::string& appHomeRoot, yorv::YorvMCPClient client);
  static bool missing(const std::string& appHomeRoot, yorv::YorvMCPClient client);

  static Query query(yorv::YorvMCPClient client);
  // "Ombrel Viraro — MCP credential for <display name>"
  static std::string label(yorv::YorvMCPClient client);
  // "read" (+ "agent-write") for the harnesses, "wiki-read" (+ "wiki-write") for the wiki.
  static std::vector<std::string> scopes(yorv::YorvMCPClient client, bool mayWrite);
  static std::string writeScope(yorv::YorvMCPClient client);

  // The stored text; absent when there is no item. A non-interactive read
  // fails at once where the store would need the user.
  static std::expected<std::optional<std::string>, std::string> readBlob(yorv::YorvMCPClient client,
                                                                         bool interactive);
  // The same with the store's status for a failure.
  static std::expected<std::optional<std::string>, platform::SecretStatus> readStored(yorv::YorvMCPClient client,
                                                                                      bool interactive);
  // "the keyring would not return the <client> credential: <what went wrong>"
  static std::string unreturned(yorv::YorvMCPClient client, platform::SecretStatus status);
  // Whether a failure of `read` is `unreturned` for a keyring that kept the
  // credential locked.
  static bool refusedAsLocked(yorv::YorvMCPClient client, const std::string& failure);
  static std::expected<Record, std::string> decode(std::string_view text, yorv::YorvMCPClient client);
  static std::expected<std::optional<Record>, std::string> readRecord(yorv::YorvMCPClient client);
  static std::expected<std::optional<std::string>, std::string> read(yorv::YorvMCPClient client);
  // The plain secret when `mayWrite` is absent, else {"secret":…,"write":…};
  // empty when the record cannot be serialised.
  static std::string encode(const Record& record);
  // Replaces the client's item in one step: on failure the previous item is
  // left exactly as it was.
  static std::expected<void, std::string> writeRecord(yorv::YorvMCPClient client, const Record& record);
  // Deletes the item; a missing item counts as deleted.
  static std::expected<void, std::string> revoke(yorv::YorvMCPClient client);

  static Grant recordWrites(const std::optional<Record>& record, yorv::YorvLibraryMode mode);
  static Grant writeGrant(yorv::YorvMCPClient client, yorv::YorvLibraryMode mode);
  static std::expected<void, std::string> storeGrant(yorv::YorvMCPClient client, bool allowed);
  static std::optional<bool> servedWrite(yorv::YorvMCPClient client);

  // One status per client, in client order, for the Integrations pane.
  static std::vector<yorv::YorvMCPClientStatus> statuses(yorv::YorvLibraryMode mode);
  static std::vector<yorv::YorvMCPClientStatus> statuses(yorv::YorvLibraryMode mode,
                                                         const std::string& appHomeRoot);

  // ---- token registry handed to the web process when it starts

  // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
  static std::string sha256(std::string_view text);

  struct RegistrySnapshot {
    yorv::Json tokens = yorv::Json::array();  // the "tokens" list of the start configuration
    ScopeMap clients;                         // becomes `served` once handed over
  };
  // The session entry (only for a non-empty token), then one entry per
  // included client; carries staged changes. Reads without ever asking the
  // person: a client whose credential cannot be read is left out (and
  // marked locked when the keyring keeps it locked), and the others go on.
  static std::expected<RegistrySnapshot, std::string> registrySnapshot(
      const std::optional<std::string>& sessionToken, const std::vector<std::string>& sessionScopes,
      yorv::YorvLibraryMode mode);

  // ---- status file run/mcp-status.json, rebuilt for the web process

  // Rebuilds the file from the secret store (without ever asking the user)
  // and the previous file; logs and returns the sentence on failure. A
  // client the previous file called registered whose item is gone is noted
  // missing, unless it is `removed`, the client the person just removed.
  static std::expected<void, std::string> publishStatus(const std::string& reason, const std::string& helperBuild);
  static std::expected<void, std::string> publishStatus(const std::string& reason, const std::string& helperBuild,
                                                        const std::string& appHomeRoot, double unixNow,
                                                        std::optional<yorv::YorvMCPClient> removed = std::nullopt);
};

}  // namespace helper
