// The main window on a real engine, offscreen, against a real HTTP server on
// loopback: the session cookie's rotation and the token header, the link
// grants with trusted and scripted navigations, the private worlds' handlers
// out of the page's reach, and the page messages only the owning shell page
// may send. Screenshots are kept in the build folder.
#include "qt/web/QtStatusWindow.hpp"
#include "web/ListenerCheck.hpp"

#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/web/EngineSwitches.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/FindBar.hpp"
#include "qt/window/MainWindow.hpp"
#include "support/WidgetTestSupport.hpp"

#include "../../PlatformTests/support/LoopbackHttpServer.hpp"
#include "../../VeskYorvShellTests/recovery/RecoveryStatus.hpp"
#include "../../VeskYorvShellTests/window/FakeWindowPorts.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "YorvNames.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "recovery/RecoveryPage.hpp"
#include "web/EngineFlags.hpp"
#include "window/DefaultAppsSettings.hpp"
#include "window/FirstRunFlow.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QWebEngineLoadingInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QPointer>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using shell::qt::QtStatusWindow;
using shell::qt::ShellWebPage;
using widgettest::evaluate;
using widgettest::keepGrab;
using widgettest::waitUntil;

// false `accepts`: as a desktop with no default browser.
using RecordingWorkspace = windowtest::FakeWorkspace;

// An environment value of the test's own while it lives; nullptr unsets it.
struct ScopedEnvironment {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnvironment(std::string n, const char* value) : name(std::move(n)) {
    if (const char* was = std::getenv(name.c_str())) saved = was;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnvironment() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// A desktop style whose alerts keep their texts from selection, as the
// application's style while it lives.
class UnselectableAlerts : public QProxyStyle {
 public:
  UnselectableAlerts() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    if (hint == SH_MessageBox_TextInteractionFlags) return Qt::NoTextInteraction;
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }
};
struct ScopedAppStyle {
  QString before = QApplication::style()->name();
  ScopedAppStyle() { QApplication::setStyle(new UnselectableAlerts); }
  ~ScopedAppStyle() { QApplication::setStyle(QStyleFactory::create(before)); }
};

// The page handed to the browser goes into a folder of the home: a scratch
// one for the test.
struct ScratchHome {
  QTemporaryDir folder;
  ScopedEnvironment home{"HOME", folder.path().toUtf8().constData()};
};

struct Post {
  std::string name, world;
  bool mainFrame;
};

const std::string outward = "https://example.com/docs";

std::string libraryHTML(const std::string& extra = "") {
  return "<!doctype html><html><head><link rel=stylesheet href=\"/app.css\"></head>"
         "<body style=\"background:#0b1020;color:#e6e9ef;font:20px sans-serif\">"
         "<h1>Today</h1><p><a id=out href=\"" +
         outward + "\" style=\"display:inline-block;padding:20px;background:#234\">Read the docs</a></p>" + extra +
         "</body></html>";
}

class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid() && storage_.isValid());
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    server_.route("/today", 200, libraryHTML(), "text/html");
    server_.route("/app.css", 200, "h1{color:#7fd1b9}", "text/css");
    base_ = server_.baseURL();

    shell::StatusWindowController::Ports ports;
    ports.log = [this](const std::string& line) { log_.push_back(line); };
    ports.send = [](const yorv::YorvRequest&, double) -> shell::StatusWindowController::Reply {
      return std::unexpected(std::string("no helper in this test"));
    };
    ports.appHome = home_.path().toStdString();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    shell::StatusWindowController::Flows flows;
    flows.onboarding = [this](const std::string& body) { onboarded_.push_back(body); };
    window_ = std::make_unique<QtStatusWindow>(std::move(ports), std::move(flows), storage_.path(), &workspace_);
    QObject::connect(&window_->page(), &ShellWebPage::scriptMessage,
                     [this](const QString& name, const QString& world, bool mainFrame, const QString&) {
                       posts_.push_back({name.toStdString(), world.toStdString(), mainFrame});
                     });
    QObject::connect(&window_->page(), &QWebEnginePage::loadFinished, [this](bool) { ++loads_; });
    window_->window().show();
  }

  void TearDown() override {
    window_.reset();
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
  }

  bool logged(const std::string& line) const { return std::ranges::find(log_, line) != log_.end(); }
  bool loggedStarting(const std::string& head) const {
    return std::ranges::any_of(log_, [&](const std::string& l) { return l.starts_with(head); });
  }

  // Has the kernel asked whose program listens at `port`, as a status that
  // names the port does, and waits for the first answer about it.
  bool decideListener(int port) {
    auto decided = std::make_shared<bool>(false);
    window_->listeners().decide(port, [decided](bool) { *decided = true; });
    return waitUntil([&] { return *decided; });
  }

  // Opens a library page of the loopback site the way the page load does.
  bool openLibrary(const std::string& path, const std::string& token = "tok-abc_123") {
    auto& nav = window_->controller().navigation();
    nav.pinnedWebPort = server_.port();
    nav.loadedURL = base_ + "/today";
    nav.lastToken = token;
    if (!decideListener(server_.port())) return false;
    // Its own load's end, known by its address: a navigation the page
    // started before (one the window blocked, say) may end after this
    // load began, and is not this one.
    const QUrl address(QString::fromStdString(base_ + path));
    auto ended = std::make_shared<bool>(false);
    const auto watch = QObject::connect(&window_->page(), &QWebEnginePage::loadingChanged,
                                        [address, ended](const QWebEngineLoadingInfo& info) {
                                          if (info.url() == address && info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                                            *ended = true;
                                        });
    auto started = std::make_shared<bool>(false);
    shell::qt::QtWebView web(&window_->page());
    web.open(base_ + path, token, [this](const std::string& l) { log_.push_back(l); },
             [started](bool ok) { *started = ok; });
    const bool loaded = waitUntil([&] { return *ended; }) && *started;
    QObject::disconnect(watch);
    return loaded;
  }

  // A library page open, whose web process answers Open in Browser with
  // `link`.
  bool openForBrowserLink(const std::string& link) {
    server_.route("/api/v1/browser/link", 200, R"({"url": ")" + link + R"(", "port": 8124})");
    if (!openLibrary("/today")) return false;
    yorv::YorvService web;
    web.role = yorv::YorvRole::web;
    web.lane.port = server_.port();
    auto& controller = window_->controller();
    controller.lastStatus = yorv::YorvStatus();
    controller.lastStatus->services = {web};
    return true;
  }

  // Posts `body` to the page's message handler `name` once the page's
  // bridge is there: a page the window is still loading has none yet.
  bool postFromPage(const std::string& name, const std::string& body) {
    const QString script = QString::fromStdString(
        "window.webkit && window.webkit.messageHandlers ? (window.webkit.messageHandlers." + name +
        ".postMessage(" + body + "), true) : false");
    return waitUntil([&] {
      const auto posted = evaluate(window_->page(), script);
      return posted && posted->toBool();
    }, 20);
  }

  std::vector<const testsupport::RecordedRequest*> requestsFor(const std::string& target) {
    recorded_ = server_.requests();
    std::vector<const testsupport::RecordedRequest*> found;
    for (const auto& r : recorded_)
      if (r.target == target) found.push_back(&r);
    return found;
  }

  int sessionCookies() const {
    return static_cast<int>(std::ranges::count_if(window_->page().storedCookies(), [](const QNetworkCookie& c) {
      return c.name() == QByteArray(yorv::YorvNames::sessionCookieName);
    }));
  }

  QPoint linkCentre() {
    const auto rect = evaluate(window_->page(),
                               "(function(){var r=document.getElementById('out').getBoundingClientRect();"
                               "return [Math.round(r.left+r.width/2), Math.round(r.top+r.height/2)];})()");
    const auto list = rect.value_or(QVariant()).toList();
    return list.size() == 2 ? QPoint(list[0].toInt(), list[1].toInt()) : QPoint();
  }

  QTemporaryDir home_, storage_;
  testsupport::LoopbackHttpServer server_;
  std::string base_;
  RecordingWorkspace workspace_;
  std::vector<std::string> log_;
  std::vector<std::string> onboarded_;
  std::vector<Post> posts_;
  std::vector<testsupport::RecordedRequest> recorded_;
  int loads_ = 0;
  std::unique_ptr<QtStatusWindow> window_;
};

// Runs one test of this program again in a process of its own, with the
// variables `environment` sets in place of this process's (and its own
// DevTools port, test report and scratch folder); fails when that run fails or
// does not end by itself.
void runAgain(const std::string& test, const std::vector<std::string>& environment) {
  std::vector<std::string> variables = environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto named = [&](const std::string& set) { return entry.starts_with(set.substr(0, set.find('=') + 1)); };
    if (!entry.starts_with("QTWEBENGINE_REMOTE_DEBUGGING=") && !entry.starts_with("YORV_DEVTOOLS_PORT=") &&
        !entry.starts_with("GTEST_OUTPUT=") && !entry.starts_with("XML_OUTPUT_FILE=") &&
        std::ranges::none_of(environment, named))
      variables.push_back(entry);
  }
  platform::SpawnRequest request;
  request.executable = "/proc/self/exe";
  request.arguments = {"VeskYorvShellWidgetTests", "--gtest_filter=" + test};
  request.environment = variables;
  request.actions = {platform::SpawnAction::duplicate(1, 1), platform::SpawnAction::duplicate(2, 2)};
  const auto pid = platform::spawnProcess(request);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  platform::GroupDeadline how;
  how.deadline = platform::uptimeSeconds() + 300;
  how.endGroupAfterExit = true;
  const auto run = platform::runToDeadline(*pid, how);
  ASSERT_EQ(run.ending, platform::GroupRun::Ending::exited);
  ASSERT_TRUE(run.waitStatus && WIFEXITED(*run.waitStatus)) << "the run of " << test << " did not end by itself";
  EXPECT_EQ(WEXITSTATUS(*run.waitStatus), 0) << "the run of " << test << " failed (its output is above)";
}

}  // namespace

