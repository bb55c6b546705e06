#include "window/StatusWindowController.hpp"

#include "../integrations/IntegrationsSupport.hpp"
#include "../recovery/RecoveryStatus.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"
#include "FakeWindowPorts.hpp"
#include "health/AgentConnectionsReading.hpp"
#include "health/HealthPoller.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "menu/GoMenuVisibility.hpp"
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "registration/BackgroundItemPreference.hpp"
#include "updates/UpdateFeed.hpp"
#include "updates/UpdaterController.hpp"
#include "web/ListenerCheck.hpp"

#include "YorvNames.hpp"
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "support/FakeHelper.hpp"
#include "support/ScratchFolder.hpp"
#include "TestScratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>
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
  s.transport = "socket";
  s.libraryState = yorv::YorvLibraryState::ready(3);
  s.services[1].lane.port = 8123;
  s.services[1].lane.pid = 4100;
  return s;
}

class StatusWindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppHomePath::useRootForTesting(home.path());
    status.appHome = home.path();  // the helper runs in the window's app home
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
      requests.push_back(request);
      if (request.op == YorvOp::status) {
        if (silent) {
          uptime += 5;  // a status request that times out
          return std::unexpected(std::string("the helper did not reply within 5s"));
        }
        yorv::YorvResponse r;
        r.ok = true;
        r.status = status;
        return r;
      }
      yorv::YorvResponse r;
      r.ok = true;
      if (request.op == YorvOp::libraryFacts) {
        if (!factsAnswer) return std::unexpected(std::string("the helper did not reply within 5s"));
        r.libraryFacts = yorv::YorvLibraryFacts{};
        r.libraryFacts->postgresStart = *factsAnswer;
        return r;
      }
      if (request.op == YorvOp::stop && !stopAnswers) return std::unexpected(std::string("the helper did not reply within 60s"));
      if (request.op == YorvOp::stop) return r;
      if (request.op == YorvOp::start || request.op == YorvOp::updateRelease) return r;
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
    ports.diagnosticsRedraw = [this](yorv::YorvBackgroundItem item) { redraws.push_back(item); };
    ports.heal = [this](RegistrationOwnership::Intent intent, std::optional<pid_t> pid, const std::string& reason,
                        double deadline, StartupCompletion done) {
      heals.push_back({intent, pid, reason, deadline, std::move(done)});
    };
    if (adjust) adjust(ports);
    controller = StatusWindowController::make(std::move(ports), flows);
  }
  bool logged(const std::string& line) const { return std::ranges::find(log, line) != log.end(); }
  // The helper of `build` answers held for an update.
  void heldForUpdate(const std::string& build) {
    status.helperBuild = build;
    status.phase = yorv::YorvPhase::heldForUpdate;
    status.updateHold = yorv::YorvUpdateHold{};
    status.updateHold->purpose = yorv::YorvHoldPurpose::update;
  }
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
  bool stopAnswers = false;
  std::vector<yorv::YorvRequest> requests;
  std::optional<yorv::YorvPGStartFailure> factsAnswer;
  std::vector<yorv::YorvBackgroundItem> redraws;
  struct Heal {
    RegistrationOwnership::Intent intent;
    std::optional<pid_t> pid;
    std::string reason;
    double deadline;
    StartupCompletion done;
  };
  std::vector<Heal> heals;
  // Changes the ports before the controller is made.
  std::function<void(StatusWindowController::Ports&)> adjust;
  StatusWindowController::Flows flows;
  yorv::YorvStatus status = readyStatus();
  std::string pageURL = "http://localhost:8123/today";
  std::string token = "tok";
  std::shared_ptr<StatusWindowController> controller;
};

}  // namespace

TEST_F(StatusWindowControllerTest, TheSplashIsPaintedAndLoggedBeforeTheHelperIsStartedOrAsked) {
  make();
  controller->begin();
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_EQ(web.shellPages[0], Splash::page(true));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(logged("window shown (visible=true, before any helper call)"));
  EXPECT_TRUE(logged("window state: surface today, theme dark, zoom 1"));
  EXPECT_FALSE(logged("<helper started>"));
  queue->runPending();
  EXPECT_LT(indexOf("window shown (visible=true, before any helper call)"), indexOf("<helper started>"));
  // The animated splash holds a normal start for 1.2 s.
  EXPECT_EQ(sent, std::vector<std::string>{"status"}) << "held by the splash: a normal start waits 1.2 s";
  EXPECT_TRUE(web.opened.empty());
  uptime += 1.2;
  timers->fireDue();
  ASSERT_EQ(web.opened.size(), 1u);
  // The helper hands out "localhost"; the window loads the address its web
  // process listens on.
  EXPECT_EQ(web.opened[0], std::make_pair(std::string("http://127.0.0.1:8123/today"), token));
  EXPECT_TRUE(logged("opening /today"));
  EXPECT_EQ(timeouts, (std::vector<double>{5, 5, 20}));
  EXPECT_EQ(controller->navigation().pinnedWebPort, 8123);
  EXPECT_TRUE(logged("READY — postgres ready, web ready — helper pid 77 over socket; background item on; library "
                     "managed at /srv/library; data " + home.path()));

  // The same address and token never reload; a new token does.
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 1u);
  token = "rotated";
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 2u);
}

TEST_F(StatusWindowControllerTest, TheSplashPlaysOnceOnTheProcesssRecordAndALaterWindowOpensWithoutTheHold) {
  auto splash = std::make_shared<SplashRecord>();
  ShellClock::setNow([] { return 1'800'000'000.5; });
  ASSERT_TRUE(splash->take());
  adjust = [splash](StatusWindowController::Ports& p) { p.splash = splash; };
  make();
  controller->begin();
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_EQ(web.shellPages[0], Splash::page(false));
  queue->runPending();
  ASSERT_EQ(web.opened.size(), 1u) << "no splash hold without the animation";
  EXPECT_EQ(timeouts, (std::vector<double>{5, 20}));
  // The wait page continues the beam of the splash the record saw.
  status.phase = yorv::YorvPhase::starting;
  status.postgres.health = YorvHealth::starting;
  status.services[0].lane = status.postgres;
  controller->refresh(true);
  EXPECT_NE(web.shellPages.back().find("(Date.now() - 1800000000500)"), std::string::npos) << web.shellPages.back();
}

TEST_F(StatusWindowControllerTest, ASilentHelperShowsTheOpeningPageThenNotRespondingOnceTheSilenceSettles) {
  silent = true;
  make();
  controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_NE(web.shellPages[0].find("This usually takes a few seconds."), std::string::npos);
  EXPECT_TRUE(logged("UNKNOWN — the helper did not answer — the helper did not reply within 5s   [background item: on]"));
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

TEST_F(StatusWindowControllerTest, ThePageReachesNoPortFromTheHelpersSilenceUntilAStatusConfirmsIt) {
  make();
  controller->refresh(true);
  ASSERT_EQ(web.opened.size(), 1u);
  auto& nav = controller->navigation();
  const NavigationAction sameSite{"http://127.0.0.1:8123/search", NavigationAction::Type::linkActivated, true, false};
  EXPECT_EQ(nav.servingPort(), 8123);
  EXPECT_TRUE(nav.decideAction(sameSite));

  // The helper stops answering: the page stays, but reaches nothing.
  silent = true;
  controller->refresh(true);
  EXPECT_TRUE(nav.loadedURL);
  EXPECT_EQ(nav.pinnedWebPort, 8123);
  EXPECT_EQ(nav.servingPort(), std::nullopt);
  EXPECT_FALSE(nav.decideAction(sameSite));
  EXPECT_TRUE(logged("blocked navigation to http://127.0.0.1:8123 (pinned to loopback port 8123, not confirmed since "
                     "the helper stopped answering)"));

  // A status naming another web port confirms nothing; the window opens the
  // page the helper hands out for it.
  silent = false;
  status.services[1].lane.port = 9000;
  pageURL = "http://localhost:9000/today";
  controller->refresh(false);
  EXPECT_EQ(nav.servingPort(), std::nullopt);
  controller->refresh(true);
  EXPECT_EQ(nav.servingPort(), 9000);

  // A status that names the pinned port again lets the page go on.
  silent = true;
  controller->refresh(false);
  EXPECT_EQ(nav.servingPort(), std::nullopt);
  silent = false;
  controller->refresh(false);
  EXPECT_EQ(nav.servingPort(), 9000);
}

TEST_F(StatusWindowControllerTest, BlockedNavigationsAreCountedAndThePortGoesOnlyToThisUsersListener) {
  make();
  controller->refresh(true);
  auto& nav = controller->navigation();
  const auto blockedLines = [&] {
    return std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("blocked navigation"); });
  };
  // A page that keeps moving elsewhere: one line, then a count when it goes.
  const NavigationAction away{"http://127.0.0.1:9/x", NavigationAction::Type::other, true, false};
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(nav.decideAction(away));
  EXPECT_EQ(blockedLines(), 1);
  EXPECT_TRUE(logged("blocked navigation to http://127.0.0.1:9 (pinned to loopback port 8123)"));
  const NavigationAction next{"http://127.0.0.1:8123/search", NavigationAction::Type::linkActivated, true, false};
  EXPECT_TRUE(nav.decideAction(next));
  EXPECT_TRUE(logged("499 more navigations of the page were blocked on that page"));

  // Once no program of this user listens at the serving port, its address is
  // someone else's: refused, counted like the rest; the shell's own pages
  // still show.
  std::vector<int> asked;
  bool own = false;
  nav.listenerIsOwn = [&](int port) {
    asked.push_back(port);
    return own;
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(nav.decideAction(next));
  EXPECT_EQ(blockedLines(), 2);
  EXPECT_TRUE(logged("blocked navigation to http://127.0.0.1:8123 (no program of this user listens at loopback port "
                     "8123)"));
  EXPECT_EQ(asked, std::vector<int>(3, 8123));
  EXPECT_TRUE(nav.decideAction({"about:blank", NavigationAction::Type::other, true, false}));
  EXPECT_TRUE(logged("2 more navigations of the page were blocked on that page"));
  own = true;
  EXPECT_TRUE(nav.decideAction(next));
}

// Whose program listens at the web port is asked of the kernel off the main
// thread: when a status names a web process not decided yet, and again when
// a load from it fails; the page waits for the first answer, and every
// navigation, the health poll and the token read the answer kept. A status
// naming the same web process asks nothing.
TEST_F(StatusWindowControllerTest, TheWebPortsListenerIsAskedOffTheMainThreadPerWebProcessNeverPerRequest) {
  auto kernel = std::make_shared<ManualExecutor>();
  std::vector<int> asked;
  std::expected<bool, std::string> answer = true;
  adjust = [&](StatusWindowController::Ports& ports) {
    ports.listeners = ListenerCheck::make(
        [&](int port) {
          asked.push_back(port);
          return answer;
        },
        kernel);
    ports.listeners->log = ports.log;
  };
  make();
  const auto settle = [&] {
    while (kernel->runPending() + queue->runPending() > 0) {
    }
  };
  auto& nav = controller->navigation();
  const NavigationAction sameSite{"http://127.0.0.1:8123/search", NavigationAction::Type::linkActivated, true, false};

  // The first status: the page waits for the kernel's answer, asked once
  // however many statuses of the same web process come meanwhile.
  controller->refresh(true);
  for (int i = 0; i < 4; ++i) controller->refresh(true);
  EXPECT_TRUE(web.opened.empty());
  EXPECT_FALSE(nav.decideAction(sameSite));
  EXPECT_FALSE(controller->healthPage());
  EXPECT_EQ(kernel->pending(), 1u);
  settle();
  EXPECT_EQ(asked, std::vector<int>({8123}));
  ASSERT_EQ(web.opened.size(), 1u);
  EXPECT_EQ(web.opened[0].first, "http://127.0.0.1:8123/today");
  ASSERT_TRUE(controller->healthPage());
  EXPECT_EQ(nav.reachablePort(), 8123);

  // Requests, navigations and later statuses of that web process read the
  // decision: the kernel is not asked.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(nav.decideAction(sameSite));
  for (int i = 0; i < 5; ++i) controller->refresh(true);
  settle();
  EXPECT_EQ(asked.size(), 1u);

  // The web process restarts (its restart count moves) and another user's
  // listener is there by the time the kernel is asked: from that status on
  // the page, its requests and the health poll's token reach the port no
  // more, before any answer.
  answer = false;
  status.services[1].lane.restarts = 1;
  controller->refresh(true);
  EXPECT_FALSE(nav.decideAction(sameSite)) << "the decision is withdrawn at the status";
  EXPECT_FALSE(controller->healthPage());
  settle();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(nav.decideAction(sameSite));
  EXPECT_EQ(nav.reachablePort(), std::nullopt);
  EXPECT_FALSE(controller->healthPage());
  EXPECT_FALSE(controller->liveBase());
  EXPECT_TRUE(logged("loopback port 8123 counts as someone else's: no program of this user alone listens there"));

  // A load that fails has the port asked again; a cancelled one does not.
  answer = true;
  nav.pageLoadFailed({PageLoadError::Kind::cancelled, "replaced"});
  settle();
  EXPECT_EQ(asked.size(), 2u);
  nav.pageLoadFailed({PageLoadError::Kind::other, "Connection refused"});
  settle();
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(nav.decideAction(sameSite));

  // A question the kernel cannot answer holds the port no one's.
  answer = std::unexpected(std::string("no netlink here"));
  status.services[1].lane.pid = 4200;
  controller->refresh(true);
  settle();
  EXPECT_FALSE(nav.decideAction(sameSite));
  EXPECT_TRUE(logged("cannot tell whose program listens at loopback port 8123: no netlink here"));

  // A new port counts as no one's until its own answer is in.
  answer = true;
  status.services[1].lane.port = 9000;
  pageURL = "http://localhost:9000/today";
  const auto opened = web.opened.size();
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), opened);
  EXPECT_FALSE(nav.decideAction({"http://127.0.0.1:9000/x", NavigationAction::Type::linkActivated, true, false}));
  settle();
  EXPECT_EQ(asked.back(), 9000);
  ASSERT_EQ(web.opened.size(), opened + 1);
  EXPECT_EQ(web.opened.back().first, "http://127.0.0.1:9000/today");
  EXPECT_TRUE(nav.decideAction({"http://127.0.0.1:9000/x", NavigationAction::Type::linkActivated, true, false}));
}

