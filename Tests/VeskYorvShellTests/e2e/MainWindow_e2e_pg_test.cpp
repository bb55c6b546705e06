// The real VeskYorvShell in a bundle's shell slot, offscreen, with no user
// service manager: it paints its window before any helper call, starts the
// real helper, which sets a managed library up, and opens the library's
// page from the real web process with the token header and a fresh session
// cookie. A page that posts where it must not, forges a link click and
// moves to another loopback port gets nowhere; a remembered page that is gone
// falls back to Today; a helper that stops answering gets the not-responding
// page once the silence settles, captured through the DevTools driver.
// Another local user listening on the same port on the IPv6 loopback address,
// and on a port of its own, receives nothing from the window: not the page
// request with the token, not the session cookie, not the health poll, not
// the page's own requests to that other port. When the helper is killed
// and another user takes the old port at once, nothing the page made before
// or after the kill reaches that user (its fetches and its downloads), and
// the page loads again from the new web process.
#include "HelperProcess.hpp"
#include "e2e/ShellProcess.hpp"
#include "PgCluster.hpp"
#include "state/ShellState.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

std::size_t at(const std::string& text, const std::string& line) { return text.find(line); }

// Exits 0 when the PNG (8 bits per channel, not interlaced) holds more than
// one colour.
constexpr const char* mainWindowColourCount = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
at, idat = 8, b''
while at < len(data):
    n, = struct.unpack('>I', data[at:at + 4])
    kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + n]
    at += 12 + n
    if kind == b'IHDR':
        width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT':
        idat += body
assert depth == 8 and interlace == 0, 'unexpected PNG layout'
bpp = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
raw, stride = zlib.decompress(idat), width * bpp
prev, seen, i = bytearray(stride), set(), 0
for y in range(height):
    f, row = raw[i], bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    for x in range(stride):
        a = row[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1: row[x] = (row[x] + a) & 255
        elif f == 2: row[x] = (row[x] + b) & 255
        elif f == 3: row[x] = (row[x] + ((a + b) >> 1)) & 255
        elif f == 4:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    seen.update(bytes(row[x:x + bpp]) for x in range(0, stride, bpp))
    prev = row
    if len(seen) > 1:
        break
print(len(seen), 'colours or more')
sys.exit(0 if len(seen) > 1 else 1)
)PY";

// The built shell and launcher in the world's bundle, with its resources;
// sources approved before: the first run owes no page before the library.
void stageShell(World& world) {
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");
}

// A port the other user's listener is told to take (a file in its "arm"
// folder), given back when the test ends, however it ends.
struct PortToTake {
  std::string file;
  PortToTake(const OtherUserListener& listener, const std::string& port) : file(listener.arm() + "/v4-" + port) {
    writeTextFile(file, "");
  }
  ~PortToTake() { ::unlink(file.c_str()); }
  PortToTake(const PortToTake&) = delete;
  PortToTake& operator=(const PortToTake&) = delete;
};

}  // namespace

