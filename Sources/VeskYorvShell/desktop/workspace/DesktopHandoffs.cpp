#include "desktop/workspace/DesktopHandoffs.hpp"

#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPCommand.hpp"
#include "queues/MainQueue.hpp"
#include "clock/ShellClock.hpp"

#include "DefaultBrowser.hpp"
#include "ChildWatch.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "web/WebNavigationPolicy.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/wait.h>

namespace shell {

namespace {

// What a program started for the person runs with: the home as its folder,
// and the environment a client's tool gets (the PATH of folders no one else
// may change).
std::expected<platform::PersonStart, std::string> personStart() {
  platform::PersonStart how;
  how.workingDirectory = platform::homeDirectory();
  if (!how.workingDirectory.starts_with("/"))
    return std::unexpected("your home folder " + how.workingDirectory + " is not a full path");
  for (const auto& [name, value] : MCPCommand::toolEnvironment()) how.environment.push_back(name + "=" + value);
  return how;
}

// A browser as the person knows it: its name, and the desktop entry they
// would name to choose another.
std::string browserNamed(const std::string& name, const std::string& entry) {
  if (name.empty() || name == entry) return entry;
  if (entry.empty()) return name;
  return name + " (" + entry + ")";
}

}  // namespace

std::expected<pid_t, std::string> startOnPersonsBehalf(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       std::function<void(int waitStatus)> ended) {
  const auto how = personStart();
  if (!how) return std::unexpected(how.error());
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = arguments;
  request.environment = how->environment;
  request.workingDirectory = how->workingDirectory;
  request.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                     platform::SpawnAction::openFile(1, "/dev/null", O_WRONLY),
                     platform::SpawnAction::openFile(2, "/dev/null", O_WRONLY)};
  const auto child = platform::ChildWatch::shared().start(request, std::move(ended));
  if (!child)
    return std::unexpected(child.error() == EAGAIN ? std::string("no thread could be started to wait for it")
                                                   : platform::errnoText(child.error()));
  return *child;
}

std::optional<std::string> DesktopWorkspace::endedBadly(int waitStatus) {
  if (WIFEXITED(waitStatus))
    return WEXITSTATUS(waitStatus) == 0 ? std::nullopt
                                        : std::optional("it ended with status " + std::to_string(WEXITSTATUS(waitStatus)));
  if (WIFSIGNALED(waitStatus))
    return "it was ended by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" + ::strsignal(WTERMSIG(waitStatus)) +
           ")";
  return std::nullopt;
}

std::string DesktopWorkspace::folderOpenerFailure(int waitStatus) {
  // xdg-open's own exit statuses.
  if (WIFEXITED(waitStatus)) {
    switch (WEXITSTATUS(waitStatus)) {
      case 2: return "xdg-open found no such folder";
      case 3: return "xdg-open found no program that opens folders";
      case 4: return "the program xdg-open chose for folders failed";
      default: break;
    }
  }
  return "xdg-open: " + endedBadly(waitStatus).value_or("it ended");
}

std::expected<void, BrowserTrouble> DesktopWorkspace::openPage(const std::string& url,
                                                               std::function<void(const BrowserTrouble&)> endedBadly) {
  // Only web pages reach the browser: another scheme's address (another
  // system's settings panes, say) means nothing here.
  const auto scheme = WebNavigationPolicy::scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "file")
    return std::unexpected(BrowserTrouble{false, "", "it is no web page (" + WebNavigationPolicy::describe(url) + ")"});
  const auto how = personStart();
  if (!how) return std::unexpected(BrowserTrouble{false, "", how.error()});
  // Named once it started; its end is told on the main queue, after that.
  auto browser = std::make_shared<std::string>();
  auto ended = [endedBadly = std::move(endedBadly), browser](int status) {
    const auto why = DesktopWorkspace::endedBadly(status);
    if (why && endedBadly)
      MainQueue::post([endedBadly, browser, why = *why] { endedBadly(BrowserTrouble{false, *browser, why}); });
  };
  const auto started = platform::startDefaultBrowser(url, *how, platform::ChildWatch::shared(), std::move(ended));
  if (!started) {
    const auto& failure = started.error();
    return std::unexpected(BrowserTrouble{failure.kind == platform::BrowserFailure::Kind::noneSet,
                                          browserNamed(failure.name, failure.app), failure.reason});
  }
  *browser = browserNamed(started->name, started->app);
  return {};
}

void DesktopWorkspace::openFolder(const std::string& folder, std::function<void(const std::string& why)> failed) {
  auto fail = [failed](std::string why) {
    if (failed) MainQueue::post([failed, why = std::move(why)] { failed(why); });
  };
  if (!folder.starts_with("/")) return fail("it is not a full path");
  std::vector<MCPClientPaths::PassedOver> passedOver;
  const auto opener = MCPClientPaths::executableOnPath("xdg-open", &passedOver);
  if (!opener) {
    // One found but not started is said with why, never as missing.
    if (passedOver.empty()) return fail("xdg-open was not found");
    std::string why;
    for (const auto& p : passedOver)
      why += (why.empty() ? "this app did not start " : "; nor ") + p.path + ", since " + p.refusal.reason;
    return fail(why);
  }
  // An error past the bound is the file manager's own end, long after it
  // showed the folder: nothing is said of it then.
  const double shownAt = ShellClock::uptime() + folderBound_;
  auto started = startOnPersonsBehalf(*opener, {"xdg-open", folder}, [failed, shownAt](int status) {
    if (!DesktopWorkspace::endedBadly(status) || !failed) return;
    MainQueue::post([failed, shownAt, why = folderOpenerFailure(status)] {
      if (ShellClock::uptime() < shownAt) failed(why);
    });
  });
  if (!started) fail("xdg-open could not start: " + started.error());
}

}  // namespace shell
