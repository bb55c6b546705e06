// The shell's own pages on a real engine, offscreen: each loads through
// ShellWebPage, every button reaches C++ as {"action": …} from the page world
// and the main frame, the tick drives the live line, and a screenshot of each
// page is kept in the build folder.
#include "qt/web/ShellWebPage.hpp"

#include "html/Splash.hpp"
#include "product/ProductName.hpp"
#include "recovery/HelperRefusalPage.hpp"
#include "recovery/RecoveryPage.hpp"
#include "web/WebNavigationPolicy.hpp"
#include "support/ShellPageHost.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"
#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

namespace {

using shell::RecoveryPage;
using shell::qt::ShellWebPage;
using widgettest::evaluate;
using widgettest::keepGrab;
using widgettest::Post;
using widgettest::waitUntil;

class ShellWebPageTest : public ::testing::Test {
 protected:
  // Shows one of the shell's pages and waits for it to finish loading. An
  // empty page goes first, and is seen painted, so that a grab afterwards is
  // of this page and not of a frame the engine painted before.
  bool show(const std::string& html) {
    if (!load("<!doctype html><html><body style=\"background:#07090d\"></body></html>")) return false;
    if (!waitUntil([&] { return widgettest::oneColour(view_->grab().toImage()); })) return false;
    return load(html);
  }

  bool load(const std::string& html) { return host_.load(html); }

  QString text(const QString& script) { return evaluate(*page_, script).value_or(QVariant()).toString(); }

  // The actions of the page's buttons, in document order, read from the page.
  std::vector<std::string> buttonActions() {
    const QString list = text(QStringLiteral(
        "Array.from(document.querySelectorAll('button')).map(function (b) {"
        "  return b.getAttribute('onclick').match(/send\\('(\\w+)'\\)/)[1]; }).join(',')"));
    std::vector<std::string> out;
    for (const auto& a : list.split(',', Qt::SkipEmptyParts)) out.push_back(a.toStdString());
    return out;
  }