TEST(MainWindowEndToEnd, TheShellPaintsFirstThenOpensTheLibraryPageWithTheTokenAndKeepsPagesInTheirPlace) {
  pgtest::requireUnprivileged();
  // A copy in a temporary folder gets the page that asks to move it the
  // moment the helper is silent; this one lies beside the build instead.
  const std::string places = built(std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-worlds");
  fs::create_directories(places);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", places.c_str(), 1);
  World world;
  if (savedTmpdir)
    ::setenv("TMPDIR", savedTmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  stageShell(world);
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";

  RunningShell shell;
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  const std::regex loadedToday("webview loaded http://127.0.0.1:([0-9]+)/today\n");
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240) && std::regex_search(readAll(log), loadedToday))
      << readAll(log) << readAll(world.root() + "/shell.err") << readAll(world.appHome() + "/logs/web.log");
  std::string text = readAll(log);
  std::smatch port;
  ASSERT_TRUE(std::regex_search(text, port, loadedToday));

  // The window came first: no helper ran before it was painted.
  const auto shown = at(text, "window shown (visible=true, before any helper call)\n");
  const auto started = at(text, "no user service manager answers; this shell starts the helper on ");
  ASSERT_NE(shown, std::string::npos) << text;
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_LT(shown, started);
  const auto opening = at(text, "opening /today\n");
  const auto rotated = at(text, "session cookie rotated: 0 removed, 1 set\n");
  const auto loaded = at(text, "webview loaded http://127.0.0.1:" + port[1].str() + "/today\n");
  EXPECT_LT(started, opening);
  EXPECT_LT(opening, rotated);
  EXPECT_LT(rotated, loaded);
  EXPECT_TRUE(waitForText(webLog, "access GET /today 200 bearer=none header=ok cookie=ok\n", 20)) << readAll(webLog);
  EXPECT_TRUE(waitForText(webLog, "access GET /app.css 200 bearer=none header=none cookie=ok\n", 20))
      << readAll(webLog);
  // The health poll went out, and the shell at rest has not loaded libcurl
  // (nor its TLS and transfer libraries): its requests and the addresses it
  // reads all stay on loopback.
  EXPECT_TRUE(waitForText(webLog, "access GET /api/v1/health 200 bearer=ok", 30)) << readAll(webLog);
  const std::string maps = readAll("/proc/" + std::to_string(shell.pid) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"/libcurl", "/libnghttp2", "/librtmp", "/libssh2", "/libpsl"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in the shell at rest";
  shell.stop();

  // A page that posts to the recovery handler, forges a link click and moves
  // to another loopback port; the remembered page answers 404.
  const int other = std::stoi(port[1].str()) == 9 ? 10 : 9;
  const std::string script =
      "<!doctype html><html><body><h1>Planted</h1><script>"
      "window.webkit.messageHandlers.veskRecover.postMessage({action: 'reopen'});"
      "try { window.webkit.messageHandlers.veskLinkClick.postMessage('https://example.com/'); } catch (e) {}"
      "document.dispatchEvent(new CustomEvent('vesk-relay', {detail: JSON.stringify({name: 'veskLinkClick', "
      "body: JSON.stringify('https://example.com/')})}));"
      "setTimeout(function () { location.href = 'http://localhost:" +
      std::to_string(other) + "/elsewhere'; }, 50);"
      "</script></body></html>";
  yorv::Json control = {{"yorv_app.py", {{"page_status", {{"/wiki", 404}}}, {"page_html", script}}}};
  writeTextFile(world.appHome() + "/run/payload-control.json", control.dump());
  shell::ShellState saved;
  saved.location = *shell::AppLocation::of("/wiki", std::nullopt);
  writeTextFile(world.appHome() + "/state/shell.json", shell::ShellStateStore::encode(saved));
  const std::size_t before = readAll(log).size();
  const int devtools = pgtest::freeLoopbackPort();
  ASSERT_GT(devtools, 0);
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world, devtools), -1, world.root() + "/shell2.out",
                    world.root() + "/shell2.err");
  ASSERT_TRUE(waitForText(log, "saved page unavailable — opening Today\n", 180, before))
      << readAll(log).substr(before) << readAll(world.root() + "/shell2.err");
  // The first shell asked its helper to stop as it quit; this one started a
  // new helper, whose web process has a port of its own.
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 60, before)) << readAll(log).substr(before);
  const std::string restarted = readAll(log).substr(before);
  ASSERT_TRUE(std::regex_search(restarted, port, loadedToday)) << restarted;
  EXPECT_TRUE(waitForText(log, "a page message to veskRecover came from a page that does not own it — dropped\n", 30,
                          before))
      << readAll(log).substr(before);
  EXPECT_TRUE(waitForText(log,
                          "blocked navigation to http://localhost:" + std::to_string(other) +
                              " (pinned to loopback port " + port[1].str() + ")\n",
                          30, before))
      << readAll(log).substr(before);
  EXPECT_TRUE(waitForText(webLog, "access GET /wiki 404 bearer=none header=ok cookie=ok\n", 20)) << readAll(webLog);
  text = readAll(log).substr(before);
  EXPECT_EQ(text.find("opening https://example.com"), std::string::npos) << text;
  EXPECT_EQ(shell::ShellStateStore::load(world.appHome()).location, shell::AppLocation::defaultLocation());

  // The helper stops answering: the poll says so at once, and after two
  // misses and 10 s the window shows the not-responding page.
  LoggedHelper helper;
  ASSERT_TRUE(helper.find(world, log, before)) << readAll(log).substr(before);
  const std::size_t beforeStop = readAll(log).size();
  ASSERT_TRUE(helper.signal(SIGSTOP));
  const auto stoppedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForText(log, "UNKNOWN — the helper did not answer — ", 60, beforeStop)) << readAll(log);
  const std::string grabs = built(std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs");
  fs::create_directories(grabs);
  const std::string shot = grabs + "/main-window-not-responding.png";
  fs::remove(shot);
  yorv::Json steps = yorv::Json::array(
      {{{"waitFor", "document.body !== null && document.body.innerText.indexOf(\"isn't responding.\") >= 0"},
        {"timeout", 120}},
       {{"screenshot", shot}}});
  writeTextFile(world.root() + "/devtools-steps.json", steps.dump());
  const auto driven = run({"/usr/bin/python3", built(YORV_DEVTOOLS_DRIVER), "--port", std::to_string(devtools),
                           "--steps", world.root() + "/devtools-steps.json", "--timeout", "150"},
                          {"PATH=/usr/bin:/bin", "HOME=" + world.root()}, 200);
  EXPECT_EQ(driven.status, 0) << driven.out << driven.err << readAll(log).substr(beforeStop);
  EXPECT_GE(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(10))
      << "the page waits for the silence to settle";
  const auto colours = run({"/usr/bin/python3", "-c", mainWindowColourCount, shot}, {"PATH=/usr/bin:/bin"}, 120);
  EXPECT_EQ(colours.status, 0) << colours.out << colours.err;
  EXPECT_TRUE(helper.signal(SIGCONT));
  shell.stop();
}

