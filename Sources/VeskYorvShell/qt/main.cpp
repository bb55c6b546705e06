// VeskYorvShell: the tray application. The entry's decisions live in the
// core; this file gives them the application object and its alerts.
#include "app/AppHomePath.hpp"
#include "app/AppRelaunch.hpp"
#include "app/Entry.hpp"
#include "helper/HelperClient.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "log/AppLog.hpp"
#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/registration/SystemdBackgroundItem.hpp"
#include "qt/updates/QtUpdater.hpp"
#include "qt/web/QtLibraryFlow.hpp"
#include "qt/web/QtStatusWindow.hpp"

#include "Bundle.hpp"
#include "System.hpp"
#include "YorvNames.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::unique_ptr<QApplication> app;
  std::unique_ptr<shell::qt::QtStatusWindow> window;
  shell::qt::QtLibraryFlow library;
  auto ensureApplication = [&] {
    if (app) return;
    // The web engine shares its GL contexts with the widgets; Qt wants that
    // said before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    app = std::make_unique<QApplication>(argc, argv);
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(app.get()));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(app.get()));
    // The connection scans look again when the user comes back to the app.
    QObject::connect(app.get(), &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive)
        shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::applicationDidBecomeActive);
    });
  };

  shell::Entry::Ports ports;
  ports.canShowAlerts =
      std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
  ports.presentAlert = [&](const std::string& title, const std::string& message) {
    ensureApplication();
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(title));
    box.setInformativeText(QString::fromStdString(message));
    box.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    box.activateWindow();
    box.exec();
  };
  // Without a display (and no Qt platform named) there is no application
  // object to make: the shell says so instead of letting Qt abort.
  ports.startApplication = [&] {
    if (ports.canShowAlerts) ensureApplication();
  };
  ports.runApplication = [&] {
    if (!app) {
      const std::string line = "VeskYorvShell: no display to open on (neither DISPLAY nor WAYLAND_DISPLAY is set)\n";
      (void)!::write(2, line.data(), line.size());
      return 1;
    }
    auto updater = shell::qt::QtUpdater::start(std::make_unique<shell::HelperClient>(ports.backgroundItems()),
                                               ports.presentAlert);
    const int code = app->exec();
    window.reset();
    return code;
  };
  // Until the application delegate exists, the window is made here, after
  // the lock, and begins at once.
  ports.openWindow = [&](std::shared_ptr<shell::HelperClient> client, std::function<void()> startHelper) {
    if (!app) return false;
    shell::StatusWindowController::Ports window_ports;
    window_ports.log = [](const std::string& line) { shell::AppLog::write(line); };
    window_ports.startHelper = std::move(startHelper);
    window_ports.send = [client](const yorv::YorvRequest& request, double timeout) {
      return shell::HelperClient::checkVersion(client->transport(request, timeout));
    };
    window_ports.backgroundItem = [client] { return client->backgroundItem(); };
    window_ports.relaunch = [] { return shell::AppRelaunch::now([] { QCoreApplication::quit(); }); };
    window_ports.appHome = shell::AppHomePath::root();
    window_ports.bundleId = yorv::YorvNames::bundleID();
    // The page engine's storage stays beside the app home, never in it.
    const std::string storage = platform::applicationSupportDirectory() + "/" + yorv::YorvNames::bundleID() + ".web";
    shell::StatusWindowController::Flows flows;
    flows.library = library.entry();
    window = std::make_unique<shell::qt::QtStatusWindow>(std::move(window_ports), std::move(flows),
                                                         QString::fromStdString(storage));
    library.attach(*window, client, shell::AppHomePath::root());
    window->controller().begin();
    return true;
  };
  ports.onRaise = [&window] {
    shell::AppLog::write("window raised");
    if (window) window->controller().raise();
  };
  ports.standardError = [](const std::string& text) { (void)!::write(2, text.data(), text.size()); };
  ports.standardOutput = [](const std::string& text) { (void)!::write(1, text.data(), text.size()); };
  ports.backgroundItems = []() -> std::shared_ptr<shell::BackgroundItemService> {
    auto bundle = platform::mainBundle();
    return std::make_shared<shell::qt::SystemdBackgroundItem>(shell::HelperClient::mainBundleTarget(),
                                                              bundle ? bundle->resources() : std::string());
  };
  return shell::Entry::run(arguments, ports);
}