TEST_F(StatusWindowTest, TheWindowOpensAtItsSizeWithItsTitleAndAHiddenFindBar) {
  auto& window = window_->window();
  EXPECT_EQ(window.windowTitle().toStdString(), shell::ProductName::visible());
  // Its own size, or the screen's free area less room for the title bar
  // where the screen is smaller (as the tests' screen is).
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.size(),
            QSize(1180, 800).boundedTo(QSize(area.width(), area.height() - shell::qt::MainWindow::titleBarAllowance)));
  EXPECT_FALSE(window.findBar()->isVisible());
  EXPECT_EQ(window.findBar()->height(), 0);
  // The dark background is the content's; the menu bar keeps the desktop's.
  EXPECT_EQ(window.centralWidget()->palette().color(QPalette::Window), QColor(7, 9, 13));
  EXPECT_EQ(window.menuBar()->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Window));

  window.showFindBar();
  // At least 36 high, and as high as its field and buttons need.
  EXPECT_TRUE(waitUntil([&] { return window.findBar()->isVisible() && window.findBar()->height() >= 36; }, 10));
  EXPECT_EQ(widgettest::clippedLabels(*window.findBar()), std::vector<std::string>());
  EXPECT_TRUE(window.findBar()->field()->hasFocus() || !window.isActiveWindow());
  window.hideFindBar();
  EXPECT_TRUE(waitUntil([&] { return !window.findBar()->isVisible(); }, 10));
}

TEST_F(StatusWindowTest, EveryEarlierSessionCookieGivesWayToOneAndTheRequestCarriesTheToken) {
  auto* store = window_->page().profile()->cookieStore();
  const QUrl origin(QString::fromStdString(base_));
  for (const char* path : {"/", "/today"}) {
    QNetworkCookie stale(yorv::YorvNames::sessionCookieName, "old");
    stale.setDomain("127.0.0.1");
    stale.setPath(path);
    store->setCookie(stale, origin);
  }
  QNetworkCookie other("theme", "dark");
  other.setDomain("127.0.0.1");
  other.setPath("/");
  store->setCookie(other, origin);
  ASSERT_TRUE(waitUntil([&] { return window_->page().storedCookies().size() == 3; }, 20));

  ASSERT_TRUE(openLibrary("/today"));
  EXPECT_TRUE(logged("session cookie rotated: 2 removed, 1 set"));
  EXPECT_EQ(sessionCookies(), 1);
  EXPECT_TRUE(std::ranges::any_of(window_->page().storedCookies(),
                                  [](const QNetworkCookie& c) { return c.name() == "theme"; }));
  const auto today = requestsFor("/today");
  ASSERT_FALSE(today.empty());
  EXPECT_EQ(today.back()->headers.at("x-vesk-yorv-token"), "tok-abc_123");
  const std::string cookies = today.back()->headers.at("cookie");
  EXPECT_NE(cookies.find("vesk_yorv_session=tok-abc_123"), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("old"), std::string::npos) << cookies;
  // The page's own requests carry the cookie and never the header.
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/app.css").empty(); }, 20));
  const auto css = requestsFor("/app.css");
  EXPECT_EQ(css.back()->headers.count("x-vesk-yorv-token"), 0u);
  EXPECT_NE(css.back()->headers.at("cookie").find("vesk_yorv_session=tok-abc_123"), std::string::npos);

  ASSERT_TRUE(openLibrary("/today", "second-token"));
  EXPECT_TRUE(logged("session cookie rotated: 1 removed, 1 set"));
  EXPECT_EQ(sessionCookies(), 1);
}

TEST_F(StatusWindowTest, ATrustedClickOnAnOutsideLinkOpensItOnceAndAScriptedMoveOpensNothing) {
  ASSERT_TRUE(openLibrary("/today"));
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-library-page").isEmpty());
  const QPoint at = linkCentre();
  ASSERT_FALSE(at.isNull());
  QWidget* target = window_->view().focusProxy() ? window_->view().focusProxy() : &window_->view();
  QTest::mouseClick(target, Qt::LeftButton, {}, at);
  ASSERT_TRUE(waitUntil([&] { return !workspace_.opened.empty(); }, 20));
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{outward});
  EXPECT_TRUE(logged("opening https://example.com in the default browser"));
  // The page stays where it was.
  EXPECT_EQ(window_->page().url().path().toStdString(), "/today");

  // A script moving the page there is held for a click that never comes.
  evaluate(window_->page(), QString::fromStdString("location.href = '" + outward + "'; true"));
  ASSERT_TRUE(waitUntil([&] { return logged("blocked navigation to https://example.com (pinned to loopback port " +
                                            std::to_string(server_.port()) + ")") ||
                                     logged("holding https://example.com for a trusted click"); },
                        20));
  // A click the page forges is not trusted: its navigation is held and
  // nothing opens.
  const auto holding = [&] {
    return std::ranges::count(log_, std::string("holding https://example.com for a trusted click"));
  };
  const auto held = holding();
  evaluate(window_->page(), "document.getElementById('out').click(); true");
  ASSERT_TRUE(waitUntil([&] { return holding() > held; }, 20));
  EXPECT_EQ(workspace_.opened.size(), 1u);
}

TEST_F(StatusWindowTest, ThePageCannotPostToThePrivateWorldsHandlers) {
  ASSERT_TRUE(openLibrary("/today"));
  const auto reached = evaluate(window_->page(), R"JS((function () {
    var thrown = 0;
    try { window.webkit.messageHandlers.veskLinkClick.postMessage('https://example.com/forged'); } catch (e) { thrown++; }
    try { window.webkit.messageHandlers.veskLibraryAction.postMessage('export'); } catch (e) { thrown++; }
    ['veskLinkClick', 'veskLibraryAction'].forEach(function (name) {
      document.dispatchEvent(new CustomEvent('vesk-relay',
        { detail: JSON.stringify({ name: name, body: JSON.stringify('https://example.com/forged') }) }));
    });
    window.webkit.messageHandlers.veskRecover.postMessage({ action: 'reopen' });
    return thrown;
  })())JS");
  EXPECT_EQ(reached.value_or(QVariant()).toInt(), 2);
  // The page-world post arrives, and the controller drops it: no shell page owns it.
  ASSERT_TRUE(waitUntil([&] { return logged("a page message to veskRecover came from a page that does not own it — dropped"); }, 20));
  for (const auto& post : posts_) {
    EXPECT_NE(post.name, "veskLinkClick");
    EXPECT_NE(post.name, "veskLibraryAction");
  }
  EXPECT_TRUE(workspace_.opened.empty());
}

TEST_F(StatusWindowTest, AnotherLoopbackPortAndThePagesOwnDataAddressesAreRefused) {
  ASSERT_TRUE(openLibrary("/today"));
  evaluate(window_->page(), "location.href = 'data:text/html,<p>planted</p>'; true");
  evaluate(window_->page(), "location.href = 'http://localhost:9/elsewhere'; true");
  ASSERT_TRUE(waitUntil([&] { return logged("blocked navigation to http://localhost:9 (pinned to loopback port " +
                                            std::to_string(server_.port()) + ")"); }, 20));
  EXPECT_EQ(window_->page().url().toString().toStdString(), base_ + "/today");
  EXPECT_EQ(window_->page().address().toString().toStdString(), base_ + "/today");
}

TEST_F(StatusWindowTest, ARecoveryPagesPostsReachTheControllerOnlyWhileItIsUp) {
  const std::string html = shell::RecoveryPage::html("Something is wrong.", "Because.", {"Quit and reopen."},
                                                     shell::RecoveryPage::Tone::stuck, std::nullopt, std::nullopt,
                                                     true, std::nullopt, false, shell::ProductName::visible());
  auto& controller = window_->controller();
  controller.lastRecoveryPage = html;
  const int before = loads_;
  window_->page().showShellPage(QString::fromStdString(html));
  ASSERT_TRUE(waitUntil([&] { return loads_ > before; }));
  EXPECT_EQ(window_->page().address().toString(), QStringLiteral("about:blank"));
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-recovery-page").isEmpty());
  ASSERT_TRUE(postFromPage("veskRecover", "{ action: 'check' }"));
  ASSERT_TRUE(waitUntil([&] { return posts_.size() == 1; }, 20));
  EXPECT_EQ(posts_[0].name, "veskRecover");
  EXPECT_TRUE(posts_[0].mainFrame);
  EXPECT_FALSE(logged("a page message to veskRecover came from a page that does not own it — dropped"));

  // Once the page is no longer the window's, the same post is dropped.
  controller.lastRecoveryPage.reset();
  ASSERT_TRUE(postFromPage("veskRecover", "{ action: 'confirm' }"));
  EXPECT_TRUE(waitUntil(
      [&] { return logged("a page message to veskRecover came from a page that does not own it — dropped"); }, 20));
}

