// The Integrations pane offscreen inside the Settings window, on a scripted
// registration model: a click locks every row until its work is done, the
// rows draw the helper's word, Copy instructions and Copy command fill the
// clipboard, and the window is kept as a screenshot. Beside it, the Finish
// page in the main window and the tray's menu follow the same change of a
// client with it.
#include "qt/integrations/MCPSettingsWindowController.hpp"

#include "connections/AgentConnections.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"

#include "connections/AgentClientState.hpp"
#include "connections/AgentCredentials.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/MCPRegistrationStore.hpp"
#include "integrations/pane/ConnectionFindings.hpp"
#include "product/AppHomePath.hpp"
#include "queues/SerialQueue.hpp"
#include "status/YorvStatusItemController.hpp"
#include "window/FirstRunFlow.hpp"

#include "qt/QtMainQueue.hpp"
#include "qt/QtMainTimers.hpp"
#include "qt/settings/SettingsWindowController.hpp"
#include "qt/status/QtStatusItem.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "support/WidgetTestSupport.hpp"

#include "YorvRequest.hpp"
#include "YorvResponse.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QCheckBox>
#include <QClipboard>
#include <QColor>
#include <QFileDialog>
#include <QLabel>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

namespace integrationspanetest {

using shell::ConnectionRowPlan;
using shell::MCPRegistrationResult;
using shell::qt::MCPSettingsWindowController;
using widgettest::keepGrab;
using widgettest::waitUntil;
using yorv::YorvMCPClient;
using Action = ConnectionRowPlan::Action;

MCPRegistrationResult said(MCPRegistrationResult::Kind kind, std::string headline, std::string detail) {
  MCPRegistrationResult r;
  r.kind = kind;
  r.headline = std::move(headline);
  r.detail = std::move(detail);
  return r;
}

// A model whose Connect waits until the test lets it go.
class HeldPaneModel : public shell::MCPPaneModel {
 public:
  mutable std::mutex lock;
  std::vector<std::string> calls;
  std::vector<yorv::YorvMCPClientStatus> statuses;
  std::shared_future<void> release;

  MCPRegistrationResult note(const std::string& call) {
    std::lock_guard g(lock);
    calls.push_back(call);
    return said(MCPRegistrationResult::Kind::ok, "Done", "It worked.");
  }
  MCPRegistrationResult refresh() override { return said(MCPRegistrationResult::Kind::ok, "Ready", "2 clients."); }
  std::vector<yorv::YorvMCPClientStatus> clients() const override { return statuses; }
  MCPRegistrationResult connect(YorvMCPClient) override {
    release.wait();
    note("connect");
    auto r = said(MCPRegistrationResult::Kind::warning, "Connected, partly", "Paste the command yourself.");
    r.instructions = "claude mcp add vesk-memory -- /opt/vesk/vesk-mcp claude-code";
    return r;
  }
  MCPRegistrationResult test(YorvMCPClient) override { return note("test"); }
  MCPRegistrationResult rotate(YorvMCPClient) override { return note("rotate"); }
  MCPRegistrationResult remove(YorvMCPClient) override { return note("remove"); }
  MCPRegistrationResult setWrite(YorvMCPClient, bool on) override { return note(on ? "write on" : "write off"); }
  MCPRegistrationResult turnOnWiki() override { return note("wiki on"); }
  MCPRegistrationResult turnOffWiki() override { return note("wiki off"); }
  std::string skillsLine(YorvMCPClient) override { return "skills: vesk-memory installed"; }
  std::expected<void, std::string> recordIntent(shell::ConnectionIntent, YorvMCPClient, const std::string&,
                                                double) override {
    return {};
  }
  std::string scannedConfigPath(YorvMCPClient) override { return "/home/me/.claude.json"; }
  std::optional<std::string> readScanSnapshot() override { return std::nullopt; }
  std::optional<std::string> launcherLastStarted(YorvMCPClient) override { return std::nullopt; }
  shell::MCPRegistrationModel::SavedScanRoots saveScanRoots(const std::vector<std::string>& paths) override {
    shell::MCPRegistrationModel::SavedScanRoots roots;
    roots.saved = paths;
    return roots;
  }
};

yorv::YorvMCPClientStatus statusOf(std::string client, bool registered) {
  yorv::YorvMCPClientStatus s;
  s.client = std::move(client);
  s.registered = registered;
  s.launcherPath = "/opt/Vesk Apps/vesk-mcp";
  s.mayWrite = true;
  s.scopes = {"read", "write"};
  return s;
}

// The main queue and timers on Qt's loop, and a home of the test's own.
class IntegrationsPaneQtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::MainQueue::install(std::make_shared<shell::qt::QtMainQueue>(qApp));
    shell::MainTimer::install(std::make_shared<shell::qt::QtMainTimers>(qApp));
    std::filesystem::create_directories(home);
  }
  void TearDown() override {
    std::filesystem::remove_all(home);
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
    shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
  }
  // The presenter's ports over `model` in this home.
  shell::MCPSettingsPresenter::Ports portsOver(std::shared_ptr<shell::MCPPaneModel> model) const {
    shell::MCPSettingsPresenter::Ports ports;
    ports.model = std::move(model);
    ports.home = [home = home] { return home.string(); };
    ports.noticePath = [home = home] { return (home / "connection-notice.json").string(); };
    ports.requestScan = [](bool) {};
    ports.reveal = [](const std::string&) {};
    ports.log = [](const std::string&) {};
    return ports;
  }
  // The pane in the Settings window, on its tab.
  static std::unique_ptr<shell::qt::SettingsWindowController> inSettings(MCPSettingsWindowController& pane) {
    std::map<shell::SettingsTab, shell::qt::SettingsPane> panes;
    panes[shell::SettingsTab::integrations] = {[&pane] { return pane.takeContent(); },
                                               [&pane] { pane.presenter().redrawConnections(); }, {}};
    auto window = std::make_unique<shell::qt::SettingsWindowController>(panes);
    window->present(shell::SettingsTab::integrations);
    return window;
  }
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("yorv-integrations-" + std::to_string(::getpid()));
};

