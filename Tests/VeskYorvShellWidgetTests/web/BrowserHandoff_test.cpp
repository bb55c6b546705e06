// Open in Browser's sign-in page as the person's desktop meets it: the
// page's file: address goes to the desktop's opener the way Qt's desktop
// services start it on X11 ("xdg-open <address>", detached; the offscreen
// platform of these tests has no such services), here a stand-in on PATH
// that records what it was given, then opens the page as a browser does and
// follows it. At no time does any process's command line or environment
// hold the one-time code.
#include "web/BrowserHandoff.hpp"

#include "support/WidgetTestSupport.hpp"

#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using widgettest::waitUntil;

constexpr const char* standInOpener = R"PY(#!/usr/bin/env python3
import html, json, os, re, sys, time, urllib.parse, urllib.request
here = os.path.dirname(os.path.abspath(__file__))
record = {"argv": sys.argv[1:], "env": dict(os.environ), "pid": os.getpid()}
with open(os.path.join(here, "record.tmp"), "w") as out:
    json.dump(record, out)
os.rename(os.path.join(here, "record.tmp"), os.path.join(here, "record.json"))
# The test looks at every process while this one still runs.
deadline = time.monotonic() + 60
while not os.path.exists(os.path.join(here, "go")) and time.monotonic() < deadline:
    time.sleep(0.02)
# The person's browser: reads the page and follows its refresh.
page = open(urllib.parse.unquote(urllib.parse.urlparse(sys.argv[1]).path)).read()
target = html.unescape(re.search(r'content="0;url=([^"]+)"', page).group(1))
answer = urllib.request.urlopen(target, timeout=10).read().decode()
# Whole or not at all: the test reads it as soon as it is there.
with open(os.path.join(here, "signed-in.tmp"), "w") as out:
    out.write(answer)
os.rename(os.path.join(here, "signed-in.tmp"), os.path.join(here, "signed-in"))
)PY";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every command line and environment on this machine that holds `needle`.
std::vector<std::string> processesHolding(const std::string& needle) {
  std::vector<std::string> found;
  const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const auto& pid : pids) {
    bool numeric = false;
    pid.toInt(&numeric);
    if (!numeric) continue;
    for (const char* part : {"/cmdline", "/environ"}) {
      const std::string path = "/proc/" + pid.toStdString() + part;
      if (readAll(path).find(needle) != std::string::npos) found.push_back(path);
    }
  }
  return found;
}

bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && readAll("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

}  // namespace

TEST(BrowserHandoffDesktopTest, TheOpenerIsGivenOnlyThePagesAddressAndTheBrowserSignsInThroughIt) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const std::string bin = scratch.path().toStdString() + "/bin";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(bin)));
  {
    std::ofstream(bin + "/xdg-open") << standInOpener;
    ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
  }
  const std::string code = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  testsupport::LoopbackHttpServer site;
  site.route("/login?code=" + code, 200, R"({"status": "signed in"})");
  const std::string link = site.baseURL() + "/login?code=" + code;
  // A folder whose name holds what an address would otherwise read as its
  // query, its fragment or an escape.
  const std::string folder = scratch.path().toStdString() + "/sign in 100%41 #1?x";
  auto handoff = shell::BrowserHandoff::write(folder, link, 0);
  ASSERT_TRUE(handoff) << handoff.error().reason;
  EXPECT_EQ(QUrl(QString::fromStdString(handoff->address())).toLocalFile().toStdString(), handoff->path());
  EXPECT_EQ(QUrl::fromLocalFile(QString::fromStdString(handoff->path())), QUrl(QString::fromStdString(handoff->address())));

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  const bool taken = QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(handoff->address())});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(taken);

  ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(bin + "/record.json")); }, 30));
  const auto record = yorv::parseJson(readAll(bin + "/record.json"));
  ASSERT_TRUE(record && record->is_object());
  const pid_t opener = (*record)["pid"].get<pid_t>();
  // While the opener runs, nothing anyone could read holds the code.
  EXPECT_EQ(processesHolding(code), std::vector<std::string>());
  EXPECT_EQ((*record)["argv"], yorv::Json::array({handoff->address()}));
  EXPECT_EQ(yorv::dumpJson((*record)["env"]).value_or("").find(code), std::string::npos);
  std::ofstream(bin + "/go") << "go";

  // The stand-in browser reached the link through the page and signed in.
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(bin + "/signed-in")); }, 30));
  EXPECT_EQ(readAll(bin + "/signed-in"), R"({"status": "signed in"})");
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].target, "/login?code=" + code);
  EXPECT_EQ(handoff->check(1), shell::BrowserHandoff::State::offered);
  // The opener ends by itself; one left running fails the test.
  EXPECT_TRUE(waitUntil([&] { return !running(opener); }, 30));
  if (running(opener)) ::kill(opener, SIGKILL);
}
