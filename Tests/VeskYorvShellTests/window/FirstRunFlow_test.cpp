// The first-run pages through the window controller on fake ports: which
// page the page choice puts up, what each page's messages make the shell
// ask the helper, what reaches the page, and when the window moves on.
#include "window/FirstRunFlow.hpp"
#include "helperclient/HelperClient.hpp"

#include "../recovery/RecoveryStatus.hpp"
#include "FakeWindowPorts.hpp"
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "onboarding/FinishSetup.hpp"
#include "product/ShellBuild.hpp"
#include "support/ScratchFolder.hpp"

#include "YorvPages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace firstruntest {

using shell::FinishSetup;
using shell::FirstRunFlow;
using shell::StatusWindowController;
using yorv::YorvOp;
using Answer = StatusWindowController::Reply;

yorv::YorvStatus managedStatus(yorv::YorvLibraryState state, std::optional<std::string> approval) {
  using recoverytest::service;
  auto s = recoverytest::status(yorv::YorvPhase::ready, yorv::YorvLibraryMode::managed,
                                {service(yorv::YorvRole::postgres, yorv::YorvHealth::ready),
                                 service(yorv::YorvRole::web, yorv::YorvHealth::ready)});
  s.helperBuild = shell::ShellBuild::number();
  s.transport = "socket";
  s.libraryState = std::move(state);
  s.sourcesApproval = std::move(approval);
  return s;
}

yorv::YorvSourcesReport firstRunReport() {
  yorv::YorvSourcesReport r;
  r.version = 1;
  r.approvalState = "absent";
  yorv::YorvSourceProject alpha, beta;
  alpha.dir = "/h/.claude/projects/alpha";
  alpha.displayName = "alpha";
  alpha.readable = true;
  beta.dir = "/h/.claude/projects/beta";
  beta.displayName = "beta";
  beta.readable = true;
  r.roots = {yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::claude, "/h/.claude/projects", std::nullopt, true,
                                            true, 2, false, false, std::nullopt, {alpha, beta}),
             yorv::YorvDiscoveredRoot::make(yorv::YorvSourceKind::codex, "/h/.codex/sessions", std::nullopt, true,
                                            true, 0, false, false, std::nullopt, {})};
  return r;
}

// The argument of the last call of a page function, as JSON.
std::optional<nlohmann::json> lastCall(const std::vector<std::string>& scripts, const std::string& function) {
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    if (!it->starts_with(function + "(")) continue;
    const auto literal = it->substr(function.size() + 1, it->size() - function.size() - 3);
    return nlohmann::json::parse(nlohmann::json::parse(literal).get<std::string>());
  }
  return std::nullopt;
}

class FirstRunFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::MainQueue::install(queue);
    shell::MainTimer::install(timers);
    shell::ShellClock::setUptime([this] { return uptime; });
    shell::ShellClock::setNow([this] { return 1.7e9 + uptime; });
    FinishSetup::leftThisRun = false;
  }
  void TearDown() override {
    controller.reset();
    flow.reset();
    FinishSetup::leftThisRun = false;
    shell::ShellClock::setUptime({});
    shell::ShellClock::setNow({});
    shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }

  void make() {
    StatusWindowController::Ports ports;
    ports.web = &web;
    ports.workspace = &workspace;
    ports.dialogs = &dialogs;
    ports.log = [this](const std::string& line) { log.push_back(line); };
    ports.send = [this](const yorv::YorvRequest& request, double timeout) -> Answer {
      sent.push_back(std::string(yorv::rawValue(request.op)));
      timeouts[sent.back()] = timeout;
      requests.push_back(request);
      if (auto it = answers.find(request.op); it != answers.end()) return it->second(request);
      yorv::YorvResponse r(true);
      if (request.op == YorvOp::status) {
        r.status = status;
        r.status->appHome = home.path();  // the helper runs in the window's app home
      }
      if (request.op == YorvOp::openPage) {
        r.url = "http://localhost:8123/today";
        r.sessionToken = "tok";
      }
      return r;
    };
    ports.backgroundItem = [] { return yorv::YorvBackgroundItem::on; };
    ports.findText = [] { return std::optional<std::string>(""); };  // the find bar, empty
    ports.presentSettings = [this](const std::string& tab) { settingsTabs.push_back(tab); };
    ports.onboardingQueue = background;
    ports.pageActionQueue = background;
    ports.appHome = home.path();
    ports.bundleId = "net.ombrel.vesk.yorv.test";
    FirstRunFlow::Options options;
    options.skillPlace = [this] {
      return shell::SkillInstall::Place{home.path(), home / "no-skills", {{"HOME", home / "user"}}};
    };
    options.executable = [](const std::string&) { return std::optional<std::string>(); };
    flow = FirstRunFlow::make(std::move(options));
    StatusWindowController::Flows flows;
    flow->fill(flows);
    controller = StatusWindowController::make(std::move(ports), std::move(flows));
    flow->attach(controller);
  }
  // A ready library with its sources approved and the finish page owed.
  void makeAtTheFinishPage() {
    status = managedStatus(yorv::YorvLibraryState::ready(3), "ok");
    FinishSetup::write(FinishSetup::Mark::pending, home.path());
    make();
    controller->refresh(true);
  }
  // Runs what is queued off the main queue, then its answers on the main queue.
  void settle() {
    while (background->pending() || queue->pending()) {
      background->runPending();
      queue->runPending();
    }
  }
  void post(const std::string& name, const nlohmann::json& body) {
    controller->receive({name, shell::PageWorld::page, true, body.dump(), true});
  }
  bool logged(const std::string& line) const { return std::ranges::find(log, line) != log.end(); }
  std::size_t indexOf(const std::string& line) const {
    return static_cast<std::size_t>(std::ranges::find(log, line) - log.begin());
  }
  std::size_t count(const std::string& op) const { return static_cast<std::size_t>(std::ranges::count(sent, op)); }
  std::string marker() const { return home.read(FinishSetup::relativeMarkerPath); }

  shelltest::ScratchFolder home;
  std::shared_ptr<shell::ManualExecutor> queue = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualTimers> timers = std::make_shared<shell::ManualTimers>();
  std::shared_ptr<shell::ManualExecutor> background = std::make_shared<shell::ManualExecutor>();
  double uptime = 500;
  windowtest::FakeWebView web;
  windowtest::FakeWorkspace workspace;
  windowtest::FakeDialogs dialogs;
  std::vector<std::string> log, sent, settingsTabs;
  std::vector<yorv::YorvRequest> requests;
  std::map<std::string, double> timeouts;
  std::map<YorvOp, std::function<Answer(const yorv::YorvRequest&)>> answers;
  yorv::YorvStatus status = managedStatus(yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::role), "absent");
  std::shared_ptr<FirstRunFlow> flow;
  std::shared_ptr<StatusWindowController> controller;
};

