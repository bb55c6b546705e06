// The MCP launcher's decisions, apart from the process it runs in: which
// client was asked for, how long to wait for the helper, what its answer
// means, and the server's exact command line and environment. The program
// (main.cpp) supplies the clock, the pause and the helper; tests supply their
// own.
#pragma once
#include "YorvMCPClient.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// A reply of the helper, or the sentence saying why there is none.
using Answer = std::expected<yorv::YorvResponse, std::string>;
using Environment = std::map<std::string, std::string>;

inline constexpr const char* forwardedFlags[] = {"--settings-probe"};
inline constexpr const char* clientFlag = "--client";

// The line written to standard error for every failure.
std::string failureLine(const std::string& sentence);

// The bundle folder of the launcher's resolved path (three components up).
std::string bundleOf(const std::string& executable);

// The client named by the first launcher argument that does not begin with
// "-", or the sentence for a missing or unknown one.
std::expected<yorv::YorvMCPClient, std::string> requestedClient(const std::vector<std::string>& launcherArguments);

// Everything after the client name (nothing when there is none).
std::vector<std::string> argumentsAfterClientName(const std::vector<std::string>& launcherArguments);

// The server's argument list, interpreter first: the wiki gets the arguments
// after its name; the others get the forwarded switches they were given, then
// "--client <name>".
std::vector<std::string> bridgeArguments(const std::string& python, const std::string& server,
                                         yorv::YorvMCPClient client,
                                         const std::vector<std::string>& launcherArguments);

// The server's whole environment; nothing of the launcher's own is passed on.
Environment serverEnvironment(const yorv::YorvMCPConnection& connection, yorv::YorvMCPClient client,
                              const std::string& home, const std::string& temporaryFolder);

// The "mcp.connect" request for a client.
yorv::YorvRequest connectRequest(yorv::YorvMCPClient client);

// What the wait needs from the world.
struct WaitWorld {
  std::function<double()> uptime;                 // seconds
  std::function<void(double)> sleep;              // seconds
  std::function<Answer(double timeout)> connect;  // one "mcp.connect"
};

inline constexpr double waitSeconds = 30.0;
inline constexpr double firstAskSeconds = 20.0;

// Asks once (20 s), then again about once a second while the helper answers
// that it is still opening, for at most 30 seconds from the start. Any failure
// to get a reply ends the wait.
Answer waitForConnection(const WaitWorld& world);

// The helper's final answer judged: the connection to hand over to, or the
// sentence to fail with.
std::expected<yorv::YorvMCPConnection, std::string> judge(const Answer& answer, yorv::YorvMCPClient client);

// The interpreter and the server must be there. Returns the sentence for the
// first that is not.
std::optional<std::string> missingPayload(const yorv::YorvMCPConnection& connection, yorv::YorvMCPClient client,
                                          const std::function<bool(const std::string&)>& isExecutableFile,
                                          const std::function<bool(const std::string&)>& exists);

// The one-time "waiting" notice of the wiki command: printed at most once,
// and never once the wait has ended.
class WaitNotice {
 public:
  explicit WaitNotice(std::function<void()> print) : print_(std::move(print)) {}
  // Prints after `seconds` on a thread of its own, unless ended first.
  void arm(double seconds);
  // Ends the wait: from now on the notice is never printed.
  void end();

 private:
  struct Shared {
    std::mutex lock;
    bool done = false;
  };
  std::function<void()> print_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace launcher