  widgettest::ShellPageHost host_{QStringLiteral("vesk-test")};
  ShellWebPage* page_ = &host_.page();
  QWebEngineView* view_ = &host_.view();
  std::vector<Post>& posts_ = host_.posts;
};

std::string P() { return shell::ProductName::visible(); }

std::string pageOf(const RecoveryPage::Content& c, const std::optional<std::string>& confirm, bool waits) {
  return RecoveryPage::html(c.headline, c.reason, c.steps, c.tone, "/home/someone/.local/share/vesk-yorv/library",
                            confirm, waits, c.detail, c.rechecks, P());
}

struct ShownPage {
  const char* name;
  std::string html;
  std::vector<std::string> actions;  // in document order
  std::string primary;               // the action of the "btn primary" button, if any
};

TEST_F(ShellWebPageTest, EachPageLoadsAndEveryButtonReachesCppFromThePageWorldAndMainFrame) {
  const RecoveryPage::Content stuckService{"Search stopped.", "Reopening it starts it fresh.",
                                           {RecoveryPage::quitAndReopenStep()}, RecoveryPage::Tone::stuck,
                                           "It crashed three times.", false};
  const auto mismatch = RecoveryPage::buildMismatch("41", "42", std::string("The copy in /opt/old opens at login."),
                                                    std::nullopt);
  const auto refusal = shell::HelperRefusalPage::page({75, "another helper holds the app home"});
  const RecoveryPage::Content refusalContent{refusal.headline, refusal.reason, refusal.steps, RecoveryPage::Tone::stuck,
                                             "another helper holds the app home", false};
  const std::vector<ShownPage> pages{
      {"splash", shell::Splash::page(true), {}, ""},
      {"wait-page",
       RecoveryPage::html("Starting\u2026", P() + " is opening your library.", {RecoveryPage::idleStep},
                          RecoveryPage::Tone::waiting, "/home/someone/library", std::nullopt, true,
                          "Starting search.", false, P()),
       {"check", "copy", "logs"},
       ""},
      {"stuck-service", pageOf(stuckService, std::nullopt, true), {"reopen", "check", "copy", "logs"}, "reopen"},
      {"build-mismatch", pageOf(mismatch, "Make this copy open at login", true),
       {"confirm", "check", "copy", "logs"}, "confirm"},
      {"another-copy", pageOf(refusalContent, std::nullopt, true), {"check", "copy", "logs"}, "check"},
  };

  for (const auto& shown : pages) {
    SCOPED_TRACE(shown.name);
    posts_.clear();
    ASSERT_TRUE(show(shown.html));
    EXPECT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
    EXPECT_FALSE(keepGrab(*view_, QStringLiteral("shell-page-%1").arg(shown.name)).isEmpty());
    EXPECT_EQ(buttonActions(), shown.actions);
    if (!shown.primary.empty()) {
      EXPECT_EQ(text("document.querySelector('button.primary').getAttribute('onclick')").toStdString(),
                "send('" + shown.primary + "')");
    }

    ASSERT_EQ(text("document.querySelectorAll('button').forEach(function (b) { b.click(); }); 'clicked'"),
              QStringLiteral("clicked"));
    ASSERT_TRUE(waitUntil([&] { return posts_.size() >= shown.actions.size(); }));
    ASSERT_EQ(posts_.size(), shown.actions.size());
    for (std::size_t i = 0; i < posts_.size(); ++i) {
      EXPECT_EQ(posts_[i].name, QStringLiteral("veskRecover"));
      EXPECT_EQ(posts_[i].world, QStringLiteral("page"));
      EXPECT_TRUE(posts_[i].mainFrame);
      EXPECT_TRUE(posts_[i].shellDocument);
      EXPECT_EQ(posts_[i].body.toStdString(), "{\"action\":\"" + shown.actions[i] + "\"}");
    }
  }
}

TEST_F(ShellWebPageTest, TheTickSetsTheLiveLineAndDisablesCheckNowOnlyWhileBusy) {
  const auto stuck = RecoveryPage::html("Search stopped.", "Reopening it starts it fresh.",
                                        {RecoveryPage::quitAndReopenStep()}, RecoveryPage::Tone::stuck, std::nullopt,
                                        std::nullopt, true, std::nullopt, false, P());
  const auto wait = RecoveryPage::html("Starting\u2026", "Opening.", {RecoveryPage::idleStep},
                                       RecoveryPage::Tone::waiting, std::nullopt, std::nullopt, true, std::nullopt,
                                       false, P());
  for (const auto& html : {stuck, wait}) {
    ASSERT_TRUE(show(html));
    EXPECT_EQ(text("document.getElementById('live').textContent"), QStringLiteral("Checking\u2026"));
    evaluate(*page_, QString::fromStdString(RecoveryPage::tick("Checking now \u2014 \"quoted\" <b>", true)));
    EXPECT_EQ(text("document.getElementById('live').textContent"),
              QStringLiteral("Checking now \u2014 \"quoted\" <b>"));
    EXPECT_EQ(evaluate(*page_, "document.getElementById('check').disabled")->toBool(), true);
    evaluate(*page_, QString::fromStdString(RecoveryPage::tick("Details copied to the clipboard.", false)));
    EXPECT_EQ(text("document.getElementById('live').textContent"),
              QStringLiteral("Details copied to the clipboard."));
    EXPECT_EQ(evaluate(*page_, "document.getElementById('check').disabled")->toBool(), false);
    // A tick without text leaves the line; one that is not JSON is ignored.
    evaluate(*page_, "window.__veskRecoverTick('{\"busy\":true}'); window.__veskRecoverTick('not json');");
    EXPECT_EQ(text("document.getElementById('live').textContent"),
              QStringLiteral("Details copied to the clipboard."));
    EXPECT_EQ(evaluate(*page_, "document.getElementById('check').disabled")->toBool(), true);
  }
}

TEST_F(ShellWebPageTest, AHeadlineWithMarkupShowsAsText) {
  ASSERT_TRUE(show(RecoveryPage::html("<b>x</b> & y", "a < b", {"Run `ls <dir>` & look"}, RecoveryPage::Tone::stuck,
                                      std::nullopt, std::nullopt, false, std::nullopt, false, P())));
  EXPECT_EQ(text("document.querySelector('h1').textContent"), QStringLiteral("<b>x</b> & y"));
  EXPECT_EQ(text("String(document.querySelector('h1').children.length)"), QStringLiteral("0"));
  EXPECT_EQ(text("document.querySelector('.card li code').textContent"), QStringLiteral("ls <dir>"));
  EXPECT_FALSE(keepGrab(*view_, QStringLiteral("shell-page-markup-as-text")).isEmpty());
}

TEST_F(ShellWebPageTest, OnlyTheMainFramesPageHandlersPassAndEarlyPostsWaitForTheChannel) {
  // The page posts while it is still parsing, before the relay's channel is
  // up; a subframe has no handlers and its events never reach the relay; a
  // name outside the three page-world handlers is dropped.
  const std::string html = R"HTML(<!doctype html><html><body>
<script>
  window.webkit.messageHandlers.veskOnboard.postMessage({ step: 'early' });
  document.dispatchEvent(new CustomEvent('vesk-relay',
      { detail: JSON.stringify({ name: 'veskLinkClick', body: '"http://example.com/"' }) }));
</script>
<iframe srcdoc="<script>
  var r = 'none';
  try { window.webkit.messageHandlers.veskRecover.postMessage({ action: 'subframe' }); r = 'posted'; }
  catch (e) { r = 'threw'; }
  document.dispatchEvent(new CustomEvent('vesk-relay',
      { detail: JSON.stringify({ name: 'veskRecover', body: '{&quot;action&quot;:&quot;subframe-event&quot;}' }) }));
  parent.document.title = r;
</script>" onload="window.webkit.messageHandlers.veskSources.postMessage({ after: document.title })"></iframe>
</body></html>)HTML";
  ASSERT_TRUE(show(html));
  ASSERT_TRUE(waitUntil([&] { return posts_.size() >= 2; }));
  // Anything still in flight from the subframe would have arrived before the
  // main frame's own load-event post.
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].name, QStringLiteral("veskOnboard"));
  EXPECT_EQ(posts_[0].body, QStringLiteral("{\"step\":\"early\"}"));
  EXPECT_EQ(posts_[1].name, QStringLiteral("veskSources"));
  EXPECT_EQ(posts_[1].body, QStringLiteral("{\"after\":\"threw\"}"));
  for (const auto& post : posts_) {
    EXPECT_EQ(post.world, QStringLiteral("page"));
    EXPECT_TRUE(post.mainFrame);
    EXPECT_TRUE(post.shellDocument) << "posts made before the document had its id wait for it";
  }
}