TEST_F(FirstRunFlowTest, TheSetupPageThenTheSourcesPageThenTheFinishPageThenTheLibrary) {
  make();
  controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 1u);
  EXPECT_TRUE(controller->setupPageShown);
  EXPECT_TRUE(logged("new library: wrote state/pages.json (show_every_page false, atlas and wiki on)"));
  EXPECT_TRUE(logged("library setup page shown (state: initializing)"));
  EXPECT_TRUE(std::filesystem::exists(yorv::YorvPages::path(home.path())));
  // Every refresh pushes the state; the page itself is loaded once. Until
  // the page has asked for something its function may not exist yet, so
  // only the latest state is kept for it, and goes out when it asks.
  status.libraryState = yorv::YorvLibraryState::failed(yorv::YorvLibraryPhase::migrations, "stopped");
  controller->refresh(true);
  EXPECT_EQ(web.shellPages.size(), 1u);
  EXPECT_FALSE(lastCall(web.scripts, "window.__veskSetup")) << "called before the page's script ran";
  post("veskOnboard", {{"id", 1}, {"action", "progress"}});
  ASSERT_EQ(std::ranges::count_if(web.scripts, [](const std::string& s) { return s.contains("__veskSetup"); }), 1);
  auto pushed = lastCall(web.scripts, "window.__veskSetup");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["id"], 0);
  EXPECT_EQ((*pushed)["state"], "failed");
  EXPECT_EQ((*pushed)["canRetry"], true);
  EXPECT_EQ((*pushed)["appHome"], home.path());
  settle();
  pushed = lastCall(web.scripts, "window.__veskSetup");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["id"], 1) << "the page's own request is answered";
  controller->refresh(true);
  pushed = lastCall(web.scripts, "window.__veskSetup");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["id"], 0) << "once the page has asked, a refresh's state goes out at once";

  // Ready, nothing approved: the sources step, whose first showing owes the
  // finish page.
  status.libraryState = yorv::YorvLibraryState::ready(3);
  controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 2u);
  EXPECT_TRUE(controller->sourcesPageShown);
  EXPECT_FALSE(controller->setupPageShown);
  EXPECT_TRUE(logged("onboarding step sources before the application"));
  EXPECT_LT(indexOf("onboarding step sources before the application"), indexOf("source approval page shown"));
  EXPECT_EQ(marker(), "{\"state\":\"pending\",\"version\":1}\n");
  controller->refresh(true);
  EXPECT_EQ(web.shellPages.size(), 2u) << "a page that is up is not loaded again";
  EXPECT_EQ(std::ranges::count(log, "onboarding step sources before the application"), 1) << "not once a poll";

  // Approved: the finish page, still owed.
  status.sourcesApproval = "ok";
  controller->refresh(true);
  ASSERT_EQ(web.shellPages.size(), 3u);
  EXPECT_TRUE(controller->finishPageShown);
  EXPECT_FALSE(controller->sourcesPageShown);
  EXPECT_TRUE(logged("finish setup shown"));
  EXPECT_EQ(count("open.page"), 0u);

  // A moved approval is asked again, and the log says why.
  status.sourcesApproval = "moved";
  status.sourcesApprovalReason = "The Codex folder moved.";
  controller->refresh(true);
  EXPECT_TRUE(logged("onboarding step sources: One of the folders you approved is not where it was. The Codex folder "
                     "moved."));
  EXPECT_TRUE(controller->sourcesPageShown);

  // Done: the library's own page.
  status.sourcesApproval = "ok";
  ASSERT_TRUE(FinishSetup::write(FinishSetup::Mark::done, home.path()));
  controller->refresh(true);
  EXPECT_FALSE(controller->sourcesPageShown || controller->finishPageShown || controller->setupPageShown);
  ASSERT_EQ(web.opened.size(), 1u);
  EXPECT_EQ(web.opened[0].first, "http://127.0.0.1:8123/today");

  // An attached library never sees the first-run pages.
  status.libraryMode = yorv::YorvLibraryMode::existing;
  status.sourcesApproval = "absent";
  const auto pages = web.shellPages.size();
  controller->refresh(true);
  EXPECT_EQ(web.shellPages.size(), pages);
  EXPECT_FALSE(controller->sourcesPageShown);
  EXPECT_EQ(count("open.page"), 2u);
}