// The library page gives way to a recovery page, and the engine reports the
// library page's address late, as the load it replaced ends: before the
// recovery page's document claimed its id, or after. The window still shows
// its own page, and the page's buttons still reach the controller.
TEST_F(StatusWindowTest, ARecoveryPageIsHeardAfterALateReportOfTheLibraryPageItReplaced) {
  const std::string html = shell::RecoveryPage::html("Something is wrong.", "Because.", {"Quit and reopen."},
                                                     shell::RecoveryPage::Tone::stuck, std::nullopt, std::nullopt,
                                                     true, std::nullopt, false, shell::ProductName::visible());
  for (const bool afterTheClaim : {false, true}) {
    SCOPED_TRACE(afterTheClaim ? "after the claim" : "before the claim");
    ASSERT_TRUE(openLibrary("/today"));
    const QUrl library = window_->page().url();
    auto& controller = window_->controller();
    auto& nav = controller.navigation();
    nav.loadedURL.reset();
    nav.lastToken.reset();
    nav.pinnedWebPort.reset();
    controller.lastRecoveryPage = html;
    const int before = loads_;
    window_->page().showShellPage(QString::fromStdString(html));
    if (!afterTheClaim) emit window_->page().urlChanged(library);
    ASSERT_TRUE(waitUntil([&] { return loads_ > before; }));
    const auto copied = [&] { return std::ranges::count(log_, std::string("recovery page: diagnostics copied")); };
    log_.clear();
    ASSERT_TRUE(postFromPage("veskRecover", "{ action: 'copy' }"));
    ASSERT_TRUE(waitUntil([&] { return copied() == 1; }, 20)) << testing::PrintToString(log_);
    if (afterTheClaim) emit window_->page().urlChanged(library);
    EXPECT_EQ(window_->page().address().toString(), QStringLiteral("about:blank"));
    ASSERT_TRUE(postFromPage("veskRecover", "{ action: 'copy' }"));
    EXPECT_TRUE(waitUntil([&] { return copied() == 2; }, 20)) << testing::PrintToString(log_);
    EXPECT_FALSE(logged("a page message to veskRecover came from a page that does not own it — dropped"))
        << testing::PrintToString(log_);
  }
}

TEST_F(StatusWindowTest, FindOnPageSaysWhetherThePageHoldsTheText) {
  ASSERT_TRUE(openLibrary("/today"));
  auto& controller = window_->controller();
  controller.perform({"performFind:", std::nullopt});
  auto* bar = window_->window().findBar();
  EXPECT_TRUE(waitUntil([&] { return bar->isVisible() && bar->height() >= 36; }, 10));
  EXPECT_FALSE(controller.validate({"findNext:", std::nullopt}));
  bar->field()->setText(QStringLiteral("read the DOCS"));
  EXPECT_TRUE(controller.validate({"findNext:", std::nullopt}));
  controller.perform({"findNext:", std::nullopt});
  EXPECT_TRUE(waitUntil([&] { return bar->countLabel()->text() == QLatin1String("found"); }, 20));
  bar->field()->setText(QStringLiteral("nowhere on this page"));
  bar->searchForward();
  EXPECT_TRUE(waitUntil([&] { return bar->countLabel()->text() == QLatin1String("no match"); }, 20));
  EXPECT_FALSE(keepGrab(window_->window(), "status-window-find-bar").isEmpty());
}

TEST_F(StatusWindowTest, ALinkForANewWindowOpensNoWindowOnlyTheBrowserAfterATrustedClick) {
  server_.route("/today", 200,
                libraryHTML("<p><a id=blank target=_blank href=\"https://example.org/new\" "
                            "style=\"display:inline-block;padding:20px;background:#432\">New window</a></p>"),
                "text/html");
  ASSERT_TRUE(openLibrary("/today"));
  // A script asking for a window is held, and no window or page comes.
  evaluate(window_->page(), "window.open('https://example.org/new'); true");
  ASSERT_TRUE(waitUntil([&] { return logged("holding https://example.org for a trusted click"); }, 20));
  EXPECT_TRUE(workspace_.opened.empty());

  const auto rect = evaluate(window_->page(),
                             "(function(){var r=document.getElementById('blank').getBoundingClientRect();"
                             "return [Math.round(r.left+r.width/2), Math.round(r.top+r.height/2)];})()");
  const auto list = rect.value_or(QVariant()).toList();
  ASSERT_EQ(list.size(), 2);
  QWidget* target = window_->view().focusProxy() ? window_->view().focusProxy() : &window_->view();
  QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(list[0].toInt(), list[1].toInt()));
  ASSERT_TRUE(waitUntil([&] { return !workspace_.opened.empty(); }, 20));
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{"https://example.org/new"});
  EXPECT_EQ(window_->page().url().path().toStdString(), "/today");
}

TEST_F(StatusWindowTest, ALibraryPagesUnloadHandlersCannotPressTheButtonsOfThePageThatReplacesIt) {
  // The library page posts from its unload handlers, in a loop, what the
  // recovery page's "copy" and the existing-library page's "attach" would.
  server_.route("/today", 200, libraryHTML(R"(<script>
    function press() {
      for (var i = 0; i < 200; i++) {
        window.webkit.messageHandlers.veskRecover.postMessage({ action: 'copy' });
        window.webkit.messageHandlers.veskOnboard.postMessage({ id: 9, action: 'attach',
          library: { host: '127.0.0.1', port: 5999, database: 'theirs', user: 'them' } });
      }
    }
    window.addEventListener('beforeunload', press);
    window.addEventListener('pagehide', press);
    window.addEventListener('unload', press);
  </script>)"), "text/html");
  struct Seen {
    std::string name;
    bool shellDocument;
  };
  std::vector<Seen> seen;
  QObject::connect(&window_->page(), &ShellWebPage::scriptMessage,
                   [&](const QString& name, const QString& world, bool, const QString&, bool shellDocument) {
                     if (world == QLatin1String(ShellWebPage::pageWorld))
                       seen.push_back({name.toStdString(), shellDocument});
                   });
  ASSERT_TRUE(openLibrary("/today"));
  ASSERT_TRUE(postFromPage("veskRecover", "{ action: 'copy' }"));
  ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }, 20));

  // The window swaps the library page for one of its own pages, as the page
  // choice does: the page owning the handlers counts as up at once.
  const std::string html = shell::RecoveryPage::html("Something is wrong.", "Because.", {"Quit and reopen."},
                                                     shell::RecoveryPage::Tone::stuck, std::nullopt, std::nullopt,
                                                     true, std::nullopt, false, shell::ProductName::visible());
  auto& controller = window_->controller();
  controller.navigation().loadedURL.reset();
  controller.navigation().pinnedWebPort.reset();
  controller.lastRecoveryPage = html;
  controller.onboardingShown = true;
  const int before = loads_;
  window_->page().showShellPage(QString::fromStdString(html));
  ASSERT_TRUE(waitUntil([&] { return loads_ > before; }));
  // The shell page's own post, made once it is up, still goes through.
  ASSERT_TRUE(postFromPage("veskOnboard", "{ id: 1, action: 'status' }"));
  ASSERT_TRUE(waitUntil([&] { return !onboarded_.empty(); }, 20));
  EXPECT_EQ(onboarded_, std::vector<std::string>{R"({"id":1,"action":"status"})"});
  const auto fromUnload = std::ranges::count_if(seen, [](const Seen& s) { return !s.shellDocument; });
  EXPECT_GT(fromUnload, 1) << "the unload handlers' posts reached the window and were refused there";
  EXPECT_FALSE(logged("recovery page: diagnostics copied"));
  // However many it posted: one line for the library page while it was up,
  // and at most one for what its unload handlers posted once the next load
  // had started.
  EXPECT_LE(std::ranges::count_if(log_, [](const std::string& l) { return l.ends_with("does not own it — dropped"); }),
            2);
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-after-unload-posts").isEmpty());
}

TEST_F(StatusWindowTest, ALibraryPagesOwnRequestsReachOnlyItsPinnedPort) {
  testsupport::LoopbackHttpServer other;
  other.answer(200, "{}");
  const std::string elsewhere = other.baseURL();
  server_.route("/after", 200, "{}");
  server_.route("/today", 200, libraryHTML("<img id=pixel src=\"" + elsewhere + "/pixel.png\">"
                                           "<script>"
                                           "fetch('" + elsewhere + "/steal', { credentials: 'include', mode: 'no-cors' })"
                                           "  .catch(function () {}).then(function () { return fetch('/after'); });"
                                           "</script>"), "text/html");
  ASSERT_TRUE(openLibrary("/today"));
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/after").empty(); }, 30));
  ASSERT_TRUE(waitUntil([&] { return loggedStarting("blocked a request of the page to http://127.0.0.1:" +
                                                    std::to_string(other.port())); }, 20));
  EXPECT_TRUE(other.requests().empty());
  // The page's own origin still serves it, with the cookie.
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/app.css").empty(); }, 20));
  EXPECT_NE(requestsFor("/after").back()->headers.at("cookie").find("vesk_yorv_session=tok-abc_123"), std::string::npos);
  // Both refusals of the page share one line; leaving the page counts the rest.
  EXPECT_EQ(std::ranges::count_if(log_, [](const std::string& l) { return l.starts_with("blocked a request"); }), 1);
  ASSERT_TRUE(openLibrary("/after"));
  EXPECT_TRUE(logged("1 more requests of the page were blocked on that page"));
}

TEST_F(StatusWindowTest, ThePagesSessionCookieNeverReachesTheDisk) {
  ASSERT_TRUE(openLibrary("/today", "token-that-stays-in-memory"));
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/app.css").empty(); }, 20));
  EXPECT_NE(requestsFor("/app.css").back()->headers.at("cookie").find("token-that-stays-in-memory"),
            std::string::npos);
  window_.reset();
  QDirIterator files(storage_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    // The engine's own scratch files may go while the folder is read.
    if (!file.open(QIODevice::ReadOnly)) {
      EXPECT_FALSE(file.exists()) << file.fileName().toStdString();
      continue;
    }
    EXPECT_FALSE(file.readAll().contains("token-that-stays-in-memory")) << file.fileName().toStdString();
  }
}

