// The words of the uninstall started from the app: the sheet that says the
// library stays and how big it is, and the four alerts that close it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct UninstallOutcome {
  struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default
    std::optional<std::string> reveal;  // shown in the file manager on the first button
    bool critical = false;
    bool appRemoved = false;  // the caller ends the app after the alert
    bool operator==(const Alert&) const = default;
  };

  static std::string sheetText(const std::string& libraryRoot, std::int64_t bytes,
                               const std::optional<std::string>& wikiNote);
  // `left`: what the uninstall left outside the library, each with how to
  // remove it, as its report says.
  static Alert removed(const std::string& libraryRoot, const std::vector<std::string>& left = {});
  static Alert removedIncomplete(const std::string& libraryRoot, const std::vector<std::string>& left = {});
  static Alert stoppedPartWay(const std::string& logsDirectory);
  static Alert refused(const std::string& logsDirectory);
  // The alert for an exit code of the in-app uninstall.
  static Alert forExitCode(int code, const std::string& libraryRoot, const std::string& appHome,
                           const std::vector<std::string>& left = {});
};

}  // namespace shell