TEST_F(FirstRunFlowTest, TryAgainRunsOffTheMainQueueWhileTheRefreshWaits) {
  status.libraryState = yorv::YorvLibraryState::failed(yorv::YorvLibraryPhase::migrations, "stopped");
  answers[YorvOp::libraryRetry] = [](const yorv::YorvRequest&) -> Answer {
    yorv::YorvResponse r(true);
    r.libraryState = yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::migrations);
    return r;
  };
  make();
  controller->refresh(true);
  post("veskOnboard", {{"id", 4}, {"action", "retry"}});
  EXPECT_TRUE(controller->onboardingBusy);
  EXPECT_EQ(count("library.retry"), 0u) << "nothing is asked on the main queue";
  const auto statuses = count("status");
  controller->refresh(true);
  EXPECT_EQ(count("status"), statuses) << "no refresh while the page's request is out";
  settle();
  EXPECT_FALSE(controller->onboardingBusy);
  EXPECT_EQ(timeouts["library.retry"], FirstRunFlow::librarySetupTimeout);
  auto reply = lastCall(web.scripts, "window.__veskSetup");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 4);
  EXPECT_EQ((*reply)["state"], "initializing");

  // Progress for a page that went while it was asked gets no reply.
  const auto scripts = web.scripts.size();
  post("veskOnboard", {{"id", 5}, {"action", "progress"}});
  controller->setupPageShown = false;
  settle();
  EXPECT_EQ(count("library.progress"), 1u);
  EXPECT_EQ(web.scripts.size(), scripts);
}

