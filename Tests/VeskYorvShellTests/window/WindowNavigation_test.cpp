/*
 * Drives a WindowNavigation against fakes and checks which navigations it lets through, which
 * links go to the default browser, how a restored page that is gone gives way to Today, and how
 * failed loads are retried. Nothing moves by itself: queued work runs at queue->runPending(),
 * timers fire at timers->fireDue() after uptime is advanced, and the answers of scripts and alerts
 * are given by calling the callbacks the fakes kept. Results are read from those fakes, the
 * ShellState and the fixture's log and counters. Calling loaded() stands in for a real page load,
 * and page navigations are refused until it has run.
 */
#include "window/WindowNavigation.hpp"

#include "FakeWindowPorts.hpp"
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "product/ProductName.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace shell;
using namespace windowtest;
using Type = NavigationAction::Type;

namespace {

const std::string base = "http://127.0.0.1:8123/today";

// Holds the fakes and the values the ports report into. The ports take raw pointers and lambdas
// over this fixture, so the navigation must not be used once the fixture is gone.
class WindowNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue, timers and uptime source are installed through static calls and not passed to the
    // object, so each test puts in its own set and TearDown has to replace it.
    MainQueue::install(queue);
    MainTimer::install(timers);
    ShellClock::setUptime([this] { return uptime; });
    nav = std::make_shared<WindowNavigation>(
        WindowNavigation::Ports{&web, &workspace, &dialogs, [this](const std::string& l) { log.push_back(l); },
                                [this] { return wall; },
                                [this](const std::string& h, const std::string& d, bool) {
                                  // Joins heading and detail with one space, so "The page did not
                                  // load." and "Connection refused" are compared as a single
                                  // string. The bool is ignored here.
                                  failures.push_back(h + " " + d);
                                },
                                [this] { ++persisted; }, [this] { ++factsSent; }},
        state);
  }
  void TearDown() override {
    // The uptime lambda captures this, so it must be dropped before the fixture is destroyed.
    // Fresh timers and a fresh queue then keep work left over from one test out of the next.
    ShellClock::setUptime({});
    MainTimer::install(std::make_shared<ManualTimers>());
    MainQueue::install(std::make_shared<ManualExecutor>());
  }
  // Sets directly the three values the tests need from an earlier load. The port must match the
  // one in base, or the page's own links would be refused. The token comes back as the second half
  // of each web.opened entry.
  void loaded(const std::string& token = "tok") {
    nav->pinnedWebPort = 8123;
    nav->loadedURL = base;
    nav->lastToken = token;
  }
  bool logged(const std::string& line) const { return std::ranges::find(log, line) != log.end(); }

  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  // Two separate clocks: wall goes in through a port and is moved to make a click late, while
  // uptime feeds ShellClock and is moved to make retry timers due.
  double uptime = 1000, wall = 5000;
  FakeWebView web;
  FakeWorkspace workspace;
  FakeDialogs dialogs;
  ShellState state;
  std::vector<std::string> log, failures;
  int persisted = 0, factsSent = 0;
  // Declared last so that it is destroyed first, while the fakes and state it refers to still
  // exist.
  std::shared_ptr<WindowNavigation> nav;
};

}  // namespace

TEST_F(WindowNavigationTest, AnOutsideLinkOpensOnceOnlyWhenATrustedClickMeetsItsNavigation) {
  loaded();
  const std::string docs = "https://example.com/docs?q=1";
  nav->linkClicked(docs);
  // The answer is false even though the link opens: the web view must not follow it itself, and
  // the workspace gets the full address. The log line keeps only scheme and host, without the path
  // and query.
  EXPECT_FALSE(nav->decideAction({docs, Type::linkActivated, true, false}));
  EXPECT_EQ(workspace.opened, std::vector<std::string>{docs});
  EXPECT_TRUE(logged("opening https://example.com in the default browser"));

  // A script moving the page there: held, and nothing opens.
  EXPECT_FALSE(nav->decideAction({docs, Type::other, true, false}));
  EXPECT_TRUE(logged("blocked navigation to https://example.com (pinned to loopback port 8123)"));
  // Same address and type as the first navigation, but that click has been used up, so this one is
  // held and not opened.
  EXPECT_FALSE(nav->decideAction({docs, Type::linkActivated, true, false}));
  EXPECT_TRUE(logged("holding https://example.com for a trusted click"));
  wall += 1.5;
  nav->linkClicked(docs);
  EXPECT_EQ(workspace.opened.size(), 1u) << "a click 1.5 s late opens nothing";

  // A link opening a new window counts as a candidate; a subframe's does not.
  nav->linkClicked("https://example.org/");
  // The third field marks the main frame and the fourth a new window. With both false, as in the
  // example.net case below, a matching click still opens nothing and the count stays at 2.
  EXPECT_FALSE(nav->decideAction({"https://example.org/", Type::linkActivated, false, true}));
  EXPECT_EQ(workspace.opened.size(), 2u);
  nav->linkClicked("https://example.net/");
  EXPECT_FALSE(nav->decideAction({"https://example.net/", Type::linkActivated, false, false}));
  EXPECT_EQ(workspace.opened.size(), 2u);
}