TEST_F(IntegrationsPaneQtTest, AClickLocksEveryRowUntilItsWorkIsDoneAndTheCopiesReachTheClipboard) {
  auto model = std::make_shared<HeldPaneModel>();
  std::promise<void> go;
  model->release = go.get_future().share();
  model->statuses = {statusOf("claude-code", false), statusOf("codex", true), statusOf("wiki", true)};
  std::vector<std::string> scans, revealed, logged;
  auto ports = portsOver(model);
  ports.reading = [] { return std::nullopt; };
  ports.requestScan = [&](bool manual) { scans.push_back(manual ? "manual" : "background"); };
  ports.reveal = [&](const std::string& path) { revealed.push_back(path); };
  ports.log = [&](const std::string& line) { logged.push_back(line); };
  {
    MCPSettingsWindowController pane(ports);
    EXPECT_EQ(pane.windowTitle(), QStringLiteral("Integrations"));
    EXPECT_EQ(pane.size(), QSize(620, 520));
    auto placed = inSettings(pane);
    auto& window = *placed;
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));

    const auto& claude = pane.row(YorvMCPClient::claudeCode);
    const auto& codex = pane.row(YorvMCPClient::codex);
    EXPECT_EQ(pane.pathLabel()->text(), QStringLiteral("launcher: /opt/Vesk Apps/vesk-mcp"));
    EXPECT_EQ(codex.state->text().toStdString(), "codex: registered \u00b7 scopes read,write \u00b7 last connect never");
    EXPECT_TRUE(codex.write->isEnabled());
    EXPECT_TRUE(codex.write->isChecked());
    EXPECT_FALSE(claude.write->isEnabled());
    EXPECT_EQ(pane.wiki().command->text(), QStringLiteral("\"/opt/Vesk Apps/vesk-mcp\" wiki"));
    EXPECT_TRUE(pane.wiki().turnOn->isHidden());
    EXPECT_FALSE(pane.wiki().turnOff->isHidden());
    EXPECT_EQ(claude.actions.at(Action::revealInFinder)->text(), QStringLiteral("Show in File Manager"));

    // Short enough to scroll: the row acted on stays in view while every row
    // is locked (the keyboard focus leaves it) and after its work is done.
    window.resize(window.width(), 380);
    QApplication::processEvents();
    auto* scroll = claude.actions.at(Action::connect)->parentWidget();
    while (scroll && !qobject_cast<QScrollArea*>(scroll)) scroll = scroll->parentWidget();
    ASSERT_TRUE(scroll);
    auto* viewport = static_cast<QScrollArea*>(scroll)->viewport();
    ASSERT_GT(static_cast<QScrollArea*>(scroll)->verticalScrollBar()->maximum(), 0) << "the pane scrolls";
    auto inView = [&](QWidget* w) {
      const QRect at(w->mapTo(viewport, QPoint(0, 0)), w->size());
      return viewport->rect().contains(at);
    };
    static_cast<QScrollArea*>(scroll)->ensureWidgetVisible(claude.actions.at(Action::connect));
    ASSERT_TRUE(inView(claude.actions.at(Action::connect)));
    QTest::mouseClick(claude.actions.at(Action::connect), Qt::LeftButton);
    EXPECT_TRUE(inView(claude.actions.at(Action::connect)));
    EXPECT_EQ(claude.result->text(), QStringLiteral("Connecting\u2026"));
    EXPECT_FALSE(codex.actions.at(Action::rotate)->isEnabled());
    EXPECT_FALSE(codex.write->isEnabled());
    EXPECT_FALSE(pane.wiki().turnOff->isEnabled());
    // A click on a locked control reaches nothing; the presenter would ignore it anyway.
    pane.presenter().rotate(YorvMCPClient::codex);
    go.set_value();
    ASSERT_TRUE(waitUntil([&] { return claude.result->text().startsWith(QStringLiteral("Connected, partly. ")); }));
    EXPECT_TRUE(inView(claude.actions.at(Action::connect)));
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-after-connect")).isEmpty());
    window.resize(window.width(), 760);
    {
      std::lock_guard g(model->lock);
      EXPECT_EQ(model->calls, std::vector<std::string>{"connect"});
    }
    EXPECT_EQ(scans, std::vector<std::string>{"manual"});
    EXPECT_TRUE(codex.actions.at(Action::rotate)->isEnabled());
    EXPECT_TRUE(claude.copy->isEnabled());
    EXPECT_FALSE(claude.copy->isHidden());

    QTest::mouseClick(claude.copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("claude mcp add vesk-memory -- /opt/vesk/vesk-mcp claude-code"));
    EXPECT_EQ(claude.result->text(),
              QStringLiteral("Copied. Paste it into a Claude Code session or follow it yourself; it contains no secret."));

    QTest::mouseClick(pane.wiki().copyCommand, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("\"/opt/Vesk Apps/vesk-mcp\" wiki"));

    codex.write->click();
    ASSERT_TRUE(waitUntil([&] { return codex.result->text() == QStringLiteral("Done. It worked."); }));
    {
      std::lock_guard g(model->lock);
      EXPECT_EQ(model->calls.back(), "write off");
    }

    // The project-folder panel: modeless, folders only, several at once.
    QTest::mouseClick(claude.chooseFolders, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return pane.folderPanel() && pane.folderPanel()->isVisible(); }));
    EXPECT_EQ(pane.folderPanel()->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(pane.folderPanel()->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_FALSE(pane.folderPanel()->isModal());
    for (const double scale : widgettest::fontScales) {
      SCOPED_TRACE(scale);
      const widgettest::ScaledFont font(scale);
      waitUntil([&] { return widgettest::clippedLabels(*pane.folderPanel()).empty(); }, 10);
      EXPECT_EQ(widgettest::clippedLabels(*pane.folderPanel()), std::vector<std::string>());
      EXPECT_FALSE(keepGrab(*pane.folderPanel(), "panel-project-folders" + font.suffix()).isEmpty());
    }
    emit pane.folderPanel()->filesSelected({QString::fromStdString(home.string())});
    EXPECT_EQ(claude.result->text(), QStringLiteral("Folders saved. Checking .mcp.json in 1 folder."));
    pane.folderPanel()->close();

    claude.actions.at(Action::revealConfig)->click();  // shown or not, by the row plan
    EXPECT_EQ(revealed, std::vector<std::string>{shell::MCPClientPaths::configPath(YorvMCPClient::claudeCode)});

    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations")).isEmpty());
  }
}

// A model whose published scan the test replaces, as each scan does.
class PublishedScanModel : public HeldPaneModel {
 public:
  std::optional<std::string> snapshot;
  std::optional<std::string> readScanSnapshot() override { return snapshot; }
};

// The scan snapshot of one generation, each client's configuration in the
// home holding one entry, this app's.
std::string scanOf(int generation, const std::string& home) {
  auto client = [&](const std::string& config) {
    return R"({"status": "ok", "profile": {"config_path": ")" + config +
           R"(", "env_source": "default"}, "user_entries": [{"name": "vesk-memory", "kind": "ours", )"
           R"("code": "our_launcher", "config_path": ")" + config +
           R"("}], "facts": {"kinds": {"user": {"ours": 1}}, "complete": true, "repo_complete": true}})";
  };
  return R"({"schema": 2, "scan_gen": )" + std::to_string(generation) +
         R"(, "scanned_at": "2026-12-15T10:00:00Z", "clients": {"claude-code": )" + client(home + "/.claude.json") +
         R"(, "codex": )" + client(home + "/.codex/config.toml") + "}}";
}

