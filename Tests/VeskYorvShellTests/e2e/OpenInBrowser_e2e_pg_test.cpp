// View > Open in Browser end to end, on a real X server (Xvfb with the
// openbox window manager): the real VeskYorvShell and its real helper, the
// library's page from the real web process, the person's browser surface on
// a port of their own, and the person's desktop defaults (mimeapps.list and
// desktop entries in the home) naming a stand-in as the default web browser
// and another program for .html files. The stand-in records what it was
// given and then opens it as the person's browser would. Another local user
// watches every process it may look at in /proc the whole time, and listens
// on loopback. The one-time code is on no command line and in no
// environment; the stand-in browser signs in through the private page; the
// .html handler is never started; the other user gets nothing. With no
// browser set, or one that fails, the person is told which, in its words.
#include "HelperProcess.hpp"
#include "e2e/ShellProcess.hpp"
#include "e2e/XDisplay.hpp"
#include "PgCluster.hpp"

#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

// The default browser's stand-in. Reads the page it is given first; records
// what it was given and where it was started; waits until the other user has looked at
// every process a few times while it runs; then starts the browser the way
// a confined (snap) one runs: in a mount namespace of its own where the
// runtime folder, every hidden entry of the home and the entries of /tmp and
// /var/tmp are empty (but the way to the home and to this folder). The
// browser reads the page and follows its refresh, and records the link it
// followed and the answer.
constexpr const char* openerStandIn = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys, time, urllib.parse
here = os.path.dirname(os.path.abspath(__file__))
page = urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path)
open(page, "rb").read()
scans = os.environ.get("STANDIN_SCANS", "")
def seen():
    try:
        return int(open(scans).read().strip() or 0)
    except (OSError, ValueError):
        return 0
with open(os.path.join(here, "record.part"), "w") as out:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ), "cwd": os.getcwd()}, out)
os.rename(os.path.join(here, "record.part"), os.path.join(here, "record.json"))
start, deadline = seen(), time.monotonic() + 60
while seen() < start + 3 and time.monotonic() < deadline:
    time.sleep(0.02)
with open(os.path.join(here, "browser.err"), "w") as err:
    sys.exit(subprocess.run(["/usr/bin/unshare", "-rm", "/usr/bin/python3", os.path.join(here, "confined-browser"),
                             sys.argv[1]], stdin=subprocess.DEVNULL, stdout=err, stderr=err).returncode)
)PY";

constexpr const char* confinedBrowser = R"PY(#!/usr/bin/python3
import html, os, re, subprocess, sys, urllib.parse, urllib.request
here = os.path.dirname(os.path.abspath(__file__))
home = os.environ["HOME"]
keep = [os.path.realpath(home), os.path.realpath(here)]
# Other tests come and go in /tmp meanwhile: an entry that is gone by the
# time it is covered needs no covering, and any other failure is one.
def empty(path):
    if os.path.islink(path):
        return
    if os.path.isdir(path):
        done = subprocess.run(["mount", "-t", "tmpfs", "none", path], stderr=subprocess.PIPE)
    else:
        done = subprocess.run(["mount", "--bind", "/dev/null", path], stderr=subprocess.PIPE)
    if done.returncode != 0 and os.path.lexists(path):
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise SystemExit("could not cover " + path)
def empty_entries(folder):
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        path = os.path.join(folder, name)
        inside = [k for k in keep if k == path or k.startswith(path + "/")]
        if not inside:
            empty(path)
        elif all(k != path for k in inside):
            empty_entries(path)
empty(os.environ["XDG_RUNTIME_DIR"])
for name in os.listdir(home):
    if name.startswith("."):
        empty(os.path.join(home, name))
for folder in ("/tmp", "/var/tmp"):
    if os.path.isdir(folder):
        empty_entries(folder)
try:
    page = open(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path)).read()
except OSError as e:
    with open(os.path.join(here, "unreadable"), "w") as out:
        out.write(str(e))
    sys.exit(1)
target = html.unescape(re.search(r'content="0;url=([^"]+)"', page).group(1))
with open(os.path.join(here, "followed.part"), "w") as out:
    out.write(target)
