// The real VeskYorvShell in a bundle's shell slot, offscreen, with no user
// service manager: it paints its window before any helper call, starts the
// real helper, which sets a managed library up, and opens the library's
// page from the real web process with the token header and a fresh session
// cookie. A page that posts where it must not, forges a link click and
// moves to another loopback port gets nowhere; a remembered page that is gone
// falls back to Today; a helper that stops answering gets the not-responding
// page once the silence settles, captured through the DevTools driver.
#include "e2e/HelperProcess.hpp"
#include "e2e/ShellProcess.hpp"
#include "postgres/PgTestCluster.hpp"
#include "state/ShellState.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <regex>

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
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/vesk-mcp", world.launcher(), "");
  linkBuiltResources(world, {"pgsql", "payload", "runtime"});
  const std::string log = world.appHome() + "/logs/shell.log";
  const std::string webLog = world.appHome() + "/logs/web.log";
  // Sources approved before: the first run owes no page before the library.
  writeTextFile(world.appHome() + "/approved_sources.json", R"({"version": 1, "roots": []})");

  RunningShell shell;
  shell.pid = start({world.shell()}, offscreenShellEnvironment(world), -1, world.root() + "/shell.out",
                    world.root() + "/shell.err");
  const std::regex loadedToday("webview loaded http://localhost:([0-9]+)/today\n");
  ASSERT_TRUE(waitForText(log, "webview loaded http://localhost:", 240) && std::regex_search(readAll(log), loadedToday))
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
  const auto loaded = at(text, "webview loaded http://localhost:" + port[1].str() + "/today\n");
  EXPECT_LT(started, opening);
  EXPECT_LT(opening, rotated);
  EXPECT_LT(rotated, loaded);
  EXPECT_TRUE(waitForText(webLog, "access GET /today 200 bearer=none header=ok cookie=ok\n", 20)) << readAll(webLog);
  EXPECT_TRUE(waitForText(webLog, "access GET /app.css 200 bearer=none header=none cookie=ok\n", 20))
      << readAll(webLog);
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
  ASSERT_TRUE(waitForText(log, "webview loaded http://localhost:", 60, before)) << readAll(log).substr(before);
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
  std::smatch pid;
  const std::string all = readAll(log);
  const std::string second = all.substr(before);
  ASSERT_TRUE(std::regex_search(second, pid, std::regex("helper pid ([0-9]+) over "))) << second;
  const pid_t helperPid = std::stoi(pid[1].str());
  const std::size_t beforeStop = all.size();
  ::kill(helperPid, SIGSTOP);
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
  ::kill(helperPid, SIGCONT);
  shell.stop();
}
