// The library page's actions on the real window: the flow over the
// window's web view and dialogs, a helper client of its own per action, and
// the facts sent after each finished load of the library page. The click
// script itself is in every ShellWebPage's private world.
#pragma once
#include "window/LibraryFlow.hpp"

#include <functional>
#include <memory>
#include <string>

namespace shell {
class HelperClient;
}

namespace shell::qt {

class QtStatusWindow;

class QtLibraryFlow {
 public:
  // What StatusWindowController::Flows::library takes; a message before
  // `attach` is dropped.
  std::function<void(const std::string& text)> entry() const;
  // Makes the flow over the window; `client` lends its background-item
  // service to the clients each action makes.
  void attach(QtStatusWindow& window, const std::shared_ptr<HelperClient>& client, const std::string& appHome);
  // The same with the helper clients made by `makeClient` (tests).
  void attach(QtStatusWindow& window, std::function<LibraryBackupUI::Send()> makeClient, const std::string& appHome);
  std::shared_ptr<LibraryFlow> flow() const { return *slot_; }

 private:
  std::shared_ptr<std::shared_ptr<LibraryFlow>> slot_ = std::make_shared<std::shared_ptr<LibraryFlow>>();
};

}  // namespace shell::qt