TEST_F(ShellWebPageTest, ThePageAShellPageReplacesPostsFromItsUnloadHandlersAsAnotherDocument) {
  // One of the shell's pages that posts while it goes, replaced by another
  // that posts once it is up.
  ASSERT_TRUE(show("<!doctype html><html><body><script>"
                   "function go() { for (var i = 0; i < 20; i++)"
                   "  window.webkit.messageHandlers.veskRecover.postMessage({ action: 'copy' }); }"
                   "window.addEventListener('beforeunload', go); window.addEventListener('pagehide', go);"
                   "</script></body></html>"));
  posts_.clear();
  ASSERT_TRUE(load("<!doctype html><html><body><script>"
                   "window.webkit.messageHandlers.veskRecover.postMessage({ action: 'check' });"
                   "</script></body></html>"));
  ASSERT_TRUE(waitUntil([&] {
    return std::ranges::any_of(posts_, [](const Post& p) { return p.body == QStringLiteral("{\"action\":\"check\"}"); });
  }));
  for (const auto& post : posts_)
    EXPECT_EQ(post.shellDocument, post.body == QStringLiteral("{\"action\":\"check\"}")) << post.body.toStdString();
}

// A page of the shell's own shown before the one before it has started
// loading, or while it still loads: the second shows, its document gets its
// id, and what it posts is heard as the shell page's. The window's own rule decides (only "about:"
// loads while no library port is pinned), so a data: address the page does
// not let through as a page it showed is refused and logged by it.
TEST_F(ShellWebPageTest, APageShownBeforeThePreviousOneStartedLoadingStillShowsAndIsHeard) {
  const auto page = [](const std::string& name) {
    return "<!doctype html><html><body style=\"background:#07090d;color:#e6e9ef\"><h1 id=\"name\">" + name +
           "</h1><script>window.webkit.messageHandlers.veskRecover.postMessage({ action: '" + name +
           "' });</script></body></html>";
  };
  std::vector<std::string> refused;
  std::function<void()> whileAsked;  // runs once, inside the engine's first question
  page_->navigationPolicy = [&](const QUrl& url, QWebEnginePage::NavigationType, bool, bool) {
    const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
    if (auto run = std::exchange(whileAsked, nullptr)) run();
    if (shell::WebNavigationPolicy::allows(address, std::nullopt)) return true;
    refused.push_back(address.substr(0, 40));
    return false;
  };
  enum class When { inOneTurn, whileTheFirstIsAskedAbout, whileTheFirstLoads };
  struct Case {
    const char* name;
    When when;
  };
  for (const Case& c : {Case{"in-one-turn", When::inOneTurn},
                        Case{"while-the-first-is-asked-about", When::whileTheFirstIsAskedAbout},
                        Case{"while-the-first-loads", When::whileTheFirstLoads}}) {
    SCOPED_TRACE(c.name);
    posts_.clear();
    refused.clear();
    std::string first = page(std::string("first-") + c.name);
    const std::string second = page(std::string("second-") + c.name);
    QMetaObject::Connection started;
    switch (c.when) {
      case When::inOneTurn:
        page_->showShellPage(QString::fromStdString(first));
        page_->showShellPage(QString::fromStdString(second));
        break;
      case When::whileTheFirstIsAskedAbout:
        whileAsked = [&] { page_->showShellPage(QString::fromStdString(second)); };
        page_->showShellPage(QString::fromStdString(first));
        break;
      case When::whileTheFirstLoads:
        // The first keeps the engine busy while it loads (a slow machine), and
        // the second is shown once the first's document is in place.
        first.insert(first.find("<script>") + 8,
                     "var until = Date.now() + 300; while (Date.now() < until) {}");
        started = QObject::connect(page_, &QWebEnginePage::urlChanged, page_, [&](const QUrl& url) {
          if (url.scheme() != QLatin1String("data")) return;
          QObject::disconnect(started);
          page_->showShellPage(QString::fromStdString(second));
        });
        page_->showShellPage(QString::fromStdString(first));
        break;
    }
    const QString heard = QStringLiteral("{\"action\":\"second-%1\"}").arg(QLatin1String(c.name));
    ASSERT_TRUE(waitUntil([&] {
      return std::ranges::any_of(posts_, [&](const Post& p) { return p.body == heard && p.shellDocument; });
    })) << "the second page was never heard as the shell's page; refused: " << refused.size();
    EXPECT_EQ(text("document.getElementById('name').textContent").toStdString(), std::string("second-") + c.name);
    EXPECT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
    EXPECT_TRUE(refused.empty()) << refused.front();
    EXPECT_FALSE(keepGrab(*view_, QStringLiteral("shell-page-shown-back-to-back-%1").arg(QLatin1String(c.name))).isEmpty());
  }
  // A data: address the window did not show is still refused.
  page_->load(QUrl(QStringLiteral("data:text/html,<p>not the shell's</p>")));
  ASSERT_TRUE(waitUntil([&] { return !refused.empty(); }));
  EXPECT_TRUE(refused.front().starts_with("data:")) << refused.front();
}

