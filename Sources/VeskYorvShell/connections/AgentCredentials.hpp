// The agent clients' credentials as the helper last reported them, for the
// tray, the Integrations pane and the connection notice, and the watch that
// asks the helper again the moment its published record of the clients
// (run/mcp-status.json) changes: a credential the launcher was refused for
// shows at once, not at the next Refresh.
#pragma once
#include "YorvMCPClient.hpp"
#include "connections/AgentClientState.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "health/HealthReport.hpp"
#include "queues/MainQueue.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The tray's "Needs attention" lanes: one per client whose credential is
  // gone, and one for a locked keyring, whichever clients it keeps locked
  // (unlocking it once serves them all). Their words are the clients' own
  // states' (AgentClientState), as every other place says them.
  static std::vector<HealthLane> lanes(const std::vector<yorv::YorvMCPClientStatus>& clients);
  static constexpr const char* lockedLaneTitle = "Keyring locked";
};

class AgentCredentialWatch : public std::enable_shared_from_this<AgentCredentialWatch> {
 public:
  // One request to the helper on a connection of its own; blocks.
  using Ask = std::function<std::expected<yorv::YorvResponse, std::string>(const yorv::YorvRequest&)>;

  // `background` runs the ask, never the main queue.
  static std::shared_ptr<AgentCredentialWatch> make(std::string appHome, Ask ask, std::shared_ptr<Executor> background);

  // Main queue, at each status poll. Reads the clients of the status file;
  // when they differ from the last ones seen (the first file seen included),
  // asks "mcp.status" on the background executor and hands the reply's
  // clients to the store. One ask at a time: a change seen during one asks
  // once more after it.
  void tick();

 private:
  AgentCredentialWatch(std::string appHome, Ask ask, std::shared_ptr<Executor> background);
  void askNow();

  std::string appHome_;
  Ask ask_;
  std::shared_ptr<Executor> background_;
  std::optional<std::string> seen_;  // the "clients" member as compact JSON
  bool asking_ = false;
  bool again_ = false;
};

}  // namespace shell