// The decision is withdrawn the moment the shell learns its owner may have
// gone, and while withdrawn nothing is asked: only a status that names a
// web process again has the kernel asked, and the page reaches the port
// once that answer is in.
TEST_F(StatusWindowControllerTest, EachSignThatTheWebProcessMayHaveGoneWithdrawsTheListenerDecision) {
  auto kernel = std::make_shared<ManualExecutor>();
  std::vector<int> asked;
  adjust = [&](StatusWindowController::Ports& ports) {
    ports.listeners = ListenerCheck::make(
        [&](int port) -> std::expected<bool, std::string> {
          asked.push_back(port);
          return true;
        },
        kernel);
  };
  make();
  const auto settle = [&] {
    while (kernel->runPending() + queue->runPending() > 0) {
    }
  };
  auto& nav = controller->navigation();
  controller->refresh(true);
  settle();
  ASSERT_EQ(nav.reachablePort(), 8123);
  ASSERT_EQ(asked.size(), 1u);

  struct Sign {
    const char* what;
    std::function<void()> happen;
  };
  const auto original = status;
  const std::vector<Sign> signs{
      {"the helper's connection ended", [&] { controller->helperConnectionEnded(); }},
      {"a status went unanswered",
       [&] {
         silent = true;
         controller->refresh(false);
         silent = false;
       }},
      {"a status names no web process",
       [&] {
         status.services[1].lane.pid.reset();
         status.services[1].lane.health = YorvHealth::failed;
         controller->refresh(false);
       }},
      {"a status names another run of it", [&] {
         status.services[1].lane.pid = 4101;
         controller->refresh(false);
       }},
  };
  for (const auto& sign : signs) {
    SCOPED_TRACE(sign.what);
    status = original;
    controller->refresh(false);
    settle();
    ASSERT_EQ(nav.reachablePort(), 8123);
    const auto before = asked.size();
    // An answer already on its way when the sign comes decides nothing.
    nav.pageLoadFailed({PageLoadError::Kind::other, "Connection refused"});
    ASSERT_EQ(kernel->pending(), 1u);
    sign.happen();
    EXPECT_EQ(nav.reachablePort(), std::nullopt);
    EXPECT_FALSE(controller->healthPage());
    settle();
    if (sign.what == std::string("a status names another run of it")) {
      // That status names a web process: it is asked about, and only its
      // own answer lets the page reach the port again.
      EXPECT_EQ(asked.size(), before + 2);
      EXPECT_EQ(nav.reachablePort(), 8123);
      continue;
    }
    EXPECT_EQ(nav.reachablePort(), std::nullopt);
    // Failures while withdrawn ask nothing.
    nav.pageLoadFailed({PageLoadError::Kind::other, "Connection refused"});
    settle();
    EXPECT_EQ(asked.size(), before + 1);
    // A status that names a web process again has the kernel asked.
    status = original;
    controller->refresh(false);
    settle();
    EXPECT_EQ(nav.reachablePort(), 8123);
  }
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
  EXPECT_TRUE(logged("READY — postgres ready, web failed — helper pid 77 over socket; background item on; library "
                     "managed at /srv/library; data " + home.path() + "; crashed"));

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
  withFlows->receive({"veskRecover", PageWorld::page, true, R"({"action":"check"})", true});
  EXPECT_EQ(recovered, std::vector<std::string>{R"({"action":"check"})"});

  // On a library page the same message is dropped with its line.
  withFlows->navigation().loadedURL = "http://localhost:8123/today";
  web.url = "http://localhost:8123/today";
  withFlows->receive({"veskRecover", PageWorld::page, true, R"({"action":"reopen"})", true});
  EXPECT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(logged("a page message to veskRecover came from a page that does not own it — dropped"));
  // A page that posts in a loop: one line while it is up, the count once it goes.
  for (int i = 0; i < 500; ++i)
    withFlows->receive({"veskRecover", PageWorld::page, true, R"({"action":"copy"})", i % 2 == 0});
  EXPECT_EQ(recovered.size(), 1u);
  EXPECT_EQ(std::ranges::count(log, std::string("a page message to veskRecover came from a page that does not own it — "
                                                "dropped")),
            1);
  withFlows->pageLoadStarted();
  EXPECT_TRUE(logged("500 more page messages from a page that did not own them were dropped on that page"));
  withFlows->pageLoadStarted();
  EXPECT_EQ(std::ranges::count(log, std::string("500 more page messages from a page that did not own them were "
                                                "dropped on that page")),
            1);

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
    controller->receive({"veskRecover", PageWorld::page, true, R"({"action":")" + action + R"("})", true});
  };

  press("check");
  EXPECT_TRUE(logged("recovery page: check now"));
  EXPECT_EQ(sent, std::vector<std::string>{"status"}) << "without an attach wait: a refresh";
  EXPECT_NE(web.scripts.back().find("Checking"), std::string::npos);

  press("copy");
  ASSERT_EQ(pasteboard.texts.size(), 1u);
  EXPECT_NE(pasteboard.texts[0].find(home.path()), std::string::npos) << pasteboard.texts[0];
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
  controller->receive({"veskRecover", PageWorld::page, true, R"(["check"])", true});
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
  EXPECT_EQ(web.opened.back().first, "http://127.0.0.1:8123/search");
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
  web.back = "http://127.0.0.1:8123/today";  // a page of the library behind this one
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

  // The browser link, like the health poll, carries the token only to the
  // web port of the latest status.
  const auto queued = background->pending();
  const auto alerts = dialogs.alerts.size();
  status.services[1].lane.port = 9000;
  controller->refresh(false);
  controller->perform({"openInBrowser:", std::nullopt});
  EXPECT_EQ(background->pending(), queued) << "no request";
  EXPECT_EQ(dialogs.alerts.size(), alerts + 1);
  status.services[1].lane.port = 8123;
  controller->refresh(false);
  controller->perform({"openInBrowser:", std::nullopt});
  EXPECT_EQ(background->pending(), queued + 1);
  EXPECT_EQ(dialogs.alerts.size(), alerts + 1);

  // An attached library has no browser sign-in.
  status.libraryMode = yorv::YorvLibraryMode::existing;
  controller->refresh(false);
  EXPECT_FALSE(controller->validate({"openInBrowser:", std::nullopt}));
}