// The library's reading of the connections, computed from the scan of one
// generation.
shell::AgentConnectionsReading readingOf(int generation) {
  shell::AgentConnectionsReading reading;
  reading.status = shell::HealthStatus::green;
  reading.scanGen = generation;
  reading.scannedAt = "2026-12-15T10:00:00Z";
  for (const auto& [client, state] :
       {std::pair{"claude-code", "waiting_first_use"}, std::pair{"codex", "connected_active"}}) {
    shell::AgentConnectionClientReading r;
    r.client = client;
    r.state = state;
    r.severity = shell::AgentConnectionSeverity::green;
    reading.clients[client] = r;
  }
  return reading;
}

// Claude Code as the helper lists it while the keyring keeps its credential
// locked.
yorv::YorvMCPClientStatus lockedClaude() {
  auto locked = statusOf("claude-code", false);
  locked.scopes.clear();
  locked.credential = "locked";
  locked.unknownReason = "the keyring would not return the claude-code credential: the keyring is locked";
  return locked;
}

// The scan of one generation published and the library's reading of it in.
void publishedAndRead(PublishedScanModel& model, int generation, const std::string& home) {
  model.snapshot = scanOf(generation, home);
  shell::AgentConnectionsStore::update(readingOf(generation));
  shell::AgentConnectionsStore::setAwaited(false);
}

// After a scan is published that finds something new of a client, its row
// says "Updating…" and the library is asked for a fresh reading; once the
// reading of that scan is in, each row says what it says of the client
// again. A later scan that finds the same leaves every row as it is.
TEST_F(IntegrationsPaneQtTest, TheRowsSayUpdatingUntilTheReadingOfThePublishedScanIsIn) {
  auto model = std::make_shared<PublishedScanModel>();
  model->statuses = {statusOf("claude-code", true), statusOf("codex", true), statusOf("wiki", false)};
  model->snapshot = scanOf(7, home.string());
  shell::AgentConnectionsStore::update(readingOf(7));
  int freshAsked = 0;
  auto& center = shell::LocalNotifications::center();
  const auto fresh =
      center.addObserver(std::string(shell::AgentConnectionsStore::freshReadingRequested), [&] { ++freshAsked; });
  auto ports = portsOver(model);
  {
    MCPSettingsWindowController pane(ports);
    auto placed = inSettings(pane);
    auto& window = *placed;
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    auto headline = [&](YorvMCPClient client) { return pane.row(client).headline->text().toStdString(); };
    const std::string claudeSays = "Connected. Waiting for Claude Code to use it.";
    const std::string codexSays = "Connected, and Codex is using it.";
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), claudeSays);
    EXPECT_EQ(headline(YorvMCPClient::codex), codexSays);
    EXPECT_EQ(freshAsked, 0);

    // A scan publishes generation 8, which could not read every project
    // folder of either client this time; the library still speaks of 7.
    auto partly = [&](int generation) {
      std::string scan = scanOf(generation, home.string());
      for (std::size_t at; (at = scan.find("\"repo_complete\": true")) != std::string::npos;)
        scan.replace(at, std::strlen("\"repo_complete\": true"), "\"repo_complete\": false");
      return scan;
    };
    model->snapshot = partly(8);
    center.post(shell::MCPConnectionScanScheduler::didScan);
    const std::string updating = "Updating\u2026 The configuration starts Ombrel Viraro.";
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), updating);
    EXPECT_EQ(headline(YorvMCPClient::codex), updating);
    EXPECT_EQ(freshAsked, 1) << "one fresh reading asked for both rows";
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-updating")).isEmpty());

    // The library's reading of generation 8 arrives.
    shell::AgentConnectionsStore::update(readingOf(8));
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), claudeSays);
    EXPECT_EQ(headline(YorvMCPClient::codex), codexSays);
    EXPECT_EQ(freshAsked, 1);
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-updated")).isEmpty());

    // Generation 9 finds what 8 found: nothing to update, nothing asked.
    model->snapshot = partly(9);
    center.post(shell::MCPConnectionScanScheduler::didScan);
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), claudeSays);
    EXPECT_EQ(headline(YorvMCPClient::codex), codexSays);
    EXPECT_EQ(freshAsked, 1);
  }
  center.removeObserver(fresh);
  shell::AgentConnectionsStore::update(std::nullopt);
}


// With the library stopped, or not open yet, no reading is coming: the rows
// say what the scan found and that the library's check waits for it, rather
// than "Updating…" without end. Once the library is asked they update, and
// its reading settles them.
TEST_F(IntegrationsPaneQtTest, WithNoReadingComingTheRowsSayWhatTheScanFound) {
  auto model = std::make_shared<PublishedScanModel>();
  model->statuses = {statusOf("claude-code", true), statusOf("codex", true), statusOf("wiki", false)};
  model->snapshot = scanOf(5, home.string());
  shell::AgentConnectionsStore::update(std::nullopt);
  shell::AgentConnectionsStore::setAnswered(false);
  shell::AgentConnectionsStore::setAwaited(false);
  auto ports = portsOver(model);
  {
    MCPSettingsWindowController pane(ports);
    auto placed = inSettings(pane);
    auto& window = *placed;
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    auto headline = [&](YorvMCPClient client) { return pane.row(client).headline->text().toStdString(); };
    const std::string scanOnly =
        "The configuration starts Ombrel Viraro. The library's own check of the connection follows once the library "
        "answers.";
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), scanOnly);
    EXPECT_EQ(headline(YorvMCPClient::codex), scanOnly);
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-library-stopped")).isEmpty());

    // The library is asked.
    shell::AgentConnectionsStore::setAwaited(true);
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), "Updating\u2026 The configuration starts Ombrel Viraro.");
    // Its reading of the scan shown arrives.
    shell::AgentConnectionsStore::update(readingOf(5));
    shell::AgentConnectionsStore::setAwaited(false);
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), "Connected. Waiting for Claude Code to use it.");
    EXPECT_EQ(headline(YorvMCPClient::codex), "Connected, and Codex is using it.");

    // The library runs and answers without a reading (as after the last
    // client is removed): the rows say what the scan found, and nothing of
    // waiting for a library that runs.
    shell::AgentConnectionsStore::setAnswered(true);
    shell::AgentConnectionsStore::update(std::nullopt);
    EXPECT_EQ(headline(YorvMCPClient::claudeCode), "The configuration starts Ombrel Viraro.");
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-library-answered-without-reading")).isEmpty());
  }
  shell::AgentConnectionsStore::update(std::nullopt);
  shell::AgentConnectionsStore::setAnswered(false);
}

