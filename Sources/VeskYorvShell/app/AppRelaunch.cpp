/*
 * Starts a shell script that outlives this process and opens the app again. now looks up the
 * bundle and passes its paths to start, which builds the spawn request from arguments and an
 * adjusted copy of the environment.
 */
#include "app/AppRelaunch.hpp"

#include "log/AppLog.hpp"
#include "product/ShellBuild.hpp"
#include "web/EngineFlags.hpp"

#include "Files.hpp"
#include "Process.hpp"

#include <fcntl.h>
#include <string_view>
#include <unistd.h>

extern char** environ;

namespace shell {

std::vector<std::string> AppRelaunch::arguments(const std::string& bundlePath, pid_t pid, const std::string& opener) {
  return {"-c", script, bundlePath, std::to_string(pid), opener};
}

std::expected<pid_t, int> AppRelaunch::start(const std::string& bundlePath, pid_t pid, const std::string& opener) {
  platform::SpawnRequest request;
  request.executable = "/bin/sh";
  request.arguments = {"/bin/sh"};
  for (auto& a : arguments(bundlePath, pid, opener)) request.arguments.push_back(std::move(a));
  // The equals sign makes the match exact, so a variable whose name only begins the same is kept.
  // The value from start-up, if there was one, is added back below.
  const std::string named = std::string(EngineFlags::variable) + "=";
  request.environment.emplace();
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(named)) request.environment->emplace_back(*e);
  if (const auto& flags = EngineFlags::asStarted()) request.environment->push_back(named + *flags);
  request.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                     platform::SpawnAction::openFile(1, "/dev/null", O_WRONLY),
                     platform::SpawnAction::openFile(2, "/dev/null", O_WRONLY)};
  return platform::spawnProcess(request);
}

bool AppRelaunch::now(const std::function<void()>& terminate) {
  const auto& b = ShellBuild::bundle();
  if (!b) {
    AppLog::write("quit and reopen: could not schedule the reopen: this program does not run from a bundle");
    return false;
  }
  auto started = start(b->path, ::getpid(), b->executablePath());
  if (!started) {
    AppLog::write("quit and reopen: could not schedule the reopen: " + platform::errnoText(started.error()));
    return false;
  }
  // Called only after a successful start, otherwise the app would quit with nothing to reopen it.
  // The script waits about 120 seconds at most (600 turns of 0.2) for this process to go.
  if (terminate) terminate();
  return true;
}

}  // namespace shell