os.rename(os.path.join(here, "followed.part"), os.path.join(here, "followed"))
answer = urllib.request.urlopen(target, timeout=10)
with open(os.path.join(here, "signed-in.part"), "w") as out:
    out.write(str(answer.status) + " " + answer.read().decode())
os.rename(os.path.join(here, "signed-in.part"), os.path.join(here, "signed-in"))
)PY";

// The built shell and its parts in `world`, its sources approved and Open
// in Browser's port set; false when no port was free.
bool stageBrowserWorld(const World& world) {
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
  const int browserPort = testsupport::freeLoopbackPort();
  if (browserPort <= 0) return false;
  writeTextFile(world.appHome() + "/state/pages.json", "{\"browser_port\": " + std::to_string(browserPort) + "}");
  return true;
}

// The person's desktop defaults in the home: the stand-in (when given) for
// https: and http: addresses, and another program for .html files, which
// records that it ran; the system's own entries out of sight.
void writeDesktopDefaults(const World& world, const std::optional<std::string>& browser,
                          const std::string& viewerRecord) {
  const std::string apps = world.home() + "/.local/share/applications";
  fs::create_directories(apps);
  fs::create_directories(world.home() + "/.config");
  fs::create_directories(world.root() + "/system/share");
  const std::string viewer = world.root() + "/html-viewer";
  writeTextFile(viewer, "#!/bin/sh\necho \"$@\" > '" + viewerRecord + "'\n");
  fs::permissions(viewer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  writeTextFile(apps + "/html-viewer.desktop",
                "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer + " %f\nMimeType=text/html;\n");
  std::string defaults = "[Default Applications]\ntext/html=html-viewer.desktop\n";
  if (browser) {
    writeTextFile(apps + "/standin-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Stand-in Browser\nExec=" + *browser +
                      " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    defaults += "x-scheme-handler/https=standin-browser.desktop\nx-scheme-handler/http=standin-browser.desktop\n";
  }
  writeTextFile(world.home() + "/.config/mimeapps.list", defaults);
}

// The shell's environment on `display`, its desktop defaults in the home.
std::vector<std::string> desktopEnvironment(const World& world, const e2e::XDisplay& display) {
  auto env = world.environment(false);
  for (auto& e : env)
    if (e.starts_with("LSAN_OPTIONS=")) e = "LSAN_OPTIONS=detect_leaks=0";  // Qt unloads the platform plugin
  env.push_back("DISPLAY=" + display.name);
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  env.push_back("XDG_DATA_DIRS=" + world.root() + "/system/share");
  env.push_back("XDG_CONFIG_DIRS=" + world.root() + "/system/etc");
  return env;
}

// The main window of `shell` on the display, or nothing within its bound.
std::string mainWindowOf(const e2e::XDisplay& display, pid_t shell) {
  std::string window;
  for (int i = 0; i < 600 && window.empty(); ++i) {
    std::istringstream found(display.tool(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell), "--name", "."}));
    for (std::string id; found >> id;)
      if (id.find_first_not_of("0123456789") == std::string::npos) window = id;
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return window;
}

// View > Open in Browser chosen as a person chooses it: the menu bar's first
// menu opened by a click, two to the right is View, and Up wraps to its last
// item. Each key goes once the menu it is meant for is on screen. The item
// is greyed while the window has no answer from its helper (a status poll
// that timed out under load, say): the person then sees it greyed and
// chooses it again, and so does the test, as long as the shell says nothing
// of Open in Browser. What the log said from the choice on, and where that
// starts; empty when it was never taken.
std::pair<std::string, std::size_t> chooseOpenInBrowser(const e2e::XDisplay& display, pid_t shell,
                                                        const std::string& window, const std::string& log) {
  std::string chosen;
  std::size_t chosenAt = 0;
  for (int attempt = 1; attempt <= 6 && chosen.empty(); ++attempt) {
    const std::size_t logged = chosenAt = readAll(log).size();
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", window, "key", "Escape", "Escape"});
    for (int i = 0; i < 200 && display.shown(shell).size() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = display.shown(shell);
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", window, "mousemove", "--window", window, "24", "10",
                  "click", "1"});
    const auto first = display.awaitNew(shell, before, 20);
    if (!first) continue;
    display.tool({"/usr/bin/xdotool", "key", "Right", "Right"});
    auto known = before;
    known.insert(*first);
    if (!display.awaitNew(shell, known, 20)) continue;
    display.tool({"/usr/bin/xdotool", "key", "Up", "Return"});
    if (waitForText(log, "Open in Browser", 20, logged)) chosen = readAll(log).substr(logged);
  }
  return {chosen, chosenAt};
}

// The text under the alert's title as a person copies it: a click into it
// (the middle of the alert, above its buttons), all of it selected and
// copied, then read from the clipboard.
std::string alertText(const e2e::XDisplay& display, const std::string& alert) {
  std::istringstream geometry(display.tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", alert}));
  int width = 0, height = 0;
  for (std::string line; std::getline(geometry, line);) {
    if (line.starts_with("WIDTH=")) width = std::atoi(line.c_str() + 6);
    if (line.starts_with("HEIGHT=")) height = std::atoi(line.c_str() + 7);
  }
  const std::string reader =
      "import tkinter\nroot = tkinter.Tk()\nroot.withdraw()\n"
      "try:\n    print(root.clipboard_get(type='UTF8_STRING'))\nexcept tkinter.TclError:\n    pass\n";
  std::string text;
  for (const double down : {0.5, 0.4, 0.3, 0.6}) {
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", alert, "mousemove", "--window", alert,
                  std::to_string(width / 2), std::to_string(static_cast<int>(height * down)), "click", "1", "key",
                  "ctrl+a", "ctrl+c"});
    for (int i = 0; i < 40 && text.find("default") == std::string::npos; ++i) {
      text = display.tool({"/usr/bin/python3", "-c", reader});
      if (text.find("default") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (text.find("default") != std::string::npos) break;
  }
  return text;
}

// The other user's /proc watch runs while the test needs it, not for the
// rest of the run.
struct ProcWatch {
  std::string armed;
  explicit ProcWatch(const std::string& arm) : armed(arm + "/proc") { writeTextFile(armed, ""); }
  ~ProcWatch() {
    std::error_code ignored;
    fs::remove(armed, ignored);
  }
};

}  // namespace

TEST(OpenInBrowserEndToEnd, TheCodeIsOnNoCommandLineTheBrowserSignsInAndAnotherUserGetsNothing) {
  pgtest::requireUnprivileged();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup --tests";
  // The other local user.
  const OtherUserListener other("opener");
  const std::string listener = other.folder;
  const std::string out = other.out();
  ASSERT_TRUE(other.started()) << "the other user's listener did not start";
  const ProcWatch watch(listener + "/arm");
  ASSERT_TRUE(waitForText(out + "/proc-scans", "\n", 30)) << "the other user does not watch /proc";

  World world;
  ASSERT_TRUE(stageBrowserWorld(world));
  const std::string opener = world.root() + "/opener";
  fs::create_directories(opener);
  writeTextFile(opener + "/standin-browser", openerStandIn);
  fs::permissions(opener + "/standin-browser", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(opener + "/standin-browser", fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  writeTextFile(opener + "/confined-browser", confinedBrowser);
  const std::string viewerRan = world.root() + "/viewer-ran";
  writeDesktopDefaults(world, opener + "/standin-browser", viewerRan);

  e2e::XDisplay display(world.root());
  auto env = desktopEnvironment(world, display);
  env.push_back("STANDIN_SCANS=" + out + "/proc-scans");
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";
  RunningShell shell;
  shell.pid = start({world.shell()}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240))
      << readAll(log) << readAll(world.root() + "/shell.err") << readAll(webLog);

  const std::string window = mainWindowOf(display, shell.pid);
  ASSERT_FALSE(window.empty()) << readAll(log);
  auto [chosen, chosenAt] = chooseOpenInBrowser(display, shell.pid, window, log);
  ASSERT_NE(chosen, "") << "View > Open in Browser was never taken\n" << readAll(log);
  const auto handed = chosen.find("Open in Browser: handing a one-time sign-in page to the default browser\n");
  ASSERT_NE(handed, std::string::npos) << chosen << readAll(webLog);
  // With the hand-over, whatever the browser does, the window offers the link
  // to copy (the controller's tests show it comes with the hand-over itself;
  // a loaded machine may take a while to write it).
  ASSERT_TRUE(waitForText(log, "Open in Browser: the sign-in link is offered to copy\n", 60, chosenAt))
      << readAll(log);

  ASSERT_TRUE(waitForText(opener + "/record.json", "}", 60)) << readAll(log);
  const auto record = yorv::parseJson(readAll(opener + "/record.json"));
  ASSERT_TRUE(record && record->is_object());
  const auto argv = (*record)["argv"];
  ASSERT_EQ(argv.size(), 1u) << argv.dump();
  const std::string address = argv[0].get<std::string>();
  // The private page itself, as its path (GIO gives a local page so) or
  // its file: address.
  const std::string page = address.starts_with("file://") ? address.substr(std::string("file://").size()) : address;
  EXPECT_TRUE(page.starts_with(world.home() + "/")) << address;
  EXPECT_EQ(address.find("code="), std::string::npos) << address;
  EXPECT_EQ((*record)["env"].dump().find("code="), std::string::npos);
  // Started in the home, and the program for .html files never was.
  EXPECT_EQ((*record)["cwd"], world.home());
  EXPECT_FALSE(fs::exists(viewerRan)) << readAll(viewerRan);
  // The other user has looked at every process while the opener ran.
  const auto scans = [&] { return std::atoi(readAll(out + "/proc-scans").c_str()); };
  const int before = scans();
  for (int i = 0; i < 600 && scans() < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(scans(), before + 3);

  // The confined stand-in browser signed in through the page, once.
  ASSERT_TRUE(waitForText(opener + "/signed-in", "}", 60))
      << readAll(log) << readAll(webLog) << readAll(opener + "/unreadable") << readAll(opener + "/browser.err")
      << readAll(world.root() + "/shell.err");
  EXPECT_EQ(readAll(opener + "/signed-in"), R"(200 {"status": "signed in"})");
  // The code the browser was sent on with, which no other process showed.
  const std::string followed = readAll(opener + "/followed");
  const auto codeAt = followed.find("code=");
  ASSERT_NE(codeAt, std::string::npos) << followed;
  const std::string code = followed.substr(codeAt + 5, followed.find('&', codeAt) - codeAt - 5);
  ASSERT_GE(code.size(), 32u) << followed;
  const auto sawCode = [&] { return readAll(out + "/proc-hits").find(code) != std::string::npos; };
  EXPECT_FALSE(sawCode()) << "another user saw the code: " << readAll(out + "/proc-hits");
  EXPECT_TRUE(waitForText(webLog, "access GET /login 200", 30)) << readAll(webLog);
  // The code used, the window learns it from the web process: the link is
  // no longer offered, and the page goes (at the latest after its minute).
  EXPECT_TRUE(waitForText(log, "Open in Browser: the browser used the sign-in link\n", 60, chosenAt)) << readAll(log);
  EXPECT_TRUE(waitForText(webLog, "access POST /api/v1/browser/link/state 200 bearer=ok", 30)) << readAll(webLog);
  bool gone = false;
  for (int i = 0; i < 1800 && !(gone = !fs::exists(page)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone) << page;
  EXPECT_TRUE(waitForText(log, "Open in Browser: the sign-in link is no longer offered\n", 30, chosenAt)) << readAll(log);
  shell.stop();

  EXPECT_FALSE(sawCode()) << "another user saw the code: " << readAll(out + "/proc-hits");
  EXPECT_EQ(readAll(out + "/requests"), "") << "the other user's listener received requests";
}

// With xdg-utils installed, Open in Browser with no browser set (only a
// program for .html files), or with a default browser that fails at once:
// an alert sits on the window and says which of the two happened, in words
// of its own (the failed one names the browser and how it ended), with the
// same way to choose a browser; the line offering the sign-in link is not
// left standing, and the .html handler never gets the page.
TEST(OpenInBrowserEndToEnd, NoBrowserSetAndAFailingBrowserAreEachSaidAsThemselves) {
  pgtest::requireUnprivileged();
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/xprop", "/usr/bin/xdg-open"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; run scripts/setup --tests";
  ASSERT_EQ(e2e::run({"/usr/bin/python3", "-c", "import tkinter"}, {"PATH=/usr/bin:/bin"}, 30).status, 0)
      << "python3-tk is missing; run scripts/setup --tests";
  const struct Row {
    const char* name;
    bool browserFails;  // a default browser set, which exits 1 at once
    const char* logged;
    const char* says;     // the start of the alert's text under its title
    const char* saysNot;  // what it must not say
  } rows[] = {
      {"no browser set", false, "Open in Browser: no default browser took the page: none is set\n",
       "Linux has no default browser to open the page in. Choose one in your desktop's settings (Default "
       "Applications), or in a terminal with this command",
       "did not open the page"},
      {"a default browser that exits 1", true,
       "Open in Browser: the default browser failed: it ended with status 1 (Stand-in Browser "
       "(standin-browser.desktop))\n",
       "The default browser, Stand-in Browser (standin-browser.desktop), did not open the page: it ended with status "
       "1. Choose another in your desktop's settings (Default Applications), or in a terminal with this command",
       "Linux has no default browser"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    ASSERT_TRUE(stageBrowserWorld(world));
    const std::string viewerRan = world.root() + "/viewer-ran";
    std::optional<std::string> browser;
    if (row.browserFails) {
      browser = world.root() + "/failing-browser";
      writeTextFile(*browser, "#!/bin/sh\nexit 1\n");
      fs::permissions(*browser, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    writeDesktopDefaults(world, browser, viewerRan);

    e2e::XDisplay display(world.root());
    const auto env = desktopEnvironment(world, display);
    const std::string log = world.appHome() + "/logs/shell.log";
    RunningShell shell;
    shell.pid = start({world.shell()}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
    ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240))
        << readAll(log) << readAll(world.root() + "/shell.err");
    const std::string window = mainWindowOf(display, shell.pid);
    ASSERT_FALSE(window.empty()) << readAll(log);
    const auto before = display.shown(shell.pid);
    const auto [chosen, chosenAt] = chooseOpenInBrowser(display, shell.pid, window, log);
    ASSERT_NE(chosen, "") << "View > Open in Browser was never taken\n" << readAll(log);
    ASSERT_TRUE(waitForText(log, row.logged, 60, chosenAt)) << readAll(log).substr(chosenAt);

    // The alert: a dialog of the shell's that sits on its main window.
    std::optional<std::string> alert;
    for (int i = 0; i < 600 && !alert; ++i) {
      for (const auto& id : display.shown(shell.pid))
        if (!before.contains(id) &&
            display.tool({"/usr/bin/xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_DIALOG") !=
                std::string::npos)
          alert = id;
      if (!alert) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(alert) << "no alert was shown\n" << readAll(log).substr(chosenAt);
    EXPECT_NE(display.tool({"/usr/bin/xprop", "-id", *alert, "WM_TRANSIENT_FOR"}).find("window id"), std::string::npos);
    // Its words, as a person copies them from it.
    const std::string words = alertText(display, *alert);
    EXPECT_NE(words.find(row.says), std::string::npos) << words;
    EXPECT_EQ(words.find(row.saysNot), std::string::npos) << words;
    EXPECT_NE(words.find("xdg-settings set default-web-browser"), std::string::npos) << words;
    const std::string said = readAll(log).substr(chosenAt);
    if (row.browserFails)
      EXPECT_NE(said.find("Open in Browser: the sign-in link is no longer offered"), std::string::npos) << said;
    else
      EXPECT_EQ(said.find("the sign-in link is offered"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(viewerRan)) << readAll(viewerRan);
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", *alert, "key", "Escape"});
    shell.stop();
  }
}