TEST_F(FirstRunFlowTest, MessagesThatDoNotDecodeOrArriveOffTheirPageAreDroppedWithTheirLine) {
  makeAtTheFinishPage();
  ASSERT_TRUE(controller->finishPageShown);
  const auto asked = sent.size();
  struct Row {
    const char* name;
    const char* handler;
    nlohmann::json body;
    const char* line;
  };
  const std::vector<Row> rows{
      {"attach without a library", "veskOnboard", {{"id", 1}, {"action", "attach"}},
       "onboarding sent a message this shell does not accept — dropped"},
      {"connect the wiki", "veskOnboard", {{"id", 1}, {"action", "connect"}, {"client", "wiki"}},
       "onboarding sent a message this shell does not accept — dropped"},
      {"topics with a number", "veskOnboard", {{"id", 1}, {"action", "topics"}, {"on", 1}},
       "onboarding sent a message this shell does not accept — dropped"},
      {"save without roots", "veskSources", {{"id", 1}, {"action", "save"}, {"roots", nlohmann::json::array()}},
       "the approval page sent a message this shell does not accept — dropped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    if (std::string(row.handler) == "veskSources") controller->sourcesPageShown = true;
    post(row.handler, row.body);
    EXPECT_TRUE(logged(row.line));
    EXPECT_FALSE(controller->onboardingBusy);
    controller->sourcesPageShown = false;
  }
  controller->finishPageShown = true;

  // A finish action while the window shows a web address, or another page.
  log.clear();
  web.url = "http://localhost:8123/today";
  post("veskOnboard", {{"id", 2}, {"action", "finishDone"}});
  EXPECT_TRUE(logged("a page message to veskOnboard came from a page that does not own it — dropped"));
  web.url = "about:blank";
  controller->finishPageShown = false;
  controller->setupPageShown = true;
  post("veskOnboard", {{"id", 2}, {"action", "finishDone"}});
  EXPECT_TRUE(logged("a Finish setup action arrived while the card was not shown — dropped"));
  settle();
  EXPECT_EQ(sent.size(), asked);
  EXPECT_EQ(marker(), FinishSetup::markerBytes(FinishSetup::Mark::pending));
  EXPECT_FALSE(FinishSetup::leftThisRun);
}

TEST_F(FirstRunFlowTest, TheSourcesPageLooksSavesWithTheExclusionsAndMovesOnAfterTheSave) {
  status = managedStatus(yorv::YorvLibraryState::ready(3), "absent");
  int discovers = 0;
  answers[YorvOp::sourcesDiscover] = [&](const yorv::YorvRequest&) -> Answer {
    yorv::YorvResponse r(true);
    r.sourcesReport = firstRunReport();
    r.sourcesDigest = "d" + std::to_string(++discovers);
    return r;
  };
  answers[YorvOp::sourcesWrite] = [](const yorv::YorvRequest& request) -> Answer {
    yorv::YorvResponse r(true);
    r.sources = request.sources;
    r.sourcesDigest = "written";
    return r;
  };
  answers[YorvOp::ingestStart] = [](const yorv::YorvRequest&) -> Answer {
    yorv::YorvResponse r(true);
    yorv::YorvLane lane;
    lane.health = yorv::YorvHealth::ready;
    r.ingest = lane;
    return r;
  };
  make();
  controller->refresh(true);
  ASSERT_TRUE(controller->sourcesPageShown);

  // Continue before anything was read: nothing is written.
  post("veskSources", {{"id", 1}, {"action", "save"}, {"roots", {{{"path", "/h/.claude/projects"}, {"enabled", true}}}}});
  settle();
  auto reply = lastCall(web.scripts, "window.__veskSources");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["headline"], "Nothing to save yet");
  EXPECT_EQ((*reply)["saved"], false);
  EXPECT_EQ(count("sources.write"), 0u);

  post("veskSources", {{"id", 2}, {"action", "discover"}});
  settle();
  reply = lastCall(web.scripts, "window.__veskSources");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 2);
  EXPECT_EQ((*reply)["roots"].size(), 2u);
  EXPECT_EQ(timeouts["sources.discover"], FirstRunFlow::sourcesTimeout);

  post("veskSources", {{"id", 3},
                       {"action", "save"},
                       {"roots",
                        {{{"path", "/h/.claude/projects"}, {"enabled", true}},
                         {{"path", "/h/.codex/sessions"}, {"enabled", false}}}},
                       {"excluded", {"/h/.claude/projects/alpha"}}});
  settle();
  ASSERT_EQ(count("sources.write"), 1u);
  const auto write = std::ranges::find_if(requests, [](const auto& r) { return r.op == YorvOp::sourcesWrite; });
  ASSERT_TRUE(write->sources);
  EXPECT_EQ(write->sources->excludedProjects, std::vector<std::string>{"/h/.claude/projects/alpha"});
  EXPECT_EQ(write->sourcesDigest, std::optional<std::string>("d1"));
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"sources.write", "ingest.start", "sources.discover"}))
      << "saved, reading started, then the list read again";
  reply = lastCall(web.scripts, "window.__veskSources");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 3);
  EXPECT_EQ((*reply)["saved"], true);
  EXPECT_TRUE(reply->contains("ingest"));
  EXPECT_TRUE(logged("sources approved — leaving onboarding for the application"));

  // The page stays up a moment, then the window moves on.
  const auto statuses = count("status");
  uptime += FirstRunFlow::sourcesLeaveAfter - 0.1;
  timers->fireDue();
  EXPECT_TRUE(controller->sourcesPageShown);
  status.sourcesApproval = "ok";
  uptime += 0.1;
  timers->fireDue();
  EXPECT_EQ(count("status"), statuses + 1);
  EXPECT_TRUE(controller->finishPageShown);

  // The page has no settings button here: a message asking for one is
  // dropped, and nothing is opened.
  controller->finishPageShown = false;
  controller->sourcesPageShown = true;
  post("veskSources", {{"id", 4}, {"action", "settings"}});
  EXPECT_TRUE(workspace.opened.empty());
  EXPECT_TRUE(logged("the approval page sent a message this shell does not accept \u2014 dropped"));
  EXPECT_EQ(background->pending(), 0u);
}