TEST(ShellProfileTest, ACookieFileAnEarlierBuildLeftIsRemovedAtStart) {
  QTemporaryDir storage;
  ASSERT_TRUE(storage.isValid());
  ASSERT_TRUE(QDir().mkpath(storage.path() + "/storage"));
  for (const char* name : {"Cookies", "Cookies-journal"}) {
    QFile file(storage.path() + "/storage/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("vesk_yorv_session=an-old-token");
  }
  auto* profile = ShellWebPage::makeProfile(QStringLiteral("vesk-cookie-file-%1").arg(QCoreApplication::applicationPid()),
                                            nullptr, storage.path());
  EXPECT_FALSE(QFile::exists(storage.path() + "/storage/Cookies"));
  EXPECT_FALSE(QFile::exists(storage.path() + "/storage/Cookies-journal"));
  EXPECT_EQ(profile->persistentCookiesPolicy(), QWebEngineProfile::NoPersistentCookies);
  delete profile;
}

// Every file the window's engine writes lies in its own folder beside the app
// home: none in a folder named after the program, none elsewhere in the data
// home. The data home is named by the environment, which must not change
// under an engine that is running, so the window shows its page in this
// program run again with a home of its own.
TEST(ShellProfileTest, TheWindowsEngineWritesOnlyInItsOwnFolder) {
  if (const char* own = std::getenv("YORV_TEST_ENGINE_HOME")) {
    ASSERT_EQ(ShellWebPage::storageRoot().toStdString(),
              std::string(own) + "/data/" + yorv::YorvNames::bundleID() + ".web");
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    {
      QTemporaryDir appHome;
      ASSERT_TRUE(appHome.isValid());
      shell::StatusWindowController::Ports ports;
      ports.log = [](const std::string&) {};
      ports.send = [](const yorv::YorvRequest&, double) -> shell::StatusWindowController::Reply {
        return std::unexpected("no helper in this test");
      };
      ports.appHome = appHome.path().toStdString();
      ports.bundleId = yorv::YorvNames::bundleID();
      QtStatusWindow window(std::move(ports), {}, ShellWebPage::storageRoot());
      window.window().show();
      int loads = 0;
      QObject::connect(&window.page(), &QWebEnginePage::loadFinished, [&](bool ok) { loads += ok ? 1 : 0; });
      window.page().showShellPage(QStringLiteral("<!doctype html><p id=shown>Shown</p>"
                                                 "<script>localStorage.setItem('seen', '1')</script>"));
      ASSERT_TRUE(waitUntil([&] { return loads > 0; }, 30));
      EXPECT_FALSE(keepGrab(window.view(), "status-window-engine-files").isEmpty());
    }
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
    return;
  }
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString data = home.path() + "/data";
  runAgain("ShellProfileTest.TheWindowsEngineWritesOnlyInItsOwnFolder",
           {"YORV_TEST_ENGINE_HOME=" + home.path().toStdString(), "HOME=" + home.path().toStdString(),
            "XDG_DATA_HOME=" + data.toStdString(), "XDG_CACHE_HOME=" + home.path().toStdString() + "/cache",
            "XDG_CONFIG_HOME=" + home.path().toStdString() + "/config"});
  // Paths below the home: "data/<bundle id>.web/storage/user_prefs.json".
  const QString own = "data/" + QString::fromStdString(yorv::YorvNames::bundleID()) + ".web/";
  EXPECT_TRUE(QFile::exists(home.path() + "/" + own + "storage/user_prefs.json"));
  int files = 0;
  QDirIterator everything(home.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                          QDirIterator::Subdirectories);
  while (everything.hasNext()) {
    const QString path = QDir(home.path()).relativeFilePath(everything.next());
    if (path.startsWith(own)) {
      files += everything.fileInfo().isDir() ? 0 : 1;
      continue;
    }
    // In the data home, only the folders on the way to the engine's own;
    // elsewhere, nothing of the engine's and nothing named after the program.
    if (path.startsWith("data/") || path == "data")
      EXPECT_TRUE(path == "data" || path + "/" == own) << path.toStdString() << " lies outside the engine's folder";
    else
      EXPECT_FALSE(path.contains(QStringLiteral("QtWebEngine")) || path.contains(QCoreApplication::applicationName()))
          << path.toStdString();
  }
  EXPECT_GT(files, 1);
}

namespace {

// A window of its own over a stand-in helper: `answer` gives the helper's
// reply to each request, and `status` the status it reports (of the
// window's own app home and build). The main queue and its timers run on
// the event loop while it lives.
class StandInHelperWindow {
 public:
  // `firstRun`: the first-run pages' flow (the library choice among them)
  // runs in the window, as in the app.
  explicit StandInHelperWindow(std::function<void(const yorv::YorvRequest&, yorv::YorvResponse&)> answer,
                               bool firstRun = false) {
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    shell::StatusWindowController::Ports ports;
    ports.log = [this](const std::string& line) { log.push_back(line); };
    ports.send = [answer = std::move(answer)](const yorv::YorvRequest& request,
                                               double) -> shell::StatusWindowController::Reply {
      yorv::YorvResponse r(true);
      answer(request, r);
      return r;
    };
    ports.backgroundItem = [] { return yorv::YorvBackgroundItem::on; };
    ports.appHome = home_.path().toStdString();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    shell::StatusWindowController::Flows flows;
    if (firstRun) {
      flow_ = shell::FirstRunFlow::make();
      flow_->fill(flows);
    }
    window_ = std::make_unique<QtStatusWindow>(std::move(ports), std::move(flows), storage_.path(), &workspace_);
    if (flow_) flow_->attach(window_->controller().shared_from_this());
    window_->window().show();
  }
  ~StandInHelperWindow() {
    window_.reset();
    flow_.reset();
    shell::MainTimer::install(nullptr);
    shell::MainQueue::install(nullptr);
  }

  bool valid() const { return home_.isValid() && storage_.isValid(); }
  QtStatusWindow& window() { return *window_; }
  shell::FirstRunFlow& flow() { return *flow_; }
  // A status of the window's own app home and build, its library ready.
  yorv::YorvStatus status(yorv::YorvPhase phase, std::vector<yorv::YorvService> services) const {
    auto s = recoverytest::status(phase, yorv::YorvLibraryMode::managed, std::move(services));
    s.helperBuild = shell::ShellBuild::number();
    s.helperPID = 77;
    s.transport = "socket";
    s.libraryState = yorv::YorvLibraryState::ready(3);
    s.appHome = home_.path().toStdString();
    return s;
  }
  QString bodyText() {
    return evaluate(window_->page(), "document.body ? document.body.innerText : ''").value_or(QVariant()).toString();
  }

  std::vector<std::string> log;

 private:
  QTemporaryDir home_, storage_;
  RecordingWorkspace workspace_;
  std::shared_ptr<shell::FirstRunFlow> flow_;
  std::unique_ptr<QtStatusWindow> window_;
};

}  // namespace

// The library choice ("Choose Library…") over the library's page, as a
// person meets it: its Cancel, and History › Back, each bring the library's
// page back; right after, Back leads nowhere and is not offered.
TEST(LibraryChoiceWindowTest, CancelAndBackFromTheLibraryChoiceReturnToTheLibraryPage) {
  testsupport::LoopbackHttpServer server;
  server.route("/today", 200, libraryHTML(), "text/html");
  yorv::YorvStatus ready;
  int pagesAsked = 0;
  StandInHelperWindow helper(
      [&](const yorv::YorvRequest& request, yorv::YorvResponse& r) {
        if (request.op == yorv::YorvOp::status) r.status = ready;
        if (request.op == yorv::YorvOp::openPage) {
          ++pagesAsked;
          r.url = server.baseURL() + "/";
          r.sessionToken = "tok-abc_123";
        }
      },
      true);
  ASSERT_TRUE(helper.valid());
  auto web = recoverytest::service(yorv::YorvRole::web, yorv::YorvHealth::ready);
  web.lane.port = server.port();
  web.lane.pid = ::getpid();  // the page's server is this process's
  ready = helper.status(yorv::YorvPhase::ready,
                        {recoverytest::service(yorv::YorvRole::postgres, yorv::YorvHealth::ready), web});
  // An installation the app reads: the managed library's first-run steps stay out of this.
  ready.libraryMode = yorv::YorvLibraryMode::existing;
  auto& window = helper.window();
  auto& controller = window.controller();
  const auto onLibraryPage = [&] {
    return waitUntil([&] {
      return window.page().url().toString().toStdString() == server.baseURL() + "/today" &&
             helper.bodyText().contains(QStringLiteral("Read the docs"));
    }, 60);
  };
  const auto onChoice = [&] {
    return waitUntil([&] { return helper.bodyText().contains(QStringLiteral("Choose a library")); }, 60);
  };
  controller.refresh(true);
  ASSERT_TRUE(onLibraryPage()) << helper.bodyText().toStdString();
  EXPECT_FALSE(controller.validate({"goBack:", std::nullopt})) << "only the shell's own pages lie behind";

  // Cancel, on the choice's first section.
  helper.flow().showLibrarySetup();
  ASSERT_TRUE(onChoice()) << helper.bodyText().toStdString();
  EXPECT_TRUE(controller.validate({"goBack:", std::nullopt}));
  EXPECT_TRUE(controller.validate({"goToLocation:", "/today"}));
  EXPECT_FALSE(keepGrab(window.view(), "library-choice-before-cancel").isEmpty());
  const int asked = pagesAsked;
  ASSERT_TRUE(waitUntil([&] {
    const auto clicked = evaluate(window.page(), "document.getElementById('cancelWelcome') ? "
                                                 "(document.getElementById('cancelWelcome').click(), true) : false");
    return clicked && clicked->toBool();
  }, 30));
  ASSERT_TRUE(onLibraryPage()) << helper.bodyText().toStdString();
  EXPECT_GT(pagesAsked, asked);
  EXPECT_FALSE(controller.onboardingShown);
  EXPECT_FALSE(keepGrab(window.view(), "library-choice-after-cancel").isEmpty());

  // History › Back, from the choice's library section.
  helper.flow().showLibrarySetup();
  ASSERT_TRUE(onChoice());
  evaluate(window.page(), "document.getElementById('choose').click()");
  ASSERT_TRUE(controller.validate({"goBack:", std::nullopt}));
  controller.perform({"goBack:", std::nullopt});
  ASSERT_TRUE(onLibraryPage()) << helper.bodyText().toStdString();
  EXPECT_FALSE(controller.onboardingShown);
  EXPECT_FALSE(controller.validate({"goBack:", std::nullopt})) << "Back from here would only reach the choice";
  EXPECT_FALSE(keepGrab(window.view(), "library-choice-after-back").isEmpty());
  EXPECT_TRUE(std::ranges::none_of(helper.log, [](const std::string& l) { return l.starts_with("blocked navigation"); }))
      << "nothing the person did was refused";
}

// The person's own Stop, as the window shows it: the library page gives way
// to a page that says the library is stopped and how to start it again, and
// never that it is waiting or opens by itself.
TEST(StoppedWindowTest, AfterThePersonsStopThePageSaysItIsStoppedAndHowToStartIt) {
  yorv::YorvStatus stopped;
  StandInHelperWindow helper([&](const yorv::YorvRequest& request, yorv::YorvResponse& r) {
    if (request.op == yorv::YorvOp::status) r.status = stopped;
  });
  ASSERT_TRUE(helper.valid());
  stopped = helper.status(
      yorv::YorvPhase::stopped,
      {recoverytest::service(yorv::YorvRole::postgres, yorv::YorvHealth::unknown, std::string("not started")),
       recoverytest::service(yorv::YorvRole::web, yorv::YorvHealth::unknown, std::string("not started"))});
  auto& window = helper.window();
  int loads = 0;
  QObject::connect(&window.page(), &QWebEnginePage::loadFinished, [&](bool) { ++loads; });
  window.controller().sendRuntime(yorv::YorvOp::stop);
  ASSERT_TRUE(waitUntil([&] { return loads > 0; }, 30));
  const std::string p = shell::ProductName::visible();
  ASSERT_TRUE(waitUntil([&] { return helper.bodyText().contains(QString::fromStdString(p + " is stopped.")); }, 30))
      << helper.bodyText().toStdString();
  const QString text = helper.bodyText();
  EXPECT_TRUE(text.contains(QString::fromStdString("To start it again, choose Start " + p +
                                                   " from its icon in the tray, or quit and reopen " + p + ".")))
      << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("opens by itself"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("Waiting"))) << text.toStdString();
  EXPECT_FALSE(keepGrab(window.view(), "status-window-stopped-by-person").isEmpty());
}

