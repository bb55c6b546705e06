// The Integrations pane's presenter on a scripted model and manual queues:
// one action at a time across every row, what is locked meanwhile, what each
// result leaves to copy, the wiki command, folders, the notify switch and
// the scan's publication failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <tuple>

#include "../../support/ScratchFolder.hpp"
#include "clock/ShellClock.hpp"
#include "connections/AgentCredentials.hpp"
#include "YorvCopy.hpp"
#include "helperclient/HelperClient.hpp"
#include "health/AgentConnectionsReading.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "integrations/pane/MCPSettingsPresenter.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

using shell::ConnectionIntent;
using shell::ConnectionRowPlan;
using shell::MCPRegistrationResult;
using shell::MCPSettingsPresenter;
using shell::PaneTone;
using yorv::YorvMCPClient;
using Action = ConnectionRowPlan::Action;

namespace presentertest {

MCPRegistrationResult resultOf(MCPRegistrationResult::Kind kind, std::string headline, std::string detail = "Done.") {
  MCPRegistrationResult r;
  r.kind = kind;
  r.headline = std::move(headline);
  r.detail = std::move(detail);
  return r;
}

yorv::YorvMCPClientStatus statusOf(std::string client, bool registered, std::string launcher = "/opt/vesk/vesk-mcp") {
  yorv::YorvMCPClientStatus s;
  s.client = std::move(client);
  s.registered = registered;
  s.launcherPath = std::move(launcher);
  s.mayWrite = false;
  return s;
}

class ScriptedPaneModel : public shell::MCPPaneModel {
 public:
  std::vector<std::string> calls;
  std::deque<MCPRegistrationResult> results;  // for the actions, in order
  MCPRegistrationResult refreshResult = resultOf(MCPRegistrationResult::Kind::ok, "Ready");
  std::vector<yorv::YorvMCPClientStatus> statuses;
  std::vector<std::tuple<ConnectionIntent, YorvMCPClient, std::string>> intents;
  std::optional<std::string> intentFailure;
  shell::MCPRegistrationModel::SavedScanRoots roots;
  std::optional<std::string> snapshot;

  MCPRegistrationResult next(std::string call) {
    calls.push_back(std::move(call));
    if (results.empty()) return resultOf(MCPRegistrationResult::Kind::ok, "Done");
    auto r = results.front();
    results.pop_front();
    return r;
  }
  MCPRegistrationResult refresh() override { return refreshResult; }
  // The person's Refresh at a locked row: counted, and the helper's list
  // after it, when the test scripts one.
  int unlockingRefreshes = 0;
  std::optional<std::vector<yorv::YorvMCPClientStatus>> afterUnlocking;
  MCPRegistrationResult refreshUnlocking() override {
    ++unlockingRefreshes;
    if (afterUnlocking) statuses = *afterUnlocking;
    return refreshResult;
  }
  std::vector<yorv::YorvMCPClientStatus> clients() const override { return statuses; }
  MCPRegistrationResult connect(YorvMCPClient c) override { return next("connect " + raw(c)); }
  MCPRegistrationResult test(YorvMCPClient c) override { return next("test " + raw(c)); }
  MCPRegistrationResult rotate(YorvMCPClient c) override { return next("rotate " + raw(c)); }
  MCPRegistrationResult remove(YorvMCPClient c) override { return next("remove " + raw(c)); }
  MCPRegistrationResult setWrite(YorvMCPClient c, bool on) override {
    return next("write " + raw(c) + (on ? " on" : " off"));
  }
  MCPRegistrationResult turnOnWiki() override { return next("wiki on"); }
  MCPRegistrationResult turnOffWiki() override { return next("wiki off"); }
  std::string skillsLine(YorvMCPClient c) override { return "skills of " + raw(c); }
  std::expected<void, std::string> recordIntent(ConnectionIntent intent, YorvMCPClient c, const std::string& path,
                                                double) override {
    if (intentFailure) return std::unexpected(*intentFailure);
    intents.emplace_back(intent, c, path);
    return {};
  }
  std::string scannedConfigPath(YorvMCPClient c) override { return "/home/me/scanned-" + raw(c); }
  std::optional<std::string> readScanSnapshot() override { return snapshot; }
  std::map<YorvMCPClient, std::string> launched;  // run/mcp-connects.json
  std::optional<std::string> launcherLastStarted(YorvMCPClient c) override {
    const auto at = launched.find(c);
    return at == launched.end() ? std::nullopt : std::optional(at->second);
  }
  shell::MCPRegistrationModel::SavedScanRoots saveScanRoots(const std::vector<std::string>&) override { return roots; }

 private:
  static std::string raw(YorvMCPClient c) { return std::string(yorv::rawValue(c)); }
};

struct PresenterBench : ::testing::Test {
  shelltest::ScratchFolder home;
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> background = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<ScriptedPaneModel> model = std::make_shared<ScriptedPaneModel>();
  std::vector<std::string> copied, logged, revealed;
  std::vector<bool> scans;  // the manual flag of every scan request
  std::optional<std::expected<void, std::string>> notifySaved;
  std::optional<std::optional<bool>> permission;
  std::vector<bool> answered;
  int draws = 0;
  std::optional<shell::AgentConnectionsReading> reading;  // the library's
  std::shared_ptr<MCPSettingsPresenter> pane;

  void SetUp() override { shell::MainQueue::install(main); }
  void TearDown() override {
    pane.reset();
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }

