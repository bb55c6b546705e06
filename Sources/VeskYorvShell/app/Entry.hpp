// The shell's entry: from the command line alone it decides between a
// command-line mode and an interactive launch; an interactive launch checks
// the system, takes the single-instance lock (or raises the shell that holds
// it) and hands over to the application. Everything that needs a display
// comes in through the ports, so the decisions run without one.
#pragma once
#include "registration/StartupRegistration.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class BackgroundItemService;
class HelperClient;

struct Entry {
  // The command-line mode switches, in the order they are tested.
  static constexpr const char* modeSwitches[] = {"--uninstall", "--remove-library", "--export-library",
                                                 "--unregister"};

  // What "--help" (or "-h") prints: the program's options, with the
  // command-line uninstall's. `program` is the name it is run by.
  static std::string helpText(const std::string& program);

  // The first mode switch among the arguments (whole-element match), if any.
  static std::optional<std::string> modeSwitch(const std::vector<std::string>& arguments);

  // How long the command-line uninstall waits for an open app to quit.
  static constexpr double appQuitSeconds = 60;

  struct Ports {
    // Whether alerts can be shown at all (a display, or a Qt platform named).
    bool canShowAlerts = false;
    // A blocking critical alert with the one button "Quit".
    std::function<void(const std::string& title, const std::string& message)> presentAlert;
    // Creates the application object; called once, before the raise listener.
    std::function<void()> startApplication;
    // Runs the application until it quits; its result is the exit code.
    std::function<int()> runApplication;
    // Brings the shell forward; runs on the main queue.
    std::function<void()> onRaise;
    // Quits the shell as its Quit item does (the command-line uninstall asks
    // it to); runs on the main queue.
    std::function<void()> onQuit;
    std::function<void(const std::string&)> standardError;
    std::function<void(const std::string&)> standardOutput;
    // The user service manager's registration of the helper; none in builds
    // and tests without one, which then start the helper themselves.
    std::function<std::shared_ptr<BackgroundItemService>()> backgroundItems;
    // Opens the main window on the helper client: it paints, then calls
    // `startHelper` (the registration choice) itself. Unset, or without an
    // application object, the helper is started at once.
    std::function<bool(std::shared_ptr<HelperClient> client, std::function<void()> startHelper)> openWindow;
    // The first connection ended (at once when the shell starts the helper
    // itself); called from any thread, once, after `startHelper`.
    std::function<void(const StartupRegistration::Settled&)> firstConnectionSettled;
  };

  // `arguments` excludes the program path. Returns the exit code. "--help"
  // prints the options and starts nothing.
  static int run(const std::vector<std::string>& arguments, const Ports& ports);
};

}  // namespace shell
