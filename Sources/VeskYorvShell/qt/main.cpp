// VeskYorvShell: the tray application. The entry's decisions live in the
// core; this file gives them the application object, its alerts and the
// application delegate (qt/app/QtAppDelegate), where the window is assembled.
#include "app/Entry.hpp"
#include "queues/MainQueue.hpp"
#include "helperclient/HelperClient.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "html/Splash.hpp"
#include "log/AppLog.hpp"
#include "qt/QtMainActivation.hpp"
#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/app/ApplicationIdentity.hpp"
#include "qt/app/QtAppDelegate.hpp"
#include "qt/app/QuitSignals.hpp"
#include "qt/web/EngineSwitches.hpp"
#include "qt/window/ApplicationQuit.hpp"
#include "qt/registration/SystemdBackgroundItem.hpp"
#include "uninstall/Uninstall.hpp"

#include "Bundle.hpp"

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
  // Before any thread: the web engine's switches go into the arguments the
  // application object is made with.
  shell::qt::EngineSwitches::apply(argc, argv);

  // The process's one hold handshake and splash record.
  const auto updateSeam = std::make_shared<shell::UpdateSeam>();
  const auto splash = std::make_shared<shell::SplashRecord>();
  std::unique_ptr<QApplication> app;
  std::unique_ptr<shell::qt::QtAppDelegate> delegate;
  auto ensureApplication = [&] {
    if (app) return;
    // The web engine shares its GL contexts with the widgets; Qt wants that
    // said before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    app = std::make_unique<QApplication>(argc, argv);
    shell::qt::ApplicationIdentity::apply();
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(app.get()));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(app.get()));
    // The connection scans look again when the user comes back to the app.
    shell::qt::forwardActivation(*app);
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
    const int code = app->exec();
    delegate.reset();
    return code;
  };
  // The application delegate makes the window and everything around it, after
  // the lock; the window paints, then runs the registration choice itself.
  ports.openWindow = [&](std::shared_ptr<shell::HelperClient> client, std::function<void()> startHelper) {
    if (!app) return false;
    shell::qt::QuitSignals::install(app.get());
    auto makeClient = [&ports] { return std::make_unique<shell::HelperClient>(ports.backgroundItems()); };
    delegate = std::make_unique<shell::qt::QtAppDelegate>(*app, std::move(client), std::move(startHelper),
                                                          std::move(makeClient), ports.presentAlert, updateSeam,
                                                          splash);
    delegate->didFinishLaunching();
    return true;
  };
  ports.firstConnectionSettled = [&delegate](const shell::StartupRegistration::Settled& settled) {
    shell::MainQueue::post([&delegate, settled] {
      if (delegate) delegate->firstConnectionSettled(settled);
    });
  };
  ports.onRaise = [&delegate] {
    if (delegate) delegate->raise();
    else shell::AppLog::write("window raised");
  };
  ports.onQuit = [] {
    shell::AppLog::write("asked to quit by the uninstall");
    shell::qt::quitApplication();
  };
  ports.standardError = [](const std::string& text) { (void)!::write(2, text.data(), text.size()); };
  ports.standardOutput = [](const std::string& text) { (void)!::write(1, text.data(), text.size()); };
  ports.backgroundItems = []() -> std::shared_ptr<shell::BackgroundItemService> {
    auto bundle = platform::mainBundle();
    return std::make_shared<shell::qt::SystemdBackgroundItem>(shell::HelperClient::mainBundleTarget(),
                                                              bundle ? bundle->resources() : std::string());
  };
  const int code = shell::Entry::run(arguments, ports);
  // The web engine ends with the application object, writing its last files
  // then; an app that removed itself takes them away after it.
  delegate.reset();
  app.reset();
  shell::Uninstall::sweepOwnFoldersIfAsked();
  return code;
}