  void start() {
    MCPSettingsPresenter::Ports ports;
    ports.model = model;
    ports.background = background;
    ports.requestScan = [this](bool manual) { scans.push_back(manual); };
    ports.now = [] { return 1'797'000'000.0; };
    ports.home = [this] { return home.path(); };
    ports.noticePath = [this] { return home / "state/connection-notice.json"; };
    ports.reading = [this] { return reading; };
    ports.setNotify = [this](bool, std::function<void(std::expected<void, std::string>)> done) {
      done(notifySaved.value_or(std::expected<void, std::string>()));
    };
    ports.askPermission = [this](std::function<void(std::optional<bool>)> done) {
      done(permission.value_or(std::optional<bool>()));
    };
    ports.permissionAnswered = [this](bool granted) { answered.push_back(granted); };
    ports.copy = [this](const std::string& text) { copied.push_back(text); };
    ports.reveal = [this](const std::string& path) { revealed.push_back(path); };
    ports.log = [this](const std::string& line) { logged.push_back(line); };
    pane = MCPSettingsPresenter::make(ports, [this](const shell::MCPPaneView&) { ++draws; });
    pane->start();
  }
  // Runs the background work, then its return to the main queue.
  void settle() {
    background->runPending();
    main->runPending();
  }
  const shell::MCPRowView& row(YorvMCPClient c) { return pane->view().rows.at(c); }
  bool anyEnabled() {
    const auto& v = pane->view();
    bool any = v.wiki.enabled || v.wiki.pushEnabled || v.wiki.copyCommandEnabled;
    for (const auto& [c, r] : v.rows) any = any || r.enabled || r.copyEnabled || r.writeEnabled;
    return any;
  }
};

TEST_F(PresenterBench, OneActionAtATimeLocksEveryRowAndUnlocksOnlyWhatMayChange) {
  auto codex = statusOf("codex", true);
  codex.mayWrite = true;
  model->statuses = {statusOf("claude-code", false), codex, statusOf("wiki", true)};
  start();
  EXPECT_EQ(pane->view().pathLabel, "launcher: /opt/vesk/vesk-mcp");
  EXPECT_EQ(logged.front(), "mcp settings: ok \u2014 Ready");
  EXPECT_TRUE(row(YorvMCPClient::codex).writeEnabled);

  pane->connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result, (shell::PaneText{"Connecting\u2026", PaneTone::secondary}));
  EXPECT_FALSE(anyEnabled()) << "every control of both rows and of the wiki row is locked";
  pane->rotate(YorvMCPClient::codex);
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "") << "the second click leaves no working text";
  settle();
  EXPECT_EQ(model->calls, std::vector<std::string>{"connect claude-code"}) << "and no second model call";
  EXPECT_EQ(scans, std::vector<bool>{true});

  EXPECT_FALSE(pane->busy());
  EXPECT_TRUE(row(YorvMCPClient::codex).enabled);
  EXPECT_TRUE(row(YorvMCPClient::codex).writeEnabled);
  EXPECT_FALSE(row(YorvMCPClient::claudeCode).writeEnabled) << "not registered: the switch stays locked";
  EXPECT_FALSE(row(YorvMCPClient::claudeCode).copyEnabled) << "no instructions to copy";
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result, (shell::PaneText{"Done. Done.", PaneTone::ok}));
  EXPECT_EQ(row(YorvMCPClient::claudeCode).skills, "skills of claude-code");
  EXPECT_EQ(logged.back(), "mcp settings claude-code: ok \u2014 Done");

  // Now Rotate runs.
  pane->rotate(YorvMCPClient::codex);
  settle();
  EXPECT_EQ(model->calls.back(), "rotate codex");
}

TEST_F(PresenterBench, ConnectRecordsTheChoiceUnlessItFailedAndAFailedRecordIsOnlyLogged) {
  start();
  model->results = {resultOf(MCPRegistrationResult::Kind::failure, "Not connected"),
                    resultOf(MCPRegistrationResult::Kind::warning, "Connected, partly")};
  pane->connect(YorvMCPClient::codex);
  settle();
  EXPECT_TRUE(model->intents.empty());
  EXPECT_EQ(row(YorvMCPClient::codex).result.tone, PaneTone::failure);
  pane->connect(YorvMCPClient::codex);
  settle();
  ASSERT_EQ(model->intents.size(), 1u);
  EXPECT_EQ(model->intents[0], std::make_tuple(ConnectionIntent::enabled, YorvMCPClient::codex,
                                               std::string("/home/me/scanned-codex")));

  model->intentFailure = "no machine key";
  model->results = {resultOf(MCPRegistrationResult::Kind::ok, "Connected")};
  pane->connect(YorvMCPClient::claudeCode);
  settle();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, "Connected. Done.") << "the shown result is unchanged";
  EXPECT_NE(std::find(logged.begin(), logged.end(), "mcp connect claude-code: the choice was not saved \u2014 no machine key"),
            logged.end());
}

// A Connect still running after a few seconds may be waiting on the keyring's
// password prompt: its line says so until the result comes; a quick one
// never shows it.
TEST_F(PresenterBench, AConnectThatWaitsSaysItMayBeWaitingForTheKeyring) {
  auto timers = std::make_shared<shell::ManualTimers>();
  shell::MainTimer::install(timers);
  double uptime = 100;
  shell::ShellClock::setUptime([&] { return uptime; });
  start();
  pane->connect(YorvMCPClient::claudeCode);
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, "Connecting\u2026");
  uptime += MCPSettingsPresenter::keyringNoteAfter;
  timers->fireDue();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, MCPSettingsPresenter::keyringNote);
  settle();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, "Done. Done.");

  pane->rotate(YorvMCPClient::codex);
  settle();
  uptime += MCPSettingsPresenter::keyringNoteAfter;
  timers->fireDue();
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "Done. Done.");
  EXPECT_EQ(timers->armed(), 0u);
  shell::ShellClock::setUptime({});
  shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
}

TEST_F(PresenterBench, CopyPrefersWhatTheLastResultHandedOverAndKeepsIt) {
  start();
  auto handed = resultOf(MCPRegistrationResult::Kind::warning, "Do it by hand");
  handed.instructions = "codex mcp add vesk-memory";
  handed.credentialInstructions = "rm the old key";
  model->results = {handed};
  pane->remove(YorvMCPClient::codex);
  settle();
  EXPECT_EQ(pane->pendingInstructions().at(YorvMCPClient::codex), "codex mcp add vesk-memory\n\nrm the old key");
  EXPECT_TRUE(row(YorvMCPClient::codex).copyEnabled);
  EXPECT_TRUE(row(YorvMCPClient::codex).visible.at(Action::copyInstructions));

  pane->copyInstructions(YorvMCPClient::codex);
  EXPECT_EQ(copied, std::vector<std::string>{"codex mcp add vesk-memory\n\nrm the old key"});
  EXPECT_EQ(row(YorvMCPClient::codex).result,
            (shell::PaneText{"Copied. Paste it into a Codex session or follow it yourself; it contains no secret.",
                             PaneTone::ok}));
  EXPECT_TRUE(pane->pendingInstructions().contains(YorvMCPClient::codex)) << "Copied keeps them";

  // A result with neither text clears them; nothing is left to copy.
  pane->test(YorvMCPClient::codex);
  settle();
  EXPECT_FALSE(pane->pendingInstructions().contains(YorvMCPClient::codex));
  EXPECT_FALSE(row(YorvMCPClient::codex).copyEnabled);
  pane->copyInstructions(YorvMCPClient::codex);
  EXPECT_EQ(copied.size(), 1u);
}