// Quit and Reopen while the last helper is still stopping (its stop held:
// the helper paused for two seconds around the relaunch): the new shell finds
// that helper answering, follows it until it has ended, then takes the socket
// and starts the helper itself, and the window reaches the library page.
TEST(MainWindowEndToEnd, ARelaunchWhileTheLastHelperIsStillStoppingReachesTheLibraryPage) {
  pgtest::requireUnprivileged();
  World world;
  stageShell(world);
  const std::string log = world.appHome() + "/logs/shell.log";
  RunningShell shell;
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240))
      << readAll(log) << readAll(world.root() + "/shell.err");
  LoggedHelper previous;
  ASSERT_TRUE(previous.find(world, log)) << readAll(log);
  const std::size_t before = readAll(log).size();

  ASSERT_TRUE(previous.signal(SIGSTOP));
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)previous.signal(SIGCONT);
  });
  shell.stop();
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell2.out",
                    world.root() + "/shell2.err");
  resume.join();
  EXPECT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 180, before))
      << readAll(log).substr(before) << readAll(world.root() + "/shell2.err");
  const std::string text = readAll(log).substr(before);
  EXPECT_EQ(text.find("cannot reach the helper"), std::string::npos) << text;

  // Whichever helper serves the new window, the new shell's quit stops it.
  LoggedHelper next;
  const bool started = next.find(world, log, before);
  shell.stop();
  EXPECT_TRUE(previous.ended(60)) << readAll(log).substr(before);
  if (started && next.pid != previous.pid) EXPECT_TRUE(next.ended(60)) << readAll(log).substr(before);
}