// The address of a load the shell's page replaces can still be reported
// after the page was shown (the earlier load's, as it is cancelled), before
// or after the page's document took its id; a load the window started just
// before the page is asked about after it. None of these ends the shell's
// page: it still reads "about:blank" and what it posts next is heard.
TEST_F(ShellWebPageTest, AnEarlierLoadReportedLateLeavesTheShellPageShownAndHeard) {
  testsupport::LoopbackHttpServer slow;
  slow.setMode(testsupport::LoopbackHttpServer::Mode::hang);
  const QUrl earlier(QString::fromStdString(slow.baseURL() + "/today"));
  enum class Late { addressBeforeTheId, addressAfterTheId, loadStartedJustBefore };
  struct Case {
    const char* name;
    Late late;
  };
  for (const Case& c : {Case{"address-before-the-id", Late::addressBeforeTheId},
                        Case{"address-after-the-id", Late::addressAfterTheId},
                        Case{"load-started-just-before", Late::loadStartedJustBefore}}) {
    SCOPED_TRACE(c.name);
    posts_.clear();
    const QString shown = QStringLiteral(
        "<!doctype html><html><body><script>"
        "window.webkit.messageHandlers.veskRecover.postMessage({ action: 'up' });</script></body></html>");
    if (c.late == Late::loadStartedJustBefore) page_->loadPlain(earlier);
    page_->showShellPage(shown);
    if (c.late == Late::addressBeforeTheId) emit page_->urlChanged(earlier);
    const auto heard = [&](const QString& body) {
      return waitUntil([&] {
        return std::ranges::any_of(posts_, [&](const Post& p) { return p.body == body && p.shellDocument; });
      });
    };
    ASSERT_TRUE(heard(QStringLiteral("{\"action\":\"up\"}")));
    if (c.late == Late::addressAfterTheId) emit page_->urlChanged(earlier);
    EXPECT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
    ASSERT_TRUE(evaluate(*page_, "window.webkit.messageHandlers.veskRecover.postMessage({ action: 'next' }); true"));
    EXPECT_TRUE(heard(QStringLiteral("{\"action\":\"next\"}")));
    EXPECT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
  }
}

