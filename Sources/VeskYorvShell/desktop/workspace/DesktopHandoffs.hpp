// The desktop's default handlers as this app reaches them: the person's
// default web browser (through GIO, never the handler of .html files) for a
// web page, xdg-open for a folder. Each is started as every program the app
// starts on the person's behalf (in the home, with a client tool's cleaned
// environment, descriptors 0-2 on /dev/null) and collected when it ends; how
// it ended comes back on the main queue.
#pragma once
#include "desktop/DesktopPorts.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shell {

class DesktopWorkspace : public WorkspacePort {
 public:
  // How long a folder's opener may run before it counts as having shown the
  // folder, as a page handed to the browser counts once its minute passed:
  // xdg-open on a desktop it does not know runs the file manager in the
  // foreground and ends with that program's status whenever it is closed.
  static constexpr double folderShownAfter = 60;
  explicit DesktopWorkspace(double folderBound = folderShownAfter) : folderBound_(folderBound) {}

  std::expected<void, BrowserTrouble> openPage(const std::string& url,
                                               std::function<void(const BrowserTrouble&)> endedBadly = {}) override;
  void openFolder(const std::string& folder, std::function<void(const std::string& why)> failed) override;

  // How a program started on the person's behalf ended, when that is an
  // error: "it ended with status 3", "it was ended by signal 9".
  static std::optional<std::string> endedBadly(int waitStatus);
  // xdg-open's exit status said as what went wrong.
  static std::string folderOpenerFailure(int waitStatus);

 private:
  double folderBound_;  // seconds on ShellClock::uptime
};

// Starts the program `executable` (a full path) with `arguments` (its name
// first) on the person's behalf, detached; `ended` runs on the collector's
// thread with its wait status. The sentence's end of a start that failed.
std::expected<pid_t, std::string> startOnPersonsBehalf(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       std::function<void(int waitStatus)> ended = {});

}  // namespace shell