TEST_F(PresenterBench, TheWikiRowQuotesItsCommandAndHidesWhatDoesNotApply) {
  model->statuses = {statusOf("wiki", true, "/opt/My Apps/vesk-mcp")};
  start();
  const auto& wiki = pane->view().wiki;
  EXPECT_EQ(wiki.command, std::optional<std::string>("\"/opt/My Apps/vesk-mcp\" wiki"));
  EXPECT_FALSE(wiki.turnOnVisible);
  EXPECT_TRUE(wiki.turnOffVisible);
  EXPECT_TRUE(wiki.copyCommandEnabled);
  pane->copyWikiCommand();
  EXPECT_EQ(copied, std::vector<std::string>{"\"/opt/My Apps/vesk-mcp\" wiki"});
  EXPECT_EQ(wiki.result, (shell::PaneText{"Copied. Paste it into a terminal, then add pull.", PaneTone::ok}));

  // A failed refresh after the next action hides Turn off too.
  model->refreshResult = resultOf(MCPRegistrationResult::Kind::failure, "The helper refused");
  pane->turnOffWiki();
  EXPECT_EQ(wiki.result.text, "Turning off\u2026");
  settle();
  EXPECT_EQ(model->calls, std::vector<std::string>{"wiki off"});
  EXPECT_FALSE(wiki.turnOnVisible);
  EXPECT_FALSE(wiki.turnOffVisible);
  EXPECT_EQ(wiki.state.tone, PaneTone::warning);
  EXPECT_FALSE(wiki.pushEnabled);
  EXPECT_EQ(logged.back(), "wiki settings: ok \u2014 Done");

  // Unregistered: no command, nothing to copy.
  model->statuses = {statusOf("wiki", false)};
  model->refreshResult = resultOf(MCPRegistrationResult::Kind::ok, "Ready");
  pane->turnOnWiki();
  settle();
  EXPECT_FALSE(wiki.command);
  EXPECT_TRUE(wiki.turnOnVisible);
  EXPECT_FALSE(wiki.turnOffVisible);
  EXPECT_FALSE(wiki.copyCommandEnabled);
}

TEST_F(PresenterBench, TagsMapToClientsAndAnythingPastTheLastIsTheWiki) {
  EXPECT_EQ(MCPSettingsPresenter::client(0), YorvMCPClient::claudeCode);
  EXPECT_EQ(MCPSettingsPresenter::client(1), YorvMCPClient::codex);
  EXPECT_EQ(MCPSettingsPresenter::client(2), YorvMCPClient::wiki);
  EXPECT_EQ(MCPSettingsPresenter::client(3), YorvMCPClient::wiki);
  start();
  pane->toggleWrite(MCPSettingsPresenter::client(3), true);
  EXPECT_EQ(pane->view().wiki.result.text, "Allowing writes\u2026");
  settle();
  EXPECT_EQ(model->calls, std::vector<std::string>{"write wiki on"});
}

TEST_F(PresenterBench, RefreshSaysItIsCheckingAndAsksAManualScanEvenWhileBusy) {
  start();
  pane->test(YorvMCPClient::claudeCode);
  pane->refreshScan(YorvMCPClient::codex);
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "Checking Codex's configuration\u2026");
  EXPECT_EQ(scans, std::vector<bool>{true});
  settle();
  EXPECT_EQ(model->calls, std::vector<std::string>{"test claude-code"});

  pane->refreshScan(YorvMCPClient::codex);
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "Refreshing\u2026");
  settle();
  EXPECT_EQ(scans, (std::vector<bool>{true, true}));
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "Ready. Done.");
}

// A helper that gives no reply is said once, in one sentence with the
// connection's reason, whatever the action; the log keeps the headline.
TEST_F(PresenterBench, AHelperThatGivesNoReplyIsSaidInOneSentence) {
  model.reset();
  auto live = std::make_shared<shell::LiveMCPPaneModel>([](const yorv::YorvRequest& request) {
    return std::expected<yorv::YorvResponse, std::string>(
        std::unexpected(shell::HelperClient::noReplySentence(shell::HelperClient::waitFor(request, 20))));
  });
  MCPSettingsPresenter::Ports ports;
  ports.model = live;
  ports.background = background;
  ports.requestScan = [](bool) {};
  ports.now = [] { return 1'797'000'000.0; };
  ports.home = [this] { return home.path(); };
  ports.noticePath = [this] { return home / "state/connection-notice.json"; };
  ports.reading = [] { return std::nullopt; };
  ports.log = [this](const std::string& line) { logged.push_back(line); };
  pane = MCPSettingsPresenter::make(ports, [](const shell::MCPPaneView&) {});
  pane->start();
  EXPECT_EQ(logged.front(), "mcp settings: failure \u2014 Ombrel Viraro's helper did not answer");

  pane->connect(YorvMCPClient::codex);
  settle();
  EXPECT_EQ(row(YorvMCPClient::codex).result,
            (shell::PaneText{"Ombrel Viraro's helper did not answer: no reply on its socket within 260s.",
                             PaneTone::failure}));
  EXPECT_EQ(logged.back(), "mcp settings codex: failure \u2014 Ombrel Viraro's helper did not answer");

  pane->toggleWrite(YorvMCPClient::claudeCode, true);
  settle();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result,
            (shell::PaneText{"Ombrel Viraro did not answer: no reply on its socket within 260s.", PaneTone::failure}));
}

