#include "window/DefaultAppsSettings.hpp"

#include "integrations/MCPClientPaths.hpp"
#include "integrations/MCPCommand.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shell {

namespace {

struct Known {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::string_view argument;  // the page, where the program needs one
};

// Only the ways each desktop's own settings name their default-applications
// page; where a desktop offers none, the dialog offers no button.
constexpr std::array<Known, 8> known{{
    {"GNOME", "gnome-control-center", "default-apps"},
    {"KDE", "systemsettings", "kcm_componentchooser"},
    {"KDE", "kcmshell6", "kcm_componentchooser"},
    {"KDE", "kcmshell5", "componentchooser"},
    {"XFCE", "xfce4-mime-settings", ""},
    {"X-Cinnamon", "cinnamon-settings", "default"},
    {"Cinnamon", "cinnamon-settings", "default"},
    {"MATE", "mate-default-applications-properties", ""},
}};

}  // namespace

std::optional<DefaultAppsSettings::Opener> DefaultAppsSettings::opener(std::string_view currentDesktop,
                                                                       const Find& find) {
  if (!find) return std::nullopt;
  for (const auto& desktop : platform::split(currentDesktop, ':')) {
    for (const auto& k : known) {
      if (k.desktop != desktop) continue;
      const auto path = find(std::string(k.program));
      if (!path) continue;
      Opener found{*path, {std::string(k.program)}};
      if (!k.argument.empty()) found.arguments.emplace_back(k.argument);
      return found;
    }
  }
  return std::nullopt;
}

std::optional<DefaultAppsSettings::Opener> DefaultAppsSettings::here() {
  const auto desktop = MCPClientPaths::environment("XDG_CURRENT_DESKTOP");
  if (!desktop) return std::nullopt;
  return opener(*desktop, [](const std::string& program) { return MCPClientPaths::executableOnPath(program); });
}

namespace {

// The settings programs still running, each watched until it ends and then
// collected. One watch serves them all: its thread is made at the first
// start, or again at a later one when none could be made then.
struct Running {
  std::mutex lock;
  std::vector<platform::ProcessKey> keys;
  std::unique_ptr<platform::ChildExitWatch> watch;
  pid_t madeIn = 0;  // the process whose watch it is

  static Running& shared() {
    // Never destroyed: a settings program may outlive every other object.
    static auto* running = new Running;
    return *running;
  }

  // A watch with a thread to report with, or nothing. Under `lock`.
  platform::ChildExitWatch* watching() {
    // A forked copy of this process holds a watch whose thread is not its
    // own, and none of the processes it watches: a watch of its own, then
    // (the copy is left as it is, as its thread cannot be joined).
    if (watch && madeIn != ::getpid()) {
      (void)watch.release();
      keys.clear();
    }
    if (watch && watch->watch(keys)) return watch.get();
    if (!keys.empty()) return nullptr;  // those watched wait for this one
    watch = std::make_unique<platform::ChildExitWatch>([this](platform::ProcessKey key) { ended(key); });
    madeIn = ::getpid();
    return watch->watch(keys) ? watch.get() : nullptr;
  }

  void ended(platform::ProcessKey key) {
    int status = 0;
    while (::waitpid(key.pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(lock);
    std::erase(keys, key);
    (void)watch->watch(keys);
  }
};

}  // namespace

std::expected<void, std::string> DefaultAppsSettings::start(const Opener& opener) {
  const std::string home = platform::homeDirectory();
  if (!home.starts_with("/")) return std::unexpected("your home folder " + home + " is not a full path");
  platform::SpawnRequest request;
  request.executable = opener.executable;
  request.arguments = opener.arguments;
  // What a client's tool gets: the PATH of folders no one else may change.
  request.environment.emplace();
  for (const auto& [name, value] : MCPCommand::toolEnvironment()) request.environment->push_back(name + "=" + value);
  request.workingDirectory = home;
  request.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                     platform::SpawnAction::openFile(1, "/dev/null", O_WRONLY),
                     platform::SpawnAction::openFile(2, "/dev/null", O_WRONLY)};
  auto& running = Running::shared();
  std::lock_guard guard(running.lock);
  // Nothing is started that could not be collected once it ends.
  auto* watch = running.watching();
  if (!watch) return std::unexpected(std::string("no thread could be started to wait for it"));
  const auto child = platform::spawnProcess(request);
  if (!child) return std::unexpected(platform::errnoText(child.error()));
  // Not collected before the watch holds it, so its number names it alone.
  const auto key = platform::processKey(*child);
  running.keys.push_back(key.value_or(platform::ProcessKey{*child, 0}));
  (void)watch->watch(running.keys);
  return {};
}

}  // namespace shell
