/*
 * Shows a file's place on the desktop, asking the file manager first and falling back to opening
 * the folder around it.
 */
#include "integrations/pane/ConfigReveal.hpp"

#include "Text.hpp"
#include "TextFields.hpp"
#include "desktop/DesktopPorts.hpp"
#include "desktop/FolderHandoff.hpp"

#include <sys/stat.h>

#include <memory>

namespace shell {

std::string ConfigReveal::parentFolder(const std::string& path) {
  const std::string_view entry = platform::withoutTrailingSlashes(path);
  if (entry.empty() || entry == "/") return "/";
  // The slash is kept in the cut so that "/x" leaves "/" rather than nothing; "/a/b/" gives "/a"
  // and a bare "x" gives ".".
  const auto slash = entry.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(platform::withoutTrailingSlashes(entry.substr(0, slash + 1)));
}

void ConfigReveal::reveal(const std::string& path, FileManagerPort* fileManager, std::shared_ptr<WorkspacePort> workspace,
                          std::shared_ptr<DialogsPort> dialogs, std::function<void(const std::string&)> log) {
  // Captures copies, because the file manager's answer may come after `reveal` has returned; the
  // shared pointers keep both ports alive until then. `workspace` must not be null.
  auto openParent = [workspace, dialogs, log, path] {
    FolderHandoff::show(*workspace, dialogs.get(), parentFolder(path), [log](const std::string& line) {
      if (log) log("reveal: " + line);
    });
  };
  struct stat st{};
  // The entry itself, not what a link at it points to: either way the file
  // manager only shows it.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !fileManager) return openParent();
  fileManager->showItems(platform::fileAddress(path), [openParent](bool shown) {
    if (!shown) openParent();
  });
}

}  // namespace shell