TEST_F(StatusWindowControllerTest, PagesTurnedOffLeaveTheirPageForTodayAndAnythingElseReloads) {
  // Before any page loaded: the remembered wiki page gives way to Today.
  home.write("state/shell.json", R"({"path":"/wiki","zoom":1})");
  int goRefreshed = 0;
  adjust = [&](StatusWindowController::Ports& p) { p.refreshGoMenu = [&] { ++goRefreshed; }; };
  make();
  ASSERT_EQ(controller->state().location.path, "/wiki");
  controller->pagesChanged(yorv::YorvFeature::wiki);
  EXPECT_EQ(goRefreshed, 1) << "the Go menu follows every change";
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
  EXPECT_EQ(web.opened.back().first, "http://127.0.0.1:8123/today");
  EXPECT_EQ(controller->state().location.path, "/today");
  // Turned on: a reload.
  controller->pagesChanged(std::nullopt);
  EXPECT_EQ(web.history, (std::vector<std::string>{"reload", "reload"}));
  EXPECT_EQ(goRefreshed, 4);
}

// ---------------------------------------------------------------- build mismatch and registration repair

TEST_F(StatusWindowControllerTest, ABuildMismatchStartsOneRepairAndShowsHowItEnded) {
  adjust = [](StatusWindowController::Ports& p) { p.shellBuild = "43"; };
  make();
  status.helperBuild = "42";
  controller->refresh(true);
  EXPECT_TRUE(logged("helper build 42 does not match this app's build 43"));
  EXPECT_TRUE(logged("MISMATCH — the helper is from another build — helper build 42; this app is build 43"));
  auto* mismatch = std::get_if<YorvStatusOutcome::BuildMismatch>(&controller->presentationOutcome.value);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_FALSE(mismatch->repairFailed);
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_TRUE(web.opened.empty());
  EXPECT_TRUE(heals.empty()) << "the repair runs on the onboarding queue";
  ASSERT_EQ(background->runPending(), 1u);
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].intent, RegistrationOwnership::Intent::automatic);
  EXPECT_EQ(heals[0].pid, 77);
  EXPECT_EQ(heals[0].reason, "the helper answering is build 42; attempting registration repair");
  EXPECT_DOUBLE_EQ(heals[0].deadline, uptime + 12);

  // Later polls show the same page and start no second repair.
  controller->refresh(true);
  controller->refresh(true);
  EXPECT_EQ(background->runPending(), 0u);
  EXPECT_EQ(web.shellPages.size(), 1u);

  // The ownership rules refused: the page offers to make this copy open at login.
  StartupRegistrationResult refused;
  refused.detail = "the helper answering is build 42; refused — another copy registered it";
  refused.refusedForOwnership = true;
  refused.refusalNotice = "Left the login item alone: another copy registered it. This copy is at /opt/x.";
  heals[0].done(refused);
  EXPECT_TRUE(web.shellPages.size() == 1u) << "the result comes back on the main queue";
  queue->runPending();
  EXPECT_TRUE(logged("registration heal: the helper answering is build 42; refused — another copy registered it"));
  EXPECT_EQ(controller->registrationRefusal, refused.refusalNotice);
  ASSERT_EQ(web.shellPages.size(), 2u);
  EXPECT_NE(web.shellPages[1].find("Make this copy open at login"), std::string::npos);
  mismatch = std::get_if<YorvStatusOutcome::BuildMismatch>(&controller->presentationOutcome.value);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_TRUE(mismatch->repairFailed) << "a refused repair has ended";

  // The person confirms this copy: a repair with their consent, whatever ran before.
  home.write("run/.background-item-repaired", "43\nself-owned");
  controller->receive({"veskRecover", PageWorld::page, true, R"({"action":"confirm"})", true});
  EXPECT_TRUE(logged("recovery page: the user chose this copy for background launch"));
  EXPECT_FALSE(std::filesystem::exists(home / "run/.background-item-repaired"));
  EXPECT_FALSE(controller->registrationRefusal);
  EXPECT_NE(web.scripts.back().find("Registering this copy"), std::string::npos);
  controller->receive({"veskRecover", PageWorld::page, true, R"({"action":"confirm"})", true});
  ASSERT_EQ(background->runPending(), 1u) << "one repair at a time";
  ASSERT_EQ(heals.size(), 2u);
  EXPECT_EQ(heals[1].intent, RegistrationOwnership::Intent::userConfirmed);
  EXPECT_EQ(heals[1].pid, 77);
  EXPECT_EQ(heals[1].reason, "the user chose this copy for background launch");

  // The repair failed and left the item unregistered: kept for the next launch.
  StartupRegistrationResult failed;
  failed.detail = "the user chose this copy for background launch; the helper did not answer within 12s";
  failed.repairFailed = true;
  failed.leftUnregistered = true;
  home.write("run/.background-item-asked", "");
  heals[1].done(failed);
  queue->runPending();
  EXPECT_EQ(controller->buildRepairFailure, failed.detail);
  EXPECT_EQ(BackgroundItemPreference::lastHealFailure(), failed.detail);
  EXPECT_FALSE(std::filesystem::exists(home / "run/.background-item-asked"));

  // A repair that ends with the right helper answering clears the page.
  status.helperBuild = "43";
  controller->receive({"veskRecover", PageWorld::page, true, R"({"action":"confirm"})", true});
  background->runPending();
  StartupRegistrationResult ready;
  ready.ready = true;
  ready.detail = "authenticated helper build 43 answered";
  heals[2].done(ready);
  queue->runPending();
  EXPECT_FALSE(controller->buildRepairFailure);
  EXPECT_FALSE(controller->lastRecoveryPage);
  ASSERT_EQ(web.opened.size(), 1u) << "the refresh after the repair opens the library";
}

TEST_F(StatusWindowControllerTest, TheBuildRuleTakesUnknownAsAgreement) {
  struct Row {
    const char *helper, *shell;
    bool disagree;
  };
  for (const Row& r : {Row{"42", "43", true}, Row{"43", "43", false}, Row{"unknown", "43", false},
                       Row{"42", "unknown", false}, Row{"", "43", true}})
    EXPECT_EQ(StatusWindowController::buildsDisagree(r.helper, r.shell), r.disagree) << r.helper << " " << r.shell;

  adjust = [](StatusWindowController::Ports& p) { p.shellBuild = "43"; };
  make();
  status.helperBuild = "unknown";
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 1u);
  EXPECT_EQ(background->runPending(), 0u) << "no repair";
  EXPECT_NE(std::get_if<YorvStatusOutcome::Reported>(&controller->presentationOutcome.value), nullptr);
}

TEST_F(StatusWindowControllerTest, AFirstConnectionThatAlreadyRepairedLeavesNoRepairForTheMismatch) {
  adjust = [](StatusWindowController::Ports& p) {
    p.shellBuild = "43";
    p.awaitsFirstConnection = true;
  };
  make();
  status.helperBuild = "42";
  controller->begin();
  queue->runPending();
  EXPECT_TRUE(logged("<helper started>"));
  EXPECT_TRUE(sent.empty()) << "no status before the first connection settled";
  controller->applicationBecameActive();
  controller->windowBecameKey();
  EXPECT_TRUE(sent.empty()) << "the observers start with the poll";
  EXPECT_EQ(timers->armed(), 0u);

  StartupRegistration::Settled settled;
  settled.reregisteredForBuildMismatch = true;
  settled.registrationRefusal = "Left the login item alone: not ours. This copy is at /opt/x.";
  controller->firstConnectionSettled(settled);
  uptime += 1.2;  // past the splash hold
  timers->fireDue();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "status");
  EXPECT_EQ(background->runPending(), 0u) << "the first connection's repair counts";
  EXPECT_TRUE(logged("MISMATCH — the helper is from another build — helper build 42; this app is build 43; Left the "
                     "login item alone: not ours. This copy is at /opt/x."));
  EXPECT_NE(web.shellPages.back().find("Make this copy open at login"), std::string::npos);
  EXPECT_EQ(timers->armed(), 1u) << "the poll";

  sent.clear();
  controller->applicationBecameActive();
  EXPECT_TRUE(logged("activated — re-reading the background item's state"));
  EXPECT_EQ(sent, std::vector<std::string>{"status"});
  controller->windowBecameKey();
  EXPECT_EQ(sent, (std::vector<std::string>{"status", "status"}));
}

// ---------------------------------------------------------------- a silent helper

