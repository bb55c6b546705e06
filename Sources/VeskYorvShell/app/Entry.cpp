/*
 * Decides what a start of the program does and returns its exit code. Help comes first, then the
 * mode switches, which open no window; a normal start goes on to check the system, take the
 * single-instance lock, start the application and open the window. The helper is started by a
 * closure handed to the window, and the exit code then comes from runApplication. A check that
 * fails returns before the later steps begin.
 */
#include "app/Entry.hpp"

#include "app/SystemRequirements.hpp"
#include "instance/SingleInstance.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "product/FatalNotice.hpp"
#include "product/ProductName.hpp"
#include "registration/BackgroundItemService.hpp"
#include "registration/HelperActivator.hpp"
#include "registration/StartupRegistration.hpp"
#include "registration/UnregisterMode.hpp"
#include "uninstall/Uninstall.hpp"

#include "RaiseSocket.hpp"

#include <algorithm>

namespace shell {

// The order of modeSwitches decides, not that of the command line, and only a whole argument
// matches: one that merely starts with a switch does not count.
std::optional<std::string> Entry::modeSwitch(const std::vector<std::string>& arguments) {
  for (const char* s : modeSwitches)
    if (std::find(arguments.begin(), arguments.end(), s) != arguments.end()) return std::string(s);
  return std::nullopt;
}

std::string Entry::helpText(const std::string& program) {
  const std::string name = ProductName::visible();
  return "Usage: " + program + " [option ...]\n"
         "\n"
         "With no option, opens " + name + ": its window and tray item, and the library it runs.\n"
         "\n"
         "  --help, -h\n"
         "      Prints these options and starts nothing.\n"
         "\n"
         "Removing the app (the library stays, with its exact size and where it is printed at the end):\n"
         "  --uninstall --export <folder>\n"
         "      Exports the library into a new folder inside <folder>, then removes the app, its\n"
         "      background item and its agent-client connections.\n"
         "  --uninstall --skip-export\n"
         "      The same without an export.\n"
         "  --keep-app\n"
         "      With --uninstall: does all of it but keeps the app itself, and prints the command that\n"
         "      removes the library.\n"
         "\n"
         "The library:\n"
         "  --export-library <folder>\n"
         "      Exports the library into a new folder inside <folder>.\n"
         "  --include-derived\n"
         "      With an export: also copies what the library can make again from its sessions.\n"
         "  --remove-library --path <library> --typed <library> --confirm-bytes <size> --skip-export\n"
         "      Deletes the library, once its size in bytes is what --confirm-bytes says; --export <folder>\n"
         "      in place of --skip-export exports it first.\n"
         "\n"
         "  --unregister\n"
         "      Stops the helper and removes its background item; the app and the library stay.\n"
         "\n"
         "Each of these reports a line for each step, and ends with 0 when it finished.\n";
}

int Entry::run(const std::vector<std::string>& arguments, const Ports& ports) {
  // Tested before the switches, so --uninstall --help prints the text and removes nothing.
  if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end() ||
      std::find(arguments.begin(), arguments.end(), "-h") != arguments.end()) {
    ports.standardOutput(helpText(Uninstall::executableName()));
    return 0;
  }
  auto items = [&] { return ports.backgroundItems ? ports.backgroundItems() : nullptr; };
  // The switches are handled before the system check and the lock, so the app can be removed on a
  // computer that does not meet the requirements. Any switch but --unregister goes to Uninstall
  // with all the arguments.
  if (auto s = modeSwitch(arguments)) {
    if (*s == "--unregister") {
      HelperClient client(items());
      return UnregisterMode::run(client, ports.standardOutput, ports.standardError);
    }
    HelperClient client(items());
    Uninstall::Ports modePorts;
    modePorts.standardOutput = ports.standardOutput;
    modePorts.standardError = ports.standardError;
    // Held from the moment the app is closed until this process ends: no
    // copy of the app opens (nor starts a helper) while it is taken away.
    modePorts.closeOpenApp = [](const std::function<void(const std::string&)>& line) -> std::optional<std::string> {
      // The lock where an app would hold it, made nowhere new: with no run
      // folder in the app home, no app runs there, and the app home is not
      // made for it.
      auto closed = SingleInstance::closeRunning(AppHomePath::root() + "/run/shell.lock", appQuitSeconds, line);
      if (!closed) return closed.error();
      return std::nullopt;
    };
    return Uninstall::run(arguments, client, modePorts);
  }

  const std::string name = ProductName::visible();
  // Checked before the lock is taken, so a refused start does not disturb a running copy. The
  // reason goes to standard error even where no alert can be shown.
  if (auto reason = SystemRequirements::unmetReason(SystemRequirements::live(), name)) {
    AppLog::write("refusing to launch: " + *reason);
    ports.standardError(*reason + "\n");
    if (ports.canShowAlerts) ports.presentAlert("This computer is not supported", *reason);
    return 78;
  }

  const std::string root = AppHomePath::root();
  auto outcome = SingleInstance::acquire(AppHomePath::shellLock());
  if (auto* held = std::get_if<SingleInstance::Held>(&outcome)) {
    // The running copy is asked to come forward, and the code is 0 because this start counts as
    // done, not as failed.
    SingleInstance::postRaise();
    AppLog::write("another shell (pid " + std::to_string(held->holder) + ") already holds " + root +
                  " \u2014 raised it and exiting");
    return 0;
  }
  // Here it is unknown whether another copy runs, so the start ends with 75. Standard error gets
  // the message in any case, while the alert also needs alertsLockFailure to agree for this kind
  // of launch.
  if (auto* failed = std::get_if<SingleInstance::Failed>(&outcome)) {
    AppLog::write("cannot establish single-instance lock: " + failed->reason);
    const std::string title = name + " cannot start";
    const std::string message = "Another copy of the app may already be running, and this one could not find out: " +
                                failed->reason +
                                ". It stopped rather than open a second helper on the same data directory.";
    ports.standardError(message + "\n");
    if (ports.canShowAlerts && FatalNotice::alertsLockFailure(FatalNotice::Launch::current()))
      ports.presentAlert(title, message);
    return 75;
  }
  // The descriptor stays open, and the lock held, until the process ends.
  AppLog::write("this is the only shell on " + root);
  // With a user service manager the shell registers the helper and meets it;
  // without one it runs the helper itself, the way the manager would. The
  // window makes this choice once its first frame is painted.
  auto client = std::make_shared<HelperClient>(items());
  // Declared outside startHelper because the closure may run after openWindow has returned; the
  // activator then lives until run returns. The closure captures these locals by reference, so it
  // must not be called later than that.
  std::unique_ptr<HelperActivator> activator;
  auto startHelper = [&client, &activator, &ports] {
    if (client->items() && client->items()->status().managerAnswered) {
      StartupRegistration::begin(client, ports.firstConnectionSettled);
    } else {
      activator = std::make_unique<HelperActivator>(client->target());
      if (auto error = activator->start()) AppLog::write("cannot start the helper: " + *error);
      // Called even when the helper failed to start, so the first connection counts as settled
      // either way.
      if (ports.firstConnectionSettled) ports.firstConnectionSettled({});
    }
  };
  ports.startApplication();
  // Without openWindow, or when it returns false, the helper is started here; otherwise calling
  // startHelper is left to the window.
  if (!ports.openWindow || !ports.openWindow(client, startHelper)) startHelper();
  // The result is kept in a local so that it lives through the whole of runApplication.
  auto raise = SingleInstance::observeRaiseRequests(ports.onRaise, ports.onQuit);
  return ports.runApplication();
}

}  // namespace shell
