// The words of the uninstall started from the app: the sheet that says what
// goes, that the library and the backups stay and where, and the four alerts
// that close it.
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

  // The backup folder the uninstall keeps, and the backups in it (their
  // names, oldest first).
  struct Backups {
    std::string folder;
    std::vector<std::string> backups;
    bool operator==(const Backups&) const = default;
  };

  // What the uninstall removes and what stays: the library, and the backup
  // folder with the key that opens it when one was chosen.
  static std::string sheetText(const std::string& libraryRoot, std::int64_t bytes,
                               const std::optional<std::string>& wikiNote,
                               const std::optional<Backups>& backups = std::nullopt);
  // "its 2 backups 20261217T010000Z and 20261218T010000Z", naming at most
  // three; "no backup yet" for an empty folder.
  static std::string backupsNamed(const Backups& backups);
  // `left`: what the uninstall left outside the library, each with how to
  // remove it, as its report says; `backups`: the backup folder it kept.
  static Alert removed(const std::string& libraryRoot, const std::vector<std::string>& left = {},
                       const std::optional<Backups>& backups = std::nullopt);
  static Alert removedIncomplete(const std::string& libraryRoot, const std::vector<std::string>& left = {},
                                 const std::optional<Backups>& backups = std::nullopt);
  static Alert stoppedPartWay(const std::string& logsDirectory);
  static Alert refused(const std::string& logsDirectory);
  // The alert for an exit code of the in-app uninstall.
  static Alert forExitCode(int code, const std::string& libraryRoot, const std::string& appHome,
                           const std::vector<std::string>& left = {},
                           const std::optional<Backups>& backups = std::nullopt);
};

}  // namespace shell