// The window's later decision wins: a shell page shown while a library
// page waits for its cookie steps (the store answers asynchronously) is not
// replaced by that load when the steps end. Whatever the engine then shows,
// the page's own account agrees: either the shell page stays up and is heard,
// or the library page is up and `address` says so.
TEST_F(ShellWebPageTest, AShellPageShownWhileALibraryPageAwaitsItsCookieKeepsTheWindow) {
  testsupport::LoopbackHttpServer server;
  server.answer(200, "<!doctype html><html><body><h1>library</h1></body></html>");
  const QUrl library(QString::fromStdString(server.baseURL() + "/library"));
  std::optional<bool> started;
  std::vector<std::string> lines;
  page_->open(
      library, "tok", [&](const std::string& line) { lines.push_back(line); }, [&](bool ok) { started = ok; });
  posts_.clear();
  page_->showShellPage(QStringLiteral(
      "<!doctype html><html><body><script>"
      "window.webkit.messageHandlers.veskRecover.postMessage({ action: 'up' });</script></body></html>"));
  const auto heard = [&](const QString& body) {
    return waitUntil([&] {
      return std::ranges::any_of(posts_, [&](const Post& p) { return p.body == body && p.shellDocument; });
    });
  };
  ASSERT_TRUE(heard(QStringLiteral("{\"action\":\"up\"}")));
  ASSERT_TRUE(waitUntil([&] { return started.has_value(); })) << "the cookie steps never ended";
  if (*started) {
    // The load went ahead: it must be what the page reports.
    ASSERT_TRUE(waitUntil([&] { return page_->url() == library; }));
    EXPECT_EQ(page_->address(), library) << "the library page is up while the page reports one of its own";
    return;
  }
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("stood down") != std::string::npos; }));
  EXPECT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
  ASSERT_TRUE(evaluate(*page_, "window.webkit.messageHandlers.veskRecover.postMessage({ action: 'next' }); true"));
  EXPECT_TRUE(heard(QStringLiteral("{\"action\":\"next\"}")));
  EXPECT_NE(page_->url(), library);
  EXPECT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
}

