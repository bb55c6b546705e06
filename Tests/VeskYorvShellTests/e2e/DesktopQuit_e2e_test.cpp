// The real VeskYorvShell on a real X server (Xvfb with the openbox window
// manager), with a tray host (programs/tray_host.py) on a private session
// bus, driven by real input (xdotool's synthetic key and pointer events) and
// by the tray host's clicks: Ctrl+Q, the application menu's Quit and the
// tray's Quit each end the shell and its helper with one "shutdown"; the
// window's close button (Alt+F4 through the window manager) only hides it;
// the tray menu of the stopped library shows each row once, its advice once
// beside Start, and one tick among the sleep modes. The main window is dark
// from its first frame on screen, and Diagnostics opens over it. On a
// desktop with no file manager, Show in File Manager says so, also on the
// alert of an uninstall that removed the app, before the app ends. The
// command-line uninstall run beside the open app makes it quit first.
#include "e2e/ShellProcess.hpp"
#include "e2e/TrayDesktop.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

using namespace e2e;

namespace {

// One run of the shell on the desktop, its window shown.
struct DqShell {
  World world;
  const TrayDesktop& desktop;
  pid_t shell = -1;
  std::string log;
  std::string window;  // the X window id of the main window
  LoggedHelper helper;

  // `extra`: variables added to the session's environment.
  explicit DqShell(const TrayDesktop& d, const std::vector<std::string>& extra = {}) : desktop(d) {
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
    detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
    fs::create_directories(world.appHome() + "/state");
    std::ofstream(world.appHome() + "/state/keep-awake.json") << R"({"mode":"normal","screen_on":true})";
    log = world.appHome() + "/logs/shell.log";
    auto env = desktop.shellEnvironment(world);
    env.insert(env.end(), extra.begin(), extra.end());
    shell = start({world.shell()}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  }
  ~DqShell() {
    if (shell > 0) {
      ::kill(shell, SIGTERM);
      waitFor(shell, 60);
    }
    // The shell asked its helper to stop as it ended; what is still running
    // then was left behind.
    for (const auto& left : helper.endWhatIsLeft(helper.pid > 0 ? 60 : 0)) ADD_FAILURE() << left;
  }

  std::string diagnostics() const { return shellDiagnostics(world, log); }
  // Waits for the main window on screen and keeps its id.
  bool shown() {
    // The window, and the helper the shell started answering it.
    if (!waitForText(log, "window shown (", 120) || !waitForText(log, " helper pid ", 120) ||
        !helper.find(world, log))
      return false;
    for (int i = 0; i < 600; ++i) {
      std::istringstream found(
          desktopRun(desktop, {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell), "--name", "."}));
      std::string id;
      std::string last;
      while (found >> id) last = id;
      if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) {
        window = last;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Whether the main window found by shown() is still mapped.
  bool visible() const {
    std::istringstream found(
        desktopRun(desktop, {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell), "--name", "."}));
    std::string id;
    while (found >> id)
      if (id == window) return true;
    return false;
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> argv{"/usr/bin/xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    desktopRun(desktop, argv);
  }
  // Quit asked some way: the shell ends (0), once asking its helper to shut
  // down, and the helper ends.
  void expectQuitEndsShellAndHelper(const std::function<void()>& quit) {
    ASSERT_TRUE(helper.find(world, log)) << diagnostics();
    const std::size_t helperBefore = readAll(world.helperLog()).size();
    quit();
    EXPECT_EQ(waitFor(shell, 90), 0) << diagnostics();
    shell = -1;
    EXPECT_EQ(occurrences(readAll(log), "shell terminating \u2014 asking the helper to stop the runtime\n"), 1u)
        << readAll(log);
    EXPECT_TRUE(waitForText(world.helperLog(), "shutdown requested over ", 10, helperBefore))
        << readAll(world.helperLog()).substr(helperBefore);
    EXPECT_EQ(occurrences(readAll(world.helperLog()).substr(helperBefore), "shutdown requested over "), 1u);
    EXPECT_TRUE(helper.ended(60)) << readAll(world.helperLog()).substr(helperBefore);
  }
};

class DesktopQuitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup --tests";
    desktop = std::make_unique<TrayDesktop>(scratch.path());
  }
  testsupport::ScratchDir scratch;
  std::unique_ptr<TrayDesktop> desktop;
};

}  // namespace

