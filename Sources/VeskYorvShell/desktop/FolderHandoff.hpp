// A folder shown in the desktop's file manager, and when nothing showed it,
// a message that names the folder for the person to open by hand.
#pragma once
#include <functional>
#include <string>

namespace shell {

class DialogsPort;
class WorkspacePort;

// The alert's title and the words before the folder's path.
struct FolderWords {
  std::string message = "The folder could not be opened.";
  std::string lead = "Nothing on this computer opened it. Open it yourself:";
};

struct FolderHandoff {
  using Words = FolderWords;
  // Main queue. A failure is logged and, where `dialogs` is given (the
  // program's window's, which lives as long as the program), said in an
  // alert.
  static void show(WorkspacePort& workspace, DialogsPort* dialogs, const std::string& folder,
                   std::function<void(const std::string&)> log, Words words = {});
  // The alert's text under its title: the lead, then the folder.
  static std::string informative(const Words& words, const std::string& folder);
};

}  // namespace shell
