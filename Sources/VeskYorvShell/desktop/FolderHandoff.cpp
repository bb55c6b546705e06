/*
 * Asks the workspace to show a folder and leaves all failure handling to the callback, which logs
 * the reason and raises an alert with the path on its own indented line.
 */
#include "desktop/FolderHandoff.hpp"

#include "desktop/DesktopPorts.hpp"

#include "Text.hpp"

namespace shell {

std::string FolderHandoff::informative(const Words& words, const std::string& folder) {
  return words.lead + "\n\n    " + folder;
}

void FolderHandoff::show(WorkspacePort& workspace, DialogsPort* dialogs, const std::string& folder,
                         std::function<void(const std::string&)> log, Words words) {
  // Runs after show has returned, so it owns its strings and log function, while dialogs stays a
  // borrowed pointer.
  workspace.openFolder(folder, [dialogs, folder, log = std::move(log), words = std::move(words)](const std::string& why) {
    if (log) log("could not open " + platform::logValue(folder) + ": " + why);
    if (dialogs) dialogs->alert(words.message, informative(words, folder), {"OK"}, [](int) {});
  });
}

}  // namespace shell