// Going back from the shell's page to the page before it, when the window
// lets that navigation through, ends the shell's page: the window reports
// the address it went to, and what that document posts is not the shell's
// (here the page before is an earlier page of the shell's, which the window
// itself refuses to go back to, and no policy is set).
TEST_F(ShellWebPageTest, GoingBackFromTheShellPageEndsIt) {
  const auto showing = [&](const QString& body) {
    return waitUntil([&] { return text("document.body ? document.body.innerText : ''") == body; });
  };
  ASSERT_TRUE(load("<!doctype html><html><body>before</body></html>"));
  ASSERT_TRUE(load("<!doctype html><html><body>shell</body></html>"));
  ASSERT_EQ(page_->address(), QUrl(QStringLiteral("about:blank")));
  page_->triggerAction(QWebEnginePage::Back);
  ASSERT_TRUE(showing(QStringLiteral("before")));
  EXPECT_EQ(page_->address().scheme(), QStringLiteral("data"));
  posts_.clear();
  ASSERT_TRUE(evaluate(*page_, "window.webkit.messageHandlers.veskRecover.postMessage({ action: 'check' }); true"));
  ASSERT_TRUE(waitUntil([&] { return !posts_.empty(); }));
  EXPECT_FALSE(posts_[0].shellDocument);
}

// The engine's fault of a relay that never ran, made by taking the relay's
// script off the page: no document it shows can claim an id.
void withoutRelay(ShellWebPage& page) {
  for (const auto& script : page.scripts().find(QStringLiteral("vesk-relay"))) page.scripts().remove(script);
  ASSERT_TRUE(page.scripts().find(QStringLiteral("vesk-relay")).isEmpty());
}

// A shell page whose document cannot claim its id is not left with dead
// buttons unsaid: once it has loaded, the page says so to the person and
// the log says so once.
TEST_F(ShellWebPageTest, APageThatCannotClaimItsIdSaysSoOnThePageAndInTheLog) {
  std::vector<std::string> lines;
  page_->log = [&lines](const std::string& line) { lines.push_back(line); };
  withoutRelay(*page_);
  ASSERT_TRUE(load(pageOf({"Search stopped.", "Reopening it starts it fresh.", {RecoveryPage::quitAndReopenStep()},
                           RecoveryPage::Tone::stuck, std::nullopt, false},
                          std::nullopt, true)));
  ASSERT_TRUE(waitUntil([&] { return !text("document.querySelector('[role=alert]') ? document.querySelector('[role=alert]').textContent : ''").isEmpty(); }));
  EXPECT_EQ(text("document.querySelector('[role=alert]').textContent").toStdString(),
            P() + " could not connect this page's buttons. Quit and reopen " + P() + ".");
  EXPECT_EQ(lines, std::vector<std::string>{"the shell's page could not claim its document id; its buttons are not heard"});
  EXPECT_FALSE(keepGrab(*view_, QStringLiteral("shell-page-cannot-claim")).isEmpty());
  ASSERT_TRUE(evaluate(*page_, "document.getElementById('check').click(); true"));
  ASSERT_TRUE(evaluate(*page_, "true"));
  EXPECT_TRUE(posts_.empty());
}