TEST_F(DesktopQuitEndToEnd, CtrlQQuitsAndTheCloseButtonOnlyHides) {
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  // The window manager's close (Alt+F4) hides the window; the shell stays.
  // On a loaded machine the window manager may take the first keystroke
  // before it has given the window focus; a person presses again.
  for (int attempt = 0; attempt < 6 && run.visible(); ++attempt) {
    run.keys({"alt+F4"});
    for (int i = 0; i < 200 && run.visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(run.visible());
  EXPECT_EQ(::kill(run.shell, 0), 0) << "closing the window does not quit";
  EXPECT_EQ(readAll(run.log).find("shell terminating"), std::string::npos);
  // Back through the tray, then Ctrl+Q.
  EXPECT_NE(desktop->click("Open Ombrel Viraro").find("clicked "), std::string::npos) << desktop->tray->output();
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  run.expectQuitEndsShellAndHelper([&] { run.keys({"ctrl+q"}); });
}

TEST_F(DesktopQuitEndToEnd, TheApplicationMenusQuitQuits) {
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  run.expectQuitEndsShellAndHelper([&] {
    // The first menu of the menu bar, opened by a click; Up wraps to its last
    // item, Quit.
    desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", run.window, "mousemove", "--window", run.window,
                     "24", "10", "click", "1"});
    desktopRun(*desktop, {"/usr/bin/xdotool", "key", "Up", "Return"});
  });
}

TEST_F(DesktopQuitEndToEnd, TheTrayMenuShowsEachRowOnceOneSleepTickAndItsQuitQuits) {
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  ASSERT_TRUE(waitForText(desktop->tray->out, "item ", 60)) << desktop->tray->output() << run.diagnostics();
  // The keep-awake state reaches the tray's menu once evaluated, and the
  // library of this world, which has none set up, is stopped and offers
  // Start beside its advice. While the helper is still starting, Start is
  // there greyed and the advice is not: the wait is for the stopped library.
  const auto stopped = [](const std::string& menu) {
    return menu.find("Sleep normally|") != std::string::npos &&
           menu.find("Start Ombrel Viraro|1|") != std::string::npos &&
           menu.find("Quit and reopen Ombrel Viraro.") != std::string::npos;
  };
  // A bound of time, not of tries: a loaded machine may take a while.
  std::string menu = desktop->menu();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
       !stopped(menu) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    menu = desktop->menu();
  }
  ASSERT_NE(menu.find("Sleep normally|"), std::string::npos) << menu << run.diagnostics();
  ASSERT_NE(menu.find("Start Ombrel Viraro|"), std::string::npos) << menu << run.diagnostics();
  ASSERT_TRUE(stopped(menu)) << "never the stopped library's menu\n" << menu << run.diagnostics();
  EXPECT_EQ(occurrences(menu, "Quit and reopen Ombrel Viraro."), 1u) << menu;
  // Each row once within its menu (separators aside), whatever the state.
  // A line: "<depth> <label>|<enabled>|<toggle type>|<toggle state>|<icon>".
  std::map<std::string, int> seen;
  std::istringstream lines(menu);
  int sleepTicks = 0;
  bool inSleep = false;
  for (std::string line; std::getline(lines, line) && line != "end";) {
    std::vector<std::string> fields;
    std::istringstream parts(line.substr(line.find(' ') + 1));
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 5u) << line;
    const std::string depth = line.substr(0, line.find(' '));
    if (depth == "1") inSleep = fields[0] == "Sleep";
    if (fields[0] != "---") {
      EXPECT_EQ(++seen[depth + " " + fields[0]], 1) << fields[0] << "\n" << menu;
    }
    // Keep screen on is a switch of its own beside the modes: it can be
    // flipped whatever the mode.
    if (inSleep && depth == "2" && fields[0] == "Keep screen on") {
      EXPECT_EQ(fields[1], "1") << menu;
      continue;
    }
    if (inSleep && depth == "2" && fields[3] == "1") ++sleepTicks;
  }
  EXPECT_EQ(sleepTicks, 1) << menu;
  EXPECT_NE(menu.find("2 Keep screen on|1|"), std::string::npos) << menu;
  run.expectQuitEndsShellAndHelper([&] { desktop->click("Quit Ombrel Viraro"); });
}

