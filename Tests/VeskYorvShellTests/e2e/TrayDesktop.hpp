// A person's desktop for the shell's end-to-end tests: a real X server (Xvfb)
// with the openbox window manager, and a session bus with a tray host on it
// (programs/tray_host.py), which shows the shell's tray item and reads and
// clicks its menu as a panel does.
#pragma once
#include "e2e/ShellProcess.hpp"
#include "e2e/XDisplay.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The X server, its window manager and a session bus with the tray host on
// it: the desktop a person runs the app on.
struct TrayDesktop {
  std::string root;
  XDisplay screen;
  std::unique_ptr<TestProgram> bus, tray;
  std::string busAddress;

  explicit TrayDesktop(const std::string& folder) : root(folder), screen(folder) {
    bus = std::make_unique<TestProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root}, root + "/bus");
    if (!waitForText(bus->out, "\n", 60)) throw std::runtime_error("no bus: " + readAll(bus->err));
    busAddress = bus->output().substr(0, bus->output().find('\n'));
    // programs/tray_host.py, beside the clients' stand-ins (in the source
    // tree, or staged in the build for the pg tests).
    const std::string host =
        (fs::path(built(YORV_TEST_CLIENT_STANDINS)).parent_path() / "programs/tray_host.py").string();
    tray = std::make_unique<TestProgram>(
        std::vector<std::string>{"/usr/bin/python3", host},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root, "DBUS_SESSION_BUS_ADDRESS=" + busAddress},
        root + "/tray", true);
    if (!waitForText(tray->out, "ready\n", 60)) throw std::runtime_error("no tray host: " + readAll(tray->err));
  }

  // An environment on this display.
  std::vector<std::string> x(std::vector<std::string> env) const { return screen.x(std::move(env)); }

  // The world's environment for the shell on this desktop, its tray on the
  // session bus.
  std::vector<std::string> shellEnvironment(const World& world) const {
    auto env = x(world.environment(false));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
    env.push_back("QT_QPA_PLATFORM=xcb");
    // On a real display Qt unloads plugins (the platform's, the tray's)
    // before the end, and the leak checker can then name neither them nor
    // what they kept; the shell's leak checks run in its offscreen tests.
    for (auto& e : env)
      if (e.starts_with("LSAN_OPTIONS=")) e.clear();
    std::erase(env, std::string());
    env.push_back("LSAN_OPTIONS=detect_leaks=0");
    return env;
  }

  // The tray host's answer to a command: the lines it printed for it.
  std::string ask(const std::string& command, const std::string& until) const {
    const std::size_t from = tray->output().size();
    tray->send(command);
    if (!waitForText(tray->out, until, 60, from)) return "(no answer) " + tray->output().substr(from);
    return tray->output().substr(from);
  }
  std::string menu() const { return ask("menu", "end\n"); }
  std::string click(const std::string& label) const { return ask("click " + label, label + "\n"); }
};

inline std::string desktopRun(const TrayDesktop& desktop, const std::vector<std::string>& argv) {
  auto f = e2e::run(argv, desktop.x({}), 60);
  return f.out + f.err;
}

}  // namespace e2e
