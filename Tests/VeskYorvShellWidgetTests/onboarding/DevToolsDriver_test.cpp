// The DevTools driver script against a first-run page on the real engine:
// trusted clicks, typing and Enter reach the page as a person's would, and
// what the page posts reaches C++ and decodes.
#include "qt/web/ShellWebPage.hpp"

#include "onboarding/Onboarding.hpp"
#include "state/ShellState.hpp"
#include "support/ShellPageHost.hpp"
#include "support/WidgetTestSupport.hpp"
#include "web/WebBridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdlib>
#include <memory>

namespace {

using nlohmann::json;
using shell::qt::ShellWebPage;
using widgettest::waitUntil;

TEST(DevToolsDriverTest, TypesIntoTheExistingLibraryPageAndPressesEnter) {
  const char* port = std::getenv("YORV_DEVTOOLS_PORT");
  ASSERT_NE(port, nullptr) << "the widget tests' main offers a DevTools port";
  widgettest::ShellPageHost host(QStringLiteral("vesk-devtools"), 800);
  ASSERT_TRUE(host.load(shell::Onboarding::page(false, false)));
  auto& posts = host.posts;
  // Waiting for this post first fixes the order, so the one caused by Enter is posts[1].
  ASSERT_TRUE(waitUntil([&] { return posts.size() == 1; }));  // "status" on showing the form

  const QString grabs = QString::fromUtf8(YORV_WIDGET_GRAB_DIR);
  QDir().mkpath(grabs);
  // Each inner object is one step, and the expect step holds two keys. A click on a field comes
  // before its typing so that the text lands there; Enter is pressed while the password field
  // still has the focus.
  const json steps = json::array({
      {{"waitFor", "document.getElementById('corpusRoot') !== null"}},
      {{"click", "#corpusRoot"}},
      {{"type", "/home/me/vesk"}},
      {{"click", "#host"}},
      {{"type", "127.0.0.1"}},
      {{"click", "#port"}},
      {{"type", "5433"}},
      {{"click", "#database"}},
      {{"type", "vesk_viraro"}},
      {{"click", "#user"}},
      {{"type", "vesk"}},
      {{"click", "#password"}},
      {{"type", "s3cret words"}},
      {{"key", "Enter"}},
      {{"waitFor", "document.getElementById('use').disabled === true"}},
      {{"expect", "document.getElementById('resultHead').textContent"}, {"equals", "Opening\u2026"}},
      {{"screenshot", (grabs + "/devtools-existing-library.png").toStdString()}},
  });
  QProcess driver;
  // Debian's interpreter, which has python3-websocket (scripts/setup --tests).
  driver.setProgram(QStringLiteral("/usr/bin/python3"));
  driver.setArguments({QString::fromUtf8(YORV_DEVTOOLS_DRIVER), QStringLiteral("--port"), QString::fromUtf8(port)});
  driver.start();
  ASSERT_TRUE(driver.waitForStarted());
  driver.write(QByteArray::fromStdString(steps.dump()));
  // Closing the channel gives the driver end of input, which tells it that the list of steps is
  // complete.
  driver.closeWriteChannel();
  // The page lives in this process, so its event loop must keep turning while the driver works. A
  // blocking waitForFinished() would stall the page that the driver is waiting on.
  ASSERT_TRUE(waitUntil([&] { return driver.state() == QProcess::NotRunning; }, 120));
  const std::string out = driver.readAllStandardOutput().toStdString();
  // The driver's output and errors are added to the failure message, since a failed step is
  // otherwise seen here only as an exit code.
  EXPECT_EQ(driver.exitCode(), 0) << out << driver.readAllStandardError().toStdString();

  ASSERT_TRUE(waitUntil([&] { return posts.size() == 2; }));
  auto attach = shell::Onboarding::decode(json::parse(posts[1].body.toStdString()));
  // Stops here when decoding fails, because the checks below dereference the result.
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->action, shell::Onboarding::Action::attach);
  EXPECT_EQ(attach->proposal->corpusRoot, "/home/me/vesk");
  // The port was typed as text and arrives as a number.
  EXPECT_EQ(attach->proposal->postgres.port, 5433);
  // The space inside the password must survive both the typing and the decoding.
  EXPECT_EQ(attach->password, std::optional<std::string>("s3cret words"));
  // Loads the picture the driver's last step saved; a page that was never painted would come out
  // in a single colour.
  QImage shot(grabs + "/devtools-existing-library.png");
  EXPECT_FALSE(widgettest::oneColour(shot));

}

}  // namespace