TEST_F(WindowNavigationTest, OnlyThePinnedPortLoadsAndLoopbackLinksNeverGoOutward) {
  EXPECT_TRUE(nav->decideAction({"about:blank", Type::other, true, false}));
  // No port is pinned before loaded() runs, so even the address that later counts as the shell's
  // own is refused, while about:blank passes.
  EXPECT_FALSE(nav->decideAction({base, Type::other, true, false}));
  EXPECT_TRUE(logged("blocked navigation to http://127.0.0.1:8123 (pinned to loopback port none)"));
  loaded();
  EXPECT_TRUE(nav->decideAction({"http://127.0.0.1:8123/search", Type::linkActivated, true, false}));
  // An allowed main frame navigation is remembered as the pending page, which is the address a
  // failed load is later retried with.
  EXPECT_EQ(nav->pendingPageURL, "http://127.0.0.1:8123/search");
  EXPECT_TRUE(nav->decideAction({"http://127.0.0.1:8123/frame", Type::other, false, false}));
  EXPECT_EQ(nav->pendingPageURL, "http://127.0.0.1:8123/search") << "a subframe is no page load";

  nav->linkClicked("http://localhost:9999/");
  // A click does not help here: a loopback address on another port is blocked outright and never
  // offered to the browser. The mailto link is not handed out either.
  EXPECT_FALSE(nav->decideAction({"http://localhost:9999/", Type::linkActivated, true, false}));
  EXPECT_TRUE(logged("blocked navigation to http://localhost:9999 (pinned to loopback port 8123)"));
  nav->linkClicked("mailto:a@example.com");
  EXPECT_FALSE(nav->decideAction({"mailto:a@example.com", Type::linkActivated, true, false}));
  EXPECT_TRUE(workspace.opened.empty());
}

TEST_F(WindowNavigationTest, TheBlockedNavigationsOfThePageShownAreCountedWhenTheShellQuits) {
  loaded();
  const auto counted = [&] {
    return std::ranges::count_if(log, [](const std::string& l) { return l.ends_with("were blocked on that page"); });
  };
  // The first refusal is logged at once and the repeats are only counted, so four refusals leave 4
  // - 1 = 3 for quitting() to report.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(nav->decideAction({"https://example.com/", Type::other, true, false}));
  nav->quitting();
  EXPECT_TRUE(logged("3 more navigations of the page were blocked on that page"));
  nav->quitting();
  EXPECT_EQ(counted(), 1) << "a count is written once";

  // One refusal alone was logged as it happened; nothing more is owed.
  EXPECT_FALSE(nav->decideAction({"https://example.com/", Type::other, true, false}));
  nav->quitting();
  EXPECT_EQ(counted(), 1);
}

TEST_F(WindowNavigationTest, ARestoredPageThatIsGoneFallsBackToTodayAndStoresItByStatus) {
  struct Row {
    int status;
    std::string stored;
  };
  // Only 404 replaces the stored location with Today. After 403 or 410 Today is shown as well, but
  // /wiki stays stored and can be restored another time.
  for (const Row& row : {Row{404, "/today"}, Row{403, "/wiki"}, Row{410, "/wiki"}}) {
    // The rows share one navigation object and one set of fakes, so earlier loads and log lines
    // are cleared, or a later row could pass on an earlier row's results.
    web.opened.clear();
    log.clear();
    loaded();
    state.location = *AppLocation::of("/wiki", std::nullopt);
    nav->restoringLocation = state.location;
    EXPECT_TRUE(nav->restoredPageAnswered(row.status));
    EXPECT_TRUE(logged("saved page unavailable — opening Today"));
    EXPECT_EQ(state.location.path, row.stored) << row.status;
    EXPECT_FALSE(nav->restoringLocation);
    EXPECT_TRUE(web.opened.empty()) << "the fallback loads on the next turn";
    queue->runPending();
    ASSERT_EQ(web.opened.size(), 1u);
    EXPECT_EQ(web.opened[0], std::make_pair(std::string("http://127.0.0.1:8123/today"), std::string("tok")));

    // Today loads: it is the fallback, so the stored location stays.
    web.url = "http://127.0.0.1:8123/today";
    // A finished page normally has its location stored. For the 403 and 410 rows that would
    // overwrite /wiki with /today, so the finished fallback has to be told apart from a page the
    // user went to.
    nav->pageFinished();
    EXPECT_TRUE(logged("webview loaded http://127.0.0.1:8123/today"));
    EXPECT_EQ(state.location.path, row.stored) << row.status;
  }
  // Other statuses, a page not being restored, or today itself: nothing.
  nav->restoringLocation = *AppLocation::of("/wiki", std::nullopt);
  EXPECT_FALSE(nav->restoredPageAnswered(500));
  // Today is itself the fallback, so a 404 while restoring it must not ask for the same page
  // again.
  nav->restoringLocation = AppLocation::defaultLocation();
  EXPECT_FALSE(nav->restoredPageAnswered(404));
  nav->restoringLocation.reset();
  EXPECT_FALSE(nav->restoredPageAnswered(404));
}