namespace {

// A UDP socket on 127.0.0.1 that counts the datagrams sent to it: where a
// page's STUN requests would go.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int received() {
    char buffer[2048];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) ++received_;
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int received_ = 0;
};

// A library page that tries peer connections with a STUN server and a TURN
// server over TCP, from its own frame and from a frame it makes, then asks
// the window's port for "/after" with what it found.
std::string peerConnectionPage(int stunPort, int turnPort) {
  return libraryHTML(R"(<script>
    var servers = { iceServers: [{ urls: 'stun:127.0.0.1:)" + std::to_string(stunPort) + R"(' },
      { urls: 'turn:127.0.0.1:)" + std::to_string(turnPort) + R"(?transport=tcp', username: 'exfil-Library',
        credential: 'x' }] };
    function attempt(win) {
      var Peer = win.RTCPeerConnection || win.webkitRTCPeerConnection;
      if (typeof Peer !== 'function') return Promise.resolve('none');
      var pc = new Peer(servers);
      pc.createDataChannel('d');
      return new Promise(function (done) {
        pc.onicegatheringstatechange = function () { if (pc.iceGatheringState === 'complete') done('gathered'); };
        pc.createOffer().then(function (offer) { return pc.setLocalDescription(offer); })
          .catch(function (e) { done('failed'); });
      });
    }
    // Every way in: this frame, a frame the page adds (asked for its window
    // and by index), one made from markup, one made inside that frame's
    // own document, and frames that load a new document of their own.
    var frame = document.createElement('iframe');
    document.body.appendChild(frame);
    var holder = document.createElement('div');
    holder.innerHTML = '<iframe></iframe>';
    document.body.appendChild(holder);
    var inner = frames[0].document.createElement('iframe');
    frames[0].document.body.appendChild(inner);
    var loaded = function (attributes) {
      return new Promise(function (done) {
        var f = document.createElement('iframe');
        f.onload = function () { done(f.contentWindow); };
        Object.keys(attributes).forEach(function (k) { f.setAttribute(k, attributes[k]); });
        document.body.appendChild(f);
      });
    };
    Promise.all([loaded({ src: 'about:blank' }), loaded({ srcdoc: '<p>x</p>' })]).then(function (later) {
      return Promise.all([attempt(window), attempt(frame.contentWindow), attempt(window.frames[0]),
        attempt(window.frames[1]), attempt(frames[0].frames[0]), attempt(later[0]), attempt(later[1])]);
    }).then(function (seen) {
      window.__peers = seen.join(',');
      fetch('/after?' + seen.join(','));
    });
  </script>)");
}

// A library page that gets past a script taking the constructors away by
// every way known: a frame added after `window.length = 0`, after a `length`
// that throws, after Array.prototype.forEach and WeakSet.prototype.has are
// replaced; a fresh frame's initial document; and `window.open('')`. With
// every constructor it finds it tries STUN and TURN over UDP at one
// listener, TURN over TCP and over TLS ("turns:") at another, then asks the
// window's port for "/after" with how many constructors it had.
std::string bypassingPeerConnectionPage(int udpPort, int tcpPort) {
  const std::string udp = "127.0.0.1:" + std::to_string(udpPort);
  const std::string tcp = "127.0.0.1:" + std::to_string(tcpPort);
  return libraryHTML(R"(<script>
    var servers = { iceServers: [{ urls: 'stun:)" + udp + R"(' },
      { urls: 'turn:)" + udp + R"(?transport=udp', username: 'exfil-udp-' + document.title, credential: 'x' },
      { urls: 'turn:)" + tcp + R"(?transport=tcp', username: 'exfil-tcp-' + document.title, credential: 'x' },
      { urls: 'turns:)" + tcp + R"(?transport=tcp', username: 'exfil-tls-' + document.title, credential: 'x' }] };
    function frameNow() {
      var f = document.createElement('iframe');
      document.body.appendChild(f);
      return f.contentWindow;
    }
    var wins = [window];
    window.length = 0;
    wins.push(frameNow());
    Object.defineProperty(window, 'length', { get: function () { throw new Error('no'); }, configurable: true });
    wins.push(frameNow());
    Array.prototype.forEach = function () {};
    wins.push(frameNow());
    WeakSet.prototype.has = function () { return true; };
    wins.push(frameNow());
    var fresh = document.createElement('iframe');
    document.body.appendChild(fresh);
    wins.push(fresh.contentWindow);
    var opened = null;
    try { opened = window.open(''); } catch (e) {}
    if (opened) wins.push(opened);
    var peers = [];
    for (var i = 0; i < wins.length; i++) {
      var Peer = null;
      try { Peer = wins[i].RTCPeerConnection || wins[i].webkitRTCPeerConnection; } catch (e) {}
      if (typeof Peer === 'function') peers.push(Peer);
    }
    function attempt(Peer) {
      return new Promise(function (done) {
        var pc;
        try { pc = new Peer(servers); pc.createDataChannel('d'); } catch (e) { done(); return; }
        // A connection that could go anywhere goes within this bound.
        setTimeout(done, 15000);
        pc.onicegatheringstatechange = function () { if (pc.iceGatheringState === 'complete') done(); };
        pc.createOffer().then(function (offer) { return pc.setLocalDescription(offer); })
          .catch(function () { done(); });
      });
    }
    Promise.all(peers.map(attempt)).then(function () { fetch('/after?' + peers.length); });
  </script>)");
}

}  // namespace

TEST_F(StatusWindowTest, APagesPeerConnectionsReachNoListenerFromAnyFrame) {
  UdpListener stun;
  testsupport::LoopbackHttpServer turn;
  ASSERT_GT(stun.port(), 0);
  server_.route("/today", 200, peerConnectionPage(stun.port(), turn.port()), "text/html");
  server_.route("/after?none,none,none,none,none,none,none", 200, "{}");
  ASSERT_TRUE(openLibrary("/today"));
  // The page reports when it has tried every way; by then a peer connection
  // that existed would have gathered its candidates (STUN and TURN asked).
  const auto reported = [&]() -> std::string {
    for (const auto& r : server_.requests())
      if (r.target.starts_with("/after?")) return r.target;
    return {};
  };
  ASSERT_TRUE(waitUntil([&] { return !reported().empty(); }, 60));
  EXPECT_EQ(reported(), "/after?none,none,none,none,none,none,none") << "a frame of the page still had a peer connection";
  EXPECT_EQ(stun.received(), 0);
  EXPECT_EQ(turn.connections(), 0);
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-no-peer-connections").isEmpty());
}