TEST_F(DesktopQuitEndToEnd, SigintQuitsAsTheQuitItemDoes) {
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  // On the way: the window manager shows the product's name as the window's
  // title, and the web engine's start-up report stayed out of the terminal.
  EXPECT_EQ(desktopRun(*desktop, {"/usr/bin/xdotool", "getwindowname", run.window}), "Ombrel Viraro\n");
  const std::string err = readAll(run.world.root() + "/shell.err");
  EXPECT_EQ(err.find("qt.webenginecontext"), std::string::npos) << err;
  run.expectQuitEndsShellAndHelper([&] { ::kill(run.shell, SIGINT); });
}

namespace {

// The placement of a window on screen: "X=…", "Y=…", "WIDTH=…", "HEIGHT=…".
struct DqGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

std::optional<DqGeometry> dqGeometry(const TrayDesktop& desktop, const std::string& window) {
  std::map<std::string, int> values;
  std::istringstream lines(desktopRun(desktop, {"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}));
  for (std::string line; std::getline(lines, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  if (!values.contains("WIDTH") || values["WIDTH"] <= 0) return std::nullopt;
  return DqGeometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// The visible windows of `pid`, by id.
std::set<std::string> dqShown(const TrayDesktop& desktop, pid_t pid) {
  std::set<std::string> ids;
  std::istringstream found(desktopRun(desktop, {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "."}));
  for (std::string id; found >> id;)
    if (id.find_first_not_of("0123456789") == std::string::npos) ids.insert(id);
  return ids;
}

// Opens Diagnostics from the application menu: the first menu, opened by a
// click; from its last item (Quit), up past Hide and Uninstall. Its window
// id, or "" when it never came.
std::string dqOpenDiagnostics(const TrayDesktop& desktop, const DqShell& run) {
  std::string diagnostics;
  for (int attempt = 1; attempt <= 6 && diagnostics.empty(); ++attempt) {
    desktopRun(desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", run.window, "key", "Escape", "Escape"});
    const auto before = dqShown(desktop, run.shell);
    desktopRun(desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", run.window, "mousemove", "--window", run.window,
                         "24", "10", "click", "1"});
    std::optional<std::string> menu;
    for (int i = 0; i < 400 && !menu; ++i) {
      for (const auto& id : dqShown(desktop, run.shell))
        if (!before.contains(id)) menu = id;
      if (!menu) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!menu) continue;
    desktopRun(desktop, {"/usr/bin/xdotool", "key", "Up", "Up", "Up", "Up", "Return"});
    for (int i = 0; i < 400 && diagnostics.empty(); ++i) {
      for (const auto& id : dqShown(desktop, run.shell))
        if (!before.contains(id) && id != *menu &&
            desktopRun(desktop, {"/usr/bin/xdotool", "getwindowname", id}).starts_with("Diagnostics"))
          diagnostics = id;
      if (diagnostics.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return diagnostics;
}

// Waits for a dialog of `pid` not among `before` (an alert); its id.
std::optional<std::string> dqNewDialog(const TrayDesktop& desktop, pid_t pid, const std::set<std::string>& before) {
  for (int i = 0; i < 600; ++i) {
    for (const auto& id : dqShown(desktop, pid))
      if (!before.contains(id) &&
          desktopRun(desktop, {"/usr/bin/xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_DIALOG") !=
              std::string::npos)
        return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace

// The main window is dark from the first picture taken once it is on screen
// (the splash's background, never a white page), and Diagnostics opens over
// it, a window of the main window's: centred on it, and marked for the
// window manager as belonging to it.
TEST_F(DesktopQuitEndToEnd, TheWindowIsDarkFromItsFirstFrameAndDiagnosticsOpensOverIt) {
  const std::string grabs = std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs";
  fs::create_directories(grabs);
  DqShell run(*desktop);
  // As soon as the window is on screen, a picture of its content below the
  // menu bar.
  // (The main window is the one of its size; Qt may map small helper
  // windows of its own.)
  std::optional<DqGeometry> main;
  for (int i = 0; i < 6000 && !main; ++i) {
    for (const auto& id : dqShown(*desktop, run.shell))
      if (auto g = dqGeometry(*desktop, id); g && g->width >= 400 && g->height >= 300) main = g;
    if (!main) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(main) << run.diagnostics();
  // Pictures one after the other until the splash is on screen (its page
  // painted), each of the content below the menu bar: none is white.
  constexpr int menuBar = 40;
  for (int shot = 1; shot <= 8; ++shot) {
    const bool splashShown = readAll(run.log).find("webview loaded") != std::string::npos;
    const std::string file = grabs + "/main-window-frame-" + std::to_string(shot) + ".png";
    const auto taken = e2e::run({std::string(YORV_TEST_X_SHOT), file, std::to_string(main->x),
                                 std::to_string(main->y + menuBar), std::to_string(main->width),
                                 std::to_string(main->height - menuBar)},
                                desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    ASSERT_TRUE(taken.out.starts_with("white ")) << taken.out;
    EXPECT_LT(std::atof(taken.out.c_str() + 6), 0.2) << "a white frame: " << file;
    if (splashShown) break;
  }

  ASSERT_TRUE(run.shown()) << run.diagnostics();
  const std::string diagnostics = dqOpenDiagnostics(*desktop, run);
  ASSERT_FALSE(diagnostics.empty()) << "Diagnostics never opened\n" << run.diagnostics();
  const auto over = dqGeometry(*desktop, run.window);
  const auto opened = dqGeometry(*desktop, diagnostics);
  ASSERT_TRUE(over && opened);
  // Centred on the main window, give or take the window manager's frame.
  EXPECT_LE(std::abs(opened->centreX() - over->centreX()), 40)
      << "main " << over->x << "," << over->y << " " << over->width << "x" << over->height << "; diagnostics "
      << opened->x << "," << opened->y << " " << opened->width << "x" << opened->height;
  EXPECT_LE(std::abs(opened->centreY() - over->centreY()), 40)
      << "main " << over->x << "," << over->y << " " << over->width << "x" << over->height << "; diagnostics "
      << opened->x << "," << opened->y << " " << opened->width << "x" << opened->height;
  char owner[32];
  std::snprintf(owner, sizeof owner, "0x%lx", std::stoul(run.window));
  const std::string transient = desktopRun(*desktop, {"/usr/bin/xprop", "-id", diagnostics, "WM_TRANSIENT_FOR"});
  EXPECT_NE(transient.find(std::string("window id # ") + owner), std::string::npos) << transient << " (main " << owner << ")";
  const auto placed = e2e::run({std::string(YORV_TEST_X_SHOT), grabs + "/diagnostics-over-main-window.png", "0", "0", "1280", "900"},
                               desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
  EXPECT_EQ(placed.status, 0) << placed.out << placed.err;
  run.expectQuitEndsShellAndHelper([&] { run.keys({"ctrl+q"}); });
}

namespace {

// Opens Settings with its key from the main window and waits for it on
// screen; its window id, or "" when it never came (a key a loaded machine
// lost is pressed again).
std::string dqOpenSettings(const TrayDesktop& desktop, DqShell& run) {
  for (int attempt = 1; attempt <= 6; ++attempt) {
    const auto before = dqShown(desktop, run.shell);
    run.keys({"ctrl+comma"});
    for (int i = 0; i < 200; ++i) {
      for (const auto& id : dqShown(desktop, run.shell))
        if (!before.contains(id) && id != run.window) {
          const auto placed = dqGeometry(desktop, id);
          const std::string title = desktopRun(desktop, {"/usr/bin/xdotool", "getwindowname", id});
          if (placed && placed->width >= 300 && title != "Ombrel Viraro\n") return id;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return "";
}

// Presses `key` with `window` in front until `done` holds; whether it did.
bool dqPressIn(const TrayDesktop& desktop, const std::string& window, const std::string& key,
               const std::function<bool()>& done) {
  for (int attempt = 1; attempt <= 6; ++attempt) {
    desktopRun(desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", key});
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return done();
}

}  // namespace

// Settings is a window of its own, beside the main window and its menu bar:
// Escape there closes it and the app stays; Ctrl+Q there quits the whole
// app as the menu's Quit does, the helper asked to stop.
TEST_F(DesktopQuitEndToEnd, EscapeClosesSettingsAndCtrlQInSettingsQuits) {
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  std::string settings = dqOpenSettings(*desktop, run);
  ASSERT_FALSE(settings.empty()) << "Settings never opened\n" << run.diagnostics();
  // The key goes to Settings itself: it is the active window.
  desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", settings});
  EXPECT_EQ(desktopRun(*desktop, {"/usr/bin/xdotool", "getactivewindow"}), settings + "\n");
  EXPECT_TRUE(dqPressIn(*desktop, settings, "Escape", [&] { return !dqShown(*desktop, run.shell).contains(settings); }))
      << "Escape left Settings open";
  EXPECT_TRUE(run.visible()) << "Escape in Settings closes Settings alone";
  EXPECT_EQ(::kill(run.shell, 0), 0) << "closing Settings does not quit";
  EXPECT_EQ(readAll(run.log).find("shell terminating"), std::string::npos);

  settings = dqOpenSettings(*desktop, run);
  ASSERT_FALSE(settings.empty()) << "Settings never opened again\n" << run.diagnostics();
  run.expectQuitEndsShellAndHelper([&] {
    dqPressIn(*desktop, settings, "ctrl+q",
              [&] { return readAll(run.log).find("shell terminating") != std::string::npos; });
  });
}

// xdg-utils installed and no program set for folders (nor any the desktop
// knows): Settings' Show in File Manager tells the person which folder to
// open by hand, in an alert, and nothing else opens.
TEST_F(DesktopQuitEndToEnd, ShowInFileManagerWithNoFileManagerSaysWhichFolder) {
  ASSERT_TRUE(fs::exists("/usr/bin/xdg-open")) << "xdg-utils is missing; run scripts/setup";
  fs::create_directories(scratch.path() + "/no-apps");
  DqShell run(*desktop, {"XDG_DATA_DIRS=" + scratch.path() + "/no-apps", "XDG_CONFIG_DIRS=" + scratch.path() + "/no-apps"});
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  const std::string settings = dqOpenSettings(*desktop, run);
  ASSERT_FALSE(settings.empty()) << "Settings never opened\n" << run.diagnostics();
  const auto before = dqShown(*desktop, run.shell);
  // The General tab's first button is Show in File Manager: the person
  // moves the focus there with Tab and presses it with the space bar.
  const std::string shown = "could not open " + run.world.appHome() + ": ";
  const std::size_t from = readAll(run.log).size();
  bool pressed = false;
  for (int tabs = 1; tabs <= 6 && !pressed; ++tabs) {
    desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", settings, "key", "--clearmodifiers", "Tab",
                          "space"});
    pressed = waitForText(run.log, shown, 5, from);
    ASSERT_EQ(readAll(run.log).find("could not open " + run.world.appHome() + "/logs", from), std::string::npos)
        << "the focus went past Show in File Manager";
  }
  ASSERT_TRUE(pressed) << readAll(run.log).substr(from);
  EXPECT_TRUE(waitForText(run.log, shown + "xdg-open found no program that opens folders\n", 30, from))
      << readAll(run.log).substr(from);
  const auto alert = dqNewDialog(*desktop, run.shell, before);
  ASSERT_TRUE(alert) << "no alert was shown\n" << readAll(run.log).substr(from);
  const std::string grabs = std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs";
  fs::create_directories(grabs);
  const auto taken = e2e::run(
      {std::string(YORV_TEST_X_SHOT), grabs + "/show-in-file-manager-with-none.png", "0", "0", "1280", "900"},
      desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", *alert, "key", "Escape"});
}

// The same with Diagnostics' Open logs: the alert naming the logs folder is
// drawn as soon as it is on screen, not a black body under its title until
// it is moved.
TEST_F(DesktopQuitEndToEnd, OpenLogsInDiagnosticsWithNoFileManagerDrawsItsAlertAtOnce) {
  fs::create_directories(scratch.path() + "/no-apps");
  DqShell run(*desktop, {"XDG_DATA_DIRS=" + scratch.path() + "/no-apps", "XDG_CONFIG_DIRS=" + scratch.path() + "/no-apps"});
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  const std::string diagnostics = dqOpenDiagnostics(*desktop, run);
  ASSERT_FALSE(diagnostics.empty()) << "Diagnostics never opened\n" << run.diagnostics();
  const auto placed = dqGeometry(*desktop, diagnostics);
  ASSERT_TRUE(placed);
  // Open logs is the first of the three buttons at the window's foot.
  const std::string shown = "could not open " + run.world.appHome() + "/logs: ";
  const std::size_t from = readAll(run.log).size();
  const auto before = dqShown(*desktop, run.shell);
  bool pressed = false;
  for (int attempt = 1; attempt <= 6 && !pressed; ++attempt) {
    desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", diagnostics, "mousemove", "--window",
                          diagnostics, std::to_string(placed->width - 260), std::to_string(placed->height - 20),
                          "click", "1"});
    pressed = waitForText(run.log, shown, 10, from);
  }
  ASSERT_TRUE(pressed) << readAll(run.log).substr(from);
  const auto alert = dqNewDialog(*desktop, run.shell, before);
  ASSERT_TRUE(alert) << "no alert was shown\n" << readAll(run.log).substr(from);
  const auto box = dqGeometry(*desktop, *alert);
  ASSERT_TRUE(box);
  const std::string grabs = std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs";
  fs::create_directories(grabs);
  // Pictures of the whole screen, as the person sees it (the root window's
  // own pixels), judged in the middle of the alert's body (whatever the
  // frame adds around it), until it is drawn, within a bound far shorter than
  // the time it was said to stay black. The alert sits over Diagnostics over
  // the main window: where xwd's picture of the root (which it puts together
  // window by window when windows of two visuals are on screen, as the
  // page's window makes it) shows that body black, the screen holds it drawn.
  double black = 1;
  std::string said;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       black > 0.5 && std::chrono::steady_clock::now() < until;) {
    const auto taken = e2e::run({std::string(YORV_TEST_X_SHOT), grabs + "/diagnostics-open-logs-with-none.png", "0", "0",
                                 "1280", "900", std::to_string(box->x + box->width / 4),
                                 std::to_string(box->y + box->height / 4), std::to_string(box->width / 2),
                                 std::to_string(box->height / 2)},
                                desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    said = taken.out;
    const auto at = said.find(" black ");
    ASSERT_NE(at, std::string::npos) << said;
    black = std::atof(said.c_str() + at + 7);
  }
  EXPECT_LT(black, 0.5) << "the alert's body is not drawn: " << said;
  desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", *alert, "key", "Escape"});
}

namespace {

// The window manager's state of a window: "Normal", "Iconic", "Withdrawn",
// or what xprop said when it names none.
std::string dqWmState(const TrayDesktop& desktop, const std::string& window) {
  const std::string said = desktopRun(desktop, {"/usr/bin/xprop", "-id", window, "WM_STATE"});
  const auto at = said.find("window state: ");
  if (at == std::string::npos) return said;
  const auto from = at + std::string("window state: ").size();
  return said.substr(from, said.find('\n', from) - from);
}

// Waits (a bound of time: a loaded machine may take a while) until the
// window's state is `state`; whether it came.
bool dqReaches(const TrayDesktop& desktop, const std::string& window, const std::string& state) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (dqWmState(desktop, window) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return dqWmState(desktop, window) == state;
}

}  // namespace

// Window › Minimize (Ctrl+M) leaves the window iconic; the tray's Open, and a
// second start of the app, each bring it back shown and in front, and so does
// the tray's Open after a minimize, a restore and a close.
TEST_F(DesktopQuitEndToEnd, EveryWayOfRaisingBringsTheWindowBackFromMinimizedAndHidden) {
  const std::string grabs = std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs";
  fs::create_directories(grabs);
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  ASSERT_EQ(dqWmState(*desktop, run.window), "Normal");
  const auto minimize = [&] {
    // A key a loaded machine lost is pressed again.
    for (int attempt = 0; attempt < 6 && dqWmState(*desktop, run.window) != "Iconic"; ++attempt) {
      run.keys({"ctrl+m"});
      for (int i = 0; i < 100 && dqWmState(*desktop, run.window) != "Iconic"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return dqWmState(*desktop, run.window) == "Iconic";
  };
  const auto shownInFront = [&](const std::string& how) {
    EXPECT_TRUE(dqReaches(*desktop, run.window, "Normal")) << how << ": " << dqWmState(*desktop, run.window);
    EXPECT_TRUE(run.visible()) << how;
    // In front and key: the window manager made it the active window.
    bool active = false;
    for (int i = 0; i < 400 && !active; ++i) {
      active = desktopRun(*desktop, {"/usr/bin/xdotool", "getactivewindow"}) == run.window + "\n";
      if (!active) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(active) << how;
    const auto taken = e2e::run({std::string(YORV_TEST_X_SHOT), grabs + "/raised-" + how + ".png", "0", "0", "1280", "900"},
                                desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
    EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  };

  ASSERT_TRUE(minimize()) << "Ctrl+M left the window " << dqWmState(*desktop, run.window) << run.diagnostics();
  EXPECT_FALSE(run.visible());
  EXPECT_NE(desktop->click("Open Ombrel Viraro").find("clicked "), std::string::npos) << desktop->tray->output();
  shownInFront("by-the-tray-after-minimize");

  // A second start of the app raises the first and ends.
  ASSERT_TRUE(minimize()) << dqWmState(*desktop, run.window);
  const auto second = e2e::run({run.world.shell()}, desktop->shellEnvironment(run.world), 120);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(readAll(run.log).find(" \u2014 raised it and exiting\n"), std::string::npos) << readAll(run.log);
  shownInFront("by-a-second-start");

  // Minimized, restored, then closed (hidden): the tray's Open shows it.
  ASSERT_TRUE(minimize()) << dqWmState(*desktop, run.window);
  EXPECT_NE(desktop->click("Open Ombrel Viraro").find("clicked "), std::string::npos) << desktop->tray->output();
  ASSERT_TRUE(dqReaches(*desktop, run.window, "Normal"));
  for (int attempt = 0; attempt < 6 && run.visible(); ++attempt) {
    run.keys({"alt+F4"});
    for (int i = 0; i < 200 && run.visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(run.visible()) << "the close button left the window on screen";
  EXPECT_NE(desktop->click("Open Ombrel Viraro").find("clicked "), std::string::npos) << desktop->tray->output();
  shownInFront("by-the-tray-after-minimize-restore-and-close");

  run.expectQuitEndsShellAndHelper([&] { run.keys({"ctrl+q"}); });
}

// The command-line uninstall run while the app is open on this desktop: it
// asks the app to quit, and the app quits as its Quit item makes it (its
// helper asked to stop); then the uninstall goes on and removes the app. No
// window stays on screen, and no helper is started again from the removed
// app.
TEST_F(DesktopQuitEndToEnd, TheCommandLineUninstallBesideTheOpenAppQuitsItFirst) {
  DqShell run(*desktop);
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  ASSERT_TRUE(run.helper.find(run.world, run.log)) << run.diagnostics();
  const pid_t app = run.shell;
  const auto done = e2e::run({run.world.shell(), "--uninstall", "--skip-export"}, desktop->shellEnvironment(run.world), 300);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("\napp          open (process " + std::to_string(app) + "); asking it to quit first\n"
                          "app          quit\n"),
            std::string::npos)
      << done.out;
  // The app ended before the uninstall went on, as a Quit ends it.
  EXPECT_EQ(waitFor(run.shell, 60), 0) << run.diagnostics();
  run.shell = -1;
  EXPECT_NE(readAll(run.log).find("asked to quit by the uninstall\n"), std::string::npos) << readAll(run.log);
  EXPECT_EQ(occurrences(readAll(run.log), "shell terminating \u2014 asking the helper to stop the runtime\n"), 1u);
  EXPECT_TRUE(run.helper.ended(60)) << readAll(run.world.helperLog());
  EXPECT_FALSE(fs::exists(run.world.bundle())) << done.out;
  EXPECT_TRUE(dqShown(*desktop, app).empty()) << "a window of the app stayed on screen";
  const std::string grabs = std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs";
  fs::create_directories(grabs);
  const auto taken = e2e::run({std::string(YORV_TEST_X_SHOT), grabs + "/command-line-uninstall-beside-the-app.png", "0",
                               "0", "1280", "900"},
                              desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
}

// The uninstall from the app's menu, with a backup folder chosen outside the
// app's folders and no file manager on the desktop: the app is removed, and
// Show in File Manager on the alert that says so tells the person that the
// folder could not be opened, in an alert of its own; the app ends only
// once that alert is answered, never in silence before it.
TEST_F(DesktopQuitEndToEnd, ShowInFileManagerAfterTheUninstallWithNoFileManagerSaysSoBeforeTheAppEnds) {
  fs::create_directories(scratch.path() + "/no-apps");
  const std::string backups = scratch.path() + "/Backups";
  fs::create_directories(backups + "/20261218T010000Z");
  std::ofstream(backups + "/.vesk-backup-dest") << "{}";
  DqShell run(*desktop, {"XDG_DATA_DIRS=" + scratch.path() + "/no-apps", "XDG_CONFIG_DIRS=" + scratch.path() + "/no-apps"});
  std::ofstream(run.world.appHome() + "/backup.json") << "{\"dest\":\"" + backups + "\"}";
  ASSERT_TRUE(run.shown()) << run.diagnostics();
  const std::string grabs = std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs";
  fs::create_directories(grabs);
  const auto picture = [&](const std::string& name) {
    const auto taken = e2e::run({std::string(YORV_TEST_X_SHOT), grabs + "/" + name + ".png", "0", "0", "1280", "900"},
                                desktop->x({"LSAN_OPTIONS=detect_leaks=0"}), 60);
    EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  };

  // The app's menu, its Uninstall item (the third from the end), by keys.
  std::optional<std::string> asked;
  for (int attempt = 1; attempt <= 6 && !asked; ++attempt) {
    desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", run.window, "key", "Escape", "Escape"});
    const auto before = dqShown(*desktop, run.shell);
    desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", run.window, "mousemove", "--window",
                          run.window, "24", "10", "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    desktopRun(*desktop, {"/usr/bin/xdotool", "key", "Up", "Up", "Up", "Return"});
    asked = dqNewDialog(*desktop, run.shell, before);
  }
  ASSERT_TRUE(asked) << "the uninstall dialog never showed\n" << run.diagnostics();
  picture("uninstall-dialog-with-backups-outside");
  // Cancel is the default; the person moves back to "Remove App, Keep
  // Library", past "Export Library…", and presses it.
  const auto shownBefore = dqShown(*desktop, run.shell);
  desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", *asked, "key", "--clearmodifiers", "shift+Tab",
                        "shift+Tab", "space"});
  // Removed: the alert that says so stays on screen (the progress shown
  // meanwhile comes and goes).
  std::optional<std::string> removed;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
       !removed && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(run.world.bundle())) continue;
    std::optional<std::string> seen;
    for (int still = 0; still < 30; ++still) {
      const auto now = dqNewDialog(*desktop, run.shell, shownBefore);
      if (!now || (seen && *now != *seen)) {
        seen.reset();
        break;
      }
      seen = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    removed = seen;
  }
  ASSERT_TRUE(removed) << "no alert after the uninstall\n" << run.diagnostics();
  EXPECT_FALSE(fs::exists(run.world.bundle()));
  picture("uninstall-removed-with-backups-outside");

  // Show in File Manager is its default button.
  const auto withRemoved = dqShown(*desktop, run.shell);
  desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", *removed, "key", "Return"});
  const auto failed = dqNewDialog(*desktop, run.shell, withRemoved);
  ASSERT_TRUE(failed) << "Show in File Manager said nothing";
  EXPECT_EQ(::kill(run.shell, 0), 0) << "the app ended before its alert was answered";
  picture("uninstall-show-in-file-manager-with-none");
  desktopRun(*desktop, {"/usr/bin/xdotool", "windowactivate", "--sync", *failed, "key", "Return"});
  EXPECT_EQ(waitFor(run.shell, 60), 0) << run.diagnostics();
  run.shell = -1;
}
