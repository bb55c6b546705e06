#include "window/StatusWindowController.hpp"

#include "../recovery/RecoveryStatus.hpp"
#include "FakeWindowPorts.hpp"
#include "app/ShellBuild.hpp"
#include "dispatch/MainQueue.hpp"
#include "dispatch/MainTimer.hpp"
#include "dispatch/ShellClock.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

using namespace shell;
using namespace windowtest;
using recoverytest::service;
using yorv::YorvHealth;
using yorv::YorvOp;
using yorv::YorvRole;

namespace {

yorv::YorvStatus readyStatus() {
  auto s = recoverytest::status(yorv::YorvPhase::ready, yorv::YorvLibraryMode::managed,
                                {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::web, YorvHealth::ready)});
  s.helperPID = 77;
  s.helperBuild = ShellBuild::number();
  s.transport = "xpc";
  s.libraryState = yorv::YorvLibraryState::ready(3);
  return s;
}

class StatusWindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::install(queue);
    MainTimer::install(timers);
    ShellClock::setUptime([this] { return uptime; });
    ShellClock::setNow([this] { return 1.7e9 + uptime; });
  }
  void TearDown() override {
    controller.reset();
    ShellClock::setUptime({});
    ShellClock::setNow({});
    MainTimer::install(std::make_shared<ManualTimers>());
    MainQueue::install(std::make_shared<ManualExecutor>());
  }

  void make() {
    StatusWindowController::Ports ports;
    ports.web = &web;
    ports.workspace = &workspace;
    ports.dialogs = &dialogs;
    ports.pasteboard = &pasteboard;
    ports.relaunch = [this] { return relaunches; };
    ports.onboardingQueue = background;
    ports.log = [this](const std::string& line) { log.push_back(line); };
    ports.presentWindow = [] { return true; };
    ports.windowIsKey = [] { return true; };
    ports.startHelper = [this] { log.push_back("<helper started>"); };
    ports.send = [this](const yorv::YorvRequest& request, double timeout) -> StatusWindowController::Reply {
      sent.push_back(std::string(yorv::rawValue(request.op)));
      timeouts.push_back(timeout);
      if (request.op == YorvOp::status) {
        if (silent) {
          uptime += 5;  // a status request that times out
          return std::unexpected(std::string("xpc: no reply within 5s"));
        }
        yorv::YorvResponse r;
        r.ok = true;
        r.status = status;
        return r;
      }
      yorv::YorvResponse r;
      r.ok = true;
      if (request.op == YorvOp::start) return r;
      r.url = pageURL;
      r.sessionToken = token;
      return r;
    };
    ports.backgroundItem = [] { return yorv::YorvBackgroundItem::on; };
    ports.findText = [this] { return findText; };
    ports.showFindBar = [this] { ++findBarShown; };
    ports.setFindOutcome = [this](const std::string& outcome) { findOutcome = outcome; };
    ports.presentSettings = [this](const std::string& tab) { settingsTabs.push_back(tab); };
    ports.pageActionQueue = background;
    ports.onStatus = [this](const YorvStatusOutcome& outcome) { outcomes.push_back(outcome.value.index()); };
    ports.appHome = home.path();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    controller = StatusWindowController::make(std::move(ports));
  }
  bool logged(const std::string& line) const { return std::ranges::find(log, line) != log.end(); }
  std::size_t indexOf(const std::string& line) const {
    return static_cast<std::size_t>(std::ranges::find(log, line) - log.begin());
  }

  shelltest::ScratchFolder home;
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  double uptime = 500;
  FakeWebView web;
  FakeWorkspace workspace;
  FakeDialogs dialogs;
  FakePasteboard pasteboard;
  bool relaunches = false;
  std::optional<std::string> findText = std::string();
  int findBarShown = 0;
  std::string findOutcome;
  std::vector<std::string> settingsTabs;
  std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
  std::vector<std::string> log, sent;
  std::vector<double> timeouts;
  std::vector<std::size_t> outcomes;
  bool silent = false;
  yorv::YorvStatus status = readyStatus();
  std::string pageURL = "http://localhost:8123/today";
  std::string token = "tok";
  std::shared_ptr<StatusWindowController> controller;
};

}  // namespace

