// vesk-mcp: started by agent clients. Asks the helper of its own bundle for a
// connection, then becomes the payload's MCP server. On every failure it
// writes one line to standard error and exits 1; on success it never returns.
#include "HelperAsk.hpp"
#include "LauncherCore.hpp"

#include "Bundle.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"

#include <csignal>
#include <new>
#include <string_view>
#include <cstdlib>
#include <unistd.h>
#include <sys/stat.h>

namespace {

// Said when a failure's own line cannot be made (memory may be what ran out).
constexpr std::string_view kOutOfMemoryLine = "vesk-mcp: out of memory\n";
// Used for any exception other than running out of memory.
constexpr std::string_view kFailedLine = "vesk-mcp: the launcher failed\n";

// Takes a ready-made text and allocates nothing, so it works when memory is gone. _Exit skips
// static destructors and exit handlers, which matters while the notice's thread may still be
// running.
[[noreturn]] void failPlainly(std::string_view line) noexcept {
  (void)!::write(2, line.data(), line.size());
  std::_Exit(1);
}

[[noreturn]] void fail(const std::string& sentence) noexcept {
  // Joining the strings can throw, and an exception leaving a noexcept function would terminate
  // the process without the promised line.
  try {
    const std::string line = launcher::failureLine(sentence);
    (void)!::write(2, line.data(), line.size());
  } catch (...) {
    failPlainly(kOutOfMemoryLine);
  }
  std::_Exit(1);
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // The regular-file test is needed because a folder with search permission also passes X_OK. stat
  // follows links, so a link to an executable is accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The server starts with no signal blocked or ignored, whatever the agent
// client left the launcher with.
void restoreSignals() {
  // Ignored signals stay ignored across execve, whereas handlers are reset by it, so only SIG_IGN
  // needs undoing here.
  for (int s = 1; s < NSIG; ++s) {
    // The system lets nobody change the action of these two.
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction current{};
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(s, SIG_DFL);
  }
  // The signal mask also survives execve, so it is emptied separately.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, and the range is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const std::string fallback = argc > 0 ? argv[0] : "";
  const std::string candidate = platform::readLink("/proc/self/exe").value_or(fallback);
  // Links are resolved before the bundle is sought, since bundleOf counts path components and
  // would otherwise count those of a link's location.
  char* resolved = ::realpath(candidate.c_str(), nullptr);
  if (!resolved) fail("cannot resolve my own path (" + candidate + "): " + platform::errnoText(errno));
  const std::string executable = resolved;
  std::free(resolved);

  const std::string bundle = launcher::bundleOf(executable);
  auto info = platform::readBundle(bundle);
  if (!info || info->identifier.empty())
    fail(executable +
         " is not inside an application bundle I can identify. Re-run Connect in Ombrel Viraro's Settings \u203a "
         "Integrations so the link points at the app again.");
  const std::string identifier = info->identifier;
  const std::string helper = bundle + "/Contents/MacOS/vesk-yorv-helper";
  if (!isExecutableFile(helper))
    fail("no helper at " + helper + " \u2014 open Ombrel Viraro once from where it is now.");

  auto client = launcher::requestedClient(args);
  if (!client) fail(client.error());

  // Runs on the notice's thread, so it only makes plain writes of fixed text to standard error.
  launcher::WaitNotice notice([]() noexcept {
    const std::string_view line = yorv::YorvCopy::wikiWaiting;
    (void)!::write(2, line.data(), line.size());
    (void)!::write(2, "\n", 1);
  });
  // A wiki launch answered within two seconds prints no notice.
  if (*client == yorv::YorvMCPClient::wiki) notice.arm(2.0);

  const std::string service = yorv::YorvNames::helperLabel(identifier);
  launcher::WaitWorld world{
      .uptime = platform::uptimeSeconds,
      .sleep = [](double s) { ::usleep(static_cast<useconds_t>(s * 1e6)); },
      .connect =
          [&](double timeout) {
            return launcher::ask(launcher::connectRequest(*client), service, identifier, helper, timeout);
          },
  };
  auto answer = launcher::waitForConnection(world);
  // Ended before the reply is judged, so the notice cannot follow a failure line or mix with the
  // server's own output.
  notice.end();

  auto connection = launcher::judge(answer, *client);
  if (!connection) fail(connection.error());
  if (auto missing = launcher::missingPayload(*connection, *client, isExecutableFile, exists)) fail(*missing);

  auto temporary = platform::privateTemporaryDirectory(identifier);
  if (!temporary) fail("there is no private temporary folder for the MCP server");
  const auto environment =
      launcher::serverEnvironment(*connection, *client, platform::homeDirectory(), *temporary);
  const auto serverArgs = launcher::bridgeArguments(connection->python, connection->server, *client, args);

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> cArgs, cEnv;
  // The pointers refer to the strings in serverArgs and envStrings, so neither vector may change
  // before execve. That is why envStrings is filled completely first: growing it could move its
  // strings and leave earlier pointers dangling.
  for (const auto& a : serverArgs) cArgs.push_back(const_cast<char*>(a.c_str()));
  // execve finds the end of each array by its null pointer.
  cArgs.push_back(nullptr);
  for (auto& e : envStrings) cEnv.push_back(e.data());
  cEnv.push_back(nullptr);

  restoreSignals();
  ::execve(connection->python.c_str(), cArgs.data(), cEnv.data());
  // Reached only when execve fails, since success replaces the process.
  fail("cannot run " + connection->python + ": " + platform::errnoText(errno));
}

}  // namespace

int main(int argc, char** argv) {
  // A failure ends the launcher with one line, whatever it was.
  try {
    run(argc, argv);
  } catch (const std::bad_alloc&) {
    failPlainly(kOutOfMemoryLine);
  } catch (...) {
    failPlainly(kFailedLine);
  }
}