// A keyring that keeps Claude Code's credential locked: its row says so in
// one sentence with what to do, whatever the library's reading said, and
// the line under it says locked, never "state unknown" or the helper.
TEST_F(IntegrationsPaneQtTest, ALockedCredentialIsSaidAtItsRow) {
  auto model = std::make_shared<PublishedScanModel>();
  model->statuses = {lockedClaude(), statusOf("codex", true), statusOf("wiki", false)};
  publishedAndRead(*model, 5, home.string());
  auto ports = portsOver(model);
  {
    MCPSettingsWindowController pane(ports);
    auto placed = inSettings(pane);
    auto& window = *placed;
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    auto headline = [&](YorvMCPClient client) { return pane.row(client).headline->text().toStdString(); };
    EXPECT_EQ(headline(YorvMCPClient::claudeCode),
              "Ombrel Viraro can't read Claude Code's credential because your keyring is locked. Unlock it (for "
              "example in Passwords and Keys), then try Claude Code again.");
    EXPECT_EQ(headline(YorvMCPClient::codex), "Connected, and Codex is using it.");
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(window), std::vector<std::string>());
    EXPECT_EQ(widgettest::foreignTexts(window), std::vector<std::string>());
    std::string shown;
    for (auto* label : window.findChildren<QLabel*>())
      if (label->isVisibleTo(&window)) shown += label->text().toStdString() + "\n";
    for (const char* never : {"did not answer", "state unknown", "ombrel viraro"})
      EXPECT_EQ(shown.find(never), std::string::npos) << never << "\n" << shown;
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-keyring-locked")).isEmpty());
  }
  shell::AgentConnectionsStore::update(std::nullopt);
}

// A start with the keyring locked, Claude Code's switch saved on and
// Codex's saved off (the helper reads both as off while it can't read them):
// no frame shows either as the opposite of what is saved; each shows a
// partial tick, locked, until the unlock, and then its own value.
TEST_F(IntegrationsPaneQtTest, ALockedStartShowsEachWriteSwitchAsUnknownNeverAsTheOpposite) {
  auto locked = [](const std::string& client) {
    auto status = statusOf(client, false);
    status.scopes.clear();
    status.mayWrite = false;
    status.credential = "locked";
    status.unknownReason = "the keyring would not return the " + client + " credential: the keyring is locked";
    return status;
  };
  auto readable = [](const std::string& client, bool mayWrite) {
    auto status = statusOf(client, true);
    status.mayWrite = mayWrite;
    return status;
  };
  auto model = std::make_shared<PublishedScanModel>();
  model->statuses = {locked("claude-code"), locked("codex"), statusOf("wiki", false)};
  shell::AgentCredentialStore::update(model->statuses);
  publishedAndRead(*model, 5, home.string());
  auto ports = portsOver(model);
  {
    MCPSettingsWindowController pane(ports);
    auto& claude = *pane.row(YorvMCPClient::claudeCode).write;
    auto& codex = *pane.row(YorvMCPClient::codex).write;
    // Every state either box is ever drawn in, from its first on.
    std::vector<int> claudeDrawn{claude.checkState()}, codexDrawn{codex.checkState()};
    QObject::connect(&claude, &QCheckBox::stateChanged, [&](int state) { claudeDrawn.push_back(state); });
    QObject::connect(&codex, &QCheckBox::stateChanged, [&](int state) { codexDrawn.push_back(state); });
    auto placed = inSettings(pane);
    auto& window = *placed;
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    for (auto* box : {&claude, &codex}) {
      EXPECT_EQ(box->checkState(), Qt::PartiallyChecked);
      EXPECT_FALSE(box->isEnabled());
    }
    EXPECT_EQ(pane.row(YorvMCPClient::codex).writeNote->text().toStdString(), shell::MCPRowState::lockedSwitchNote);
    // A click on a locked box writes nothing.
    QTest::mouseClick(&claude, Qt::LeftButton);
    EXPECT_EQ(claude.checkState(), Qt::PartiallyChecked);
    QWidget* scrolled = codex.parentWidget();
    while (scrolled && !qobject_cast<QScrollArea*>(scrolled)) scrolled = scrolled->parentWidget();
    ASSERT_TRUE(scrolled);
    auto* scroll = static_cast<QScrollArea*>(scrolled);
    // Each row's switch in a screenshot of its own.
    auto keepBoth = [&](const QString& name) {
      for (auto* box : {&claude, &codex}) {
        scroll->ensureWidgetVisible(box, 0, 200);
        QApplication::processEvents();
        EXPECT_FALSE(keepGrab(window, name + (box == &claude ? "-claude-code" : "-codex")).isEmpty());
      }
    };
    keepBoth(QStringLiteral("settings-integrations-locked-start-switch"));

    // Unlocked: each shows what was saved, and may be changed.
    shell::AgentCredentialStore::update({readable("claude-code", true), readable("codex", false), statusOf("wiki", false)});
    QApplication::processEvents();
    EXPECT_EQ(claude.checkState(), Qt::Checked);
    EXPECT_EQ(codex.checkState(), Qt::Unchecked);
    EXPECT_TRUE(claude.isEnabled() && codex.isEnabled());
    EXPECT_FALSE(claude.isTristate() || codex.isTristate()) << "a click goes between on and off";
    keepBoth(QStringLiteral("settings-integrations-unlocked-switch"));

    EXPECT_EQ(std::count(claudeDrawn.begin(), claudeDrawn.end(), int(Qt::Unchecked)), 0);
    EXPECT_EQ(std::count(codexDrawn.begin(), codexDrawn.end(), int(Qt::Checked)), 0);
    std::lock_guard g(model->lock);
    EXPECT_EQ(model->calls, std::vector<std::string>()) << "nothing written";
  }
  shell::AgentCredentialStore::update({});
  shell::AgentConnectionsStore::update(std::nullopt);
}