TEST_F(WindowNavigationTest, TheFallbackIsDroppedWhenAnotherPageWasLoadedMeanwhile) {
  loaded();
  nav->restoringLocation = *AppLocation::of("/wiki", std::nullopt);
  EXPECT_TRUE(nav->restoredPageAnswered(404));
  // The token changes between the answer and the queued turn, as a newer load would change it. The
  // queued fallback must notice this and give up, or it would replace the newer page.
  nav->lastToken = "newer";
  queue->runPending();
  EXPECT_TRUE(web.opened.empty());
}

TEST_F(WindowNavigationTest, ANavigationOfTheGonePageThatCutsOffTodayIsRefusedAndTodayAskedForAgain) {
  loaded();
  nav->restoringLocation = *AppLocation::of("/wiki", std::nullopt);
  ASSERT_TRUE(nav->restoredPageAnswered(404));
  queue->runPending();
  ASSERT_EQ(web.opened.size(), 1u);
  const auto today = std::make_pair(std::string("http://127.0.0.1:8123/today"), std::string("tok"));

  // The gone page moves itself elsewhere while Today loads: refused, and
  // Today is asked for again rather than left cut off without a word.
  EXPECT_FALSE(nav->decideAction({"http://localhost:9/elsewhere", Type::other, true, false}));
  EXPECT_EQ(web.opened.size(), 1u) << "asked for again on the next turn, once the refusal is done";
  queue->runPending();
  ASSERT_EQ(web.opened.size(), 2u);
  EXPECT_EQ(web.opened[1], today);
  EXPECT_TRUE(logged("a navigation of the page cut off the load of http://127.0.0.1:8123/today; asking for it again"));

  // A subframe's refusal takes nothing from the main frame's load.
  EXPECT_FALSE(nav->decideAction({"http://localhost:9/frame", Type::other, false, false}));
  queue->runPending();
  EXPECT_EQ(web.opened.size(), 2u);

  // A page that keeps navigating gets Today asked for a few times, not forever.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(nav->decideAction({"http://localhost:9/again", Type::other, true, false}));
    queue->runPending();
  }
  // The 1 is the fallback load itself. The refusal further up already used one repeat, so these
  // ten refusals add only limit - 1 loads before the asking stops.
  EXPECT_EQ(web.opened.size(), static_cast<std::size_t>(1 + PageLoadRetry::limit));

  // Once Today has loaded, a refusal asks for nothing.
  web.url = today.first;
  nav->pageFinished();
  const auto before = web.opened.size();
  EXPECT_FALSE(nav->decideAction({"http://localhost:9/later", Type::other, true, false}));
  queue->runPending();
  EXPECT_EQ(web.opened.size(), before);
}

TEST_F(WindowNavigationTest, AFinishedPageIsStoredAndTheLibraryPageGetsItsFacts) {
  loaded();
  web.url = "http://127.0.0.1:8123/search?q=postgres";
  // Set by hand to show that a finished page clears earlier failures, so a later failure starts
  // with the full number of retries.
  nav->pageLoadRetry.failures = 2;
  nav->pageFinished();
  EXPECT_EQ(nav->pageLoadRetry.failures, 0);
  EXPECT_TRUE(logged("webview loaded http://127.0.0.1:8123/search"));
  EXPECT_EQ(state.location.path, "/search");
  EXPECT_EQ(state.location.query, "q=postgres");
  EXPECT_EQ(persisted, 1);
  web.url = "http://127.0.0.1:8123/library";
  nav->pageFinished();
  EXPECT_EQ(factsSent, 1);
  web.url = "about:blank";
  nav->pageFinished();
  // The two writes come from the search and library pages; about:blank adds none, since it is not
  // a location to come back to.
  EXPECT_EQ(persisted, 2);
}

