// The agent clients that reach the library over MCP, the connection the
// launcher hands to the payload's server, and each client's registration.
#pragma once
#include "YorvCoder.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yorv {

enum class YorvMCPClient { claudeCode, codex, wiki };
YORV_ENUM(YorvMCPClient, {YorvMCPClient::claudeCode, "claude-code"}, {YorvMCPClient::codex, "codex"},
          {YorvMCPClient::wiki, "wiki"})

struct YorvMCPClients {
  // The agent harnesses, whose configuration the shell edits and into which it
  // installs skills.
  static constexpr std::array<YorvMCPClient, 2> harnesses{YorvMCPClient::claudeCode, YorvMCPClient::codex};

  static std::string display(YorvMCPClient client);
  static bool isHarness(YorvMCPClient client) { return client != YorvMCPClient::wiki; }
  // The name of the client's credential in the web process's token registry.
  static std::string registryTokenName(YorvMCPClient client) { return "mcp:" + std::string(rawValue(client)); }
};

struct YorvMCPConnection {
  std::int64_t port = 0;   // the web process's loopback port
  std::string credential;  // secret
  std::string python;      // absolute path of the payload's interpreter
  std::string server;      // absolute path of the script to run
  std::string client;      // raw value of the client; plain text
  std::optional<std::string> wikiHome;  // only for the wiki

  template <class IO>
  void fields(IO& io) {
    io("port", port);
    io("credential", credential);
    io("python", python);
    io("server", server);
    io("client", client);
    io("wikiHome", wikiHome);
  }
  bool operator==(const YorvMCPConnection&) const = default;
};
YORV_RECORD(yorv::YorvMCPConnection)

struct YorvMCPClientStatus {
  std::string client;  // raw value of the client; plain text
  bool registered = false;
  std::optional<std::string> lastConnect;  // ISO 8601
  std::vector<std::string> scopes;
  std::string launcherPath;
  std::optional<std::string> unknownReason;
  std::optional<bool> mayWrite;  // absent in existing mode
  std::optional<std::string> grantReason;
  // Why a client's credential could not be used: "locked" (the keyring is
  // locked) or "missing" (gone from the store although the client was
  // registered); absent when it was read.
  std::optional<std::string> credential;

  template <class IO>
  void fields(IO& io) {
    io("client", client);
    io("registered", registered);
    io("lastConnect", lastConnect);
    io("scopes", scopes);
    io("launcherPath", launcherPath);
    io("unknownReason", unknownReason);
    io("mayWrite", mayWrite);
    io("grantReason", grantReason);
    io("credential", credential);
  }
  bool operator==(const YorvMCPClientStatus&) const = default;
};
YORV_RECORD(yorv::YorvMCPClientStatus)

// The keyring's side of a client's status: `credential` is "locked" while the
// keyring holds the credential but keeps it locked, so the helper could not
// read it without asking the person, and "missing" once a registered client's
// credential is gone from the store.
struct YorvMCPCredentialState {
  static constexpr const char* locked = "locked";
  static constexpr const char* missing = "missing";
};

// mcp.status's value when the person pressed Refresh or Unlock at a locked
// client's row: for that status, and only then, the keyring may ask to be
// unlocked.
struct YorvMCPStatusValue {
  static constexpr const char* unlock = "unlock";
};

}  // namespace yorv