TEST_F(StatusWindowControllerTest, TheSplashIsPaintedAndLoggedBeforeTheHelperIsStartedOrAsked) {
  make();
  // The splash animates, and holds a normal start for 1.2 s, once per process.
  const bool animates = !Splash::played();
  controller->begin();
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(logged("window shown (visible=true, before any helper call)"));
  EXPECT_TRUE(logged("window state: surface today, theme dark, zoom 1"));
  EXPECT_FALSE(logged("<helper started>"));
  queue->runPending();
  EXPECT_LT(indexOf("window shown (visible=true, before any helper call)"), indexOf("<helper started>"));
  if (animates) {
    EXPECT_EQ(sent, std::vector<std::string>{"status"}) << "held by the splash: a normal start waits 1.2 s";
    EXPECT_TRUE(web.opened.empty());
    uptime += 1.2;
    timers->fireDue();
  }
  ASSERT_EQ(web.opened.size(), 1u);
  EXPECT_EQ(web.opened[0], std::make_pair(pageURL, token));
  EXPECT_TRUE(logged("opening /today"));
  EXPECT_EQ(timeouts, (animates ? std::vector<double>{5, 5, 20} : std::vector<double>{5, 20}));
  EXPECT_EQ(controller->navigation().pinnedWebPort, 8123);
  EXPECT_TRUE(logged("READY — postgres ready, web ready — helper pid 77 over xpc; background item on; library "
                     "managed at /srv/library; data /home/someone/.local/share/vesk-yorv"));

  // The same address and token never reload; a new token does.
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 1u);
  token = "rotated";
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 2u);
}

TEST_F(StatusWindowControllerTest, ASilentHelperShowsTheOpeningPageThenNotRespondingOnceTheSilenceSettles) {
  silent = true;
  make();
  controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_NE(web.shellPages[0].find("This usually takes a few seconds."), std::string::npos);
  EXPECT_TRUE(logged("UNKNOWN — the helper did not answer — xpc: no reply within 5s   [background item: on]"));
  controller->refresh(true);  // two misses, but 5 s apart
  EXPECT_EQ(web.shellPages.size(), 1u) << "the same page is not shown again";
  controller->refresh(true);  // 10 s: settled
  ASSERT_EQ(web.shellPages.size(), 2u);
  EXPECT_EQ(web.shellPages[1].find("This usually takes a few seconds."), std::string::npos);
  EXPECT_EQ(outcomes, (std::vector<std::size_t>{4, 4, 0})) << "checking, checking, unreachable";

  // A library page already up stays up while the silence is young.
  silent = false;
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 1u);
  silent = true;
  controller->refresh(true);
  EXPECT_EQ(web.shellPages.size(), 2u);
  EXPECT_TRUE(controller->navigation().loadedURL);
}

TEST_F(StatusWindowControllerTest, ARefusedRequestAndAServiceDownEachShowTheirPage) {
  make();
  status.services[1].lane.health = YorvHealth::failed;
  status.services[1].lane.reason = "crashed";
  status.phase = yorv::YorvPhase::ready;
  controller->refresh(true);
  EXPECT_TRUE(web.opened.empty());
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_TRUE(controller->lastRecoveryPage);
  EXPECT_FALSE(controller->navigation().loadedURL);
  EXPECT_TRUE(logged("READY — postgres ready, web failed — helper pid 77 over xpc; background item on; library "
                     "managed at /srv/library; data /home/someone/.local/share/vesk-yorv; crashed"));

  // A refusal shows the cannot-report page and forgets the status.
  make();
  StatusWindowController::Ports refusing;
  refusing.web = &web;
  refusing.log = [this](const std::string& line) { log.push_back(line); };
  refusing.send = [](const yorv::YorvRequest&, double) -> StatusWindowController::Reply {
    yorv::YorvResponse r;
    r.ok = false;
    r.error = "not the shell";
    return r;
  };
  refusing.appHome = home.path();
  auto refused = StatusWindowController::make(std::move(refusing));
  refused->refresh(true);
  EXPECT_TRUE(logged("FAILED — the helper refused the request — not the shell"));
  EXPECT_FALSE(refused->lastStatus);
  EXPECT_TRUE(refused->lastRecoveryPage);
}