TEST_F(FirstRunFlowTest, TheFinishPageRefreshesTurnsTopicsOnConnectsAndLeavesForToday) {
  bool topicsOn = false;
  answers[YorvOp::entitiesStatus] = [&](const yorv::YorvRequest&) -> Answer {
    yorv::YorvResponse r(true);
    yorv::YorvEntitiesReport report;
    report.libraryMode = yorv::YorvLibraryMode::managed;
    report.enabled = topicsOn;
    r.entities = report;
    return r;
  };
  answers[YorvOp::entitiesSet] = [&](const yorv::YorvRequest& request) -> Answer {
    if (request.value == std::optional<std::string>("off")) return std::unexpected(std::string("no reply within 30s"));
    topicsOn = true;
    yorv::YorvResponse r(true);
    yorv::YorvEntitiesReport report;
    report.libraryMode = yorv::YorvLibraryMode::managed;
    report.enabled = true;
    report.note = "The model downloads once.";
    r.entities = report;
    return r;
  };
  answers[YorvOp::mcpRegister] = [](const yorv::YorvRequest&) -> Answer {
    yorv::YorvResponse r(false);
    r.error = "not now";
    return r;
  };
  makeAtTheFinishPage();
  ASSERT_TRUE(controller->finishPageShown);

  auto rowOf = [&](const std::string& id) {
    const auto reply = lastCall(web.scripts, "window.__veskFinish");
    for (const auto& row : (*reply)["rows"])
      if (row["id"] == id) return row;
    return nlohmann::json();
  };
  post("veskOnboard", {{"id", 1}, {"action", "finish"}});
  settle();
  auto reply = lastCall(web.scripts, "window.__veskFinish");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 1);
  EXPECT_FALSE(reply->contains("note"));
  EXPECT_EQ(rowOf("topics")["act"]["label"], "Turn on Topics");
  EXPECT_EQ(timeouts["mcp.status"], 20);
  EXPECT_EQ(timeouts["embed.status"], 30);

  post("veskOnboard", {{"id", 2}, {"action", "topics"}, {"on", true}});
  settle();
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["note"], (nlohmann::json{{"kind", "ok"}, {"headline", "Topics are on"},
                                              {"detail", "The model downloads once."},
                                              {"line", "Topics are on. The model downloads once."}}));
  EXPECT_EQ(timeouts["entities.set"], FirstRunFlow::topicsTimeout);
  EXPECT_EQ(rowOf("topics")["act"]["label"], "Turn off Topics");
  post("veskOnboard", {{"id", 3}, {"action", "topics"}, {"on", false}});
  settle();
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["note"]["headline"], "Topics did not change");
  EXPECT_EQ((*reply)["note"]["detail"], "no reply within 30s");

  // Semantic search opens Settings at once and says so.
  post("veskOnboard", {{"id", 4}, {"action", "semantic"}});
  EXPECT_EQ(settingsTabs, std::vector<std::string>{"semantic"});
  settle();
  EXPECT_EQ(lastCall(web.scripts, "window.__veskFinish").value()["note"]["headline"],
            "Semantic Search is open in Settings");

  // Connect waits while the library mode is not known, and asks nothing.
  controller->lastStatus->libraryModeResolved = false;
  post("veskOnboard", {{"id", 5}, {"action", "connect"}, {"client", "claude-code"}});
  settle();
  EXPECT_EQ(count("mcp.register"), 0u);
  EXPECT_EQ(lastCall(web.scripts, "window.__veskFinish").value()["note"]["kind"], "warn");
  // Known, it goes through the registration model; the helper's refusal
  // reaches the page and the log.
  controller->lastStatus->libraryModeResolved = true;
  post("veskOnboard", {{"id", 6}, {"action", "connect"}, {"client", "claude-code"}});
  settle();
  EXPECT_EQ(count("mcp.register"), 1u);
  // Connect may raise the keyring's password prompt: it waits out the
  // helper's limits for it.
  EXPECT_EQ(timeouts["mcp.register"],
            shell::HelperClient::waitFor(yorv::YorvRequest(YorvOp::mcpRegister), FirstRunFlow::registrationTimeout));
  EXPECT_GT(timeouts["mcp.register"], FirstRunFlow::registrationTimeout);
  EXPECT_TRUE(logged("finish setup: connect claude-code → failure"));
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["id"], 6);
  EXPECT_EQ((*reply)["note"]["kind"], "bad");
  EXPECT_EQ((*reply)["note"]["detail"], "not now");

  // "Open Ombrel Viraro": the marker says done, Today is the page to open,
  // and no reply comes.
  shell::ShellState elsewhere;
  elsewhere.location = *shell::AppLocation::of("/wiki", std::nullopt);
  controller->state() = elsewhere;
  const auto scripts = web.scripts.size();
  post("veskOnboard", {{"id", 7}, {"action", "finishDone"}});
  settle();
  EXPECT_TRUE(FinishSetup::leftThisRun);
  EXPECT_EQ(marker(), "{\"state\":\"done\",\"version\":1}\n");
  EXPECT_EQ(marker().size(), 29u);
  EXPECT_TRUE(logged("finish setup left — opening Today"));
  EXPECT_FALSE(controller->finishPageShown);
  EXPECT_EQ(shell::ShellStateStore::load(home.path()).location, shell::AppLocation::defaultLocation());
  EXPECT_EQ(web.scripts.size(), scripts);
  ASSERT_EQ(web.opened.size(), 1u);
  EXPECT_EQ(web.opened[0].first, "http://127.0.0.1:8123/today");
}

