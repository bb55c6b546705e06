// The web process's launch: the listeners the helper binds and hands over,
// a new session token every start, the configuration as one JSON line on a
// pipe whose write end stays open as the child's lifeline, and the health
// wait on /healthz.
#pragma once
#include "runtime/RuntimeCore.hpp"
#include "runtime/ServiceLogs.hpp"

#include "YorvJSON.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvPages.hpp"
#include "core/Spawn.hpp"
#include "mcp/MCPCredential.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace helper {

// Everything the configuration record is made of, gathered by the launch.
struct WebConfigInputs {
  std::string sessionToken;
  std::string appHome;
  yorv::YorvLibraryResolution resolution;
  std::int64_t postgresPort = 0;                // managed: the postgres child's port
  std::optional<std::string> passwordFile;      // managed: role.pw; existing: only with a stored password
  std::optional<std::string> providerKey;       // together with the region
  std::optional<std::string> providerRegion;
  std::optional<std::string> consentMacKeyHex;  // managed only
  std::optional<yorv::Json> ledgerHead;         // managed only
  yorv::Json tokens = yorv::Json::array();
  std::optional<std::int64_t> browserPort;
  std::string browserUnavailable;
};

struct BrowserBinding {
  int fd = -1;
  std::optional<std::int64_t> port;
  std::string reason;  // empty when on
  bool taken = false;  // off because another program holds the chosen port
};

class WebLaunch {
 public:
  using Bind = std::function<YorvResult<Net::Listener>(int backlog, long port)>;

  WebLaunch(RuntimeCore& core, ServiceLogs& logs) : core_(core), logs_(logs) {}

  // The managed library's runtime-role check before the spawn, when present.
  std::function<YorvResult<>()> verifyRuntimeRoleAuthentication;
  // One health request may take this long; rounds are this far apart.
  double healthRequest = 3;
  double healthPause = 0.25;

  // The web role's launcher: returns once /healthz answered 200.
  YorvResult<> startWeb(double deadline);
  WaitOutcome waitForWeb(double timeout, const std::string& token, std::int64_t port);

  // The record, or the sentence that refuses the start.
  static YorvResult<yorv::Json> configRecord(const WebConfigInputs& in);
  static std::vector<std::string> sessionScopes(yorv::YorvLibraryMode mode);
  static BrowserBinding bindBrowserPort(const yorv::YorvPages& pages, yorv::YorvLibraryMode mode,
                                        const Bind& bind = Net::boundLoopbackListener);
  // The managed library's sentence for a missing or blank role.pw.
  static std::string missingPassword(const std::string& path);

 private:
  // The steps of `startWeb`.
  YorvResult<Net::Listener> holdWebListener();
  // The record's inputs and the per-client scopes to publish once served.
  YorvResult<std::pair<WebConfigInputs, MCPCredential::ScopeMap>> configInputs(const std::string& token);
  // The browser surface's listener (held for the run), -1 when off; notes
  // the port or the reason in `in`.
  int holdBrowserSurface(yorv::YorvLibraryMode mode, WebConfigInputs& in);
  YorvResult<std::int32_t> spawnWeb(int configReadFD, int browserFD, const std::string& log);
  // A start that did not become ready: the child stopped, nothing served.
  void abandonStart();

  RuntimeCore& core_;
  ServiceLogs& logs_;
};

}  // namespace helper