// After the person's own stop nothing starts by itself: the page says the
// library is stopped and how to start it (the tray's Start row, or quit and
// reopen), and never that it is waiting or opens by itself.
TEST_F(StatusWindowControllerTest, AfterThePersonsOwnStopThePageSaysItIsStoppedAndHowToStartIt) {
  make();
  status.phase = yorv::YorvPhase::stopped;
  const auto tone = [this] {
    const auto& page = web.shellPages.back();
    const auto at = page.find("<p class=\"tone\">");
    return at == std::string::npos ? std::string() : page.substr(at + 16, page.find("</p>", at) - at - 16);
  };
  const std::string p = ProductName::visible();
  const std::string startStep = "To start it again, choose Start " + p + " from its icon in the tray, or quit and reopen " +
                                p + ".";
  controller->refresh(true);
  ASSERT_FALSE(web.shellPages.empty());
  EXPECT_EQ(web.shellPages.back().find(startStep), std::string::npos) << "a stop nobody asked for";

  controller->sendRuntime(YorvOp::stop);  // the helper did not answer: nothing is known to have been asked
  EXPECT_EQ(web.shellPages.back().find(startStep), std::string::npos);
  stopAnswers = true;
  controller->sendRuntime(YorvOp::stop);
  const auto& page = web.shellPages.back();
  EXPECT_NE(page.find("<h1>" + p + " is stopped.</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find(startStep), std::string::npos) << page;
  EXPECT_NE(tone(), "Waiting");
  EXPECT_EQ(page.find("opens by itself"), std::string::npos) << page;
  EXPECT_NE(page.find("id=\"reopen\""), std::string::npos) << "the page itself can start it again";

  // Started again and stopped by something else: the plain stopped page,
  // which says to quit and reopen, with no word of the tray's Start row.
  controller->sendRuntime(YorvOp::start);
  EXPECT_EQ(web.shellPages.back().find(startStep), std::string::npos);
  EXPECT_NE(web.shellPages.back().find("Quit and reopen " + p + " to start it again."), std::string::npos);
}

// A background item that reads as missing because no user service manager
// runs: the pages give no step to turn it on, which could not be followed.
// Where a manager runs, the step is there.
TEST_F(StatusWindowControllerTest, WithoutAServiceManagerThePagesGiveNoBackgroundItemAdvice) {
  bool managerRuns = false;
  int asked = 0;
  adjust = [&](StatusWindowController::Ports& p) {
    p.backgroundItem = [] { return yorv::YorvBackgroundItem::missing; };
    p.serviceManagerRuns = [&] {
      ++asked;
      return managerRuns;
    };
  };
  make();
  status.phase = yorv::YorvPhase::stopped;
  const std::string step = "start its helper at login";
  ASSERT_NE(RecoveryPage::itemStep(yorv::YorvBackgroundItem::missing).value_or("").find(step), std::string::npos);
  controller->refresh(true);
  ASSERT_FALSE(web.shellPages.empty());
  EXPECT_EQ(web.shellPages.back().find(step), std::string::npos) << web.shellPages.back();
  EXPECT_EQ(web.shellPages.back().find("Diagnostics window"), std::string::npos) << web.shellPages.back();
  controller->refresh(true);
  EXPECT_EQ(asked, 1) << "read once, not at every refresh";
  // The copied details say the same: the box is greyed, so nothing says to
  // turn it on.
  const auto copy = [&] {
    pasteboard.texts.clear();
    controller->receive({"veskRecover", PageWorld::page, true, R"({"action":"copy"})", true});
    return pasteboard.texts.empty() ? std::string() : pasteboard.texts.back();
  };
  const std::string copied = copy();
  EXPECT_NE(copied.find("\nbackground     not available\n"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("Diagnostics window"), std::string::npos) << copied;
  EXPECT_EQ(asked, 1);

  managerRuns = true;
  make();
  controller->refresh(true);
  EXPECT_NE(web.shellPages.back().find(step), std::string::npos) << web.shellPages.back();
  EXPECT_NE(copy().find("Turn it on in the app's Diagnostics window"), std::string::npos);
}

TEST_F(StatusWindowControllerTest, AMisplacedCopyGetsTheMovePageAtTheFirstMiss) {
  adjust = [](StatusWindowController::Ports& p) {
    p.bundlePlace = [] {
      StatusWindowController::BundlePlace place;
      place.path = "/tmp/Ombrel Viraro.app";
      place.location = {RegistrationOwnership::BundleLocation::Kind::temporary, {}};
      place.misplaced = RegistrationOwnership::MisplacedCopy::temporaryFolder;
      return place;
    };
  };
  make();
  silent = true;
  controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 1u);
  const auto move = RegistrationOwnership::movePage(RegistrationOwnership::MisplacedCopy::temporaryFolder);
  EXPECT_NE(web.shellPages[0].find(move.headline), std::string::npos);
  EXPECT_EQ(outcomes.back(), 4u) << "still checking";
  controller->refresh(true);
  controller->refresh(true);
  EXPECT_EQ(outcomes.back(), 0u) << "settled";
  EXPECT_EQ(web.shellPages.size(), 1u) << "the move page stays";
}

TEST_F(StatusWindowControllerTest, NothingAnsweringOffersThisCopyAndConfirmingRepairsIt) {
  make();
  silent = true;
  for (int i = 0; i < 3; ++i) controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 2u);
  const auto offer = RegistrationOwnership::offerWhenNothingAnswers(
      yorv::YorvBackgroundItem::on, {RegistrationOwnership::BundleLocation::Kind::stable, {}}, std::nullopt,
      std::nullopt, std::nullopt);
  ASSERT_TRUE(offer.buttonTitle);
  const auto& page = web.shellPages[1];
  EXPECT_NE(page.find(*offer.buttonTitle), std::string::npos);
  EXPECT_NE(page.find("the helper did not reply within 5s"), std::string::npos);
  EXPECT_NE(page.find("If you moved or renamed"), std::string::npos) << "the offer's note is the step";

  controller->receive({"veskRecover", PageWorld::page, true, R"({"action":"confirm"})", true});
  background->runPending();
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_EQ(heals[0].intent, RegistrationOwnership::Intent::userConfirmed);
  EXPECT_FALSE(heals[0].pid) << "no status, so no helper to name";

  // With a refusal record the record's page comes instead.
  home.write("run/helper-refusal.json", R"({"exit_code": 78, "reason": "the app home is not yours"})");
  controller->refresh(true);
  EXPECT_NE(web.shellPages.back().find("the app home is not yours"), std::string::npos);
}

// ---------------------------------------------------------------- hold release, start failure, log lines

TEST_F(StatusWindowControllerTest, AStrayUpdateHoldIsReleasedOnceWhileTheAnswerIsOut) {
  adjust = [](StatusWindowController::Ports& p) { p.shellBuild = "43"; };
  make();
  heldForUpdate("43");
  controller->refresh(true);
  controller->refresh(true);
  ASSERT_EQ(background->pending(), 1u);
  background->runPending();
  const auto release = std::ranges::find_if(requests, [](const auto& r) { return r.op == YorvOp::updateRelease; });
  ASSERT_NE(release, requests.end());
  EXPECT_EQ(release->value, "43");
  EXPECT_EQ(std::ranges::count(sent, std::string("update.release")), 1);
  EXPECT_EQ(timeouts[static_cast<std::size_t>(release - requests.begin())], 400);
  EXPECT_TRUE(controller->updateReleaseInFlight);
  queue->runPending();
  EXPECT_FALSE(controller->updateReleaseInFlight);
  EXPECT_TRUE(logged("update hold: release -> ok=true"));

  // An update hold of another build is not this shell's to release.
  status.helperBuild = "42";
  controller->refresh(true);
  EXPECT_EQ(background->pending(), 1u) << "only the repair of the mismatch";
  background->runPending();
  EXPECT_EQ(std::ranges::count(sent, std::string("update.release")), 1);
}

TEST_F(StatusWindowControllerTest, AHoldThisProcessHasInFlightIsLeftToWhoPlacedIt) {
  // The process's seam asked for a hold and has not released it yet.
  auto seam = std::make_shared<UpdateSeam>();
  shelltest::FakeHelper fake(R"([{"ok": true, "phase": "ready"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  (void)seam->stopForReplacement(client, "an update", yorv::YorvHoldPurpose::update);
  ASSERT_EQ(seam->inFlight(), yorv::YorvHoldPurpose::update);
  adjust = [seam](StatusWindowController::Ports& p) {
    p.shellBuild = "43";
    p.updateSeam = seam;
  };
  make();
  heldForUpdate("43");
  controller->refresh(true);
  background->runPending();
  EXPECT_EQ(std::ranges::count(sent, std::string("update.release")), 0);
  EXPECT_FALSE(controller->updateReleaseInFlight);
}

TEST_F(StatusWindowControllerTest, APostgresStartFailureIsDiagnosedOncePerReasonAndRestartCount) {
  make();
  status.postgres.health = YorvHealth::failed;
  status.postgres.reason = "could not bind";
  status.postgres.restarts = 2;
  status.services[0].lane = status.postgres;
  status.phase = yorv::YorvPhase::failed;
  // The helper cannot say: no diagnosis, and the next poll asks again.
  controller->refresh(true);
  controller->refresh(true);
  EXPECT_EQ(std::ranges::count(sent, std::string("library.facts")), 2);
  EXPECT_EQ(web.shellPages.back().find("Another program is in your library's way."), std::string::npos);

  factsAnswer = yorv::YorvPGStartFailure{yorv::YorvPGStartCause::port, "address already in use", "postgres.log"};
  controller->refresh(true);
  controller->refresh(true);
  EXPECT_EQ(std::ranges::count(sent, std::string("library.facts")), 3);
  const auto facts = std::ranges::find_if(requests, [](const auto& r) { return r.op == YorvOp::libraryFacts; });
  EXPECT_EQ(facts->factsScope, "start");
  EXPECT_EQ(timeouts[static_cast<std::size_t>(facts - requests.begin())], 5);
  EXPECT_NE(web.shellPages.back().find("Another program is in your library's way."), std::string::npos);

  status.postgres.restarts = 3;
  status.services[0].lane = status.postgres;
  controller->refresh(true);
  EXPECT_EQ(std::ranges::count(sent, std::string("library.facts")), 4) << "a new restart asks again";
}

TEST_F(StatusWindowControllerTest, TheLogCarriesTheStampAndEachTransportOnceAndDiagnosticsRedraw) {
  make();
  status.stamp = yorv::YorvStamp{"43", 12, "16.4", "0.8.0", "2026-12-01T10:00:00Z"};
  controller->refresh(true);
  EXPECT_TRUE(logged("helper answered over socket; background item on"));
  EXPECT_TRUE(logged("READY — postgres ready, web ready — helper pid 77 over socket; background item on; library "
                     "managed at /srv/library; data " + home.path() + "\n16.4 · pgvector 0.8.0 · schema 12 · app build 43"));
  controller->refresh(true);
  status.transport = "unix";
  controller->refresh(true);
  EXPECT_EQ(std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("helper answered over"); }), 2);
  silent = true;
  controller->refresh(true);
  EXPECT_EQ(redraws.size(), 4u) << "every refresh, answered or not";
}