// The library stopped from the tray while the Finish page is up: the page
// is told at the next status, in the stopped page's words with Start, and
// its rows are those it had. Start on the page asks the helper as the
// tray's Start does; the page says starting, then nothing of the library
// once it runs. A Start that fails says why.
TEST_F(FirstRunFlowTest, TheFinishPageSaysTheLibraryIsStoppedStartsItAndSaysReadyAgain) {
  makeAtTheFinishPage();
  post("veskOnboard", {{"id", 1}, {"action", "finish"}});
  settle();
  auto reply = lastCall(web.scripts, "window.__veskFinish");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->contains("library"));
  const auto rows = (*reply)["rows"];
  auto calls = [&] { return std::ranges::count_if(web.scripts, [](const std::string& s) {
                       return s.starts_with("window.__veskFinish(");
                     }); };

  status.phase = yorv::YorvPhase::stopped;
  controller->refresh(true);
  EXPECT_TRUE(controller->finishPageShown);
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["id"], 0);
  EXPECT_EQ((*reply)["library"], (nlohmann::json{{"headline", "Ombrel Viraro is stopped."},
                                                 {"reason", "Nothing is running."},
                                                 {"start", "Start Ombrel Viraro"}}));
  EXPECT_EQ((*reply)["rows"], rows);
  EXPECT_FALSE(reply->contains("note"));
  // The same status again draws nothing.
  const auto drawn = calls();
  controller->refresh(true);
  EXPECT_EQ(calls(), drawn);

  // Start: the helper's start, then the status, which says starting.
  answers[YorvOp::start] = [&](const yorv::YorvRequest&) -> Answer {
    status.phase = yorv::YorvPhase::starting;
    return yorv::YorvResponse(true);
  };
  post("veskOnboard", {{"id", 2}, {"action", "start"}});
  settle();
  EXPECT_EQ(count("start"), 1u);
  EXPECT_EQ(timeouts["start"], FirstRunFlow::runtimeTimeout);
  EXPECT_TRUE(logged("finish setup asked for start"));
  EXPECT_TRUE(logged("start -> ok=true"));
  EXPECT_LT(indexOf("finish setup asked for start"), indexOf("start -> ok=true"));
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["id"], 2);
  EXPECT_FALSE(reply->contains("note"));
  EXPECT_EQ((*reply)["library"], (nlohmann::json{{"headline", "Starting\u2026"},
                                                 {"reason", "Ombrel Viraro is opening your library."}}));

  // Running: ready again, with no words of the library's.
  status.phase = yorv::YorvPhase::ready;
  controller->refresh(true);
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["id"], 0);
  EXPECT_FALSE(reply->contains("library"));
  EXPECT_EQ((*reply)["rows"], rows);

  // Stopped again, and Start fails: the reason comes back, Start stays.
  status.phase = yorv::YorvPhase::stopped;
  controller->refresh(true);
  answers[YorvOp::start] = [](const yorv::YorvRequest&) -> Answer {
    return std::unexpected(std::string("no reply within 60s"));
  };
  post("veskOnboard", {{"id", 3}, {"action", "start"}});
  settle();
  reply = lastCall(web.scripts, "window.__veskFinish");
  EXPECT_EQ((*reply)["id"], 3);
  EXPECT_EQ((*reply)["note"]["headline"], "Ombrel Viraro did not start");
  EXPECT_EQ((*reply)["note"]["detail"], "no reply within 60s");
  EXPECT_EQ((*reply)["library"]["start"], "Start Ombrel Viraro");
  EXPECT_TRUE(logged("start did not reach the helper: no reply within 60s"));
}

TEST_F(FirstRunFlowTest, AMarkerThatCannotBeWrittenStillLeavesTheCardForThisRun) {
  makeAtTheFinishPage();
  ASSERT_TRUE(controller->finishPageShown);
  // The marker's path is a folder now: it reads as pending and cannot be replaced.
  std::filesystem::remove(home / FinishSetup::relativeMarkerPath);
  std::filesystem::create_directories(home / FinishSetup::relativeMarkerPath + "/x");
  post("veskOnboard", {{"id", 1}, {"action", "finishDone"}});
  settle();
  EXPECT_TRUE(logged("finish setup: could not write " + home.path() +
                     "/state/finish-setup.json; the card shows again at the next launch"));
  EXPECT_TRUE(logged("finish setup left — opening Today"));
  EXPECT_EQ(FinishSetup::read(home.path()), FinishSetup::Mark::pending);
  controller->refresh(true);
  EXPECT_FALSE(controller->finishPageShown);
  EXPECT_EQ(web.opened.size(), 1u);
}

TEST_F(FirstRunFlowTest, AnAttachThatWorkedLeavesTheExistingLibraryPageAndWorkForAGoneWindowIsDropped) {
  status = managedStatus(yorv::YorvLibraryState::ready(3), "ok");
  answers[YorvOp::libraryAttach] = [](const yorv::YorvRequest&) -> Answer {
    yorv::YorvResponse r(true);
    yorv::YorvLibraryReport report;
    report.mode = yorv::YorvLibraryMode::existing;
    report.recorded = true;
    r.library = report;
    return r;
  };
  make();
  flow->showOnboarding(false);
  EXPECT_TRUE(logged("onboarding shown (welcome step: true, on a managed library: false)"));
  ASSERT_TRUE(controller->onboardingShown);
  flow->showOnboarding(false);
  EXPECT_EQ(web.shellPages.size(), 1u) << "shown once unless forced";
  flow->showLibrarySetup();
  EXPECT_EQ(web.shellPages.size(), 2u);
  EXPECT_TRUE(logged("window raised"));
  const nlohmann::json library{{"corpusRoot", "/srv/lib"}, {"host", "localhost"}, {"port", " 5432 "},
                               {"database", "vesk"}, {"user", "me"}};
  post("veskOnboard", {{"id", 9}, {"action", "attach"}, {"library", library}, {"password", "s3cret"}});
  settle();
  const auto attach = std::ranges::find_if(requests, [](const auto& r) { return r.op == YorvOp::libraryAttach; });
  ASSERT_NE(attach, requests.end());
  EXPECT_EQ(attach->value, std::optional<std::string>("s3cret"));
  auto reply = lastCall(web.scripts, "window.__veskOnboard");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 9);
  EXPECT_EQ((*reply)["library"]["recorded"], true);
  EXPECT_TRUE(logged("attached — leaving onboarding for the application"));
  uptime += FirstRunFlow::attachLeavesAfter;
  timers->fireDue();
  EXPECT_FALSE(controller->onboardingShown);
  EXPECT_EQ(web.opened.size(), 1u);

  // A page's work queued while the window goes: nothing is asked, nothing answered.
  controller->sourcesPageShown = true;
  web.url = "about:blank";
  controller->navigation().loadedURL.reset();
  post("veskSources", {{"id", 1}, {"action", "discover"}});
  const auto asked = sent.size();
  controller.reset();
  settle();
  EXPECT_EQ(sent.size(), asked);
}

}  // namespace firstruntest