// Only a failure's lower-case reason finishes its headline after a colon; a
// detail that opens with a name, as the launcher test's does, stays a
// sentence of its own whatever the kind.
TEST_F(PresenterBench, AResultsDetailJoinsItsHeadlineByKind) {
  struct Row {
    MCPRegistrationResult result;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {resultOf(MCPRegistrationResult::Kind::ok, "Launcher and library responded",
                "viraro_search returned 0 results in 9 ms, through /l."),
       "Launcher and library responded. viraro_search returned 0 results in 9 ms, through /l."},
      {resultOf(MCPRegistrationResult::Kind::warning, "Launcher and library responded, partly",
                "viraro_search returned 1 result in 9 ms, through /l."),
       "Launcher and library responded, partly. viraro_search returned 1 result in 9 ms, through /l."},
      {resultOf(MCPRegistrationResult::Kind::failure, "The launcher test failed", "the launcher exited 1 (9 ms)"),
       "The launcher test failed: the launcher exited 1 (9 ms)."},
      {resultOf(MCPRegistrationResult::Kind::failure, "The helper refused", "Nothing changed."),
       "The helper refused. Nothing changed."},
  };
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shown);
    model->results = {r.result};
    pane->test(YorvMCPClient::codex);
    settle();
    EXPECT_EQ(row(YorvMCPClient::codex).result.text, r.shown);
  }
}

TEST_F(PresenterBench, NotNowSavesTheChoiceAndAsksABackgroundScan) {
  start();
  pane->notNow(YorvMCPClient::codex);
  settle();
  EXPECT_EQ(row(YorvMCPClient::codex).result.text,
            "Saved. Ombrel Viraro won't suggest connecting Codex on this computer. Connect still works whenever you "
            "want it.");
  EXPECT_EQ(scans, std::vector<bool>{false});
  model->intentFailure = "the record is unreadable";
  pane->notNow(YorvMCPClient::codex);
  settle();
  EXPECT_EQ(row(YorvMCPClient::codex).result, (shell::PaneText{"Not saved: the record is unreadable.", PaneTone::failure}));
}

TEST_F(PresenterBench, ChosenFoldersAreCountedAndRefusedOnesNamed) {
  start();
  model->roots.saved = {"/home/me/work"};
  pane->foldersChosen({"/home/me/work"});
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result,
            (shell::PaneText{"Folders saved. Checking .mcp.json in 1 folder.", PaneTone::ok}));
  model->roots.saved = {"/a", "/b"};
  model->roots.refused = {"/Volumes/usb"};
  pane->foldersChosen({"/a", "/b", "/Volumes/usb"});
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result,
            (shell::PaneText{"Folders saved. Checking .mcp.json in 2 folders. Not added, because each is a link, "
                             "external, in a cloud folder or unreadable: /Volumes/usb.",
                             PaneTone::warning}));
  model->roots.written = std::unexpected("the disk is full");
  pane->foldersChosen({"/a"});
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result,
            (shell::PaneText{"Folders not saved: the disk is full.", PaneTone::failure}));
  EXPECT_EQ(scans, (std::vector<bool>{false, false, false}));
}

TEST_F(PresenterBench, TheNotifySwitchSnapsBackToTheRecordWhenItCannotBeSaved) {
  home.write("state/connection-notice.json", R"({"notify":false})");
  start();
  EXPECT_FALSE(pane->view().notify);
  notifySaved = std::unexpected("the folder is read-only");
  pane->toggleNotify(true);
  EXPECT_FALSE(pane->view().notify);
  EXPECT_EQ(logged.back(), "connections notice: the switch was not saved \u2014 the folder is read-only");

  pane->askForNotifications();
  EXPECT_EQ(logged.back(), "connections notice: this build cannot ask for notifications");
  EXPECT_TRUE(answered.empty());
  EXPECT_TRUE(pane->view().allowNotificationsEnabled);
  permission = std::optional<bool>(false);
  pane->askForNotifications();
  EXPECT_EQ(answered, std::vector<bool>{false});
}

TEST_F(PresenterBench, ButtonsFollowTheRowPlanAndAPublicationFailureWithoutReasonShowsInBothRows) {
  start();
  const auto planned = ConnectionRowPlan::actions(std::nullopt, std::nullopt, false);
  for (const auto& [action, visible] : row(YorvMCPClient::codex).visible)
    EXPECT_EQ(visible, std::find(planned.begin(), planned.end(), action) != planned.end())
        << ConnectionRowPlan::rawValue(action);

  shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didFailToPublish);
  const std::string line =
      "The last check couldn't save its result: no reason given. What is shown is from the check before it.";
  for (auto c : {YorvMCPClient::claudeCode, YorvMCPClient::codex})
    EXPECT_NE(row(c).times.find(line), std::string::npos) << row(c).times;
  shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didScan);
  EXPECT_EQ(row(YorvMCPClient::codex).times.find(line), std::string::npos);

  // Gone presenters hear nothing more.
  pane.reset();
  shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didScan);
}

TEST_F(PresenterBench, RevealPrefersAnEntryThatNeedsALookThenTheScannedFile) {
  nlohmann::json snapshot = {
      {"scan_gen", 1},
      {"clients",
       {{"codex",
         {{"status", "ok"},
          {"profile", {{"config_path", "/home/me/.codex/config.toml"}}},
          {"user_entries", {{{"name", "vesk-memory"}, {"kind", "ours"}, {"config_path", "/home/me/.codex/config.toml"}}}},
          {"project_entries",
           {{{"name", "old"}, {"kind", "stale-ours"}, {"config_path", "/home/me/p/.mcp.json"}, {"project", "/home/me/p"}}}}}},
        {"claude-code", {{"status", "ok"}, {"profile", {{"config_path", "/home/me/.claude.json"}}}}}}}};
  model->snapshot = snapshot.dump();
  start();
  pane->reveal(YorvMCPClient::codex);
  pane->reveal(YorvMCPClient::claudeCode);
  pane->reveal(YorvMCPClient::wiki);
  EXPECT_EQ(revealed, (std::vector<std::string>{"/home/me/p/.mcp.json", "/home/me/.claude.json"}));
}

}  // namespace presentertest

