// View > Open in Browser end to end, on a real X server (Xvfb with the
// openbox window manager): the real VeskYorvShell and its real helper, the
// library's page from the real web process, the person's browser surface on
// a port of their own, and the desktop's opener a stand-in ("xdg-open" on
// the shell's PATH) that records what it was given and then opens it as the
// person's browser would. Another local user watches every process it may
// look at in /proc the whole time, and listens on loopback. The one-time
// code is on no command line and in no environment; the stand-in browser
// signs in through the private page; the other user gets nothing.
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

// Reads the page it is given first, as GNOME's "gio open" does to learn its
// type; records what it was given; waits until the other user has looked at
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
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, out)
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
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
  const int browserPort = testsupport::freeLoopbackPort();
  ASSERT_GT(browserPort, 0);
  writeTextFile(world.appHome() + "/state/pages.json", "{\"browser_port\": " + std::to_string(browserPort) + "}");
  const std::string opener = world.root() + "/opener";
  fs::create_directories(opener);
  writeTextFile(opener + "/xdg-open", openerStandIn);
  fs::permissions(opener + "/xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(opener + "/xdg-open", fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  writeTextFile(opener + "/confined-browser", confinedBrowser);

  XDisplay display(world.root());
  auto env = world.environment(false);
  for (auto& e : env)
    if (e.starts_with("PATH=")) e = "PATH=" + opener + ":" + e.substr(5);
    else if (e.starts_with("LSAN_OPTIONS=")) e = "LSAN_OPTIONS=detect_leaks=0";  // Qt unloads the platform plugin
  env.push_back("DISPLAY=" + display.name);
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  env.push_back("STANDIN_SCANS=" + out + "/proc-scans");
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";
  RunningShell shell;
  shell.pid = start({world.shell()}, env, -1, world.root() + "/shell.out", world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240))
      << readAll(log) << readAll(world.root() + "/shell.err") << readAll(webLog);

  // View > Open in Browser: the menu bar's first menu opened by a click,
  // two to the right is View, and Up wraps to its last item. Each key goes
  // once the menu it is meant for is on screen. The item is greyed while the
  // window has no answer from its helper (a status poll that timed out under
  // load, say): the person then sees it greyed and chooses it again, and so
  // does the test, as long as the shell says nothing of Open in Browser.
  std::string window;
  for (int i = 0; i < 600 && window.empty(); ++i) {
    std::istringstream found(display.tool(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell.pid), "--name", "."}));
    for (std::string id; found >> id;)
      if (id.find_first_not_of("0123456789") == std::string::npos) window = id;
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(window.empty()) << readAll(log);
  std::string chosen;
  std::size_t chosenAt = 0;
  for (int attempt = 1; attempt <= 6 && chosen.empty(); ++attempt) {
    const std::size_t logged = chosenAt = readAll(log).size();
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", window, "key", "Escape", "Escape"});
    for (int i = 0; i < 200 && display.shown(shell.pid).size() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = display.shown(shell.pid);
    display.tool({"/usr/bin/xdotool", "windowactivate", "--sync", window, "mousemove", "--window", window, "24", "10",
                  "click", "1"});
    const auto first = display.awaitNew(shell.pid, before, 20);
    if (!first) continue;
    display.tool({"/usr/bin/xdotool", "key", "Right", "Right"});
    auto known = before;
    known.insert(*first);
    if (!display.awaitNew(shell.pid, known, 20)) continue;
    display.tool({"/usr/bin/xdotool", "key", "Up", "Return"});
    if (waitForText(log, "Open in Browser", 20, logged)) chosen = readAll(log).substr(logged);
  }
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
  EXPECT_TRUE(address.starts_with("file:///")) << address;
  EXPECT_EQ(address.find("code="), std::string::npos) << address;
  EXPECT_EQ((*record)["env"].dump().find("code="), std::string::npos);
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
  const std::string page = address.substr(std::string("file://").size());
  bool gone = false;
  for (int i = 0; i < 1800 && !(gone = !fs::exists(page)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone) << page;
  EXPECT_TRUE(waitForText(log, "Open in Browser: the sign-in link is no longer offered\n", 30, chosenAt)) << readAll(log);
  shell.stop();

  EXPECT_FALSE(sawCode()) << "another user saw the code: " << readAll(out + "/proc-hits");
  EXPECT_EQ(readAll(out + "/requests"), "") << "the other user's listener received requests";
}
