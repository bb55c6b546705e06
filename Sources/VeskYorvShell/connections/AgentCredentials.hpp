// The agent clients' credentials as the helper last reported them, for the
// tray, the Integrations pane and the connection notice, and the watch that
// asks the helper again the moment its published record of the clients
// (run/mcp-status.json) or of the launcher's connections
// (run/mcp-connects.json) changes: a credential the launcher was refused for,
// or a client's last connection, shows at once, not at the next Refresh. The
// kernel watches the files, so nothing runs on the main thread while they
// stay as they are.
#pragma once
#include "YorvMCPClient.hpp"
#include "connections/AgentClientState.hpp"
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
#include <thread>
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

  // The first wait after an ask that failed; each failure in a row doubles
  // it, up to `longestRetry`.
  static constexpr double firstRetry = 5;
  static constexpr double longestRetry = 120;

  // `background` runs the ask, never the main queue. A thread of the watch's
  // own sleeps until the kernel reports run/mcp-status.json or
  // run/mcp-connects.json written, renamed into place or removed (each file
  // is watched by its own inode, so news of the folder's other files does
  // not wake it while both are there), and has the main queue read
  // the status file's clients and the connection record then; when either
  // differs from the last seen (the first status file seen included), it
  // asks "mcp.status" on the background executor and hands the reply's
  // clients, with each one's last connection, to the store. One ask at a time: a change seen during one asks once more
  // after it. An ask that failed is asked again after a wait that grows
  // while it keeps failing.
  static std::shared_ptr<AgentCredentialWatch> make(std::string appHome, Ask ask, std::shared_ptr<Executor> background);
  // Main queue; ends the thread.
  ~AgentCredentialWatch();

  // Main queue, at each status poll. Does nothing while the kernel watches
  // run/; until it can (the folder is not there yet), looks at the file.
  void tick();

 private:
  AgentCredentialWatch(std::string appHome, Ask ask, std::shared_ptr<Executor> background);
  void listen();
  void look();
  void askNow();
  void answered(const std::expected<yorv::YorvResponse, std::string>& reply);

  std::string appHome_;
  Ask ask_;
  std::shared_ptr<Executor> background_;
  std::unique_ptr<platform::FolderWatch> watch_;
  struct Seen {
    std::optional<std::string> clients;   // the status file's "clients" member as compact JSON
    std::optional<std::string> connects;  // the connection record as it was read
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> seen_;
  bool asking_ = false;
  bool again_ = false;
  int failures_ = 0;  // asks in a row that failed
  std::string lastFailure_;
  MainTimer retry_;
  std::thread listener_;
};

}  // namespace shell
