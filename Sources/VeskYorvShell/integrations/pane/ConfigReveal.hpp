// Showing a client's configuration file to the person without opening it: a
// project's .mcp.json may sit anywhere the user chose, and handing a file to
// the desktop's default handler could open or run it. The file is shown
// selected by the desktop's file manager; when the file is not there, or no
// file manager answers, its parent folder is opened instead. A file path is
// never given to the default handler.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace shell {

class DialogsPort;
class WorkspacePort;

// The desktop's file manager, asked to show items selected.
class FileManagerPort {
 public:
  virtual ~FileManagerPort() = default;
  // `done` runs on the main queue with whether a file manager took the request.
  virtual void showItems(const std::string& fileURI, std::function<void(bool)> done) = 0;
};

struct ConfigReveal {
  // The folder the path lies in ("/" for a path at the root).
  static std::string parentFolder(const std::string& path);
  // Main queue. `fileManager` may be null (no session bus). A parent
  // folder nothing showed is named in an alert on `dialogs`, when given.
  static void reveal(const std::string& path, FileManagerPort* fileManager, std::shared_ptr<WorkspacePort> workspace,
                     std::shared_ptr<DialogsPort> dialogs, std::function<void(const std::string&)> log);
};

}  // namespace shell