// A shell page left for another document before it loaded, and so before
// it could be asked for its id, is asked about no more: its load ending says
// nothing of it, on the page or in the log.
TEST_F(ShellWebPageTest, APageLeftBeforeItClaimedItsIdIsAskedAboutNoMore) {
  std::vector<std::string> lines;
  page_->log = [&lines](const std::string& line) { lines.push_back(line); };
  withoutRelay(*page_);
  // Its document is in place and still loading (its script holds the engine
  // a while) when the window loads another.
  QMetaObject::Connection committed;
  bool left = false;
  committed = QObject::connect(page_, &QWebEnginePage::urlChanged, page_, [&](const QUrl& url) {
    if (url.scheme() != QLatin1String("data")) return;
    QObject::disconnect(committed);
    page_->loadPlain(QUrl(QStringLiteral("about:blank")));
    left = true;
  }, Qt::QueuedConnection);
  // The load of the page left ends (however the engine reports it: under
  // its own address, or the one that replaced it), or the next one does.
  bool ended = false;
  QObject::connect(page_, &QWebEnginePage::loadingChanged, page_, [&](const QWebEngineLoadingInfo& info) {
    if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus &&
        (left || info.url().scheme() == QLatin1String("data")))
      ended = true;
  });
  page_->showShellPage(QStringLiteral("<!doctype html><html><body><h1>left</h1><script>"
                                      "var until = Date.now() + 300; while (Date.now() < until) {}</script></body></html>"));
  ASSERT_TRUE(waitUntil([&] { return ended; }));
  // A question about the page left, asked as its load ended, would have been
  // answered before this one.
  EXPECT_EQ(text("document.querySelector('[role=alert]') ? 'told' : 'nothing'"), QStringLiteral("nothing"));
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// A page closed while the question for its document's id is in flight (as
// the window closes at Quit right after a page loaded): the engine answers
// the question from the page's destructor, and the answer finds the page
// gone instead of reading what is left of it. The page's document cannot
// claim its id, so it is asked as its load ends, and its script holds the
// engine past the close, so the answer cannot come before.
TEST(ShellWebPageLifetimeTest, APageClosedWhileItsDocumentIsAskedForLetsTheAnswerGo) {
  const QString html = QStringLiteral(
      "<!doctype html><html><body style=\"background:#07090d\"><h1>closing</h1><script>"
      "window.addEventListener('load', function () { setTimeout(function () {"
      "  var until = Date.now() + 1500; while (Date.now() < until) {} }, 0); });"
      "</script></body></html>");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> lines;
    auto host = std::make_unique<widgettest::ShellPageHost>(QStringLiteral("vesk-closing-%1").arg(round));
    host->page().log = [&lines](const std::string& line) { lines.push_back(line); };
    withoutRelay(host->page());
    // Connected after the page's own handler, which asks as the load ends.
    bool loaded = false;
    QObject::connect(&host->page(), &QWebEnginePage::loadingChanged, [&loaded](const QWebEngineLoadingInfo& info) {
      if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && info.url().scheme() == QLatin1String("data"))
        loaded = true;
    });
    host->page().showShellPage(html);
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
    host.reset();
    // Anything the engine still had queued for the page runs now, and finds
    // nothing of it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

TEST(ShellPageWithoutShellTest, AButtonOutsideTheWindowSaysItCouldNotRun) {
  // A plain page of its own profile: no handlers at all.
  QWebEngineProfile profile;
  QWebEnginePage page(&profile);
  QWebEngineView view;
  view.setPage(&page);
  view.resize(900, 720);
  view.show();
  int loaded = 0;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok ? 1 : -1; });
  page.setHtml(QString::fromStdString(RecoveryPage::html(
      "Search stopped.", "Reopening it starts it fresh.", {RecoveryPage::quitAndReopenStep()},
      RecoveryPage::Tone::stuck, std::nullopt, std::nullopt, true, std::nullopt, false, P())));
  ASSERT_TRUE(waitUntil([&] { return loaded != 0; }));
  ASSERT_EQ(loaded, 1);
  evaluate(page, "document.getElementById('check').click()");
  EXPECT_EQ(evaluate(page, "document.getElementById('live').textContent")->toString().toStdString(),
            P() + " could not run that button. Quit and reopen " + P() + ".");
  EXPECT_FALSE(keepGrab(view, QStringLiteral("shell-page-without-shell")).isEmpty());
}

TEST(SessionCookieQtTest, TheCookieIsASessionHttpOnlyLaxLoopbackCookieCarryingTheTokenUnchanged) {
  const std::string token = "Ab-_9zQ0aB-_c1d2E3f4G5h6I7j8K9l0MnOpQrStUvW";
  const auto cookie = shell::qt::sessionCookie(token);
  EXPECT_EQ(cookie.name(), QByteArray("vesk_yorv_session"));
  EXPECT_EQ(cookie.value().toStdString(), token);
  EXPECT_EQ(cookie.domain(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(cookie.path(), QStringLiteral("/"));
  EXPECT_TRUE(cookie.isSessionCookie());
  EXPECT_TRUE(cookie.isHttpOnly());
  EXPECT_FALSE(cookie.isSecure());
  EXPECT_EQ(cookie.sameSitePolicy(), QNetworkCookie::SameSite::Lax);
}

}  // namespace
