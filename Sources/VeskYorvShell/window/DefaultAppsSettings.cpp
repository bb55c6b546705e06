#include "window/DefaultAppsSettings.hpp"

#include "integrations/MCPClientPaths.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "TextFields.hpp"

#include <array>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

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

std::expected<void, std::string> DefaultAppsSettings::start(const Opener& opener) {
  platform::SpawnRequest request;
  request.executable = opener.executable;
  request.arguments = opener.arguments;
  request.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                     platform::SpawnAction::openFile(1, "/dev/null", O_WRONLY),
                     platform::SpawnAction::openFile(2, "/dev/null", O_WRONLY)};
  const auto child = platform::spawnProcess(request);
  if (!child) return std::unexpected(platform::errnoText(child.error()));
  // The settings stay open as long as the person likes; collected when they
  // close, never left behind as a zombie.
  std::thread([pid = *child] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace shell
