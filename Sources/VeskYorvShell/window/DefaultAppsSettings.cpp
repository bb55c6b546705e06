/*
 * Finds a program that opens the desktop's default-applications page and starts it. opener()
 * matches the desktop names against a fixed table and asks its caller where each program is,
 * here() feeds it this session's desktop and PATH, and start() launches the result.
 */
#include "window/DefaultAppsSettings.hpp"
#include "desktop/workspace/DesktopHandoffs.hpp"

#include "integrations/MCPClientPaths.hpp"

#include "TextFields.hpp"

#include <algorithm>
#include <array>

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
  // Desktop order wins over table order. With "ubuntu:GNOME", "ubuntu" matches no row and "GNOME"
  // then gives gnome-control-center; for "KDE", systemsettings is tried before kcmshell6 and
  // kcmshell5.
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

std::optional<DefaultAppsSettings::Opener> DefaultAppsSettings::here(std::string* notStarted) {
  const auto desktop = MCPClientPaths::environment("XDG_CURRENT_DESKTOP");
  if (!desktop) return std::nullopt;
  std::vector<MCPClientPaths::PassedOver> passed;
  auto found = opener(*desktop, [&passed](const std::string& program) {
    // Each lookup fills a list of its own, added to `passed`, so refusals from several candidates
    // all reach the sentence below.
    std::vector<MCPClientPaths::PassedOver> these;
    auto path = MCPClientPaths::executableOnPath(program, &these);
    passed.insert(passed.end(), these.begin(), these.end());
    return path;
  });
  // `notStarted` is written only here, so a caller's string keeps its old text in every other
  // case. Two refusals read "This app did not start your desktop's settings A, since x; nor B,
  // since y."
  if (!found && notStarted && !passed.empty()) {
    std::string why;
    for (const auto& p : passed)
      why += (why.empty() ? "This app did not start your desktop's settings " : "; nor ") + p.path + ", since " +
             p.refusal.reason;
    *notStarted = why + ".";
  }
  return found;
}

std::expected<void, std::string> DefaultAppsSettings::start(const Opener& opener) {
  const auto started = startOnPersonsBehalf(opener.executable, opener.arguments);
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace shell