// Refresh on one row: its work done, the scan published and the library's
// reading of it in, the rows redraw; the pane stays where the person was
// looking.
TEST_F(IntegrationsPaneQtTest, RefreshKeepsThePanesPlace) {
  auto model = std::make_shared<PublishedScanModel>();
  model->statuses = {statusOf("claude-code", true), statusOf("codex", true), statusOf("wiki", false)};
  std::promise<void> go;
  go.set_value();
  model->release = go.get_future().share();
  shell::AgentConnectionsStore::update(std::nullopt);
  auto ports = portsOver(model);
  int scans = 0;
  ports.requestScan = [&](bool) { ++scans; };
  {
    MCPSettingsWindowController pane(ports);
    auto placed = inSettings(pane);
    auto& window = *placed;
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.resize(window.width(), 380);
    QApplication::processEvents();
    const auto& claude = pane.row(YorvMCPClient::claudeCode);
    auto* refresh = claude.actions.at(Action::refresh);
    auto* scrollWidget = refresh->parentWidget();
    while (scrollWidget && !qobject_cast<QScrollArea*>(scrollWidget)) scrollWidget = scrollWidget->parentWidget();
    ASSERT_TRUE(scrollWidget);
    auto* scroll = static_cast<QScrollArea*>(scrollWidget);
    auto* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the pane scrolls";
    bar->setValue(0);
    scroll->ensureWidgetVisible(refresh);
    QApplication::processEvents();
    const int place = bar->value();
    const QRect headlineAt(claude.headline->mapTo(scroll->viewport(), QPoint(0, 0)), claude.headline->size());

    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return refresh->isEnabled(); }));
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(bar->value(), place);

    // The scan is published and the library's reading of it comes in: the
    // rows settle on what it found.
    model->snapshot = scanOf(9, home.string());
    shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didScan);
    shell::AgentConnectionsStore::update(readingOf(9));
    QApplication::processEvents();
    EXPECT_EQ(pane.row(YorvMCPClient::claudeCode).headline->text().toStdString(),
              "Connected. Waiting for Claude Code to use it.");
    EXPECT_EQ(bar->value(), place) << "the pane did not move";
    const QRect headlineNow(claude.headline->mapTo(scroll->viewport(), QPoint(0, 0)), claude.headline->size());
    EXPECT_EQ(headlineNow.top(), headlineAt.top());
    EXPECT_FALSE(keepGrab(window, QStringLiteral("settings-integrations-after-refresh")).isEmpty());
  }
  shell::AgentConnectionsStore::update(std::nullopt);
}