namespace presentertest {

// A row's result line speaks of the client as it was when the line came:
// no "Ready" under a locked keyring, a Refresh whose keyring prompt was
// cancelled says so at that row, and once the client's state changes (the
// keyring unlocked meanwhile) the old line goes.
TEST_F(PresenterBench, AResultLineNeverStandsUnderALaterStateOfItsClient) {
  yorv::YorvMCPClientStatus locked;
  locked.client = "claude-code";
  locked.credential = "locked";
  locked.unknownReason =
      std::string("the keyring would not return the claude-code credential: ") + yorv::YorvCopy::keyringPromptCancelled;
  yorv::YorvMCPClientStatus codex;
  codex.client = "codex";
  codex.registered = true;
  model->statuses = {locked, codex};
  start();

  // Refresh at the locked row: the prompt was answered with Cancel, so the
  // helper still lists it locked.
  pane->refreshScan(YorvMCPClient::claudeCode);
  settle();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, std::string(MCPSettingsPresenter::refreshPromptCancelled) + ".");
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.tone, PaneTone::failure);
  // Another action that went well at the locked row says nothing under it.
  pane->test(YorvMCPClient::claudeCode);
  settle();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, "");
  // Refresh at a healthy row keeps its own line.
  pane->refreshScan(YorvMCPClient::codex);
  settle();
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "Ready. Done.");

  pane->refreshScan(YorvMCPClient::claudeCode);
  settle();
  ASSERT_FALSE(row(YorvMCPClient::claudeCode).result.text.empty());
  // Unlocked outside the app: the clients the app heard of change, and the
  // line of the locked moment goes; the healthy row's line stays.
  auto unlocked = locked;
  unlocked.credential.reset();
  unlocked.registered = true;
  shell::AgentCredentialStore::update({unlocked, codex});
  main->runPending();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, "");
  EXPECT_EQ(row(YorvMCPClient::codex).result.text, "Ready. Done.");
  shell::AgentCredentialStore::update({});
}

// The helper's word on Claude Code in each state the app knows it in.
yorv::YorvMCPClientStatus claudeAs(shell::AgentClientState::Kind kind, std::optional<bool> mayWrite = true,
                                   std::string reason = "the keyring is locked and may not ask for its password now") {
  auto s = statusOf("claude-code", kind == shell::AgentClientState::Kind::connected);
  s.mayWrite = mayWrite;
  if (kind == shell::AgentClientState::Kind::locked) {
    s.credential = "locked";
    s.unknownReason = "the keyring would not return the claude-code credential: " + reason;
  }
  if (kind == shell::AgentClientState::Kind::missing) s.credential = "missing";
  return s;
}