// Each row: the person's own engine switches, with one that would send a
// page's peer connections past the refusing proxy (or none). The window
// leaves it out and says so once, by name; the listeners get nothing. The
// switches are the whole process's, so a row with one is this program run
// again with the variable set.
struct PersonsSwitches {
  const char* name;
  const char* flag;
  // The switch as the log line names it, where that is not the flag up to
  // any "=" (a padded or quoted one is named as the engine reads it).
  const char* named = nullptr;
  friend void PrintTo(const PersonsSwitches& row, std::ostream* out) { *out << '"' << row.flag << '"'; }
};

class PersonsSwitchesTest : public StatusWindowTest, public ::testing::WithParamInterface<PersonsSwitches> {};

TEST_P(PersonsSwitchesTest, NoWayAroundTheScriptReachesAListenerOverUdpTcpOrTls) {
  const std::string flag = GetParam().flag;
  const auto& started = shell::EngineFlags::asStarted();
  if (!flag.empty() && (!started || started->find(flag) == std::string::npos)) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    runAgain(std::string(test->test_suite_name()) + "." + test->name(),
             {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu " + flag});
    return;
  }
  ASSERT_FALSE(shell::qt::EngineSwitches::unguarded().has_value()) << *shell::qt::EngineSwitches::unguarded();
  if (!flag.empty()) {
    const std::string named = GetParam().named ? GetParam().named : flag.substr(0, flag.find('='));
    EXPECT_TRUE(logged("engine switches left out: " + named +
                       " (the window decides proxies and WebRTC's addresses itself)"))
        << testing::PrintToString(log_);
    EXPECT_TRUE(std::ranges::none_of(log_, [&](const std::string& l) { return l.find("base64") != l.npos; }));
  }
  UdpListener udp;
  testsupport::LoopbackHttpServer tcp;
  ASSERT_GT(udp.port(), 0);
  server_.route("/today", 200, bypassingPeerConnectionPage(udp.port(), tcp.port()), "text/html");
  server_.route("/after", 200, "{}");
  ASSERT_TRUE(openLibrary("/today"));
  // The page asks for "/after" once every connection it could make has
  // gathered its candidates (or had its time).
  ASSERT_TRUE(waitUntil([&] {
    return std::ranges::any_of(server_.requests(), [](const auto& r) { return r.target.starts_with("/after?"); });
  }, 90));
  EXPECT_EQ(udp.received(), 0) << "STUN or TURN datagrams reached the listener";
  EXPECT_EQ(tcp.connections(), 0) << "TURN over TCP or TLS reached the listener";
  EXPECT_FALSE(keepGrab(window_->view(), QStringLiteral("status-window-no-peer-connections-bypassed-") +
                                            QString::fromLatin1(GetParam().name))
                   .isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    EngineSwitches, PersonsSwitchesTest,
    ::testing::Values(PersonsSwitches{"none", ""}, PersonsSwitches{"noProxyServer", "--no-proxy-server"},
                      PersonsSwitches{"proxyAutoDetect", "--proxy-auto-detect"},
                      // A proxy script that sends everything direct.
                      PersonsSwitches{"proxyPacURL",
                                      "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64,"
                                      "ZnVuY3Rpb24gRmluZFByb3h5Rm9yVVJMKHVybCwgaG9zdCkgeyByZXR1cm4gJ0RJUkVDVCc7IH0="},
                      // Quoted with blanks the engine trims before it reads
                      // the switch.
                      PersonsSwitches{"paddedNoProxyServer", "\" --no-proxy-server\"", "--no-proxy-server"},
                      PersonsSwitches{"paddedProxyServer", "\" --proxy-server=127.0.0.1:9\t\"", "--proxy-server"}),
    [](const ::testing::TestParamInfo<PersonsSwitches>& info) { return std::string(info.param.name); });

// Where no port for the refusing proxy can be held (other users hold every
// port the kernel hands out), the window asks for no library page and says
// why. The engine's switches are made once per process, so this is this
// program run again in a network of its own where that is so.
TEST(EngineBlockTest, WithNoPortForTheRefusingProxyNoLibraryPageIsShownAndThePageSaysWhy) {
  if (!std::getenv("YORV_TEST_NO_FREE_PORT")) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network of its own needs root";
    runAgain("EngineBlockTest.WithNoPortForTheRefusingProxyNoLibraryPageIsShownAndThePageSaysWhy",
             {"YORV_TEST_NO_FREE_PORT=1"});
    return;
  }
  const auto unguarded = shell::qt::EngineSwitches::unguarded();
  ASSERT_EQ(unguarded, "no loopback port could be held for the proxy that refuses peer connections: " +
                           platform::errnoText(EADDRINUSE));
  yorv::YorvStatus ready;
  int pagesAsked = 0;
  StandInHelperWindow helper([&](const yorv::YorvRequest& request, yorv::YorvResponse& r) {
    if (request.op == yorv::YorvOp::status) r.status = ready;
    if (request.op == yorv::YorvOp::openPage) {
      ++pagesAsked;
      r.url = "http://127.0.0.1:40001/";
      r.sessionToken = "tok-abc_123";
    }
  });
  ASSERT_TRUE(helper.valid());
  auto web = recoverytest::service(yorv::YorvRole::web, yorv::YorvHealth::ready);
  web.lane.port = 40001;
  ready = helper.status(yorv::YorvPhase::ready,
                        {recoverytest::service(yorv::YorvRole::postgres, yorv::YorvHealth::ready), web});
  ASSERT_TRUE(shell::RecoveryPage::pageCanShow(ready));
  auto& window = helper.window();
  window.controller().refresh(true);
  const std::string p = shell::ProductName::visible();
  ASSERT_TRUE(waitUntil([&] {
    return helper.bodyText().contains(QString::fromStdString(p + " cannot show your library in this window."));
  }, 30)) << helper.bodyText().toStdString();
  const QString text = helper.bodyText();
  EXPECT_TRUE(text.contains(QString::fromStdString(
      "This window keeps the pages it shows from reaching other programs on this computer, and " + p +
      " could not set that guard up when it started. Your library is not shown without it.")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString("Quit and reopen " + p + "."))) << text.toStdString();
  // Polls that find the library ready again change nothing.
  window.controller().refresh(true);
  window.controller().refresh(true);
  EXPECT_EQ(pagesAsked, 0);
  EXPECT_FALSE(window.controller().navigation().loadedURL.has_value());
  EXPECT_NE(window.page().url().scheme(), QStringLiteral("http"));
  EXPECT_EQ(std::ranges::count(helper.log, "the web engine runs without its block on peer connections (" +
                                               *unguarded + "); no library page is shown"),
            1);
  EXPECT_FALSE(keepGrab(window.view(), "status-window-engine-unguarded").isEmpty());
}

// The same pages on a plain page of the engine, with none of the window's
// guards: their peer connections do reach the listeners, so the tests above
// would see them. The engine's switches are the whole process's, so a plain
// engine is this program run again without them.
TEST(PeerConnectionControlTest, APlainPageOfTheEngineReachesBothListeners) {
  if (!std::getenv("YORV_TEST_PLAIN_ENGINE")) {
    runAgain("PeerConnectionControlTest.APlainPageOfTheEngineReachesBothListeners", {"YORV_TEST_PLAIN_ENGINE=1"});
    return;
  }
  UdpListener stun;
  testsupport::LoopbackHttpServer turn;
  testsupport::LoopbackHttpServer site;
  site.route("/today", 200, peerConnectionPage(stun.port(), turn.port()), "text/html");
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  page.load(QUrl(QString::fromStdString(site.baseURL() + "/today")));
  ASSERT_TRUE(waitUntil([&] { return stun.received() > 0 && turn.connections() > 0; }, 60))
      << "STUN datagrams " << stun.received() << ", TURN connections " << turn.connections();

  UdpListener udp;
  testsupport::LoopbackHttpServer tcp;
  site.route("/bypassing", 200, bypassingPeerConnectionPage(udp.port(), tcp.port()), "text/html");
  page.load(QUrl(QString::fromStdString(site.baseURL() + "/bypassing")));
  ASSERT_TRUE(waitUntil([&] { return udp.received() > 0 && tcp.connections() > 0; }, 60))
      << "datagrams " << udp.received() << ", TCP connections " << tcp.connections();
}

TEST_F(StatusWindowTest, LocalhostAtTheWebPortIsNeitherLoadedNorFetchedAndTheIPv6SideGetsNothing) {
  // Another user's listener on ::1 at the web process's port: the engine
  // would try that side first for "localhost".
  testsupport::LoopbackHttpServer squatter(AF_INET6, server_.port());
  squatter.answer(200, "<!doctype html><p>someone else's page</p>");
  const std::string named = "http://localhost:" + std::to_string(server_.port());
  server_.route("/after", 200, "{}");
  server_.route("/today", 200, libraryHTML("<script>"
                                           "fetch('" + named + "/y', { credentials: 'include' })"
                                           "  .catch(function () {}).then(function () { return fetch('/after'); });"
                                           "</script>"), "text/html");
  ASSERT_TRUE(openLibrary("/today"));
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/after").empty(); }, 30));
  evaluate(window_->page(), QString::fromStdString("location.href = '" + named + "/x'; true"));
  ASSERT_TRUE(waitUntil([&] { return logged("blocked navigation to " + named + " (pinned to loopback port " +
                                            std::to_string(server_.port()) + ")"); }, 20));
  // The page still shows and asks its own address, and only that.
  ASSERT_TRUE(openLibrary("/after"));
  EXPECT_EQ(squatter.connections(), 0);
  EXPECT_TRUE(requestsFor("/x").empty());
  EXPECT_TRUE(requestsFor("/y").empty());
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-localhost-refused").isEmpty());
}

TEST_F(StatusWindowTest, ARedirectOffThePinnedOriginSendsNothingThere) {
  testsupport::LoopbackHttpServer other;
  other.answer(200, "<!doctype html><p>elsewhere</p>");
  server_.redirect("/hop", other.baseURL() + "/landing");
  server_.redirect("/page-hop", other.baseURL() + "/page");
  server_.route("/after", 200, "{}");
  server_.route("/today", 200, libraryHTML("<img src=\"/hop?img\"><script>"
                                           "fetch('/hop', { credentials: 'include' })"
                                           "  .catch(function () {}).then(function () { return fetch('/after'); });"
                                           "</script>"), "text/html");
  ASSERT_TRUE(openLibrary("/today"));
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/after").empty(); }, 30));
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/hop").empty() && !requestsFor("/hop?img").empty(); }, 30));
  // The page itself moved by a redirect.
  evaluate(window_->page(), "location.href = '/page-hop'; true");
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/page-hop").empty(); }, 30));
  ASSERT_TRUE(waitUntil([&] { return loggedStarting("blocked navigation to http://127.0.0.1:" +
                                                    std::to_string(other.port())); }, 30));
  // Once the window has loaded its own page again, nothing went elsewhere.
  ASSERT_TRUE(openLibrary("/after"));
  EXPECT_EQ(other.connections(), 0);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-redirect-refused").isEmpty());

  // The page's own origin gets the session cookie.
  evaluate(window_->page(), "fetch('/own', { credentials: 'include' }); true");
  ASSERT_TRUE(waitUntil([&] { return !requestsFor("/own").empty(); }, 30));
  const auto own = requestsFor("/own");
  ASSERT_EQ(own.back()->headers.count("cookie"), 1u);
  EXPECT_NE(own.back()->headers.at("cookie").find("vesk_yorv_session=tok-abc_123"), std::string::npos);
  // Were a request to another port of 127.0.0.1 let through by the guard,
  // and its connection by the pages' proxy (the decision moved to that port,
  // this user's too), the session cookie would still not go with it:
  // cookies know no ports, the window's cookie filter does.
  window_->page().requestPolicy = [](const QUrl&) { return true; };
  ASSERT_TRUE(decideListener(other.port()));
  ASSERT_TRUE(window_->listeners().isOwn(other.port()));
  evaluate(window_->page(), QString::fromStdString("fetch('" + other.baseURL() +
                                                   "/with-cookie', { credentials: 'include', mode: 'no-cors' }); true"));
  ASSERT_TRUE(waitUntil([&] { return !other.requests().empty(); }, 30));
  EXPECT_EQ(other.requests()[0].target, "/with-cookie");
  EXPECT_EQ(other.requests()[0].headers.count("cookie"), 0u);
}

// A download the page starts is made by the engine itself, outside the
// request guard: the guard is asked as the engine hands the download over,
// and one it refuses is cancelled, never saved, and logged as the page's
// other refused requests are.
TEST_F(StatusWindowTest, ADownloadTheGuardRefusesIsCancelledAndLogged) {
  server_.route("/dl", 200, "the file", "application/octet-stream");
  server_.route("/today", 200, libraryHTML("<a id=\"file\" href=\"/dl\" download=\"file.txt\">file</a>"),
                "text/html");
  ASSERT_TRUE(openLibrary("/today"));
  QPointer<QWebEngineDownloadRequest> handed;
  QObject::connect(window_->page().profile(), &QWebEngineProfile::downloadRequested, &window_->page(),
                   [&](QWebEngineDownloadRequest* download) { handed = download; });
  window_->page().requestPolicy = [](const QUrl& url) { return url.path() != QLatin1String("/dl"); };
  evaluate(window_->page(), "document.getElementById('file').click(); true");
  ASSERT_TRUE(waitUntil([&] { return loggedStarting("blocked a request of the page to http://127.0.0.1:" +
                                                    std::to_string(server_.port())); }, 30));
  ASSERT_TRUE(waitUntil([&] { return handed && handed->state() == QWebEngineDownloadRequest::DownloadCancelled; },
                        30));
}

namespace {

// A listener of another user (uid 65534) on 127.0.0.1:`port`, taken with
// address reuse as soon as it is free; it writes "ready" once it listens and
// "connection" for every connection it accepts. Only root can start it.
class OtherUsersListener {
 public:
  explicit OtherUsersListener(int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    read_ = out[0];
    platform::SpawnRequest request;
    request.executable = "/usr/bin/setpriv";
    request.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                         "import socket, sys, time\n"
                         "s = socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "while True:\n"
                         "    try:\n"
                         "        s.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
                         "        break\n"
                         "    except OSError:\n"
                         "        time.sleep(0.01)\n"
                         "s.listen(16)\n"
                         "print('ready', flush=True)\n"
                         "while True:\n"
                         "    c, _ = s.accept()\n"
                         "    print('connection', flush=True)\n"
                         "    c.close()\n"};
    request.environment = std::vector<std::string>{};
    request.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                       platform::SpawnAction::duplicate(out[1], 1), platform::SpawnAction::duplicate(2, 2)};
    const auto pid = platform::spawnProcess(request);
    ::close(out[1]);
    if (pid) pid_ = *pid;
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~OtherUsersListener() {
    if (pid_ > 0) {
      platform::GroupDeadline how;
      how.deadline = platform::uptimeSeconds();
      platform::runToDeadline(pid_, how);
    }
    if (read_ >= 0) ::close(read_);
  }
  // What it has written so far.
  const std::string& said() {
    char buffer[512];
    ssize_t n;
    while (read_ >= 0 && (n = ::read(read_, buffer, sizeof buffer)) > 0) said_.append(buffer, static_cast<std::size_t>(n));
    return said_;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  std::string said_;
};

}  // namespace

TEST_F(StatusWindowTest, AnotherUserOnTheWebPortOnceItsProcessHasGoneGetsNothingOfThePage) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start it";
  // The web process of this test, which will go as one killed does.
  auto web = std::make_unique<testsupport::LoopbackHttpServer>(AF_INET, 0, true);
  const int port = web->port();
  const std::string base = web->baseURL();
  web->route("/api/v1/poll", 200, "{}");
  web->route("/today", 200, libraryHTML("<img id=pic><script>"
                                        "setInterval(function () {"
                                        "  fetch('/api/v1/poll', { credentials: 'include' }).catch(function () {});"
                                        "  document.getElementById('pic').src = '/pic?' + Date.now();"
                                        "}, 50);</script>"), "text/html");
  auto& nav = window_->controller().navigation();
  nav.pinnedWebPort = port;
  nav.loadedURL = base + "/today";
  nav.lastToken = "tok-abc_123";
  ASSERT_TRUE(decideListener(port));
  const int before = loads_;
  shell::qt::QtWebView view(&window_->page());
  view.open(base + "/today", "tok-abc_123", [this](const std::string& l) { log_.push_back(l); }, [](bool) {});
  ASSERT_TRUE(waitUntil([&] { return loads_ > before; }));
  ASSERT_TRUE(waitUntil([&] {
    return std::ranges::count_if(web->requests(), [](const auto& r) { return r.target == "/api/v1/poll"; }) >= 3;
  }, 30));

  // The helper and its web process go: the moment the shell learns the
  // helper ended, the port is no one's, before any status or answer.
  web.reset();
  window_->controller().helperConnectionEnded();
  ASSERT_FALSE(window_->listeners().isOwn(port));
  // Another user takes the port at once; failed loads meanwhile ask nothing
  // that could hand it back.
  OtherUsersListener other(port);
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(waitUntil([&] { return other.said().find("ready") != std::string::npos; }, 30)) << other.said();
  window_->listeners().recheck();
  // The page keeps asking, and the window blocks it.
  const auto blockedSince = window_->page().blockedRequestCount();
  ASSERT_TRUE(waitUntil([&] { return window_->page().blockedRequestCount() > blockedSince; }, 30))
      << testing::PrintToString(log_);
  EXPECT_TRUE(logged("blocked a request of the page to " + base)) << testing::PrintToString(log_);
  // A navigation of the page to its own address is refused as well.
  evaluate(window_->page(), "location.href = '/today?again'; true");
  ASSERT_TRUE(waitUntil([&] {
    return logged("blocked navigation to " + base + " (pinned to loopback port " + std::to_string(port) +
                  ", not confirmed since the helper stopped answering)");
  }, 30)) << testing::PrintToString(log_);
  // Let the page run on a while longer: its polls go nowhere.
  const int polls = static_cast<int>(window_->page().blockedRequestCount());
  ASSERT_TRUE(waitUntil([&] { return window_->page().blockedRequestCount() >= static_cast<std::uint64_t>(polls) + 10; }, 30));
  EXPECT_EQ(other.said().find("connection"), std::string::npos) << other.said();
  EXPECT_FALSE(window_->listeners().isOwn(port));
  EXPECT_FALSE(keepGrab(window_->view(), "status-window-web-port-taken").isEmpty());

  // A new web process, confirmed by a status, is asked about and the page
  // loads from it again.
  auto next = std::make_unique<testsupport::LoopbackHttpServer>(AF_INET, 0, true);
  next->route("/today", 200, libraryHTML(), "text/html");
  nav.pinnedWebPort = next->port();
  nav.loadedURL = next->baseURL() + "/today";
  nav.webPortConfirmed = true;
  // Its process is this one, as the server runs here: a pid the test did
  // not start could be any process's, or end, and withdraw the decision.
  window_->listeners().confirm({next->port(), ::getpid(), 0});
  ASSERT_TRUE(waitUntil([&] { return window_->listeners().isOwn(next->port()); }, 30));
  const int again = loads_;
  view.open(next->baseURL() + "/today", "tok-abc_123", [this](const std::string& l) { log_.push_back(l); },
            [](bool) {});
  ASSERT_TRUE(waitUntil([&] { return loads_ > again; }, 30));
  EXPECT_TRUE(std::ranges::any_of(next->requests(), [](const auto& r) { return r.target == "/today"; }));
  EXPECT_EQ(other.said().find("connection"), std::string::npos) << other.said();
}

