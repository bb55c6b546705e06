// The application delegate on Qt: makes the main window, the tray item, the
// menu bar, the notifier and the power services, hands them to the Qt-free
// `AppDelegate` as its ports, and runs its will-terminate step when the
// application is about to quit. The window's flows (first-run pages, library
// actions) are assembled in `windowFlows()`, the one place they meet.
#pragma once
#include "app/AppDelegate.hpp"
#include "qt/web/QtLibraryFlow.hpp"
#include "registration/StartupRegistration.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QApplication;

namespace shell {
class FirstRunFlow;
class HealthPoller;
class HelperClient;
class SplashRecord;
class UpdateSeam;
class YorvNotifier;
}  // namespace shell

namespace shell::qt {

class QtShellCommands;
class QtStatusItem;
class QtStatusWindow;
struct QtUpdater;

class QtAppDelegate : public QObject {
 public:
  using Alert = std::function<void(const std::string& title, const std::string& message)>;

  // `startHelper` is the start-up registration choice the window runs after
  // painting; `presentAlert` a blocking critical alert.
  // `makeClient` gives the updater a client of its own. `updateSeam` and
  // `splash` are the process's, handed on to the window, the commands and
  // the updater.
  QtAppDelegate(QApplication& app, std::shared_ptr<HelperClient> client, std::function<void()> startHelper,
                std::function<std::unique_ptr<HelperClient>()> makeClient, Alert presentAlert,
                std::shared_ptr<UpdateSeam> updateSeam, std::shared_ptr<SplashRecord> splash);
  ~QtAppDelegate() override;

  // Steps 1 to 15: the objects, their wiring, the window's start.
  void didFinishLaunching();
  // A second launch asked this one to come forward.
  void raise();
  // The first connection to the helper ended (or the shell started it): the
  // window's first refresh and poll may begin.
  void firstConnectionSettled(const StartupRegistration::Settled& settled);

  AppDelegate& core() { return *core_; }
  QtStatusWindow* window() { return window_.get(); }

 private:
  StatusWindowController::Flows windowFlows();
  std::shared_ptr<StatusWindowController> makeWindow(std::function<void(const YorvStatusOutcome&)> onStatus);
  void buildMenuBar();
  bool validateMenu(const std::string& selector, const std::optional<std::string>& path);
  void performMenu(const std::string& selector, const std::optional<std::string>& path);
  void editAction(const std::string& selector);

  QApplication& app_;
  std::shared_ptr<HelperClient> client_;
  std::function<void()> startHelper_;
  std::function<std::unique_ptr<HelperClient>()> makeClient_;
  Alert presentAlert_;
  std::shared_ptr<UpdateSeam> updateSeam_;
  std::shared_ptr<SplashRecord> splash_;
  std::unique_ptr<QtStatusItem> statusItem_;
  std::unique_ptr<QtStatusWindow> window_;
  std::unique_ptr<QtUpdater> updater_;
  std::shared_ptr<HealthPoller> health_;
  std::shared_ptr<FirstRunFlow> firstRun_;
  QtLibraryFlow library_;
  std::unique_ptr<QtShellCommands> commands_;
  std::shared_ptr<YorvNotifier> notifier_;
  std::shared_ptr<AppDelegate> core_;
};

}  // namespace shell::qt
