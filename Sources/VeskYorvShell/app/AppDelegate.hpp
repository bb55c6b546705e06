// The running shell's one assembly: once the application has started it
// makes the main window, the keep-awake controller and the tray item, wires
// notification clicks, the outbox and the connection-fault watcher, then
// begins the window; at quit it asks the helper to stop the library. Every
// callback holds what it acts on weakly. Main queue only.
//
// The screen and the system come in through `Ports`, which the Qt layer
// (`qt/app/QtAppDelegate`) fills; the order of the steps is kept here.
#pragma once
#include "connections/AgentCredentials.hpp"
#include "location/SettingsTab.hpp"
#include "notify/AppNotificationOutbox.hpp"
#include "power/KeepAwake.hpp"
#include "queues/LocalNotifications.hpp"
#include "status/YorvStatusItemController.hpp"
#include "window/StatusWindowController.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

class HealthPoller;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr double shutdownTimeout = 30;

  struct Ports {
    std::function<void(const std::string&)> log;
    std::string bundlePath;
    std::string appHome;
    std::string shellBuild;
    std::string shortVersion;
    std::string appName;
    std::optional<std::string> updatesUnavailable;
    // Makes the main window's controller; every outcome goes to `onStatus`.
    std::function<std::shared_ptr<StatusWindowController>(std::function<void(const YorvStatusOutcome&)> onStatus)>
        makeWindow;
    std::shared_ptr<PowerSource> power;
    std::shared_ptr<PowerAssertions> assertions;
    StatusItemPort* statusItem = nullptr;
    std::function<void(const YorvNotificationEvent&)> notify;
    // The notifier's click handler: a page path, a settings tab.
    std::function<void(std::function<void(const std::string&)>, std::function<void(SettingsTab)>)>
        installClickHandler;
    std::function<void(AppNotificationOutbox&, double now)> postOutbox;
    std::function<void()> startFaultWatcher;
    std::shared_ptr<HealthPoller> health;
    // Asks the helper for its clients when their published record changes;
    // ticked at every status poll.
    std::shared_ptr<AgentCredentialWatch> credentials;
    // Brings the application to the front, ignoring other applications.
    std::function<void()> activate;
    // One request to the helper through the window's client, version checked.
    std::function<StatusWindowController::Reply(const yorv::YorvRequest&, double timeout)> send;
    std::function<void(const std::string& folder)> openFolder;
    std::function<double()> now;     // seconds since 1970
    std::function<double()> uptime;  // seconds of a steady clock
  };

  explicit AppDelegate(Ports ports);
  ~AppDelegate();

  void didFinishLaunching();
  void willTerminate();
  // Shows the window, key and in front, and says so in the log.
  void raise();
  // A status outcome of the window's poll.
  void statusArrived(const YorvStatusOutcome& outcome);
  // The library's folder: the app home of the last status, else this one.
  std::string libraryFolder() const;

  const std::shared_ptr<StatusWindowController>& controller() const { return controller_; }
  const std::shared_ptr<YorvStatusItemController>& statusItem() const { return statusItem_; }
  const std::shared_ptr<KeepAwakeController>& keepAwake() const { return keepAwake_; }

 private:
  void log(const std::string& line) const;

  Ports ports_;
  std::shared_ptr<StatusWindowController> controller_;
  std::shared_ptr<KeepAwakeController> keepAwake_;
  std::shared_ptr<YorvStatusItemController> statusItem_;
  std::optional<AppNotificationOutbox> outbox_;
  std::optional<LocalNotifications::Token> credentialsObserver_;
};

}  // namespace shell