// Refresh at Claude Code's row, the app's newest word on it being "locked",
// whatever the pane's own model last listed: the keyring is asked once, and
// the row blames a Cancel only when the helper says a prompt was put up and
// not answered; without a prompt it keeps saying the keyring is locked.
TEST_F(PresenterBench, RefreshAtALockedRowAsksTheKeyringOnceAndBlamesACancelOnlyAfterAPromptWasCancelled) {
  using Kind = shell::AgentClientState::Kind;
  const std::string cancelled = std::string(MCPSettingsPresenter::refreshPromptCancelled) + ".";
  const std::string lockedSentence = shell::AgentClientState{YorvMCPClient::claudeCode, Kind::locked}.sentence();
  struct Case {
    const char* what;
    Kind modelListed;  // what the pane's own model last heard
    Kind shared;       // the app's newest word (the keyring watch, the Finish page)
    std::optional<Kind> after;  // the helper's word after the Refresh; nothing: not asked to unlock
    std::string afterReason;
    int prompts;
    std::string result, headline;
  } cases[] = {
      {"locked, the model's list stale, answered", Kind::connected, Kind::locked, Kind::connected, "", 1,
       "Ready. Done.", "Connected."},
      {"locked, the model's list current, answered", Kind::locked, Kind::locked, Kind::connected, "", 1,
       "Ready. Done.", "Connected."},
      {"locked, the model's list stale, cancelled", Kind::connected, Kind::locked, Kind::locked,
       yorv::YorvCopy::keyringPromptCancelled, 1, cancelled, lockedSentence},
      {"locked, the model's list current, cancelled", Kind::locked, Kind::locked, Kind::locked,
       yorv::YorvCopy::keyringPromptCancelled, 1, cancelled, lockedSentence},
      {"locked, no prompt could be put up", Kind::locked, Kind::locked, Kind::locked,
       "the keyring is locked and may not ask for its password now", 1, "", lockedSentence},
      // No change of state: the library's words, here that it has none yet.
      {"connected: nothing to unlock", Kind::connected, Kind::connected, std::nullopt, "", 0, "Ready. Done.",
       "Checking\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model = std::make_shared<ScriptedPaneModel>();
    model->refreshResult = resultOf(MCPRegistrationResult::Kind::ok, "Ready");
    model->statuses = {claudeAs(c.modelListed), statusOf("codex", true)};
    start();
    shell::AgentCredentialStore::update({claudeAs(c.shared), statusOf("codex", true)});
    if (c.after) model->afterUnlocking = std::vector{claudeAs(*c.after, true, c.afterReason), statusOf("codex", true)};
    pane->refreshScan(YorvMCPClient::claudeCode);
    settle();
    EXPECT_EQ(model->unlockingRefreshes, c.prompts);
    EXPECT_EQ(row(YorvMCPClient::claudeCode).result.text, c.result);
    // After a change, what the library's check would say is not in: the
    // headline is the client's state's own sentence.
    EXPECT_EQ(row(YorvMCPClient::claudeCode).headline.text, c.headline);
    pane.reset();
    shell::AgentCredentialStore::update({});
  }
}

// The scan of one generation: each client's configuration holds this app's
// entry, but Claude Code's when it was taken out.
std::string scanOf(int generation, bool claudeEntry = true) {
  nlohmann::json client = {{"status", "ok"},
                           {"profile", {{"config_path", "/home/me/.claude.json"}}},
                           {"user_entries",
                            {{{"name", "vesk-memory"},
                              {"kind", "ours"},
                              {"code", "our_launcher"},
                              {"config_path", "/home/me/.claude.json"}}}}};
  auto without = client;
  without["user_entries"] = nlohmann::json::array();
  return nlohmann::json{{"schema", 2},
                        {"scan_gen", generation},
                        {"scanned_at", "2026-12-15T10:00:00Z"},
                        {"clients", {{"claude-code", claudeEntry ? client : without}, {"codex", client}}}}
      .dump();
}

// The library's check computed from the scan of one generation.
shell::AgentConnectionsReading libraryOf(int generation, const std::string& claude, const std::string& codex) {
  shell::AgentConnectionsReading r;
  r.scanGen = generation;
  for (const auto& [client, state] : {std::pair{"claude-code", claude}, std::pair{"codex", codex}}) {
    shell::AgentConnectionClientReading c;
    c.client = client;
    c.state = state;
    c.severity = state == "fault_unregistered_entry" ? shell::AgentConnectionSeverity::fault
                                                     : shell::AgentConnectionSeverity::green;
    r.clients[client] = c;
  }
  return r;
}

// The library answers a check the health poller sends now.
void libraryAnswers(std::optional<shell::AgentConnectionsReading>& reading, shell::AgentConnectionsReading now) {
  const auto ask = shell::AgentConnectionsStore::ask();
  reading = std::move(now);
  shell::AgentConnectionsStore::update(reading);
  shell::AgentConnectionsStore::answer(ask);
}

std::vector<Action> shownActions(const shell::MCPRowView& row) {
  std::vector<Action> out;
  for (const auto& [action, visible] : row.visible)
    if (visible) out.push_back(action);
  return out;
}

// The keyring locked, unlocked and the credential deleted, as the app hears
// of it with no click in this pane: each change asks the library's check
// again at once, and until the library answers a check sent after the
// change, the headline is the client's state's own sentence, never what the
// library said before it. Where the library says the same fact the state's
// words stand; the buttons follow the state, not the library's last words.
TEST_F(PresenterBench, AChangeOfAClientMakesTheLibrarysCheckStaleUntilTheLibraryAnswersAgain) {
  using Kind = shell::AgentClientState::Kind;
  int freshAsked = 0;
  auto& center = shell::LocalNotifications::center();
  const auto fresh =
      center.addObserver(std::string(shell::AgentConnectionsStore::freshReadingRequested), [&] { ++freshAsked; });
  model->snapshot = scanOf(5);
  reading = libraryOf(5, "waiting_first_use", "waiting_first_use");
  model->statuses = {claudeAs(Kind::connected), statusOf("codex", true)};
  start();
  auto headline = [&] { return row(YorvMCPClient::claudeCode).headline.text; };
  auto hear = [&](Kind kind) { shell::AgentCredentialStore::update({claudeAs(kind, false), statusOf("codex", true)}); };
  const std::string waiting = "Connected. Waiting for Claude Code to use it.";
  const auto sentence = [](Kind kind) { return shell::AgentClientState{YorvMCPClient::claudeCode, kind}.sentence(); };
  const std::vector<Action> connectAndRefresh = {Action::connect, Action::refresh};
  ASSERT_EQ(headline(), waiting);
  ASSERT_EQ(freshAsked, 0);

  // Locked: said at once; the library's "credential not known" says the
  // same and changes no word and no button.
  hear(Kind::locked);
  EXPECT_EQ(freshAsked, 1);
  EXPECT_EQ(headline(), sentence(Kind::locked));
  EXPECT_EQ(shownActions(row(YorvMCPClient::claudeCode)), connectAndRefresh);
  libraryAnswers(reading, libraryOf(5, "credential_unknown", "waiting_first_use"));
  EXPECT_EQ(headline(), sentence(Kind::locked));
  EXPECT_EQ(shownActions(row(YorvMCPClient::claudeCode)), connectAndRefresh);
  EXPECT_EQ(row(YorvMCPClient::codex).headline.text, "Connected. Waiting for Codex to use it.");

  // Unlocked: the library still says "not known" and a check sent before
  // the unlock answers after it; neither is the library's word on now.
  const auto early = shell::AgentConnectionsStore::ask();
  hear(Kind::connected);
  EXPECT_EQ(freshAsked, 2);
  EXPECT_EQ(headline(), sentence(Kind::connected));
  shell::AgentConnectionsStore::answer(early);
  EXPECT_EQ(headline(), sentence(Kind::connected));
  EXPECT_EQ(row(YorvMCPClient::claudeCode).headline.tone, PaneTone::label);
  // The check sent after it answers: the library's words again.
  libraryAnswers(reading, libraryOf(5, "waiting_first_use", "waiting_first_use"));
  EXPECT_EQ(headline(), waiting);

  // The credential deleted: the state's sentence, also once the library
  // has seen the entry without a credential.
  hear(Kind::missing);
  EXPECT_EQ(freshAsked, 3);
  EXPECT_EQ(headline(), sentence(Kind::missing));
  const auto goneActions = shownActions(row(YorvMCPClient::claudeCode));
  libraryAnswers(reading, libraryOf(5, "fault_unregistered_entry", "waiting_first_use"));
  EXPECT_EQ(headline(), sentence(Kind::missing));
  EXPECT_EQ(row(YorvMCPClient::claudeCode).headline.tone, PaneTone::warning);
  // Its entry still starts the launcher: Connect gives it a credential
  // again, Remove takes the entry out.
  EXPECT_EQ(shownActions(row(YorvMCPClient::claudeCode)),
            (std::vector<Action>{Action::connect, Action::remove, Action::refresh}));
  EXPECT_EQ(goneActions, shownActions(row(YorvMCPClient::claudeCode))) << "no button came with the library's word";

  // Connected again, then removed from another window: the library's
  // "Connected. Waiting…" of before is not said of a removed client, also
  // not by a check sent before the removal that answers after it, nor by
  // one of a scan from before its entry was taken out.
  hear(Kind::connected);
  libraryAnswers(reading, libraryOf(5, "waiting_first_use", "waiting_first_use"));
  ASSERT_EQ(headline(), waiting);
  const auto beforeRemoval = shell::AgentConnectionsStore::ask();
  hear(Kind::notConnected);
  EXPECT_EQ(freshAsked, 5);
  EXPECT_EQ(headline(), sentence(Kind::notConnected));
  EXPECT_EQ(shownActions(row(YorvMCPClient::claudeCode)), connectAndRefresh);
  shell::AgentConnectionsStore::answer(beforeRemoval);
  EXPECT_EQ(headline(), sentence(Kind::notConnected));
  libraryAnswers(reading, libraryOf(5, "waiting_first_use", "waiting_first_use"));
  EXPECT_EQ(headline(), sentence(Kind::notConnected));
  // A scan published while the entry was still there (the helper forgets
  // the client before its entry goes) settles nothing; one that finds it
  // gone does, once the library has checked it.
  model->snapshot = scanOf(6);
  center.post(shell::MCPConnectionScanScheduler::didScan);
  libraryAnswers(reading, libraryOf(6, "waiting_first_use", "waiting_first_use"));
  EXPECT_EQ(headline(), sentence(Kind::notConnected));
  model->snapshot = scanOf(7, false);
  center.post(shell::MCPConnectionScanScheduler::didScan);
  EXPECT_EQ(headline(), sentence(Kind::notConnected));
  libraryAnswers(reading, libraryOf(7, "not_connected_active", "waiting_first_use"));
  EXPECT_EQ(headline(), "Not connected. You use Claude Code on this computer.");

  center.removeObserver(fresh);
  shell::AgentCredentialStore::update({});
  shell::AgentConnectionsStore::update(std::nullopt);
}

// Another client's Connect or Remove restarts the library's web process,
// which has no reading to give for a while, awaited or not: a row whose own
// findings did not change keeps what the library said of it last, never
// "Updating…" nor that the library's check follows. Its launcher connecting
// then asks the library again, whose word moves the headline on.
TEST_F(PresenterBench, ARowKeepsTheLibrarysLastWordsWhileTheLibraryRestartsForAnotherClient) {
  using Kind = shell::AgentClientState::Kind;
  int freshAsked = 0;
  auto& center = shell::LocalNotifications::center();
  const auto fresh =
      center.addObserver(std::string(shell::AgentConnectionsStore::freshReadingRequested), [&] { ++freshAsked; });
  model->snapshot = scanOf(5);
  reading = libraryOf(5, "waiting_first_use", "connected_active");
  model->statuses = {claudeAs(Kind::connected), statusOf("codex", true)};
  start();
  const std::string waiting = "Connected. Waiting for Claude Code to use it.";
  ASSERT_EQ(row(YorvMCPClient::claudeCode).headline.text, waiting);
  reading.reset();
  pane->redrawConnections();
  EXPECT_EQ(row(YorvMCPClient::claudeCode).headline.text, waiting);
  EXPECT_EQ(row(YorvMCPClient::codex).headline.text, "Connected, and Codex is using it.");
  // A scan that finds the same of both changes nothing either.
  model->snapshot = scanOf(6);
  center.post(shell::MCPConnectionScanScheduler::didScan);
  EXPECT_EQ(row(YorvMCPClient::claudeCode).headline.text, waiting);

  // Claude Code's launcher connects: the library is asked again, and its
  // answer is said.
  auto used = claudeAs(Kind::connected);
  used.lastConnect = "2026-12-18T06:00:00Z";
  const int before = freshAsked;
  shell::AgentCredentialStore::update({used, statusOf("codex", true)});
  EXPECT_EQ(freshAsked, before + 1);
  libraryAnswers(reading, libraryOf(6, "connected_active", "connected_active"));
  EXPECT_EQ(row(YorvMCPClient::claudeCode).headline.text, "Connected, and Claude Code is using it.");

  center.removeObserver(fresh);
  shell::AgentCredentialStore::update({});
  shell::AgentConnectionsStore::update(std::nullopt);
}

// Codex connected from another window (the Finish page) while the pane is
// open: the pane hears the new state, then that Codex's configuration
// changed, and asks a scan of it; until a scan asked after the change has
// published and the library has answered on it, the row says "Connected.",
// never the library's earlier "Not connected.".
TEST_F(PresenterBench, AConnectElsewhereIsSaidAtOnceAndTheLibrarysWordsFollowOnceItHasCheckedTheNewConfiguration) {
  auto codexOff = statusOf("codex", false);
  model->snapshot = scanOf(5);
  reading = libraryOf(5, "waiting_first_use", "not_connected_idle");
  model->statuses = {claudeAs(shell::AgentClientState::Kind::connected), codexOff};
  start();
  auto headline = [&] { return row(YorvMCPClient::codex).headline.text; };
  // The library's "Not connected." is the state's fact: said in its words.
  const shell::AgentClientState notConnected{YorvMCPClient::codex, shell::AgentClientState::Kind::notConnected};
  EXPECT_EQ(headline(), notConnected.sentence());

  // The helper registers Codex (the keyring watch hears it first), then
  // Connect writes its configuration.
  shell::AgentCredentialStore::update({claudeAs(shell::AgentClientState::Kind::connected), statusOf("codex", true)});
  EXPECT_EQ(headline(), "Connected.");
  shell::MCPRegistrationModel::configurationChanged(YorvMCPClient::codex);
  main->runPending();
  EXPECT_EQ(scans, std::vector<bool>{true}) << "one scan, which runs Codex's own tool";
  // The library answers before any scan of the new configuration.
  libraryAnswers(reading, libraryOf(5, "waiting_first_use", "not_connected_idle"));
  EXPECT_EQ(headline(), "Connected.");
  // A scan that was already running publishes; the one asked follows it.
  model->snapshot = scanOf(6);
  shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didScan,
                                           {{shell::MCPConnectionScanScheduler::followedKey, "yes"}});
  libraryAnswers(reading, libraryOf(6, "waiting_first_use", "not_connected_idle"));
  EXPECT_EQ(headline(), "Connected.");
  model->snapshot = scanOf(7);
  shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didScan);
  EXPECT_EQ(headline(), "Connected.");
  libraryAnswers(reading, libraryOf(7, "waiting_first_use", "waiting_first_use"));
  EXPECT_EQ(headline(), "Connected. Waiting for Codex to use it.");
  shell::AgentCredentialStore::update({});
  shell::AgentConnectionsStore::update(std::nullopt);
}

