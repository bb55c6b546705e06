// A real X server (Xvfb) with the openbox window manager on it, for the
// shell's tests on a person's desktop: the one way they start a display.
#pragma once
#include "e2e/ShellProcess.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

struct XDisplay {
  std::unique_ptr<TestProgram> server, manager;
  std::string name;  // ":<number>"

  // Starts both under `folder` (xvfb.out/.err, openbox-<n>.out/.err) and
  // returns once the window manager has put its mark on the root window.
  // Throws with what each program said, and how it ended when it did: a
  // window manager that exits is told at once, not after the bound. A
  // loaded machine may take its time, so the bound is one of time, not of
  // tries.
  //
  // While other X servers start beside this one (the desktop tests run side
  // by side), a client's first connection to the number this one announced
  // can be hung up on before any reply; openbox then says it could not open
  // the display (on its standard output) and exits 1. The server itself
  // stays and answers the next connection, so a window manager that ended
  // that way is started again, within the same bound.
  explicit XDisplay(const std::string& folder) {
    // The server picks a free display number and writes it (-displayfd 1).
    server = std::make_unique<TestProgram>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder + "/xvfb");
    if (!waitForText(server->out, "\n", 60)) throw std::runtime_error("no X server: " + said(*server));
    name = ":" + server->output().substr(0, server->output().find('\n'));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string earlier;  // the window managers that ended before
    for (int started = 1;; ++started) {
      manager = std::make_unique<TestProgram>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, x({}),
                                              folder + "/openbox-" + std::to_string(started));
      for (;;) {
        if (tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos)
          return;
        if (server->ended()) throw std::runtime_error("no window manager: the X server " + said(*server) + earlier);
        if (manager->ended()) break;
        if (std::chrono::steady_clock::now() >= until)
          throw std::runtime_error("no window manager within 120 s: openbox " + said(*manager) + "; the X server " +
                                   said(*server) + earlier);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const bool displayRefused = manager->output().find("Failed to open the display") != std::string::npos;
      earlier += "; openbox (start " + std::to_string(started) + ") " + said(*manager);
      if (!displayRefused || std::chrono::steady_clock::now() >= until)
        throw std::runtime_error("no window manager: the X server " + said(*server) + earlier);
      std::fprintf(stderr, "display %s: the window manager could not open it; starting it again%s\n", name.c_str(),
                   earlier.c_str());
    }
  }

  // An environment on this display.
  std::vector<std::string> x(std::vector<std::string> env) const {
    env.push_back("DISPLAY=" + name);
    if (env.size() == 1) env.push_back("PATH=/usr/bin:/bin");
    return env;
  }
  // What an X client run on this display printed, its output and its errors.
  std::string tool(const std::vector<std::string>& argv) const {
    const auto ran = e2e::run(argv, x({}), 60);
    return ran.out + ran.err;
  }

  // The windows of `pid` on screen: its main window and any menu or dialog
  // it shows.
  std::set<std::string> shown(pid_t pid) const {
    std::set<std::string> ids;
    std::istringstream found(tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "."}));
    for (std::string id; found >> id;)
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) ids.insert(id);
    return ids;
  }
  // Waits until a window of `pid` is on screen that is none of `known`.
  std::optional<std::string> awaitNew(pid_t pid, const std::set<std::string>& known, double seconds) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      for (const auto& id : shown(pid))
        if (!known.contains(id)) return id;
    return std::nullopt;
  }

  // How a program stands, and what it wrote: for a failure's message.
  static std::string said(TestProgram& program) {
    std::string state;
    if (const auto status = program.ended())
      state = WIFSIGNALED(*status) ? "was ended by signal " + std::to_string(WTERMSIG(*status)) + " (" +
                                         ::strsignal(WTERMSIG(*status)) + ")"
                                   : "exited with status " + std::to_string(WEXITSTATUS(*status));
    else
      state = "is running (" + processState(program.pid) + ")";
    return state + "; it wrote: \"" + program.output() + readAll(program.err) + "\"";
  }
  // The state and wait channel the kernel shows for a running process.
  static std::string processState(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    const std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
    return "state " + state + ", waiting in " + readAll("/proc/" + std::to_string(pid) + "/wchan");
  }
};

}  // namespace e2e