// ---------------------------------------------------------------- start-up services

TEST_F(StatusWindowControllerTest, ThePollFeedsHealthAndTheScansAndTheGoMenuFollowsThePagesFile) {
  std::vector<std::string> healthAsked;
  auto scanQueue = std::make_shared<ManualExecutor>();
  int scans = 0;
  auto scheduler = MCPConnectionScanScheduler::make(scanQueue, [&](bool) -> std::expected<void, std::string> {
    ++scans;
    return {};
  });
  adjust = [&](StatusWindowController::Ports& p) {
    p.health = HealthPoller::make([&](platform::HttpRequest request, std::function<void(HealthPoller::Answer)>) {
      healthAsked.push_back(request.url);
    });
    p.connectionScans = scheduler;
  };
  status.phase = yorv::YorvPhase::starting;
  make();
  EXPECT_FALSE(GoMenuVisibility::shared().showsEveryPage()) << "no status yet";
  controller->refresh(true);
  EXPECT_FALSE(scheduler->armed()) << "not ready";
  status.phase = yorv::YorvPhase::ready;
  controller->begin();
  queue->runPending();
  uptime += 1.2;  // past the splash hold
  timers->fireDue();
  EXPECT_TRUE(scheduler->armed());
  EXPECT_TRUE(GoMenuVisibility::shared().showsEveryPage());
  home.write("state/pages.json", R"({"wiki": false, "show_every_page": false})");
  EXPECT_FALSE(GoMenuVisibility::shared().showsEveryPage());
  EXPECT_FALSE(GoMenuVisibility::shared().featureOn(yorv::YorvFeature::wiki));
  EXPECT_TRUE(GoMenuVisibility::shared().featureOn(yorv::YorvFeature::atlas));

  uptime += 2;
  timers->fireDue();
  ASSERT_EQ(healthAsked.size(), 1u);
  EXPECT_TRUE(healthAsked[0].starts_with("http://127.0.0.1:8123/")) << healthAsked[0];
  uptime += 3;
  timers->fireDue();
  scanQueue->runPending();
  EXPECT_EQ(scans, 1) << "3 s after the first ready status";

  // A status that has the web process on another port than the page shown
  // keeps the page's token from the page's port, even when a poll is due.
  status.services[1].lane.port = 9000;
  uptime += 2;
  timers->fireDue();
  ASSERT_EQ(controller->lastStatus->services[1].lane.port, 9000);
  ASSERT_TRUE(controller->navigation().loadedURL);
  uptime += 61;
  timers->fireDue();
  EXPECT_EQ(healthAsked.size(), 1u);
  EXPECT_FALSE(controller->liveBase());
  // Back on the page's port, the poll goes out again.
  status.services[1].lane.port = 8123;
  uptime += 2;
  timers->fireDue();
  uptime += 2;
  timers->fireDue();
  ASSERT_EQ(healthAsked.size(), 2u);
  EXPECT_TRUE(healthAsked[1].starts_with("http://127.0.0.1:8123/")) << healthAsked[1];
}

// While the window shows a page of its own over a ready library (the first
// run's pages), the library's health is asked at the page the helper hands
// out, with its token, and only while that page is on the port the helper
// reports for the web process; with the library stopped nothing is asked and
// no reading is awaited.
TEST_F(StatusWindowControllerTest, WithoutTheLibrarysPageTheHealthIsAskedAtTheHelpersPageOfTheWebProcess) {
  std::vector<platform::HttpRequest> healthAsked;
  adjust = [&](StatusWindowController::Ports& p) {
    p.health = HealthPoller::make([&](platform::HttpRequest request, std::function<void(HealthPoller::Answer)>) {
      healthAsked.push_back(std::move(request));
    });
  };
  flows.firstRun = [](const yorv::YorvStatus&) { return true; };
  make();
  controller->begin();
  queue->runPending();
  uptime += 1.2;  // past the splash hold
  timers->fireDue();
  ASSERT_FALSE(controller->navigation().loadedURL) << "the first run's page, not the library's";
  EXPECT_FALSE(controller->healthPage());

  auto tick = [&] {
    uptime += 2;
    timers->fireDue();
    background->runPending();
    queue->runPending();
  };
  tick();
  ASSERT_EQ(healthAsked.size(), 1u);
  EXPECT_TRUE(healthAsked[0].url.starts_with("http://127.0.0.1:8123/")) << healthAsked[0].url;
  const auto bearer = std::ranges::find_if(healthAsked[0].headers, [](const auto& h) { return h.first == "Authorization"; });
  ASSERT_NE(bearer, healthAsked[0].headers.end());
  EXPECT_EQ(bearer->second, "Bearer tok");
  EXPECT_TRUE(AgentConnectionsStore::awaited()) << "asked, not yet answered";
  EXPECT_EQ(std::ranges::count(sent, std::string("open.page")), 1);
  tick();
  EXPECT_EQ(std::ranges::count(sent, std::string("open.page")), 1) << "asked once for the web process's port";

  // The web process moves to a port the helper's page is not on: nothing is
  // sent there, nor to the old port.
  status.services[1].lane.port = 9000;
  tick();
  tick();
  EXPECT_FALSE(controller->healthPage());
  EXPECT_FALSE(AgentConnectionsStore::awaited());
  uptime += 61;
  tick();
  EXPECT_EQ(healthAsked.size(), 1u);

  // Stopped: no page is asked for and no reading is awaited.
  status.services[1].lane.port = 8123;
  status.phase = yorv::YorvPhase::stopped;
  tick();  // the stopped library's status comes in
  const auto asked = std::ranges::count(sent, std::string("open.page"));
  tick();
  tick();
  EXPECT_EQ(std::ranges::count(sent, std::string("open.page")), asked);
  EXPECT_FALSE(controller->healthPage());
  EXPECT_FALSE(AgentConnectionsStore::awaited());
  EXPECT_EQ(healthAsked.size(), 1u);
}

TEST_F(StatusWindowControllerTest, SkillsOfConnectedClientsAreSyncedOnceAtStartOffTheMainQueue) {
  shelltest::ScratchFolder user;
  SkillInstall::Place place;
  place.appHome = home.path();
  place.source = std::string(YORV_TEST_BUNDLE_DIR) + "/Contents/Resources/payload/skills";
  place.environment = {{"HOME", user.path()}};
  ASSERT_TRUE(SkillInstall::sync(yorv::YorvMCPClient::claudeCode, true, place));  // connected before
  auto utility = std::make_shared<ManualExecutor>();
  adjust = [&](StatusWindowController::Ports& p) {
    p.skillPlace = place;
    p.utilityQueue = utility;
  };
  make();
  controller->begin();
  EXPECT_EQ(utility->pending(), 1u);
  EXPECT_TRUE(std::ranges::none_of(log, [](const std::string& l) { return l.starts_with("skills at start"); }));
  utility->runPending();
  const auto line = std::ranges::find_if(log, [](const std::string& l) { return l.starts_with("skills at start"); });
  ASSERT_NE(line, log.end());
  EXPECT_TRUE(line->starts_with("skills at start, claude-code: vesk-memory=installed ")) << *line;
  EXPECT_EQ(std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("skills at start"); }), 1);

  using Result = std::expected<std::vector<SkillInstall::Outcome>, std::string>;
  std::vector<std::pair<yorv::YorvMCPClient, Result>> results;
  results.emplace_back(yorv::YorvMCPClient::codex, std::unexpected(std::string("state/skills.json is not JSON")));
  results.emplace_back(yorv::YorvMCPClient::claudeCode,
                       Result(std::vector<SkillInstall::Outcome>{{"vesk-memory", SkillInstall::State::kept},
                                                                 {"atlas", SkillInstall::State::off}}));
  EXPECT_EQ(StatusWindowController::skillLines(results),
            (std::vector<std::string>{"skills at start, codex: state/skills.json is not JSON",
                                      "skills at start, claude-code: vesk-memory=kept atlas=off"}));
}

// ---------------------------------------------------------------- the shell core's entry points

TEST_F(StatusWindowControllerTest, ShowSendRuntimeAndSettingsFromTheShellCore) {
  int raised = 0;
  adjust = [&](StatusWindowController::Ports& p) {
    p.presentWindow = [&] {
      ++raised;
      return true;
    };
  };
  make();
  controller->show("/search");
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(logged("window raised"));
  EXPECT_TRUE(logged("no page is open, so /search has nowhere to load from"));
  controller->refresh(true);
  controller->show("/search");
  EXPECT_EQ(web.opened.back().first, "http://127.0.0.1:8123/search");
  controller->show("/nowhere");
  EXPECT_TRUE(logged("the tray menu named /nowhere, which this build does not serve"));
  EXPECT_EQ(web.opened.size(), 2u);

  sent.clear();
  controller->sendRuntime(YorvOp::start);
  EXPECT_TRUE(logged("tray menu asked for start"));
  EXPECT_TRUE(logged("start -> ok=true"));
  EXPECT_EQ(sent, (std::vector<std::string>{"start", "status", "open.page"}));
  EXPECT_EQ(timeouts[timeouts.size() - 3], 60);
  sent.clear();
  controller->sendRuntime(YorvOp::stop);
  EXPECT_TRUE(logged("stop did not reach the helper: the helper did not reply within 60s"));
  EXPECT_EQ(sent.at(1), "status") << "a failed operation still refreshes";

  controller->perform({"showSettings:", std::nullopt});
  controller->perform({"showSourcesSettings:", std::nullopt});
  controller->presentSettings("library");
  EXPECT_EQ(settingsTabs, (std::vector<std::string>{"", "sources", "library"}));
}