// The three places a person meets a client while the app runs: the Finish
// page in the main window (the real page, answered by the helper's stand-in),
// the Integrations pane and the tray's menu. The clients change as the app
// hears of it (the keyring locked, unlocked, the credential deleted), with no
// click anywhere: each time the three say the same state in the same words,
// the library is asked for its check again, and once it has answered
// Integrations gives its words where they say more (a screenshot of each is
// kept then).
TEST_F(IntegrationsPaneQtTest, TheFinishPageThePaneAndTheTrayFollowAChangeOfTheClientsWithoutAClick) {
  using shell::AgentClientState;
  using Kind = AgentClientState::Kind;
  auto connected = statusOf("claude-code", true);
  const auto locked = lockedClaude();
  auto missing = statusOf("claude-code", true);
  missing.credential = "missing";
  // Codex is not connected until the Finish page connects it at the end.
  auto codex = statusOf("codex", false);

  // What the helper answers now; the stand-in of "mcp.status" and the store
  // hear the same list, as in the app.
  struct Helper {
    std::mutex lock;
    std::vector<yorv::YorvMCPClientStatus> clients;
  };
  auto helper = std::make_shared<Helper>();
  helper->clients = {connected, codex};
  auto hear = [&](const yorv::YorvMCPClientStatus& claude) {
    {
      std::lock_guard g(helper->lock);
      helper->clients = {claude, codex};
    }
    shell::AgentCredentialStore::update({claude, codex});
  };

  // Claude Code connected from this app home: its registration record.
  QTemporaryDir appHome, storage;
  ASSERT_TRUE(appHome.isValid() && storage.isValid());
  shell::MCPRegistrationStore::directoryOverride = appHome.path().toStdString();
  shell::MCPRegistrationRecord record;
  record.client = "claude-code";
  record.configPath = home.string() + "/.claude.json";
  record.tier = "json";
  record.at = "2026-12-15T10:00:00Z";
  ASSERT_TRUE(shell::MCPRegistrationStore::put(record).has_value());
  shell::MCPRegistrationStore::directoryOverride.reset();

  // The main window on the Finish page.
  shell::StatusWindowController::Ports windowPorts;
  windowPorts.send = [helper](const yorv::YorvRequest& request, double) -> shell::StatusWindowController::Reply {
    if (request.op != yorv::YorvOp::mcpStatus) return std::unexpected(std::string("not in this test"));
    yorv::YorvResponse response(true);
    std::lock_guard g(helper->lock);
    response.mcpClients = helper->clients;
    return response;
  };
  windowPorts.appHome = appHome.path().toStdString();
  windowPorts.bundleId = "net.ombrel.vesk.yorv.test";
  shell::FirstRunFlow::Options options;
  options.skillPlace = [home = appHome.path().toStdString(), user = home.string()] {
    shell::SkillInstall::Place place;
    place.appHome = home;
    place.environment = {{"HOME", user}};
    return place;
  };
  auto flow = shell::FirstRunFlow::make(options);
  shell::StatusWindowController::Flows flows;
  flow->fill(flows);
  struct NoWorkspace : shell::WorkspacePort {
    std::expected<void, shell::BrowserTrouble> openPage(const std::string&,
                                                      std::function<void(const shell::BrowserTrouble&)>) override {
      return std::unexpected(shell::BrowserTrouble{true, "", "none is set"});
    }
    void openFolder(const std::string&, std::function<void(const std::string&)> failed) override {
      if (failed) failed("xdg-open was not found");
    }
  } workspace;
  auto mainWindow =
      std::make_unique<shell::qt::QtStatusWindow>(std::move(windowPorts), std::move(flows), storage.path(), &workspace);
  flow->attach(mainWindow->controller().shared_from_this());
  // The helper has said which library it runs, so Connect may be pressed.
  mainWindow->controller().lastStatus.emplace();
  mainWindow->controller().lastStatus->libraryModeResolved = true;
  mainWindow->window().show();
  flow->showFinishPage();
  auto finishRow = [&](const char* what) {
    return widgettest::evaluate(mainWindow->page(),
                                QStringLiteral("(function(){var r=document.querySelector('#agents li[data-id=\"claude-code\"]');"
                                               "return r?r.%1:'';})()")
                                    .arg(QString::fromLatin1(what)))
        .value_or(QVariant())
        .toString()
        .toStdString();
  };
  auto finishStatus = [&] { return finishRow("querySelector('.status').textContent"); };

  // The tray, told of the clients as the app tells it.
  shell::qt::QtStatusItem tray;
  shell::YorvStatusItemController::Environment trayEnvironment;
  trayEnvironment.port = &tray;
  auto item = shell::YorvStatusItemController::make("Ombrel Viraro", {}, std::nullopt, trayEnvironment);
  tray.attach(item);
  shell::StatusItemModel ready;
  ready.glyph = shell::YorvGlyph::ready;
  ready.stateLine = "Ready";
  item->show(ready);
  shell::HealthLane clear;
  clear.key = "backups";
  clear.status = shell::HealthStatus::green;
  clear.label = "Backups";
  item->showHealth(shell::HealthReading::report("All good", {clear}));
  const auto observer = shell::LocalNotifications::center().addObserver(
      std::string(shell::AgentCredentialStore::didChange), [weak = std::weak_ptr(item)] {
        const auto& clients = shell::AgentCredentialStore::latest();
        if (auto i = weak.lock(); i && clients) i->showCredentials(shell::AgentCredentialStore::lanes(*clients));
      });
  auto trayTitles = [&] {
    std::vector<std::string> out;
    for (auto* action : tray.menu().actions()) out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    return out;
  };
  auto trayHas = [&](const std::string& title) {
    const auto titles = trayTitles();
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  };
  auto trayRowWords = [&](const std::string& title) {
    std::string words;
    for (auto* action : tray.menu().actions())
      if (action->text().toStdString() == title && action->menu())
        for (auto* line : action->menu()->actions()) {
          if (line->isSeparator() || line->isEnabled()) break;
          words += (words.empty() ? "" : " ") + line->text().toStdString();
        }
    return words;
  };

  // The Integrations pane, opened once and never refreshed.
  auto model = std::make_shared<PublishedScanModel>();
  model->statuses = {connected, codex, statusOf("wiki", false)};
  publishedAndRead(*model, 5, home.string());
  // The library's check of one scan, Claude Code and Codex as it says them.
  auto librarySays = [](int generation, const std::string& claude, const std::string& codexState) {
    auto reading = readingOf(generation);
    reading.clients["claude-code"].state = claude;
    reading.clients["codex"].state = codexState;
    return reading;
  };
  // The library answers a check sent now.
  auto libraryAnswers = [](const shell::AgentConnectionsReading& reading) {
    const auto ask = shell::AgentConnectionsStore::ask();
    shell::AgentConnectionsStore::update(reading);
    shell::AgentConnectionsStore::answer(ask);
  };
  shell::AgentConnectionsStore::update(librarySays(5, "waiting_first_use", "not_connected_idle"));
  auto ports = portsOver(model);
  int scansAsked = 0;
  ports.requestScan = [&](bool manual) { scansAsked += manual ? 1 : 0; };
  {
    MCPSettingsWindowController pane(ports);
    auto placed = inSettings(pane);
    auto& settings = *placed;
    ASSERT_TRUE(waitUntil([&] { return settings.isVisible(); }));
    auto paneHeadline = [&] { return pane.row(YorvMCPClient::claudeCode).headline->text().toStdString(); };

    ASSERT_TRUE(waitUntil([&] { return finishStatus() == "Connected."; }, 60)) << finishStatus();
    EXPECT_EQ(paneHeadline(), "Connected. Waiting for Claude Code to use it.");
    EXPECT_EQ(trayTitles().at(1), "All good");

    // Whether a frame of the view shows the row's status line as the page
    // has it now: pixels of the line's own colour inside the line's box. The
    // engine may hand out an earlier frame for seconds after the page's text
    // changed, even past animation frames, so each screenshot waits for one
    // that shows this step's line (each step's colour differs from the step
    // before) and then for the next look to agree.
    auto showsStatus = [&](const QImage& frame) {
      const QStringList box =
          widgettest::evaluate(mainWindow->page(),
                               "(function(){var s=document.querySelector('#agents li[data-id=\"claude-code\"] .status');"
                               "if(!s)return '';var b=s.getBoundingClientRect();"
                               "return [b.left,b.top,b.width,b.height,getComputedStyle(s).color].join(';');})()")
              .value_or(QVariant())
              .toString()
              .split(';');
      if (box.size() != 5 || frame.isNull()) return false;
      const QStringList rgb = QString(box[4]).remove(QRegularExpression("[^0-9,]")).split(',');
      if (rgb.size() < 3) return false;
      const QColor want(rgb[0].toInt(), rgb[1].toInt(), rgb[2].toInt());
      const double scale = double(frame.width()) / mainWindow->view().width();
      const QRect area = QRect(int(box[0].toDouble() * scale), int(box[1].toDouble() * scale),
                               int(box[2].toDouble() * scale), int(box[3].toDouble() * scale))
                             .intersected(frame.rect());
      int near = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
          const QColor c = frame.pixelColor(x, y);
          if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 40)
            ++near;
        }
      return near >= 10;
    };
    auto keep = [&](const std::string& name, const std::string& trayRow) {
      QImage shown;
      EXPECT_TRUE(waitUntil(
          [&] {
            QImage now = mainWindow->view().grab().toImage();
            const bool settled = now == shown && showsStatus(now);
            shown = std::move(now);
            return settled;
          },
          60));
      EXPECT_FALSE(widgettest::keepGrab(mainWindow->view(), QString::fromStdString("client-states-finish-" + name))
                       .isEmpty());
      EXPECT_FALSE(keepGrab(settings, QString::fromStdString("client-states-integrations-" + name)).isEmpty());
      tray.menu().popup(QPoint(10, 10));
      EXPECT_FALSE(keepGrab(tray.menu(), QString::fromStdString("client-states-tray-" + name)).isEmpty());
      // The row's own menu, with its words.
      for (auto* action : tray.menu().actions())
        if (!trayRow.empty() && action->text().toStdString() == trayRow && action->menu()) {
          action->menu()->popup(QPoint(300, 10));
          EXPECT_FALSE(keepGrab(*action->menu(), QString::fromStdString("client-states-tray-" + name + "-row")).isEmpty());
          action->menu()->hide();
        }
      tray.menu().hide();
      // The controller hears the menu close on the next turn and may draw it again.
      QApplication::processEvents();
    };

    int freshAsked = 0;
    const auto fresh = shell::LocalNotifications::center().addObserver(
        std::string(shell::AgentConnectionsStore::freshReadingRequested), [&] { ++freshAsked; });
    struct Step {
      const char* name;
      yorv::YorvMCPClientStatus claude;
      Kind kind;
      std::string finishState, trayHeader, trayRow;
      std::string library;  // what the library's check says of Claude Code once asked again
    } steps[] = {
        {"locked", locked, Kind::locked, "attention", "Your keyring is locked", "Keyring locked", "credential_unknown"},
        {"unlocked", connected, Kind::connected, "done", "All good", "", "waiting_first_use"},
        {"deleted", missing, Kind::missing, "attention", "1 thing needs attention", "Claude Code \u2014 not connected",
         "fault_unregistered_entry"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const int freshBefore = freshAsked;
      hear(step.claude);
      EXPECT_EQ(freshAsked, freshBefore + 1) << "the library is asked again at once";
      const std::string sentence = AgentClientState{YorvMCPClient::claudeCode, step.kind}.sentence();
      EXPECT_TRUE(waitUntil([&] { return finishStatus() == sentence; }, 60)) << finishStatus();
      EXPECT_EQ(finishRow("getAttribute('data-state')"), step.finishState);
      EXPECT_EQ(finishRow("querySelector('.mark').textContent"), step.kind == Kind::connected ? "\u2713" : "!");
      // A row that needs the person keeps its Connect, ready to press; a
      // connected one has none.
      EXPECT_EQ(finishRow("querySelector('button')?(r.querySelector('button').disabled?'held':'button'):'none'"),
                step.kind == Kind::connected ? "none" : "button");
      // Until the library has answered, the state's own sentence.
      EXPECT_EQ(paneHeadline(), sentence);
      libraryAnswers(librarySays(5, step.library, "not_connected_idle"));
      EXPECT_EQ(paneHeadline(),
                step.kind == Kind::connected ? "Connected. Waiting for Claude Code to use it." : sentence);
      ASSERT_TRUE(waitUntil([&] { return trayTitles().size() > 1 && trayTitles()[1] == step.trayHeader; }, 10))
          << trayTitles()[1];
      if (!step.trayRow.empty()) {
        EXPECT_TRUE(trayHas(step.trayRow));
        // The row's submenu carries the same sentence, wrapped.
        std::string wrapped;
        for (const auto& line : shell::StatusMenuPlan::wrap(sentence, shell::StatusMenuPlan::wrapWidth))
          wrapped += (wrapped.empty() ? "" : " ") + line;
        EXPECT_EQ(trayRowWords(step.trayRow), wrapped);
      } else {
        EXPECT_FALSE(trayHas("Needs attention"));
      }
      keep(step.name, step.trayRow);
    }
    shell::LocalNotifications::center().removeObserver(fresh);

    // Codex connected on the Finish page while the pane is open: the app
    // hears the helper's new word on it, then that Connect wrote Codex's
    // configuration. The pane says "Connected." at once and asks a scan;
    // the library's words follow once it has checked that scan, never its
    // earlier "Not connected.".
    auto codexHeadline = [&] { return pane.row(YorvMCPClient::codex).headline->text().toStdString(); };
    const AgentClientState codexOff{YorvMCPClient::codex, Kind::notConnected};
    EXPECT_EQ(codexHeadline(), codexOff.sentence());
    codex = statusOf("codex", true);
    hear(missing);
    EXPECT_EQ(codexHeadline(), "Connected.");
    // The pane asks the helper again on that news; it answers the same.
    model->statuses = {missing, codex, statusOf("wiki", false)};
    shell::MCPRegistrationModel::configurationChanged(YorvMCPClient::codex);
    ASSERT_TRUE(waitUntil([&] { return scansAsked == 1; }));
    libraryAnswers(librarySays(5, "fault_unregistered_entry", "not_connected_idle"));
    EXPECT_EQ(codexHeadline(), "Connected.");
    model->snapshot = scanOf(6, home.string());
    shell::LocalNotifications::center().post(shell::MCPConnectionScanScheduler::didScan);
    EXPECT_EQ(codexHeadline(), "Connected.");
    libraryAnswers(librarySays(6, "fault_unregistered_entry", "waiting_first_use"));
    EXPECT_EQ(codexHeadline(), "Connected. Waiting for Codex to use it.");
    // The screenshot shows Codex's row.
    auto* codexLabel = pane.row(YorvMCPClient::codex).headline;
    QWidget* scrolled = codexLabel->parentWidget();
    while (scrolled && !qobject_cast<QScrollArea*>(scrolled)) scrolled = scrolled->parentWidget();
    ASSERT_TRUE(scrolled);
    static_cast<QScrollArea*>(scrolled)->ensureWidgetVisible(codexLabel, 0, 250);
    QApplication::processEvents();
    EXPECT_EQ(widgettest::clippedLabels(settings), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(settings, QStringLiteral("client-states-integrations-codex-connected-elsewhere")).isEmpty());
  }
  shell::LocalNotifications::center().removeObserver(observer);
  mainWindow.reset();
  flow.reset();
  shell::AgentCredentialStore::update({});
  shell::AgentConnectionsStore::update(std::nullopt);
}