TEST(MainWindowEndToEnd, AnotherUsersListenerOnTheSamePortOrAnotherPortGetsNothingFromTheWindow) {
  pgtest::requireUnprivileged();
  // The listener of another local user.
  const OtherUserListener otherUser("listener");
  const std::string listener = otherUser.folder;
  const std::string out = otherUser.out();
  ASSERT_TRUE(otherUser.started()) << "the other user's listener did not start";
  const std::string other = std::to_string(std::stoi(readAll(out + "/other-port")));

  World world;
  stageShell(world);
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";
  // The library page reaches for the other user's port, by number and by
  // name. Its web process reports itself unusable for its first seconds, so
  // the other user takes its port on ::1 before the window can load a page.
  const std::string page =
      "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/app.css\"></head><body><h1>Today</h1>"
      "<img src=\"http://127.0.0.1:" + other + "/pixel.png\"><img src=\"http://localhost:" + other + "/name.png\">"
      "<script>fetch('http://127.0.0.1:" + other + "/steal', {mode: 'no-cors', credentials: 'include'})"
      ".catch(function () {});</script></body></html>";
  yorv::Json control = {{"yorv_app.py", {{"page_html", page}, {"unusable", "warming up"}, {"unusable_for", 8}}}};
  writeTextFile(world.appHome() + "/run/payload-control.json", control.dump());

  RunningShell shell;
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  // The web process's port, found from its listening socket (descriptor 3).
  std::optional<int> webPort;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
       !webPort && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    for (const auto& process : fs::directory_iterator("/proc")) {
      const std::string cmdline = readAll(process.path().string() + "/cmdline");
      if (cmdline.find(world.root()) == std::string::npos || cmdline.find("yorv_app.py") == std::string::npos) continue;
      std::error_code error;
      const std::string socket = fs::read_symlink(process.path() / "fd" / "3", error).string();
      if (error || !socket.starts_with("socket:[")) continue;
      const std::string inode = socket.substr(8, socket.size() - 9);
      std::istringstream table(readAll("/proc/net/tcp"));
      for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 9 && f[3] == "0A" && f[9] == inode) webPort = std::stoi(f[1].substr(f[1].find(':') + 1), nullptr, 16);
      }
    }
  ASSERT_TRUE(webPort) << readAll(log) << readAll(webLog);
  const std::string port = std::to_string(*webPort);
  writeTextFile(listener + "/arm/" + port, "");
  ASSERT_TRUE(waitForText(out + "/events", "bound " + port + "\n", 30)) << readAll(out + "/events");
  EXPECT_EQ(readAll(log).find("webview loaded http://"), std::string::npos) << "the page loaded before the port was taken";

  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:" + port + "/today\n", 240))
      << readAll(log) << readAll(world.root() + "/shell.err") << readAll(webLog);
  // The real library page, with its token and its cookie, and its own
  // stylesheet; the health poll reached the real web process too.
  EXPECT_TRUE(waitForText(webLog, "access GET /today 200 bearer=none header=ok cookie=ok\n", 30)) << readAll(webLog);
  EXPECT_TRUE(waitForText(webLog, "access GET /app.css 200 bearer=none header=none cookie=ok\n", 30))
      << readAll(webLog);
  EXPECT_TRUE(waitForText(webLog, "access GET /api/v1/health 200 bearer=ok", 90)) << readAll(webLog);
  EXPECT_TRUE(waitForText(log, "blocked a request of the page to http://", 30)) << readAll(log);
  shell.stop();

  const std::string received = readAll(out + "/requests");
  EXPECT_EQ(received, "") << "the other user's listener received requests";
  EXPECT_EQ(received.find("vesk_yorv_session"), std::string::npos);
  EXPECT_EQ(received.find("X-Vesk-Yorv-Token"), std::string::npos);
}