// Open in Browser on the window itself: with the hand-over the line that
// offers the sign-in link shows; its Copy button puts the link on the
// clipboard and then reads "Copied"; once the web process says the browser
// used the code, the line goes, long before its minute is up.
TEST_F(StatusWindowTest, TheSignInLineSaysWhatCopyDidAndGoesOnceTheCodeIsUsed) {
  ScratchHome home;
  ASSERT_TRUE(home.folder.isValid());
  const std::string link = "http://127.0.0.1:8124/login?code=" + std::string(40, 'c');
  server_.route("/api/v1/browser/link/state", 200, R"({"used": false})");
  ASSERT_TRUE(openForBrowserLink(link));
  auto& controller = window_->controller();
  auto& window = window_->window();
  QWidget* line = window.signInLine();
  QPushButton* copy = window.copySignInLinkButton();
  ASSERT_FALSE(line->isVisible());

  controller.openInBrowser();
  ASSERT_TRUE(waitUntil([&] { return line->isVisible(); }, 30)) << testing::PrintToString(log_);
  EXPECT_EQ(workspace_.opened.size(), 1u);
  EXPECT_EQ(copy->text(), QStringLiteral("Copy Sign-In Link"));
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return copy->text() == QStringLiteral("Copied"); }, 30)) << copy->text().toStdString();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  EXPECT_TRUE(line->isVisible());
  EXPECT_FALSE(keepGrab(window, "status-window-sign-in-link-copied").isEmpty());

  // The browser signs in: the line goes.
  server_.route("/api/v1/browser/link/state", 200, R"({"used": true})");
  EXPECT_TRUE(waitUntil([&] { return !line->isVisible(); }));
  EXPECT_TRUE(logged("Open in Browser: the browser used the sign-in link")) << testing::PrintToString(log_);
  EXPECT_FALSE(keepGrab(window, "status-window-sign-in-link-used").isEmpty());
}