// The pane left open while Claude Code is used, taken out and connected
// again: its headline follows the use (the library is asked again at once),
// Remove takes its times with it, and Codex's row, whose client nothing
// happened to, stays as it was through every rescan the changes ask for.
TEST_F(PresenterBench, AnOpenPaneFollowsOneClientsUseAndRemovalAndLeavesTheOtherRowAsItWas) {
  using Kind = shell::AgentClientState::Kind;
  int freshAsked = 0;
  auto& center = shell::LocalNotifications::center();
  const auto fresh =
      center.addObserver(std::string(shell::AgentConnectionsStore::freshReadingRequested), [&] { ++freshAsked; });
  model->snapshot = scanOf(5);
  reading = libraryOf(5, "waiting_first_use", "waiting_first_use");
  const auto codex = statusOf("codex", true);
  model->statuses = {claudeAs(Kind::connected), codex};
  start();
  const auto& claude = row(YorvMCPClient::claudeCode);
  ASSERT_EQ(claude.headline.text, "Connected. Waiting for Claude Code to use it.");
  const shell::MCPRowView codexRow = row(YorvMCPClient::codex);
  const auto timesSay = [&](const std::string& line) { return claude.times.find(line) != std::string::npos; };
  ASSERT_TRUE(timesSay("Launcher last started: never")) << claude.times;

  // A Claude Code session starts its launcher: the helper records it and the
  // app hears of it with no click.
  const std::string used = "2026-12-11T10:31:25Z";  // earlier on the bench's day
  model->launched[YorvMCPClient::claudeCode] = used;
  auto usedStatus = claudeAs(Kind::connected);
  usedStatus.lastConnect = used;
  shell::AgentCredentialStore::update({usedStatus, codex});
  EXPECT_EQ(freshAsked, 1) << "the library is asked again";
  EXPECT_EQ(claude.headline.text, "Connected.") << "no longer waiting for a first use";
  const std::string local = shell::ConnectionFindings::when(used, true);
  EXPECT_NE(local, used);
  EXPECT_TRUE(timesSay("Launcher last started: " + local)) << claude.times;
  EXPECT_EQ(claude.state.text.find(used), std::string::npos) << "one time format in the row";
  EXPECT_NE(claude.state.text.find("last connect " + local), std::string::npos) << claude.state.text;
  auto answered = libraryOf(5, "connected_active", "waiting_first_use");
  answered.clients["claude-code"].lastReachedAt = used;
  libraryAnswers(reading, answered);
  EXPECT_EQ(claude.headline.text, "Connected, and Claude Code is using it.");
  EXPECT_TRUE(timesSay("Last bridge check-in: " + local)) << claude.times;
  EXPECT_EQ(row(YorvMCPClient::codex), codexRow);

  // Removed in this pane: the scan it asks for finds Claude Code's entry
  // gone and Codex's as it was.
  model->statuses = {claudeAs(Kind::notConnected), codex};
  pane->remove(YorvMCPClient::claudeCode);
  settle();
  model->snapshot = scanOf(6, false);
  center.post(shell::MCPConnectionScanScheduler::didScan);
  EXPECT_EQ(row(YorvMCPClient::codex), codexRow) << "no Updating\u2026, no times not known yet";
  answered = libraryOf(6, "not_connected_active", "waiting_first_use");
  answered.clients["claude-code"].lastReachedAt = used;
  libraryAnswers(reading, answered);
  EXPECT_TRUE(timesSay("Last bridge check-in: never")) << claude.times;
  EXPECT_TRUE(timesSay("Launcher last started: never")) << claude.times;
  EXPECT_EQ(row(YorvMCPClient::codex), codexRow);

  // Connected again: the old times do not come back with it.
  model->statuses = {usedStatus, codex};
  pane->connect(YorvMCPClient::claudeCode);
  settle();
  model->snapshot = scanOf(7);
  center.post(shell::MCPConnectionScanScheduler::didScan);
  answered = libraryOf(7, "waiting_first_use", "waiting_first_use");
  answered.clients["claude-code"].lastReachedAt = used;
  libraryAnswers(reading, answered);
  EXPECT_EQ(claude.headline.text, "Connected. Waiting for Claude Code to use it.");
  EXPECT_TRUE(timesSay("Last bridge check-in: never")) << claude.times;
  EXPECT_TRUE(timesSay("Launcher last started: never")) << claude.times;
  EXPECT_EQ(row(YorvMCPClient::codex), codexRow);

  center.removeObserver(fresh);
  shell::AgentCredentialStore::update({});
  shell::AgentConnectionsStore::update(std::nullopt);
}