TEST_F(WindowNavigationTest, AFailingPageIsRetriedTwiceThenThePageOrAnAlertTellsTheUser) {
  loaded();
  const std::string url = "http://127.0.0.1:8123/today";
  nav->pendingPageURL = url;
  const PageLoadError refused{PageLoadError::Kind::other, "Connection refused"};
  nav->pageLoadFailed(refused);
  EXPECT_TRUE(logged("page load failed; retrying in 2s (1 of 3)"));
  // The delay is 2 s, so at 1.9 s nothing may load yet, and the further 0.1 s makes the timer due.
  uptime += 1.9;
  timers->fireDue();
  EXPECT_TRUE(web.plainLoads.empty());
  uptime += 0.1;
  timers->fireDue();
  EXPECT_EQ(web.plainLoads, std::vector<std::string>{url});
  nav->pageLoadFailed(refused);
  EXPECT_TRUE(logged("page load failed; retrying in 2s (2 of 3)"));
  uptime += 2;
  timers->fireDue();
  EXPECT_EQ(web.plainLoads.size(), 2u);

  // The third failure in a row arms no further retry. It resets the count and asks the page,
  // through a script, to show the failure itself.
  nav->pageLoadFailed(refused);
  EXPECT_EQ(nav->pageLoadRetry.failures, 0);
  ASSERT_EQ(web.scripts.size(), 1u);
  EXPECT_NE(web.scripts[0].find("window.veskShell.pageLoadFailed"), std::string::npos);
  // Each failure is reported, including the two that were followed by a retry.
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0], "The page did not load. Connection refused");

  // False means the page did not show the failure, so an alert has to. Its buttons answer by
  // index: 1 is Cancel and loads nothing, 0 is Try again and loads the page once more.
  web.pendingScript(false);
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, ProductName::visible() + " did not open.");
  EXPECT_EQ(dialogs.alerts[0].buttons, (std::vector<std::string>{"Try again", "Cancel"}));
  dialogs.alerts[0].done(1);
  EXPECT_EQ(web.plainLoads.size(), 2u);
  dialogs.alerts[0].done(0);
  EXPECT_EQ(web.plainLoads.size(), 3u);

  // The page showing its own failure view: no alert.
  for (int i = 0; i < 3; ++i) nav->pageLoadFailed(refused);
  web.pendingScript(true);
  EXPECT_EQ(dialogs.alerts.size(), 1u);
}

TEST_F(WindowNavigationTest, CancellationsAndShellPagesAreNotRetried) {
  loaded();
  nav->pendingPageURL = "http://127.0.0.1:8123/today";
  // A cancelled load is neither reported nor counted. The about:blank failure below is reported,
  // but it arms no timer.
  nav->pageLoadFailed({PageLoadError::Kind::cancelled, "aborted"});
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(nav->pageLoadRetry.failures, 0);
  nav->pendingPageURL = "about:blank";
  nav->pageLoadFailed({PageLoadError::Kind::other, "broken"});
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(nav->pageLoadRetry.failures, 0);
  EXPECT_EQ(timers->armed(), 0u);
}

TEST_F(WindowNavigationTest, ARetryOutlivingTheWindowDoesNothing) {
  loaded();
  nav->pendingPageURL = "http://127.0.0.1:8123/today";
  nav->pageLoadFailed({PageLoadError::Kind::other, "refused"});
  // The retry is still armed when the window's object goes. Its callback must not keep that object
  // alive, or the load would still happen once the 5 s have passed the 2 s delay.
  nav.reset();
  uptime += 5;
  timers->fireDue();
  EXPECT_TRUE(web.plainLoads.empty());
}

TEST_F(WindowNavigationTest, GoNavigationNeedsALoadedPageAndStoresTheLocation) {
  const auto wiki = *AppLocation::of("/wiki", std::nullopt);
  nav->navigate(wiki);
  EXPECT_TRUE(logged("no page is open, so /wiki has nowhere to load from"));
  EXPECT_TRUE(web.opened.empty());
  loaded();
  // Set so the test can see navigate() clear it. If it stayed, a later 404 could be taken for the
  // answer to a restored page.
  nav->restoringLocation = AppLocation::defaultLocation();
  nav->navigate(wiki);
  EXPECT_EQ(web.opened.back(), std::make_pair(std::string("http://127.0.0.1:8123/wiki"), std::string("tok")));
  EXPECT_EQ(state.location, wiki);
  EXPECT_FALSE(nav->restoringLocation);
  // One write for two calls: the first navigate(), made with no page open, stored nothing.
  EXPECT_EQ(persisted, 1);
}