TEST_F(StatusWindowControllerTest, UpdateCommandsWithoutAndWithAnUpdater) {
  // No updater: the check says why, the switch is off.
  adjust = [](StatusWindowController::Ports& p) {
    p.updatesUnavailableReason = [] { return std::optional<std::string>("this build has no update feed"); };
  };
  make();
  EXPECT_FALSE(controller->validate({"toggleAutomaticUpdateChecks:", std::nullopt}));
  EXPECT_TRUE(controller->validate({"checkForUpdates:", std::nullopt}));
  controller->perform({"checkForUpdates:", std::nullopt});
  EXPECT_TRUE(logged("updates unavailable: this build has no update feed"));
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "Updates are off in this build.");
  EXPECT_EQ(dialogs.alerts[0].informative, "Get the latest Ombrel Viraro from its download page.");
  controller->perform({"toggleAutomaticUpdateChecks:", std::nullopt});
  EXPECT_TRUE(logged("updates: the automatic-check toggle is off in this build"));
  EXPECT_EQ(controller->checkMark({"toggleAutomaticUpdateChecks:", std::nullopt}), false);
  EXPECT_EQ(controller->checkMark({"checkForUpdates:", std::nullopt}), std::nullopt);
  EXPECT_EQ(controller->updatesPaneState(),
            (UpdatesPaneState{false, false, false, "Updates unavailable \u2014 this build has no update feed."}));

  // An updater on a loopback feed.
  testsupport::LoopbackHttpServer server;
  server.route("/feed.json", 200, R"({"items":[]})");
  platform::BundleInfo bundle;
  bundle.path = home.path() + "/Ombrel Viraro.app";
  bundle.identifier = yorv::YorvNames::productBundleID;
  bundle.version = "5";
  bundle.values[UpdateFeed::feedURLKey] = server.baseURL() + "/feed.json";
  bundle.values[UpdateFeed::publicKeyKey] = "ERERERERERERERERERERERERERERERERERERERERERE=";
  UpdaterController::Environment environment{bundle, home.path(), home.path(), "5"};
  UpdateEngine::Ports engine;
  engine.onMain = [](const Task& t) { t(); };
  auto updater = UpdaterController::make(environment, {}, engine);
  ASSERT_NE(updater, nullptr);
  for (const bool official : {false, true}) {
    adjust = [&](StatusWindowController::Ports& p) {
      p.updater = [&] { return updater.get(); };
      p.officialBuild = [official] { return official; };
    };
    make();
    EXPECT_EQ(controller->validate({"toggleAutomaticUpdateChecks:", std::nullopt}), official);
    // An unofficial build checks only when asked.
    EXPECT_EQ(controller->updatesPaneState().toggleEnabled, official);
    EXPECT_TRUE(controller->updatesPaneState().checkEnabled);
  }
  const bool before = updater->automaticallyChecksForUpdates();
  EXPECT_EQ(controller->automaticUpdateChecksOn(), before);
  EXPECT_EQ(controller->checkMark({"toggleAutomaticUpdateChecks:", std::nullopt}), before);
  EXPECT_EQ(controller->updatesPaneState().toggleOn, before);
  controller->perform({"toggleAutomaticUpdateChecks:", std::nullopt});
  EXPECT_EQ(updater->automaticallyChecksForUpdates(), !before);
  EXPECT_EQ(controller->checkMark({"toggleAutomaticUpdateChecks:", std::nullopt}), !before);
  EXPECT_EQ(controller->updatesPaneState().toggleOn, !before);
  EXPECT_TRUE(logged(before ? "updates: scheduled checks turned off from the menu"
                            : "updates: scheduled checks turned on from the menu"));
  controller->perform({"checkForUpdates:", std::nullopt});
  EXPECT_TRUE(logged("user asked for an update check"));
  while (updater->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(server.requests().size(), 1u) << "one cycle read the feed";

  struct Row {
    std::optional<std::string> identifier, feed;
    bool official;
  };
  for (const Row& r : {Row{"net.ombrel.vesk.yorv", "https://example.com/feed.json", true},
                       Row{"net.ombrel.vesk.yorv.harness", "https://example.com/feed.json", false},
                       Row{"net.ombrel.vesk.yorv", "", false}, Row{"net.ombrel.vesk.yorv", std::nullopt, false},
                       Row{std::nullopt, "https://example.com/feed.json", false}})
    EXPECT_EQ(StatusWindowController::isOfficialBuild(r.identifier, r.feed), r.official)
        << r.identifier.value_or("-") << " " << r.feed.value_or("-");
}

TEST_F(StatusWindowControllerTest, ThePollWaitsTwoSecondsAfterARefreshThatBlocked) {
  silent = true;  // every status request takes its five seconds
  make();
  controller->begin();
  queue->runPending();
  ASSERT_EQ(timers->nextDue(), uptime + 2);
  for (int tick = 0; tick < 3; ++tick) {
    uptime = *timers->nextDue();
    const auto before = sent.size();
    EXPECT_EQ(timers->fireDue(), 1u);
    EXPECT_EQ(sent.size(), before + 1) << "one refresh per tick";
    EXPECT_EQ(timers->nextDue(), uptime + 2) << "the next tick counts from the end of this one";
  }
}

// Hidden, the window's tick does not wake every two seconds for nothing: it
// sleeps until the 30 s refresh or the 60 s health poll falls due, and each
// wake-up does one of them. Shown again, it polls at once and every 2 s.
TEST_F(StatusWindowControllerTest, AHiddenWindowWakesOnlyForTheRefreshOrTheHealthPollAndPollsAtOnceWhenShown) {
  bool shown = true, key = true;
  std::vector<double> healthAskedAt;
  adjust = [&](StatusWindowController::Ports& p) {
    p.windowIsShown = [&] { return shown; };
    p.windowIsKey = [&] { return key; };
    p.health = HealthPoller::make([&](platform::HttpRequest, std::function<void(HealthPoller::Answer)> done) {
      healthAskedAt.push_back(uptime);
      done(std::string());
    });
  };
  make();
  controller->begin();
  queue->runPending();
  uptime += 1.2;  // past the splash hold
  timers->fireDue();
  queue->runPending();
  ASSERT_TRUE(controller->navigation().loadedURL);
  const auto statuses = [&] { return std::ranges::count(sent, std::string("status")); };
  // Shown and key: a status every 2 s.
  for (int i = 0; i < 3; ++i) {
    const auto before = statuses();
    uptime = *timers->nextDue();
    timers->fireDue();
    queue->runPending();
    EXPECT_EQ(statuses(), before + 1);
    EXPECT_EQ(timers->nextDue(), uptime + 2);
  }
  ASSERT_EQ(healthAskedAt.size(), 1u);

  shown = key = false;
  uptime = *timers->nextDue();
  timers->fireDue();  // the tick armed while shown
  queue->runPending();
  const double hiddenAt = uptime;
  std::vector<double> wakes;
  double lastStatusAt = 0;
  while (uptime < hiddenAt + 300) {
    ASSERT_TRUE(timers->nextDue());
    uptime = *timers->nextDue();
    const auto statusesBefore = statuses();
    const auto healthBefore = healthAskedAt.size();
    EXPECT_EQ(timers->fireDue(), 1u);
    queue->runPending();
    wakes.push_back(uptime);
    const bool refreshed = statuses() > statusesBefore;
    EXPECT_TRUE(refreshed || healthAskedAt.size() > healthBefore) << "a wake-up for nothing at " << uptime - hiddenAt;
    if (refreshed) {
      if (lastStatusAt > 0) EXPECT_GE(uptime - lastStatusAt, StatusWindowController::backgroundPollInterval);
      lastStatusAt = uptime;
    }
  }
  // A refresh every 30 s and a health poll every 60 s, counting both ends of
  // the five minutes, some on the same wake-up: not the 150 ticks of the
  // shown window.
  EXPECT_LE(wakes.size(), 11u + 6u);
  EXPECT_GE(wakes.size(), 10u);
  ASSERT_GE(healthAskedAt.size(), 5u);
  for (std::size_t i = 2; i < healthAskedAt.size(); ++i)
    EXPECT_GE(healthAskedAt[i] - healthAskedAt[i - 1], HealthPoller::ordinaryInterval);

  // Shown again: a status at once, then every 2 s.
  uptime += 7;
  const auto before = statuses();
  shown = key = true;
  controller->windowShown();
  queue->runPending();
  EXPECT_EQ(statuses(), before + 1);
  EXPECT_EQ(timers->nextDue(), uptime + 2);
  uptime += 2;
  timers->fireDue();
  queue->runPending();
  EXPECT_EQ(statuses(), before + 2);
}

// Open logs hands the folder's path as it is ("#", "?" and "%" are letters
// of it). When nothing opens it, the person is told where the logs are.
TEST_F(StatusWindowControllerTest, OpenLogsHandsOverTheFolderAndSaysSoWhenNothingOpensIt) {
  const std::string odd = home.path() + "/odd #1?x=%41";
  std::filesystem::create_directories(odd + "/logs");
  adjust = [&](StatusWindowController::Ports& p) { p.appHome = odd; };
  make();
  controller->openLogs();
  EXPECT_EQ(workspace.opened, std::vector<std::string>{odd + "/logs"});
  EXPECT_TRUE(dialogs.alerts.empty());

  workspace.accepts = false;
  controller->openLogs();
  EXPECT_TRUE(logged("could not open " + odd + "/logs: xdg-open found no program that opens folders"));
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "The logs folder could not be opened.");
  EXPECT_EQ(dialogs.alerts[0].informative, "Nothing on this computer opened it. The logs are in\n\n    " + odd + "/logs");
  EXPECT_EQ(dialogs.alerts[0].buttons, std::vector<std::string>{"OK"});
}