// A write switch shows what was saved with the credential, also while the
// keyring keeps both locked (the helper then reads the switch as off); only
// whether it may be changed follows the lock.
TEST_F(PresenterBench, AWriteSwitchKeepsItsSavedValueAcrossALock) {
  using Kind = shell::AgentClientState::Kind;
  model->statuses = {claudeAs(Kind::connected, true), statusOf("codex", true)};
  start();
  const auto& claude = row(YorvMCPClient::claudeCode);
  EXPECT_TRUE(claude.writeOn);
  EXPECT_TRUE(claude.writeEnabled);
  shell::AgentCredentialStore::update({claudeAs(Kind::locked, false), statusOf("codex", true)});
  EXPECT_TRUE(claude.writeOn);
  EXPECT_FALSE(claude.writeEnabled);
  EXPECT_EQ(claude.writeNote, shell::MCPRowState::lockedSwitchNote);
  shell::AgentCredentialStore::update({claudeAs(Kind::connected, true), statusOf("codex", true)});
  EXPECT_TRUE(claude.writeOn);
  EXPECT_TRUE(claude.writeEnabled);
  // Turned off while readable: the lock keeps the new value.
  shell::AgentCredentialStore::update({claudeAs(Kind::connected, false), statusOf("codex", true)});
  shell::AgentCredentialStore::update({claudeAs(Kind::locked, false), statusOf("codex", true)});
  EXPECT_FALSE(claude.writeOn);
  shell::AgentCredentialStore::update({});
}

}  // namespace presentertest