TEST_F(StatusWindowControllerTest, PageMessagesGoOnlyWhereTheirOwnerIsUp) {
  std::vector<std::string> recovered;
  make();
  silent = true;
  controller->refresh(true);  // the opening page: a native page is up
  StatusWindowController::Flows flows;
  // The controller's flows are fixed at make(); a second controller with flows.
  StatusWindowController::Ports ports;
  ports.web = &web;
  ports.workspace = &workspace;
  ports.dialogs = &dialogs;
  ports.log = [this](const std::string& line) { log.push_back(line); };
  ports.send = [](const yorv::YorvRequest&, double) -> StatusWindowController::Reply {
    return std::unexpected(std::string("no reply"));
  };
  ports.appHome = home.path();
  flows.recovery = [&](const std::string& body) { recovered.push_back(body); };
  auto withFlows = StatusWindowController::make(std::move(ports), std::move(flows));
  withFlows->refresh(true);
  withFlows->receive({"veskRecover", PageWorld::page, true, R"({"action":"check"})"});
  EXPECT_EQ(recovered, std::vector<std::string>{R"({"action":"check"})"});

  // On a library page the same message is dropped with its line.
  withFlows->navigation().loadedURL = "http://localhost:8123/today";
  web.url = "http://localhost:8123/today";
  withFlows->receive({"veskRecover", PageWorld::page, true, R"({"action":"reopen"})"});
  EXPECT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(logged("a page message to veskRecover came from a page that does not own it — dropped"));

  // A link click from the link world pairs with its navigation.
  withFlows->navigation().pinnedWebPort = 8123;
  withFlows->receive({"veskLinkClick", PageWorld::linkClicks, true, R"("https://example.com/")"});
  withFlows->navigation().decideAction({"https://example.com/", NavigationAction::Type::linkActivated, true, false});
  EXPECT_EQ(workspace.opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(StatusWindowControllerTest, TheRecoveryPagesButtonsCheckCopyAndReopen) {
  status.services[1].lane.health = YorvHealth::failed;
  make();
  controller->refresh(true);
  ASSERT_TRUE(controller->lastRecoveryPage);
  sent.clear();
  auto press = [&](const std::string& action) {
    controller->receive({"veskRecover", PageWorld::page, true, R"({"action":")" + action + R"("})"});
  };

  press("check");
  EXPECT_TRUE(logged("recovery page: check now"));
  EXPECT_EQ(sent, std::vector<std::string>{"status"}) << "without an attach wait: a refresh";
  EXPECT_NE(web.scripts.back().find("Checking"), std::string::npos);

  press("copy");
  ASSERT_EQ(pasteboard.texts.size(), 1u);
  EXPECT_NE(pasteboard.texts[0].find("/home/someone/.local/share/vesk-yorv"), std::string::npos) << pasteboard.texts[0];
  EXPECT_TRUE(logged("recovery page: diagnostics copied"));

  press("reopen");
  EXPECT_TRUE(logged("recovery page: the user chose quit and reopen"));
  EXPECT_NE(web.scripts.back().find("Could not reopen by itself."), std::string::npos);

  // Waiting for an attached library: "check now" asks the helper to start,
  // off the main queue, once at a time.
  status.attachWait = yorv::YorvAttachWait{};
  status.attachWait->address = "db.example:5432";
  controller->refresh(true);
  sent.clear();
  press("check");
  press("check");
  EXPECT_EQ(background->pending(), 1u);
  EXPECT_EQ(sent, std::vector<std::string>{"status"}) << "the second press only refreshes";
  background->runPending();
  queue->runPending();
  EXPECT_TRUE(logged("check now -> ok=true"));
  EXPECT_EQ(sent, (std::vector<std::string>{"status", "start", "status"}));

  press("nonsense");
  controller->receive({"veskRecover", PageWorld::page, true, R"(["check"])"});
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(StatusWindowControllerTest, MenuCommandsFollowThePageTheZoomAndTheFindText) {
  make();
  EXPECT_FALSE(controller->validate({"", std::nullopt}));
  EXPECT_FALSE(controller->validate({"goToLocation:", "/today"})) << "no page loaded";
  EXPECT_FALSE(controller->validate({"openInBrowser:", std::nullopt}));
  controller->perform({"goToLocation:", "/today"});
  EXPECT_TRUE(logged("no page is open, so /today has nowhere to load from"));

  controller->refresh(true);  // the library page loads
  EXPECT_TRUE(controller->validate({"goToLocation:", "/wiki"}));
  EXPECT_TRUE(controller->validate({"openInBrowser:", std::nullopt}));
  home.write("state/pages.json", R"({"wiki": false})");
  EXPECT_FALSE(controller->validate({"goToLocation:", "/wiki"})) << "the wiki pages are off";
  EXPECT_TRUE(controller->validate({"goToLocation:", "/atlas"}));
  controller->perform({"goToLocation:", "/nowhere"});
  EXPECT_TRUE(logged("a Go item named a destination this build does not serve"));
  controller->perform({"goToLocation:", "/search"});
  EXPECT_EQ(web.opened.back().first, "http://localhost:8123/search");
  EXPECT_EQ(controller->state().location.path, "/search");

  // Zoom walks the ladder, is kept, and stops at its ends.
  controller->perform({"zoomIn:", std::nullopt});
  EXPECT_DOUBLE_EQ(controller->state().zoom, 1.1);
  EXPECT_DOUBLE_EQ(web.zoom, 1.1);
  EXPECT_DOUBLE_EQ(ShellStateStore::load(home.path()).zoom, 1.1);
  controller->setZoom(7);
  EXPECT_DOUBLE_EQ(controller->state().zoom, 3.0);
  EXPECT_FALSE(controller->validate({"zoomIn:", std::nullopt}));
  controller->perform({"actualSize:", std::nullopt});
  EXPECT_DOUBLE_EQ(controller->state().zoom, 1.0);
  EXPECT_FALSE(controller->validate({"actualSize:", std::nullopt}));
  controller->setZoom(std::nan(""));
  EXPECT_DOUBLE_EQ(controller->state().zoom, 1.0);

  // Find needs text; its outcome goes to the bar.
  EXPECT_FALSE(controller->validate({"findNext:", std::nullopt}));
  controller->perform({"findNext:", std::nullopt});
  EXPECT_TRUE(web.finds.empty());
  findText = "vesk";
  EXPECT_TRUE(controller->validate({"findPrevious:", std::nullopt}));
  controller->perform({"findPrevious:", std::nullopt});
  ASSERT_EQ(web.finds.size(), 1u);
  EXPECT_EQ(web.finds[0], std::make_pair(std::string("vesk"), false));
  EXPECT_EQ(findOutcome, "found");
  web.findMatches = false;
  controller->perform({"findNext:", std::nullopt});
  EXPECT_EQ(findOutcome, "no match");
  findText.reset();  // no find bar
  EXPECT_FALSE(controller->validate({"goBack:", std::nullopt}));
  findText = "";
  web.back = true;
  EXPECT_TRUE(controller->validate({"goBack:", std::nullopt}));
  EXPECT_FALSE(controller->validate({"goForward:", std::nullopt}));
  controller->perform({"goBack:", std::nullopt});
  controller->perform({"reloadPage:", std::nullopt});
  EXPECT_EQ(web.history, (std::vector<std::string>{"back", "reload"}));
  controller->perform({"performFind:", std::nullopt});
  EXPECT_EQ(findBarShown, 1);
  controller->perform({"showProviderSettings:", std::nullopt});
  controller->perform({"showMCPSettings:", std::nullopt});
  EXPECT_EQ(settingsTabs, (std::vector<std::string>{"semantic", "integrations"}));

  // An attached library has no browser sign-in.
  status.libraryMode = yorv::YorvLibraryMode::existing;
  controller->refresh(false);
  EXPECT_FALSE(controller->validate({"openInBrowser:", std::nullopt}));
}

TEST_F(StatusWindowControllerTest, PagesTurnedOffLeaveTheirPageForTodayAndAnythingElseReloads) {
  // Before any page loaded: the remembered wiki page gives way to Today.
  home.write("state/shell.json", R"({"path":"/wiki","zoom":1})");
  make();
  ASSERT_EQ(controller->state().location.path, "/wiki");
  controller->pagesChanged(yorv::YorvFeature::wiki);
  EXPECT_EQ(controller->state().location, AppLocation::defaultLocation());
  EXPECT_EQ(ShellStateStore::load(home.path()).location, AppLocation::defaultLocation());
  EXPECT_TRUE(web.opened.empty());

  controller->refresh(true);  // the library page loads
  controller->perform({"goToLocation:", "/wiki"});
  web.url = "http://localhost:8123/wiki";
  const auto opened = web.opened.size();
  // Atlas off while on a wiki page: only a reload.
  controller->pagesChanged(yorv::YorvFeature::atlas);
  EXPECT_EQ(web.history, std::vector<std::string>{"reload"});
  EXPECT_EQ(web.opened.size(), opened);
  // Wiki off while on it: the window moves to Today.
  controller->pagesChanged(yorv::YorvFeature::wiki);
  EXPECT_EQ(web.opened.back().first, "http://localhost:8123/today");
  EXPECT_EQ(controller->state().location.path, "/today");
  // Turned on: a reload.
  controller->pagesChanged(std::nullopt);
  EXPECT_EQ(web.history, (std::vector<std::string>{"reload", "reload"}));
}