namespace firstruntest {

// "Choose Library…" on a ready library: the library choice stays through
// every refresh (the window becoming active refreshes) until the person goes
// to a page, which then opens there.
TEST_F(FirstRunFlowTest, TheLibraryChoiceThePersonOpenedStaysUntilTheyGoToAPage) {
  status = managedStatus(yorv::YorvLibraryState::ready(3), "ok");
  make();
  controller->refresh(true);
  ASSERT_EQ(web.opened.size(), 1u) << "the library page of a ready library";
  flow->showLibrarySetup();
  ASSERT_TRUE(controller->onboardingShown);
  const auto pages = web.shellPages.size();
  for (int i = 0; i < 3; ++i) {
    controller->refresh(true);
    controller->refresh(false);
  }
  EXPECT_TRUE(controller->onboardingShown);
  EXPECT_EQ(web.shellPages.size(), pages);
  EXPECT_EQ(web.opened.size(), 1u) << "no refresh reloads the library page over the choice";

  controller->show("/search");
  EXPECT_FALSE(controller->onboardingShown);
  ASSERT_EQ(web.opened.size(), 2u);
  EXPECT_EQ(web.opened.back().first, "http://127.0.0.1:8123/search");
}

// Every way out of the library choice leads back to the library the app is
// on: its Cancel, History › Back, a Go item and the tray; the library page is
// loaded afresh (the choice's page replaced it). Back is offered on the
// choice, and on the library page only where it leads to a page of it.
TEST_F(FirstRunFlowTest, CancelBackAndTheGoItemsLeadFromTheLibraryChoiceBackToTheLibrary) {
  status = managedStatus(yorv::YorvLibraryState::ready(3), "ok");
  make();
  controller->refresh(true);
  ASSERT_EQ(web.opened.size(), 1u);
  const std::string library = web.opened.back().first;
  // Right after the first run, Back would only reach the shell's own pages.
  web.back = "data:text/html;charset=UTF-8,%3C!doctype%20html%3E";
  EXPECT_FALSE(controller->validate({"goBack:", std::nullopt})) << "no page of the library to go back to";
  web.back = "about:blank";
  EXPECT_FALSE(controller->validate({"goBack:", std::nullopt}));
  web.back = "http://127.0.0.1:9999/today";
  EXPECT_FALSE(controller->validate({"goBack:", std::nullopt})) << "a port that is not the library's";
  web.back = "http://127.0.0.1:8123/today";
  EXPECT_TRUE(controller->validate({"goBack:", std::nullopt}));

  struct Way {
    const char* name;
    std::function<void()> leave;
    std::string opens;  // the page the library opens at
  };
  const std::vector<Way> ways{
      {"Cancel", [&] { post("veskOnboard", {{"id", 3}, {"action", "cancel"}}); }, library},
      {"Back", [&] { controller->perform({"goBack:", std::nullopt}); }, library},
      {"a Go item", [&] { controller->perform({"goToLocation:", "/search"}); }, "http://127.0.0.1:8123/search"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Back to Today before each way, so each names where it leads.
    controller->state().location = shell::AppLocation::defaultLocation();
    flow->showLibrarySetup();
    ASSERT_TRUE(controller->onboardingShown);
    web.back = library;  // what the engine's history holds, a port no longer pinned
    EXPECT_TRUE(controller->validate({"goBack:", std::nullopt})) << "Back leads back to the library";
    EXPECT_FALSE(controller->validate({"goForward:", std::nullopt}));
    EXPECT_TRUE(controller->validate({"goToLocation:", "/search"})) << "the Go items lead back";
    const auto opened = web.opened.size();
    way.leave();
    EXPECT_FALSE(controller->onboardingShown);
    ASSERT_EQ(web.opened.size(), opened + 1) << "the library page is loaded again";
    EXPECT_EQ(web.opened.back().first, way.opens);
    EXPECT_TRUE(web.history.empty()) << "the engine's own Back is not used from the choice";
  }
  EXPECT_TRUE(logged("library choice left \u2014 back to the library at /today"));
  EXPECT_TRUE(logged("library choice left \u2014 back to the library at /search"));

  // Left while the choice's own request is out: the library is not held
  // for a page no longer shown.
  flow->showLibrarySetup();
  post("veskOnboard", {{"id", 6}, {"action", "status"}});
  ASSERT_TRUE(controller->onboardingBusy);
  const auto before = web.opened.size();
  controller->perform({"goBack:", std::nullopt});
  EXPECT_FALSE(controller->onboardingShown);
  EXPECT_EQ(web.opened.size(), before + 1) << "the library page is loaded while the request is out";
  settle();
  EXPECT_EQ(web.opened.size(), before + 1);

  // A Cancel from another of the shell's pages is dropped.
  const auto opened = web.opened.size();
  flow->showSourcesPage();
  post("veskOnboard", {{"id", 4}, {"action", "cancel"}});
  EXPECT_EQ(web.opened.size(), opened);
  EXPECT_TRUE(controller->sourcesPageShown);

  // A Cancel that carries a library is no Cancel.
  flow->showLibrarySetup();
  post("veskOnboard", {{"id", 5}, {"action", "cancel"}, {"library", nlohmann::json::object()}});
  EXPECT_TRUE(controller->onboardingShown);
  EXPECT_TRUE(logged("onboarding sent a message this shell does not accept \u2014 dropped"));
}

// "Use this library" still out when the person leaves the choice: its answer
// is not shown on the page they went to. A switch the helper refused leaves
// the app where they returned; one the helper made is said in an alert and
// the library page is loaded again, now the new library's. A choice opened
// afresh meanwhile is not answered by the old one's request either.
TEST_F(FirstRunFlowTest, AUseThisLibraryAnsweredAfterTheChoiceWasLeftIsNotAppliedToThePageUp) {
  status = managedStatus(yorv::YorvLibraryState::ready(3), "ok");
  bool helperSwitches = true;
  answers[YorvOp::libraryAttach] = [&](const yorv::YorvRequest&) -> Answer {
    if (!helperSwitches) {
      yorv::YorvResponse refused(false);
      refused.error = "the library refused the password";
      return refused;
    }
    yorv::YorvResponse r(true);
    yorv::YorvLibraryReport report;
    report.mode = yorv::YorvLibraryMode::existing;
    report.recorded = true;
    r.library = report;
    return r;
  };
  make();
  controller->refresh(true);
  ASSERT_EQ(web.opened.size(), 1u);
  const nlohmann::json library{{"corpusRoot", "/srv/lib"}, {"host", "localhost"}, {"port", 5432},
                               {"database", "vesk"}, {"user", "me"}};
  const auto onboardReplies = [&] {
    return std::ranges::count_if(web.scripts, [](const std::string& s) { return s.contains("__veskOnboard"); });
  };
  const std::string switched = "Ombrel Viraro switched to the library you chose.";

  struct Way {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Way> ways{
      {"Cancel", [&] { post("veskOnboard", {{"id", 2}, {"action", "cancel"}}); }},
      {"Back", [&] { controller->perform({"goBack:", std::nullopt}); }},
      {"a Go item", [&] { controller->perform({"goToLocation:", "/search"}); }},
  };
  for (const bool switches : {false, true}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.name) + (switches ? ", the helper switches" : ", the helper refuses"));
      helperSwitches = switches;
      dialogs.alerts.clear();
      flow->showLibrarySetup();
      post("veskOnboard", {{"id", 1}, {"action", "attach"}, {"library", library}, {"password", "pw"}});
      ASSERT_TRUE(controller->onboardingBusy);
      way.leave();
      ASSERT_FALSE(controller->onboardingShown);
      const auto opened = web.opened.size();
      const auto replies = onboardReplies();
      settle();
      uptime += FirstRunFlow::attachLeavesAfter;
      timers->fireDue();
      settle();
      EXPECT_EQ(onboardReplies(), replies) << "the library page is not handed the choice's answer";
      EXPECT_FALSE(controller->onboardingShown);
      if (!switches) {
        EXPECT_EQ(web.opened.size(), opened) << "the library they returned to stays";
        EXPECT_TRUE(dialogs.alerts.empty());
        EXPECT_TRUE(logged("an answer of a library choice no longer shown \u2014 dropped"));
        continue;
      }
      EXPECT_EQ(web.opened.size(), opened + 1) << "the library the app is on now is loaded";
      ASSERT_EQ(dialogs.alerts.size(), 1u);
      EXPECT_EQ(dialogs.alerts[0].message, switched);
      EXPECT_TRUE(dialogs.alerts[0].informative.contains("Choose Library\u2026 in Settings \u203a Library"));
    }
  }

  // The choice opened again before the first one's switch came back: the new
  // page stays up and gets no answer it did not ask for; the switch is said.
  helperSwitches = true;
  dialogs.alerts.clear();
  flow->showLibrarySetup();
  post("veskOnboard", {{"id", 7}, {"action", "attach"}, {"library", library}, {"password", "pw"}});
  flow->showLibrarySetup();
  const auto pages = web.shellPages.size();
  const auto replies = onboardReplies();
  settle();
  uptime += FirstRunFlow::attachLeavesAfter;
  timers->fireDue();
  EXPECT_TRUE(controller->onboardingShown);
  EXPECT_EQ(web.shellPages.size(), pages);
  EXPECT_EQ(onboardReplies(), replies);
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].message, switched);
}

}  // namespace firstruntest