namespace {

// Open in Browser's surroundings: a scratch home with a runtime folder, and
// a web process on loopback that hands out `link`.
struct SignInSite {
  testsupport::ScratchUserHome user;
  const int port = testsupport::freeLoopbackPort();
  std::unique_ptr<testsupport::LoopbackHttpServer> server;
  const std::string code = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/login?code=" + code;

  SignInSite() {
    const std::string runtime = user.home() + "/run";
    testsupport::makeDirs(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (port <= 0) return;
    server = std::make_unique<testsupport::LoopbackHttpServer>(AF_INET, port);
    server->route("/api/v1/browser/link", 200, R"({"url": ")" + link + R"(", "port": )" + std::to_string(port) + "}");
  }
};

}  // namespace

TEST_F(StatusWindowControllerTest, OpenInBrowserGivesTheBrowserOnlyAPrivatePageAndOffersTheLinkFromTheHandOver) {
  SignInSite site;
  ASSERT_GT(site.port, 0);
  auto& user = site.user;
  const int port = site.port;
  const std::string& code = site.code;
  const std::string& link = site.link;
  pageURL = site.server->baseURL() + "/today";
  status.services[1].lane.port = port;
  std::vector<bool> offers;
  adjust = [&](StatusWindowController::Ports& p) { p.offerSignInLink = [&](bool shown) { offers.push_back(shown); }; };
  make();
  controller->refresh(true);
  ASSERT_EQ(controller->navigation().pinnedWebPort, port);

  const auto handOver = [&] {
    const auto before = workspace.opened.size();
    controller->perform({"openInBrowser:", std::nullopt});
    background->runPending();
    queue->runPending();
    EXPECT_EQ(workspace.opened.size(), before + 1);
    return workspace.opened.empty() ? std::string() : workspace.opened.back();
  };
  const auto stepUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      uptime += 0.5;
      timers->fireDue();
    }
    return done();
  };

  // The browser gets a file: address of a private page in a visible folder
  // of the home (a confined browser reads neither the runtime folder nor a
  // hidden one); no argument holds the code.
  const std::string address = handOver();
  ASSERT_TRUE(address.starts_with("file:///")) << address;
  EXPECT_EQ(address.find(code), std::string::npos);
  const std::string path = address.substr(std::string("file://").size());
  const std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(folder, user.home() + "/net.ombrel.vesk.yorv.test.sign-in");
  EXPECT_EQ(testsupport::modeOf(folder), 0700u);
  EXPECT_EQ(testsupport::modeOf(path), 0600u);
  EXPECT_TRUE(logged("Open in Browser: handing a one-time sign-in page to the default browser"));
  // From the hand-over on, the link is there to copy, with no dialog.
  EXPECT_EQ(offers, std::vector<bool>{true});
  EXPECT_TRUE(logged("Open in Browser: the sign-in link is offered to copy"));
  EXPECT_TRUE(dialogs.alerts.empty());
  // A web process that cannot say whether the link was used (no such
  // question here): it is copied as it stands.
  controller->copySignInLink();
  background->runPending();
  queue->runPending();
  EXPECT_EQ(pasteboard.texts, std::vector<std::string>{link});
  EXPECT_TRUE(logged("Open in Browser: the sign-in link was copied"));

  // Read at once (the desktop's opener reads it first): the page stays for
  // the browser and the offer for the minute; then both go, and the folder.
  const std::string page = testsupport::readFile(path);
  EXPECT_NE(page.find("url=" + link + "\""), std::string::npos) << page;
  ASSERT_TRUE(stepUntil([&] { return offers.size() == 2; }));
  EXPECT_EQ(offers, (std::vector<bool>{true, false}));
  EXPECT_FALSE(testsupport::exists(path));
  EXPECT_FALSE(testsupport::exists(folder));
  controller->copySignInLink();
  EXPECT_EQ(pasteboard.texts.size(), 1u);

  // Never read: the page stays for the minute, then goes with the offer.
  const std::string second = handOver().substr(std::string("file://").size());
  ASSERT_TRUE(testsupport::exists(second));
  ASSERT_TRUE(stepUntil([&] { return offers.size() == 4; }));
  EXPECT_EQ(offers, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(testsupport::exists(second));
  EXPECT_TRUE(dialogs.alerts.empty());
}

// The line offering the link shows only once a browser started: with none
// to take the page, the person gets the alert and no line; a browser that
// started and then ends with an error takes the line back and says so too.
TEST_F(StatusWindowControllerTest, TheSignInLineShowsOnlyOnceABrowserStartedAndGoesWhenItFails) {
  SignInSite site;
  ASSERT_GT(site.port, 0);
  pageURL = site.server->baseURL() + "/today";
  status.services[1].lane.port = site.port;
  std::vector<bool> offers;
  adjust = [&](StatusWindowController::Ports& p) { p.offerSignInLink = [&](bool shown) { offers.push_back(shown); }; };
  make();
  controller->refresh(true);
  const auto choose = [&] {
    controller->perform({"openInBrowser:", std::nullopt});
    background->runPending();
    queue->runPending();
  };

  workspace.accepts = false;
  choose();
  EXPECT_TRUE(offers.empty());
  EXPECT_TRUE(logged("Open in Browser: no default browser took the page: none is set"));
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "Could not open in a browser");
  EXPECT_TRUE(dialogs.alerts[0].informative.starts_with("Linux has no default browser to open the page in."))
      << dialogs.alerts[0].informative;

  workspace.accepts = true;
  choose();
  EXPECT_EQ(offers, std::vector<bool>{true});
  EXPECT_EQ(dialogs.alerts.size(), 1u);
  ASSERT_TRUE(workspace.endedBadly);
  const shell::BrowserTrouble failed{false, "Firefox ESR (firefox-esr.desktop)", "it ended with status 1"};
  workspace.endedBadly(failed);
  EXPECT_EQ(offers, (std::vector<bool>{true, false}));
  EXPECT_TRUE(logged("Open in Browser: the default browser failed: it ended with status 1 (Firefox ESR "
                     "(firefox-esr.desktop))"));
  // A browser the person chose that failed is not one they never chose.
  ASSERT_EQ(dialogs.alerts.size(), 2u);
  EXPECT_EQ(dialogs.alerts[1].message, "Could not open in a browser");
  EXPECT_TRUE(dialogs.alerts[1].informative.starts_with(
      "The default browser, Firefox ESR (firefox-esr.desktop), did not open the page: it ended with status 1. "
      "Choose another in your desktop's settings"))
      << dialogs.alerts[1].informative;
  EXPECT_EQ(dialogs.alerts[1].informative.find("no default browser"), std::string::npos);
  // The report of an earlier hand-off's browser says nothing of a later one.
  const auto earlier = workspace.endedBadly;
  choose();
  EXPECT_EQ(offers, (std::vector<bool>{true, false, true}));
  earlier(failed);
  EXPECT_EQ(offers, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(dialogs.alerts.size(), 2u);

  // A default browser that could not start at all is that browser failing.
  workspace.accepts = false;
  workspace.refusal = {false, "Firefox ESR (firefox-esr.desktop)", "Failed to execute child process"};
  choose();
  EXPECT_TRUE(logged("Open in Browser: the default browser failed: Failed to execute child process (Firefox ESR "
                     "(firefox-esr.desktop))"));
  ASSERT_EQ(dialogs.alerts.size(), 3u);
  EXPECT_TRUE(dialogs.alerts[2].informative.starts_with(
      "The default browser, Firefox ESR (firefox-esr.desktop), did not open the page: Failed to execute child "
      "process."))
      << dialogs.alerts[2].informative;
}