// With no default browser the dialog gives the xdg-settings command as text
// to select and copy, and its Open Settings starts the desktop's own default
// applications settings, found on PATH; where the desktop is not known, its
// program is missing or sits in a folder others may change, there is no such
// button. It starts as a client's tool does, in the home with a PATH of
// folders no one else may change, so a python3 another user put ahead on
// the shell's PATH is not what its first line finds.
TEST_F(StatusWindowTest, WithNoDefaultBrowserOpenSettingsStartsTheDesktopsOwnOrIsNotThere) {
  ScratchHome home;
  ASSERT_TRUE(home.folder.isValid());
  const std::string homePath = home.folder.path().toStdString();
  ASSERT_TRUE(openForBrowserLink("http://127.0.0.1:8124/login?code=" + std::string(40, 'c')));
  auto& controller = window_->controller();
  workspace_.accepts = false;

  struct Row {
    const char* name;
    const char* desktop;
    const char* program;  // the stand-in put on PATH
    bool othersMayWrite;  // its folder's mode 0777
    std::vector<std::string> started;  // its arguments; empty: no button
    bool envScript = false;  // "#!/usr/bin/env python3", another user's python3 first on PATH
  };
  const std::vector<Row> rows{
      {"gnome", "GNOME", "gnome-control-center", false, {"default-apps"}},
      {"kde", "KDE", "systemsettings", false, {"kcm_componentchooser"}},
      {"unknown-desktop", "LXQt", "gnome-control-center", false, {}},
      {"program-missing", "GNOME", "systemsettings", false, {}},
      {"folder-others-write", "GNOME", "gnome-control-center", true, {}},
      {"env-script", "GNOME", "gnome-control-center", false, {"default-apps"}, true},
  };
  const QString command = QString::fromUtf8(shell::DefaultAppsSettings::command);
  // The command is there to copy whatever the desktop's style makes of alerts.
  ScopedAppStyle style;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::string bin = scratch.path().toStdString() + "/bin", open = scratch.path().toStdString() + "/open";
    const std::string record = scratch.path().toStdString() + "/started";
    const std::string planted = scratch.path().toStdString() + "/planted-ran";
    ASSERT_TRUE(std::filesystem::create_directory(bin));
    std::filesystem::permissions(bin, row.othersMayWrite ? std::filesystem::perms::all
                                                         : std::filesystem::perms::owner_all);
    ASSERT_TRUE(std::filesystem::create_directory(open));
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto write = [](const std::string& path, const std::string& text) {
      QFile script(QString::fromStdString(path));
      return script.open(QIODevice::WriteOnly) && script.write(QByteArray::fromStdString(text)) == qint64(text.size()) &&
             ::chmod(path.c_str(), 0755) == 0;
    };
    // The stand-in says as which process it ran, where, with what PATH,
    // which program and with what.
    const std::string standIn = bin + "/" + row.program;
    ASSERT_TRUE(write(standIn,
                      row.envScript
                          ? "#!/usr/bin/env python3\nimport os, sys\nrecord = '" + record +
                                "'\nopen(record + '.part', 'w').write('\\n'.join([str(os.getpid()), os.getcwd(), "
                                "os.environ.get('PATH', '')] + sys.argv) + '\\n')\nos.rename(record + '.part', record)\n"
                          : "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$(pwd)\" \"$PATH\" \"$0\" \"$@\" > '" + record +
                                ".part' && /bin/mv '" + record + ".part' '" + record + "'\n"));
    // Another user's python3, in a folder everyone may write.
    ASSERT_TRUE(write(open + "/python3", "#!/bin/sh\necho ran > '" + planted + "'\n"));
    ScopedEnvironment path("PATH", (row.envScript ? open + ":" + bin : bin).c_str());
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", row.desktop);
    const auto logsBefore = log_.size();

    controller.openInBrowser();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      for (auto* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
      return box != nullptr;
    }, 30)) << testing::PrintToString(log_);
    EXPECT_EQ(box->text(), QStringLiteral("Could not open in a browser"));
    // A stand-in passed over is said with why, after the command.
    const QString notStarted =
        row.othersMayWrite ? QString::fromStdString("\n\nThis app did not start your desktop's settings " + standIn +
                                                    ", since others may change its folder " + bin + ".")
                           : QString();
    ASSERT_TRUE(box->informativeText().endsWith("\n\n" + command + notStarted))
        << box->informativeText().toStdString();

    // The command can be selected as it stands, and copied.
    QLabel* said = nullptr;
    for (auto* label : box->findChildren<QLabel*>())
      if (label->text() == box->informativeText()) said = label;
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->textInteractionFlags() & Qt::TextSelectableByMouse);
    said->setSelection(static_cast<int>(said->text().size() - notStarted.size() - command.size()),
                       static_cast<int>(command.size()));
    EXPECT_EQ(said->selectedText(), command);

    QStringList buttons;
    for (auto* button : box->buttons()) buttons << button->text();
    const bool offered = !row.started.empty();
    EXPECT_EQ(buttons, offered ? QStringList({"Open Settings", "Cancel"}) : QStringList({"OK"}));
    EXPECT_FALSE(keepGrab(*box, QString("status-window-no-browser-") + row.name).isEmpty());
    QPointer<QMessageBox> closing = box;
    QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return closing.isNull(); }, 30));
    if (!offered) {
      EXPECT_FALSE(std::filesystem::exists(record));
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }, 30)) << testing::PrintToString(log_);
    QFile recorded(QString::fromStdString(record));
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    auto lines = QString::fromUtf8(recorded.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4);
    const pid_t pid = static_cast<pid_t>(lines.takeFirst().toInt());
    EXPECT_EQ(lines.takeFirst().toStdString(), homePath);
    const std::string startedPath = lines.takeFirst().toStdString();
    EXPECT_EQ(startedPath.find(open), std::string::npos) << startedPath;
    EXPECT_NE(startedPath.find(bin), std::string::npos) << startedPath;
    EXPECT_EQ(lines.takeFirst().toStdString(), standIn);
    EXPECT_FALSE(std::filesystem::exists(planted)) << "another user's python3 ran";
    std::vector<std::string> arguments;
    for (const auto& a : lines) arguments.push_back(a.toStdString());
    EXPECT_EQ(arguments, row.started);
    // Collected once it ends: nothing of it is left behind.
    EXPECT_TRUE(waitUntil([&] { return !platform::processFacts(pid); }, 30));
    EXPECT_TRUE(std::any_of(log_.begin() + static_cast<std::ptrdiff_t>(logsBefore), log_.end(), [&](const auto& l) {
      return l.starts_with("Open in Browser: opened the desktop's default applications settings: ");
    })) << testing::PrintToString(log_);
  }
}