// The helper as the pane and the credential watch meet it: "mcp.status"
// lists each client with its last connection as the helper's record in run/
// holds it (the helper writes that record at each launcher connection), and
// each client's skills line is what its folder holds now.
class RecordReadingModel : public HeldPaneModel {
 public:
  explicit RecordReadingModel(std::string appHome) : appHome_(std::move(appHome)) {}
  bool claudeRegistered = true;
  bool codexRegistered = false;
  std::map<YorvMCPClient, std::string> skills{{YorvMCPClient::claudeCode, "Skills in ~/.claude/skills: vesk-memory."},
                                              {YorvMCPClient::codex, "No skills from this app in ~/.codex/skills."}};

  std::vector<yorv::YorvMCPClientStatus> answer() {
    std::map<std::string, std::string> connects;
    std::ifstream in(appHome_ + "/run/mcp-connects.json");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto parsed = nlohmann::json::parse(bytes, nullptr, false); parsed.is_object())
      for (const auto& [client, at] : parsed.items())
        if (at.is_string()) connects[client] = at.get<std::string>();
    std::lock_guard g(lock);
    std::vector<yorv::YorvMCPClientStatus> out;
    for (auto [name, registered] : {std::pair{"claude-code", claudeRegistered}, std::pair{"codex", codexRegistered},
                                    std::pair{"wiki", false}}) {
      auto status = statusOf(name, registered);
      if (auto at = connects.find(name); at != connects.end()) status.lastConnect = at->second;
      out.push_back(std::move(status));
    }
    return out;
  }
  MCPRegistrationResult refresh() override {
    auto now = answer();
    std::lock_guard g(lock);
    statuses = std::move(now);
    calls.push_back("refresh");
    return said(MCPRegistrationResult::Kind::ok, "Ready", "3 clients.");
  }
  MCPRegistrationResult remove(YorvMCPClient client) override {
    {
      std::lock_guard g(lock);
      if (client == YorvMCPClient::claudeCode) claudeRegistered = false;
      skills[client] = "No skills from this app in ~/.claude/skills.";
    }
    return note("remove");
  }
  std::vector<yorv::YorvMCPClientStatus> clients() const override {
    std::lock_guard g(lock);
    return statuses;
  }
  std::string skillsLine(YorvMCPClient client) override {
    std::lock_guard g(lock);
    return skills[client];
  }
  std::optional<std::string> launcherLastStarted(YorvMCPClient client) override {
    return shell::MCPRegistrationModel::launcherLastStarted(client);
  }
  int refreshes() {
    std::lock_guard g(lock);
    return static_cast<int>(std::count(calls.begin(), calls.end(), "refresh"));
  }

 private:
  std::string appHome_;
};

