/*
 * Turns the launcher's arguments and the helper's reply into either the server's command line and
 * environment or a sentence to fail with. The client is picked first, the request is repeated
 * while the reply counts as waitable, and the last reply is judged before its paths are checked
 * and used. These steps keep no state between calls and reach the clock, the helper and the disk
 * through callbacks. Only the notice shares state with another thread, behind a mutex.
 */
#include "LauncherCore.hpp"

#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "YorvOp.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace launcher {

using yorv::YorvMCPClient;

namespace {

// Gives a position, not the name, so that reading the client and taking the arguments after it
// split the list at the same place: {"--settings-probe", "codex", "x"} gives 1. An empty argument
// counts as the name.
std::optional<std::size_t> clientNameIndex(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!args[i].starts_with("-")) return i;
  return std::nullopt;
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string failureLine(const std::string& sentence) { return "vesk-mcp: " + sentence + "\n"; }

// Works on the text alone, so links must be resolved beforehand. "/Apps/V.app/Contents/MacOS/tool"
// gives "/Apps/V.app"; "a/b/c" runs out of slashes in the third round and gives an empty string.
std::string bundleOf(const std::string& executable) {
  std::string p = executable;
  for (int i = 0; i < 3; ++i) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    p.resize(slash);
  }
  return p.empty() ? "/" : p;
}

std::expected<YorvMCPClient, std::string> requestedClient(const std::vector<std::string>& args) {
  auto at = clientNameIndex(args);
  if (!at)
    return std::unexpected(
        "no client name. Ombrel Viraro writes this argument into the harness configuration; re-run Connect in "
        "Settings \u203a Integrations.");
  if (auto c = yorv::fromRaw<YorvMCPClient>(args[*at])) return *c;
  std::string known;
  // Written out by hand: a client added to the enum stays out of the sentence until it is named
  // here too.
  for (auto c : {YorvMCPClient::claudeCode, YorvMCPClient::codex, YorvMCPClient::wiki}) {
    if (!known.empty()) known += ", ";
    known += yorv::rawValue(c);
  }
  return std::unexpected("client unknown: " + args[*at] + ". Known clients: " + known);
}

std::vector<std::string> argumentsAfterClientName(const std::vector<std::string>& args) {
  auto at = clientNameIndex(args);
  if (!at) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(*at) + 1, args.end()};
}