// The web process says whether the browser has used the code: Copy copies an
// unused link and says so; once the code is used, the line and the page go
// at once, not at the end of the minute, and Copy hands over nothing.
TEST_F(StatusWindowControllerTest, TheSignInLineGoesOnceTheCodeIsUsedAndCopySaysItCopied) {
  SignInSite site;
  ASSERT_GT(site.port, 0);
  auto& web = *site.server;
  const std::string& code = site.code;
  const std::string& link = site.link;
  web.route("/api/v1/browser/link/state", 200, R"({"used": false})");
  pageURL = web.baseURL() + "/today";
  status.services[1].lane.port = site.port;
  std::vector<bool> offers;
  int copiedSaid = 0;
  adjust = [&](StatusWindowController::Ports& p) {
    p.offerSignInLink = [&](bool shown) { offers.push_back(shown); };
    p.signInLinkCopied = [&] { ++copiedSaid; };
  };
  make();
  controller->refresh(true);
  const auto settle = [&] {
    background->runPending();
    queue->runPending();
  };
  controller->perform({"openInBrowser:", std::nullopt});
  settle();
  ASSERT_EQ(workspace.opened.size(), 1u);
  const std::string page = workspace.opened[0].substr(std::string("file://").size());
  ASSERT_EQ(offers, std::vector<bool>{true});

  // Not used yet: the link is copied, and the line says so.
  controller->copySignInLink();
  settle();
  EXPECT_EQ(pasteboard.texts, std::vector<std::string>{link});
  EXPECT_EQ(copiedSaid, 1);
  // The question carried the code in its body, with the token, never in
  // its address.
  const auto requests = web.requests();
  const auto asked =
      std::ranges::find_if(requests, [](const auto& r) { return r.target == "/api/v1/browser/link/state"; });
  ASSERT_NE(asked, requests.end());
  EXPECT_EQ(asked->method, "POST");
  EXPECT_TRUE(asked->headers.contains("authorization") && asked->headers.at("authorization").starts_with("Bearer "));
  EXPECT_EQ(yorv::parseJson(asked->body).value_or(yorv::Json()), (yorv::Json{{"code", code}}));
  // Still unused a few checks on: the offer stays.
  for (int i = 0; i < 4; ++i) {
    uptime += 0.5;
    timers->fireDue();
    settle();
  }
  EXPECT_EQ(offers, std::vector<bool>{true});

  // The browser signed in: at the next check the offer and the page go,
  // long before the minute is up.
  web.route("/api/v1/browser/link/state", 200, R"({"used": true})");
  for (int i = 0; i < 6 && offers.size() == 1; ++i) {
    uptime += 0.5;
    timers->fireDue();
    settle();
  }
  EXPECT_EQ(offers, (std::vector<bool>{true, false}));
  EXPECT_FALSE(testsupport::exists(page));
  EXPECT_TRUE(logged("Open in Browser: the browser used the sign-in link"));
  controller->copySignInLink();
  settle();
  EXPECT_EQ(pasteboard.texts.size(), 1u);

  // Used between two checks: Copy asks first, hands over nothing, and the
  // offer goes.
  web.route("/api/v1/browser/link/state", 200, R"({"used": false})");
  controller->perform({"openInBrowser:", std::nullopt});
  settle();
  ASSERT_EQ(offers, (std::vector<bool>{true, false, true}));
  web.route("/api/v1/browser/link/state", 200, R"({"used": true})");
  controller->copySignInLink();
  settle();
  EXPECT_EQ(pasteboard.texts.size(), 1u) << "a used link is never copied";
  EXPECT_EQ(copiedSaid, 1);
  EXPECT_EQ(offers, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(dialogs.alerts.empty());
}

// Open Settings of the no-browser dialog at the process limit: whether no
// thread, no process or both can be started any more, the click says what
// became of it and the shell stays up, and a settings program that did
// start is collected once it ends. The person is a forked child of another
// uid (the limit does not bind root), with its limit at its count of tasks
// and one or two more.
TEST_F(StatusWindowControllerTest, AtTheProcessLimitOpenSettingsLeavesTheShellUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit that binds needs another uid, which needs root; not covered in this run";
  constexpr uid_t person = 65529;  // of no account, so no other task counts against its limit
  SignInSite site;
  ASSERT_GT(site.port, 0);
  testsupport::ScratchDir places;
  ASSERT_EQ(::chmod(places.path().c_str(), 0755), 0);
  const std::string bin = places / "bin", ownHome = places / "home";
  testsupport::makeDirs(bin);
  testsupport::makeDirs(ownHome);
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  ASSERT_EQ(::chown(ownHome.c_str(), person, person), 0);
  testsupport::writeFile(bin + "/gnome-control-center", "#!/bin/sh\nexit 0\n", 0755);
  testsupport::ScopedEnvironment env;
  env.set("PATH", bin);
  env.set("XDG_CURRENT_DESKTOP", "GNOME");
  pageURL = site.server->baseURL() + "/today";
  status.services[1].lane.port = site.port;
  workspace.accepts = false;
  make();
  controller->refresh(true);
  controller->perform({"openInBrowser:", std::nullopt});
  background->runPending();
  queue->runPending();
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  ASSERT_EQ(dialogs.alerts[0].buttons, (std::vector<std::string>{"Open Settings", "Cancel"}));
  const auto click = dialogs.alerts[0].done;

  for (const int more : {0, 1, 2}) {
    SCOPED_TRACE(more);
    const pid_t test = ::getpid();
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      ::setenv("HOME", ownHome.c_str(), 1);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(person, person, person) != 0 ||
          ::setresuid(person, person, person) != 0)
        ::_exit(120);
      // A change of user clears the parent-death signal: set it after.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(120);
      int tasks = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
      const rlimit limit{static_cast<rlim_t>(tasks + more), static_cast<rlim_t>(tasks + more)};
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(121);
      const auto before = log.size();
      click(0);
      const bool said = std::any_of(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), [](const auto& l) {
        return l.starts_with("Open in Browser: opened the desktop's default applications settings") ||
               l.starts_with("Open in Browser: the desktop's default applications settings (");
      });
      // What started is collected by the shell once it ends, never by this.
      const auto noChildLeft = [] {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
      };
      for (int i = 0; i < 3000 && !noChildLeft(); ++i) ::usleep(10000);
      ::_exit(!said ? 122 : noChildLeft() ? 0 : 123);
    }
    int end = 0;
    ASSERT_EQ(::waitpid(shell, &end, 0), shell);
    ASSERT_TRUE(WIFEXITED(end)) << "the shell ended by signal " << WTERMSIG(end);
    EXPECT_EQ(WEXITSTATUS(end), 0) << "120-121: not set up, 122: the click said nothing, 123: left uncollected";
  }
}

// A home that others may change takes no sign-in page: the person reads
// which folder and what to change, not to wait, and the browser gets nothing.
TEST_F(StatusWindowControllerTest, OpenInBrowserFromAHomeOthersMayChangeSaysWhatToChange) {
  testsupport::ScratchUserHome user;
  const int port = testsupport::freeLoopbackPort();
  ASSERT_GT(port, 0);
  testsupport::LoopbackHttpServer web(AF_INET, port);
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/login?code=" + std::string(40, 'a');
  web.route("/api/v1/browser/link", 200,
            R"({"url": ")" + link + R"(", "port": )" + std::to_string(port) + "}");
  pageURL = web.baseURL() + "/today";
  status.services[1].lane.port = port;
  make();
  controller->refresh(true);
  ASSERT_EQ(controller->navigation().pinnedWebPort, port);
  ASSERT_EQ(::chmod(user.home().c_str(), 0777), 0);

  controller->perform({"openInBrowser:", std::nullopt});
  background->runPending();
  queue->runPending();
  EXPECT_TRUE(workspace.opened.empty());
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, "Could not open in a browser");
  EXPECT_EQ(dialogs.alerts[0].informative,
            ProductName::visible() + " could not prepare the sign-in page: others may change its folder " +
                user.home() + ". Take the write permission of group and others away with chmod go-w \"" +
                user.home() + "\", then choose Open in Browser again.");
  EXPECT_FALSE(testsupport::exists(user.home() + "/net.ombrel.vesk.yorv.test.sign-in"));
  ASSERT_EQ(::chmod(user.home().c_str(), 0700), 0);
}

// A helper that runs the library in another app home (started under another
// session's folders) is never shown as this window's library: the window
// says which two homes they are, and opens the library once they agree.
TEST_F(StatusWindowControllerTest, AHelperOfAnotherAppHomeIsSaidSoAndItsLibraryNotShown) {
  make();
  std::filesystem::create_directories(home.path() + "/same");
  status.appHome = home.path() + "/other/net.ombrel.vesk.yorv";
  controller->refresh(true);
  EXPECT_TRUE(web.opened.empty());
  ASSERT_FALSE(web.shellPages.empty());
  const std::string& page = web.shellPages.back();
  EXPECT_NE(page.find("helper uses another app home"), std::string::npos) << page;
  EXPECT_NE(page.find(home.path() + "/other/net.ombrel.vesk.yorv"), std::string::npos) << page;
  EXPECT_NE(page.find("keeps its library in " + home.path()), std::string::npos) << page;
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), YorvStatusOutcome{YorvStatusOutcome::Refused{""}}.value.index());
  EXPECT_FALSE(controller->lastStatus);

  // The same folder spelled another way is the same home.
  status.appHome = home.path() + "/same/..";
  controller->refresh(true);
  EXPECT_EQ(web.opened.size(), 1u);
}

// The background item is read once per poll, by the port that reads it off
// the main queue: the poll's requests wait for that reading and use it, a
// poll that comes while a reading is still under way is skipped, and the
// refresh itself reads nothing.
TEST_F(StatusWindowControllerTest, EachPollTakesOneBackgroundItemReadingOffTheMainQueueAndWaitsForIt) {
  int renewals = 0, reads = 0;
  std::vector<std::function<void()>> underWay;
  adjust = [&](StatusWindowController::Ports& p) {
    p.renewBackgroundItem = [&](std::function<void()> done) {
      ++renewals;
      underWay.push_back(std::move(done));
    };
    p.backgroundItem = [&] {
      ++reads;
      return yorv::YorvBackgroundItem::on;
    };
  };
  make();
  controller->begin();
  queue->runPending();
  EXPECT_EQ(renewals, 1);
  EXPECT_TRUE(sent.empty()) << "the first refresh waits for the reading";
  ASSERT_EQ(underWay.size(), 1u);
  auto take = [&] {
    auto done = std::move(underWay.front());
    underWay.erase(underWay.begin());
    done();
  };
  take();
  EXPECT_EQ(sent, std::vector<std::string>{"status"});
  uptime += 1.2;  // past the splash hold, which refreshes with the reading it has
  timers->fireDue();
  ASSERT_EQ(web.opened.size(), 1u);
  EXPECT_EQ(renewals, 1);

  const auto statusesSent = [&] { return std::count(sent.begin(), sent.end(), std::string("status")); };
  const auto before = statusesSent();
  uptime += StatusWindowController::pollInterval;
  timers->fireDue();
  EXPECT_EQ(renewals, 2);
  EXPECT_EQ(statusesSent(), before) << "the tick's refresh waits for its reading";
  // The reading is slow: no next tick comes before this one ended, so a
  // silent helper's refresh still leaves the window its two seconds.
  uptime += StatusWindowController::pollInterval;
  timers->fireDue();
  EXPECT_EQ(renewals, 2);
  EXPECT_EQ(statusesSent(), before);
  const int readsBefore = reads;
  take();
  EXPECT_EQ(statusesSent(), before + 1);
  EXPECT_EQ(reads, readsBefore + 1) << "the refresh takes the kept reading, once";
  EXPECT_TRUE(underWay.empty());
  uptime += StatusWindowController::pollInterval;
  timers->fireDue();
  EXPECT_EQ(renewals, 3) << "the next tick is armed once this one ended";
}