TEST_F(IntegrationsPaneQtTest, TheOpenPaneFollowsALauncherConnectionAndAConnectOrRemoveWithoutAClick) {
  QTemporaryDir appHomeDir;
  ASSERT_TRUE(appHomeDir.isValid());
  const std::string appHome = appHomeDir.path().toStdString();
  std::filesystem::create_directories(appHome + "/run");
  shell::AppHomePath::useRootForTesting(appHome);
  // The helper writes its records beside themselves and renames them into place.
  auto publish = [&](const std::string& name, const std::string& bytes) {
    const std::string path = appHome + "/run/" + name;
    std::ofstream(path + ".tmp", std::ios::binary) << bytes;
    std::filesystem::rename(path + ".tmp", path);
  };
  auto model = std::make_shared<RecordReadingModel>(appHome);
  model->statuses = model->answer();

  // The app's watch of run/, asking this helper over the pane's own words.
  auto asks = std::make_shared<shell::SerialQueue>("net.ombrel.vesk.yorv.test.agent-credentials");
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto watch = shell::AgentCredentialWatch::make(
      appHome,
      [model, answered](const yorv::YorvRequest& request) -> std::expected<yorv::YorvResponse, std::string> {
        if (request.op != yorv::YorvOp::mcpStatus) return std::unexpected(std::string("not in this test"));
        yorv::YorvResponse response(true);
        response.mcpClients = model->answer();
        ++*answered;
        return response;
      },
      asks);
  // The window's status poll ticks it once it runs; from then on the
  // kernel tells it of run/.
  watch->tick();
  auto ports = portsOver(model);
  ports.reading = [] { return std::nullopt; };
  {
    MCPSettingsWindowController pane(ports);
    auto placed = inSettings(pane);
    auto& settings = *placed;
    ASSERT_TRUE(waitUntil([&] { return settings.isVisible(); }));
    const auto& claude = pane.row(YorvMCPClient::claudeCode);
    const auto& codex = pane.row(YorvMCPClient::codex);
    const std::string registered = "claude-code: registered \u00b7 scopes read,write \u00b7 last connect ";
    EXPECT_EQ(claude.state->text().toStdString(), registered + "never");
    EXPECT_NE(claude.times->text().toStdString().find("Launcher last started: never"), std::string::npos)
        << claude.times->text().toStdString();
    // The helper published its record of the clients when it started.
    publish("mcp-status.json", R"({"clients":{"claude-code":{"registered":true}},"schema":1})");
    // The app has asked the helper about it, and the helper has answered
    // (before any launcher connection).
    ASSERT_TRUE(waitUntil([&] { return *answered == 1; }));

    // Claude Code's launcher connects: the helper records it, and the open
    // pane says so with nothing pressed.
    const std::string at = "2026-12-17T13:50:21.517Z";
    publish("mcp-connects.json", R"({"claude-code":")" + at + R"("})");
    const std::string started = "Launcher last started: " + shell::ConnectionFindings::when(at, true);
    EXPECT_TRUE(waitUntil([&] {
      return claude.state->text().toStdString() == registered + shell::ConnectionFindings::when(at, true) &&
             claude.times->text().toStdString().find(started) != std::string::npos;
    })) << claude.state->text().toStdString() << "\n" << claude.times->text().toStdString();
    EXPECT_EQ(claude.times->text().toStdString().find("Launcher last started: never"), std::string::npos);

    // Nothing is cut at the window's opening size once its layout has
    // taken the new lines, and the long registration line wraps where the
    // pane is narrower than it.
    EXPECT_TRUE(waitUntil([&] { return widgettest::clippedLabels(settings).empty(); }));
    EXPECT_EQ(widgettest::clippedLabels(settings), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(settings, QStringLiteral("integrations-launcher-connected")).isEmpty());
    const QFontMetrics metrics(claude.state->font());
    const int oneLine = metrics.horizontalAdvance(claude.state->text());
    const QSize opening = settings.size();
    settings.resize(settings.width() - claude.state->width() + oneLine * 3 / 4, settings.height());
    QApplication::processEvents();
    ASSERT_GT(oneLine, claude.state->width());
    EXPECT_TRUE(waitUntil([&] { return claude.state->height() >= 2 * metrics.lineSpacing(); }))
        << claude.state->height();
    for (const auto& cut : widgettest::clippedLabels(settings))
      EXPECT_EQ(cut.find("last connect"), std::string::npos) << cut;
    EXPECT_FALSE(keepGrab(settings, QStringLiteral("integrations-launcher-connected-narrow")).isEmpty());
    settings.resize(opening);
    QApplication::processEvents();

    // Codex connected on the Finish page: its Connect tells the app once
    // its skills are in place, and the pane asks the helper again and reads
    // the skills anew.
    const int before = model->refreshes();
    {
      std::lock_guard g(model->lock);
      model->codexRegistered = true;
      model->skills[YorvMCPClient::codex] = "Skills in ~/.codex/skills: vesk-memory.";
    }
    shell::MCPRegistrationModel::configurationChanged(YorvMCPClient::codex);
    EXPECT_TRUE(waitUntil([&] {
      return codex.state->text().startsWith(QStringLiteral("codex: registered")) &&
             codex.skills->text() == QStringLiteral("Skills in ~/.codex/skills: vesk-memory.");
    })) << codex.state->text().toStdString() << "\n" << codex.skills->text().toStdString();
    EXPECT_EQ(model->refreshes(), before + 1);

    // Remove at the pane: the row says what the helper and the folder say after it.
    QTest::mouseClick(claude.actions.at(Action::remove), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] {
      return claude.state->text().startsWith(QStringLiteral("claude-code: not registered")) &&
             claude.skills->text() == QStringLiteral("No skills from this app in ~/.claude/skills.");
    })) << claude.state->text().toStdString() << "\n" << claude.skills->text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return widgettest::clippedLabels(settings).empty(); }));
    EXPECT_EQ(widgettest::clippedLabels(settings), std::vector<std::string>());
    EXPECT_FALSE(keepGrab(settings, QStringLiteral("integrations-after-remove")).isEmpty());
  }
  watch.reset();
  asks->drain();
  shell::AppHomePath::useRootForTesting(std::nullopt);
  shell::AgentCredentialStore::update({});
}

}  // namespace integrationspanetest