std::vector<std::string> bridgeArguments(const std::string& python, const std::string& server, YorvMCPClient client,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> out{python, server};
  if (client == YorvMCPClient::wiki) {
    auto rest = argumentsAfterClientName(args);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Going through the known flags, not the arguments, drops an unlisted switch, passes a repeated
  // one once, and finds it on either side of the client name.
  for (const char* flag : forwardedFlags)
    if (std::find(args.begin(), args.end(), flag) != args.end()) out.emplace_back(flag);
  out.emplace_back(clientFlag);
  out.emplace_back(yorv::rawValue(client));
  return out;
}

Environment serverEnvironment(const yorv::YorvMCPConnection& c, YorvMCPClient client, const std::string& home,
                              const std::string& temporaryFolder) {
  auto slash = c.server.rfind('/');
  const std::string certifi =
      (slash == std::string::npos ? std::string() : c.server.substr(0, slash + 1)) + "certifi-cacert.pem";
  Environment env{
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", home},
      {"LANG", "C"},
      {"LC_ALL", "C"},
      {"TMPDIR", temporaryFolder},
      {"PYTHONNOUSERSITE", "1"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      {"VESK_API_URL", "http://127.0.0.1:" + std::to_string(c.port)},
      {"VESK_API_TOKEN", c.credential},
      {"VESK_HARNESS", c.client},
      {"VESK_AGENT_NAME", c.client},
      {"SSL_CERT_FILE", certifi},
      {"REQUESTS_CA_BUNDLE", certifi},
  };
  if (client == YorvMCPClient::wiki) {
    env["PYTHONUTF8"] = "1";
    // An absent or empty home leaves the variable unset, not set to nothing.
    if (c.wikiHome && !c.wikiHome->empty()) env["VESK_WIKI_HOME"] = *c.wikiHome;
  }
  return env;
}

yorv::YorvRequest connectRequest(YorvMCPClient client) {
  return yorv::YorvRequest(yorv::YorvOp::mcpConnect, std::nullopt, std::nullopt, std::string(yorv::rawValue(client)));
}

Answer waitForConnection(const WaitWorld& world) {
  const double deadline = world.uptime() + waitSeconds;
  Answer answer = world.connect(firstAskSeconds);
  while (answer && !answer->ok && yorv::YorvCopy::mcpWaitable(answer->error)) {
    // The pause takes a second, so with no more than that left another ask could not fit.
    if (deadline - world.uptime() <= 1.0) break;
    world.sleep(1.0);
    const double remaining = deadline - world.uptime();
    // Measured again because the pause can overrun; an ask gets at least one second.
    if (remaining < 1.0) break;
    // If the first reply came after 15 s, the pause ends at 16 and this ask gets 14 s, not 20,
    // which keeps the whole wait within the deadline.
    answer = world.connect(std::min(remaining, firstAskSeconds));
  }
  return answer;
}

std::expected<yorv::YorvMCPConnection, std::string> judge(const Answer& answer, YorvMCPClient client) {
  if (!answer)
    return std::unexpected("Could not contact the Ombrel Viraro helper. (" + answer.error() +
                           ") Open the app if it\u2019s closed. If it\u2019s open, check whether your client can "
                           "reach local services.");
  const auto& r = *answer;
  // The version comes first: the other fields of a reply in another version are not interpreted.
  if (r.v != yorv::YorvWire::version) return std::unexpected(yorv::YorvWire::incompatible(r.v));
  if (r.ok && r.mcp) {
    const auto& c = *r.mcp;
    // A connection for the wiki must name both the wiki client and its script; otherwise a
    // different server would be started with the wiki's arguments.
    if (client == YorvMCPClient::wiki &&
        (c.client != yorv::rawValue(YorvMCPClient::wiki) || lastComponent(c.server) != yorv::YorvNames::wikiSyncScript))
      return std::unexpected(yorv::YorvCopy::wikiQuitAndReopen);
    return c;
  }
  // Must precede the general error case below, which would pass the helper's raw text on.
  if (client == YorvMCPClient::wiki && r.error && r.error->starts_with("client unknown: wiki"))
    return std::unexpected(yorv::YorvCopy::wikiQuitAndReopen);
  if (yorv::YorvCopy::mcpWaitable(r.error)) return std::unexpected(yorv::YorvCopy::mcpNotReady);
  if (r.error) return std::unexpected(*r.error);
  return std::unexpected("the helper refused, with no reason given");
}

std::optional<std::string> missingPayload(const yorv::YorvMCPConnection& c, YorvMCPClient client,
                                          const std::function<bool(const std::string&)>& isExecutableFile,
                                          const std::function<bool(const std::string&)>& exists) {
  if (!isExecutableFile(c.python)) return "the app's interpreter is missing at " + c.python;
  if (!exists(c.server)) {
    if (client == YorvMCPClient::wiki) return std::string(yorv::YorvCopy::wikiQuitAndReopen);
    return "the app's MCP server is missing at " + c.server;
  }
  return std::nullopt;
}

void WaitNotice::arm(double seconds) {
  // The notice is a courtesy: one that cannot be armed, or fails, costs
  // itself, never the launch.
  try {
    // The thread is detached and holds its own copies of the state and the printer, so it may
    // outlive the notice object.
    std::thread([shared = shared_, print = print_, seconds]() noexcept {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      // The lock is held while printing, so end() waits for a notice under way and none can appear
      // after it returns.
      std::lock_guard g(shared->lock);
      if (shared->done) return;
      shared->done = true;
      try {
        print();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

void WaitNotice::end() {
  std::lock_guard g(shared_->lock);
  shared_->done = true;
}

}  // namespace launcher
