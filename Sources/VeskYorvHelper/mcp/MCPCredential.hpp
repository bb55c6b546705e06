// The agent clients' MCP side of the helper: the stable link to the launcher
// and the record of each client's last connection.
#pragma once
#include "YorvJSON.hpp"
#include "YorvMCPClient.hpp"

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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
  static void recordConnect(const std::string& appHomeRoot, yorv::YorvMCPClient client, double unixNow);

  static std::mutex& clock();
};

}  // namespace helper