namespace {

// The helper holds the web process's listening socket across restarts of
// that process; only when the helper itself has gone is the port free for
// anyone. A page of the library keeps reaching for its own origin (`page`,
// answered over HTTP/1.1 keep-alive, so its requests queue inside the
// engine for a connection); the helper and all it started are killed, and
// another local user takes 127.0.0.1 at the old port the moment it is free.
// Nothing of the page's reaches that user: no request, no cookie; requests
// the page made before the kill, still waiting inside the engine, included.
// The page loads again from the new web process. `reachedBefore`: the line
// the web process logs for the page's requests before the kill; `stopped`:
// the shell's log line that shows them stopped after it.
void pageKeepsReachingWhileTheHelperIsKilled(const std::string& page, const std::string& reachedBefore,
                                             const std::string& stopped, const std::string& shotName) {
  const OtherUserListener otherUser("old-port");
  const std::string out = otherUser.out();
  ASSERT_TRUE(otherUser.started()) << "the other user's listener did not start";

  World world;
  stageShell(world);
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";
  writeTextFile(world.appHome() + "/run/payload-control.json",
                yorv::Json{{"yorv_app.py", {{"page_html", page}, {"keep_alive", true}}}}.dump());

  const int devtools = pgtest::freeLoopbackPort();
  ASSERT_GT(devtools, 0);
  RunningShell shell;
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world, devtools), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  const std::regex loaded("webview loaded http://127.0.0.1:([0-9]+)/today\n");
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240))
      << readAll(log) << readAll(world.root() + "/shell.err") << readAll(webLog);
  std::smatch first;
  const std::string opened = readAll(log);
  ASSERT_TRUE(std::regex_search(opened, first, loaded)) << opened;
  const std::string oldPort = first[1].str();
  ASSERT_TRUE(waitForText(webLog, reachedBefore, 60)) << readAll(webLog);

  LoggedHelper helper;
  ASSERT_TRUE(helper.find(world, log)) << readAll(log);
  // The other user waits for the port and takes 127.0.0.1:<port> itself the
  // moment the web process lets it go.
  const PortToTake taken(otherUser, oldPort);
  const std::size_t before = readAll(log).size();
  const std::size_t webBefore = readAll(webLog).size();
  const std::size_t heardBefore = readAll(out + "/requests").size();
  helper.killAll();
  EXPECT_TRUE(helper.ended(30)) << "the killed helper's family still runs";
  EXPECT_TRUE(waitForText(out + "/events", "bound 127.0.0.1:" + oldPort + "\n", 30)) << readAll(out + "/events");
  // The page went on reaching for its old origin, and was stopped.
  EXPECT_TRUE(waitForText(log, stopped + oldPort, 30, before)) << readAll(log).substr(before);

  // The shell starts a new helper for its next request; the page loads from
  // the new web process once a status names it and the kernel says whose
  // its listener is.
  ASSERT_TRUE(waitForText(log, "webview loaded http://127.0.0.1:", 240, before))
      << shellDiagnostics(world, log).substr(before);
  std::smatch again;
  const std::string reopened = readAll(log).substr(before);
  ASSERT_TRUE(std::regex_search(reopened, again, loaded)) << reopened;
  EXPECT_NE(again[1].str(), oldPort);
  EXPECT_TRUE(waitForText(webLog, reachedBefore, 60, webBefore)) << readAll(webLog).substr(webBefore);
  LoggedHelper restarted;
  EXPECT_TRUE(restarted.find(world, log, before)) << reopened;
  // What the person sees: the library's page again, from the new port.
  const std::string grabs = built(std::string(YORV_TEST_BUILD_DIR) + "/Tests/e2e-grabs");
  fs::create_directories(grabs);
  const std::string shot = grabs + "/" + shotName;
  fs::remove(shot);
  yorv::Json steps = yorv::Json::array(
      {{{"waitFor", "location.port === '" + again[1].str() +
                        "' && document.body !== null && document.body.innerText.indexOf('Today') >= 0"},
        {"timeout", 60}},
       {{"screenshot", shot}}});
  writeTextFile(world.root() + "/devtools-steps.json", steps.dump());
  const auto driven = run({"/usr/bin/python3", built(YORV_DEVTOOLS_DRIVER), "--port", std::to_string(devtools),
                           "--steps", world.root() + "/devtools-steps.json", "--timeout", "90"},
                          {"PATH=/usr/bin:/bin", "HOME=" + world.root()}, 120);
  EXPECT_EQ(driven.status, 0) << driven.out << driven.err;
  shell.stop();

  // Nothing of the page's reached the old port: no request, no cookie.
  const std::string received = readAll(out + "/requests").substr(heardBefore);
  EXPECT_EQ(received.find("request " + oldPort + "\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("vesk_yorv_session"), std::string::npos) << received;
  for (const auto& line : restarted.endWhatIsLeft(30)) ADD_FAILURE() << line;
}

}  // namespace

// Thirty requests every 200 ms, with the cookie: most wait inside the
// engine for one of its few connections to the web process when the helper
// is killed.
TEST(MainWindowEndToEnd, AnotherUserWhoTakesTheOldPortWhenTheHelperIsKilledGetsNothingAndTheNewWebProcessGetsThePage) {
  pgtest::requireUnprivileged();
  pageKeepsReachingWhileTheHelperIsKilled(
      "<!doctype html><html><body><h1>Today</h1><script>var n = 0; setInterval(function () {"
      "for (var i = 0; i < 30; i++) fetch('/tick?n=' + (n++), {credentials: 'include'}).catch(function () {});"
      "}, 200);</script></body></html>",
      "access GET /tick 200 bearer=none header=none cookie=ok\n", "blocked a request of the page to http://127.0.0.1:",
      "main-window-after-the-helper-was-killed.png");
}

// Download links the page clicks, five every 200 ms: a download's request
// is made by the engine itself, outside the page's request guard.
TEST(MainWindowEndToEnd, AnotherUserWhoTakesTheOldPortGetsNoDownloadThePageClicks) {
  pgtest::requireUnprivileged();
  pageKeepsReachingWhileTheHelperIsKilled(
      "<!doctype html><html><body><h1>Today</h1><script>var n = 0; setInterval(function () {"
      "for (var i = 0; i < 5; i++) { var a = document.createElement('a'); a.href = '/dl?' + (n++);"
      "a.download = 'file' + n + '.txt'; document.body.appendChild(a); a.click(); a.remove(); }"
      "}, 200);</script></body></html>",
      "access GET /dl 200 bearer=none header=none cookie=ok\n", "refused a connection of the page to loopback port ",
      "main-window-after-the-helper-was-killed-downloads.png");
}
