// The agent clients' credentials as the helper last reported them, for the
// tray, the Integrations pane and the connection notice, and the watch that
// asks the helper again the moment its published record of the clients
// (run/mcp-status.json) changes: a credential the launcher was refused for
// shows at once, not at the next Refresh. The kernel watches the file, so
// nothing is read while it stays as it is.
#pragma once
#include "YorvMCPClient.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "health/HealthReport.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class FolderWatch;
}

namespace shell {

// The clients of the helper's last reply that listed them. Main queue only.
struct AgentCredentialStore {
  static constexpr std::string_view didChange = "AgentCredentialsDidChange";

  static const std::optional<std::vector<yorv::YorvMCPClientStatus>>& latest();
  // Posts `didChange` synchronously when the list differs from `latest`.
  static void update(std::vector<yorv::YorvMCPClientStatus> clients);

  // Raw client name → the `credential` the helper reported, for the clients
  // whose credential could not be used; in the list's order.
  static std::vector<std::pair<std::string, std::string>> flagged(const std::vector<yorv::YorvMCPClientStatus>& clients);
  // One "Needs attention" lane per flagged client, for the tray.
  static std::vector<HealthLane> lanes(const std::vector<yorv::YorvMCPClientStatus>& clients);

  // "Claude Code — not connected"
  static std::string notConnected(const std::string& client);
  // What is wrong and what to do, for the tray's lane and the notice.
  static std::string why(const std::string& client, const std::string& credential);
};

class AgentCredentialWatch : public std::enable_shared_from_this<AgentCredentialWatch> {
 public:
  // One request to the helper on a connection of its own; blocks.
  using Ask = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&)>;

  // The first wait after an ask that failed; each failure in a row doubles
  // it, up to `longestRetry`.
  static constexpr double firstRetry = 5;
  static constexpr double longestRetry = 120;

  // `background` runs the ask, never the main queue.
  static std::shared_ptr<AgentCredentialWatch> make(std::string appHome, Ask ask, std::shared_ptr<Executor> background);
  ~AgentCredentialWatch();

  // The kernel's watch on run/: readable when something there changed. The
  // Qt layer waits on it with the event loop and calls `folderChanged`;
  // -1 when the kernel gives no watch (then `tick` looks at every poll).
  int descriptor() const;
  // Main queue, when `descriptor` is readable. Takes the kernel's news and,
  // only when it was about the status file, reads the clients of the file;
  // when they differ from the last ones seen (the first file seen included),
  // asks "mcp.status" on the background executor and hands the reply's
  // clients to the store. One ask at a time: a change seen during one asks
  // once more after it. An ask that failed is asked again after a wait that
  // grows while it keeps failing.
  void folderChanged();
  // Main queue, at each status poll. Does nothing while the kernel watches
  // run/; until it can (the folder is not there yet), looks as
  // `folderChanged` does.
  void tick();

 private:
  AgentCredentialWatch(std::string appHome, Ask ask, std::shared_ptr<Executor> background);
  void look();
  void askNow();
  void answered(const std::expected<yorv::YorvResponse, std::string>& reply);

  std::string appHome_;
  Ask ask_;
  std::shared_ptr<Executor> background_;
  std::unique_ptr<platform::FolderWatch> watch_;
  std::optional<std::string> seen_;  // the "clients" member as compact JSON
  bool asking_ = false;
  bool again_ = false;
  int failures_ = 0;  // asks in a row that failed
  std::string lastFailure_;
  MainTimer retry_;
};

}  // namespace shell
