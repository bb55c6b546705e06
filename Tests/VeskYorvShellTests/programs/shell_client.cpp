// A program on the shell's core, staged as a bundle's VeskYorvShell so the
// real helper admits it: it holds the helper for an update the way the shell
// does and, once told to go on, releases the hold.
//   yorv-test-shell-client hold-release <go file>
// Prints "hold: ok|failed: <sentence>" and later "release: ok|failed: ...".
//   yorv-test-shell-client update-cycle
// Runs one update cycle the way a person's "Check for Updates…" does, says
// yes to the update, relaunches through the bundle's own shell and exits;
// prints "update: <kind>: <message>".
// The web process as the main window meets it:
//   yorv-test-shell-client page         "page: <address>" and "token: <token>"
//   yorv-test-shell-client op <name>    a runtime operation ("stop", "start")
//   yorv-test-shell-client health <address> <token> [fresh]
//       one poll: "reading: <kind>: <headline or sentence>", "hasRed: <0|1>",
//       "agent-connections: stored|none"
//   yorv-test-shell-client link <address> <token>
//       Open in Browser's request: "link: ok: <address>" or "link: refused: <sentence>"
// The Sources tab of Settings, its logic without widgets:
//   yorv-test-shell-client sources-tab <project dir to untick> [conflict]
//       Look again, untick the project, Save; with "conflict", another
//       writer stores an approval in between. Prints "looked: <kind>: <headline>",
//       "saved: <kind>: <headline>" and "unticked: <dirs>" as the list is
//       drawn after the save, then "stored: <dirs>" as the helper now has
//       them excluded (one per line, "-" for none).
// The Integrations pane's actions, without widgets:
//   yorv-test-shell-client integrations
//       Connect Claude Code and Codex, Test launcher for each, then two manual
//       connection scans. Prints "connect <client>: <kind>: <headline>",
//       "test <client>: <kind>: <headline>" (each followed by "  <detail>")
//       and, for each manual scan asked of the process's scan scheduler,
//       "scan: ok" or "scan: failed: <sentence>". Then the pane's rows as
//       they read once the web process's health reading is in (a fresh one
//       asked for as the pane asks for it), or after 30 s without:
//       "reading: scan <generation or ->", "headline <client>: <text>" and
//       "actions <client>: <the row's visible action buttons>".
//   yorv-test-shell-client integration-rows
//       Reads the registrations, runs one manual scan ("scan: ok"), then
//       prints the pane's rows as above.
// The semantic indexing section of Settings, its logic without widgets:
//   yorv-test-shell-client semantic-pane <key> <limit>
//       Stores the key as the OpenAI key pane does, then reads the status,
//       estimates, turns indexing on under the typed limit, pauses, resumes,
//       refreshes until the pass that follows is over ("ran: <status>"),
//       turns it off, and on once more ("again: "), leaving it on,
//       printing "<step>: <status or result line>" for each, the cost
//       lines, "limit: <field>" after the estimate, the status after the
//       first confirmation as "on: <status line>", "button: <Pause|Resume>"
//       and "stored: <consent> <limit>" as the helper has it after the
//       first confirmation.
// The window while a pane's request takes its time:
//   yorv-test-shell-client pane-while-window <key>
//       Stores the key, then asks the semantic section for a cost estimate
//       over a connection of its own, as the Settings window does. While it
//       runs, the main loop asks the helper's status over the window's
//       connection each second and the library's health on the window's page
//       each two. Prints "estimate: <headline>", "status while waiting: <ok>
//       of <asked>", "health while waiting: <reports>" and "longest turn:
//       <ms>", the longest the main loop went between two turns.
// The Integrations tab of Settings, its logic without widgets:
//   yorv-test-shell-client integrations-pane
//       Connects Claude Code, tests the launcher, turns writes off and on,
//       removes it, turns the wiki command on, copies it and turns it off,
//       and turns the notify switch off, printing "<step>: <line>" for the
//       row's result, "state: " and "skills: " lines after Connect,
//       "command: " and "copied: " for the wiki command.
//   yorv-test-shell-client connect-pane <client>
//       Connects one client ("claude-code" or "codex") from the pane, its
//       requests sent as the window sends them, the pane's timers running.
//       Prints "keyring note: yes|no", whether the row said it was waiting
//       for the keyring while Connect ran, then "connect: " and "state: "
//       with the row's result and state once it is over.
//   yorv-test-shell-client test-pane <client>
//       The same for the row's launcher test; prints "test: " in place of
//       "connect: ".
//   yorv-test-shell-client keyring-round-trip
//       Diagnostics' keyring round trip, its requests sent as the window
//       sends them; prints "round trip: " and the label it ends with.
// An agent's credential lost while the app runs:
//   yorv-test-shell-client lost-credential
//       Opens the Integrations pane once, then ticks the agent-credential
//       watch as the window's status poll does, with the tray and the
//       connection notice listening, until the helper reports a client's
//       credential unusable or 60 s pass; never refreshes the pane. Prints
//       "watching" once the first answer is in, then "row state: ",
//       "row headline: " and "row actions: " for Claude Code, "tray: " with
//       the tray's header line and one "tray row: " per row under "Needs
//       attention", and "notified: <title> | <body>" per notification.
//   yorv-test-shell-client client-states
//       The Finish page's Claude Code row, the Integrations pane (opened once
//       after a scan, never refreshed) and the tray of a ready library, fed
//       from the agent-credential watch ticked as the window's status poll
//       ticks it, and the library's check from the health poller, whose
//       ordinary check is due only once. Prints "watching" once the watch's
//       first answer is in, then one line "states: <Finish row status> |
//       <Integrations headline> | <tray header> | <first row under Needs
//       attention, or ->", one "codex: <Finish row status> |
//       <Integrations headline>" and one "claude-code launcher: <Integrations
//       registration line> | <its "Launcher last started" line>" each time
//       any of them changes, until its
//       standard input ends. A line "connect codex" on standard input
//       connects Codex as the Finish page does ("finish connect codex:
//       <kind>: <headline>"); "refresh claude-code" presses the pane's
//       Refresh at Claude Code's row ("refresh claude-code: <its result
//       line>").
// The Settings panes and the library page's backup actions:
//   yorv-test-shell-client settings-panes <backup folder> <sheet file>
//       (shell_client_settings.cpp)
#include "app/AppRelaunch.hpp"
#include "clock/ShellClock.hpp"
#include "connections/AgentConnections.hpp"
#include "connections/AgentCredentials.hpp"
#include "connections/ConnectionFaultWatcher.hpp"
#include "product/AppHomePath.hpp"
#include "status/YorvStatusItemController.hpp"
#include "diagnostics/Diagnostics.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "health/HealthPoller.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "helperclient/HelperClient.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "product/ShellBuild.hpp"
#include "updates/UpdaterController.hpp"
#include "web/BrowserLink.hpp"
#include "web/WebNavigationPolicy.hpp"
#include "queues/SerialQueue.hpp"
#include "sources/SourcesTab.hpp"
#include "semantic/SemanticSettingsPane.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/pane/MCPSettingsPresenter.hpp"
#include "onboarding/FinishSetup.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

#include "Http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

int updateCycle() {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  (void)shell::ShellBuild::bundle();  // captured before anything moves it
  shell::HelperClient client;
  bool terminated = false;
  shell::UpdateEngine::Ports engine = shell::UpdateEngine::standardPorts();
  engine.confirm = [](const shell::UpdateFeed::Item&) { return true; };
  engine.relaunch = [&](const std::string&) { shell::AppRelaunch::now([&] { terminated = true; }); };
  auto controller = shell::UpdaterController::make(shell::UpdaterController::currentEnvironment(),
                                                   shell::YorvUpdaterDelegate::standardPorts(client, std::make_shared<shell::UpdateSeam>()), engine);
  if (!controller) {
    std::printf("update: unavailable\n");
    return 3;
  }
  controller->checkForUpdates();
  while (controller->busy() || main->pending() > 0) {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto outcome = controller->lastOutcome();
  const bool installed = outcome && outcome->kind == shell::UpdateEngine::Outcome::Kind::installed;
  std::printf("update: %s: %s%s\n", installed ? "installed" : "not installed", outcome ? outcome->message.c_str() : "",
              terminated ? " (relaunching)" : "");
  return installed && terminated ? 0 : 1;
}

int page() {
  shell::HelperClient client;
  auto answer = shell::HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::openPage), 10));
  if (!answer || !answer->ok || !answer->url || !answer->sessionToken) {
    std::printf("page: failed: %s\n", answer ? answer->error.value_or("no page").c_str() : answer.error().c_str());
    return 1;
  }
  std::printf("page: %s\ntoken: %s\n", answer->url->c_str(), answer->sessionToken->c_str());
  return 0;
}

int operation(const std::string& name) {
  auto op = yorv::fromRaw<yorv::YorvOp>(name);
  if (!op) return 2;
  shell::HelperClient client;
  auto answer = shell::HelperClient::checkVersion(client.transport(yorv::YorvRequest(*op), 120));
  if (!answer || !answer->ok) {
    std::printf("op: failed: %s\n", answer ? answer->error.value_or("").c_str() : answer.error().c_str());
    return 1;
  }
  std::printf("op: ok\n");
  return 0;
}

int health(const std::string& address, const std::string& token, bool fresh) {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  auto poller = shell::HealthPoller::make(shell::HealthPoller::standardTransport());
  std::optional<shell::HealthReading> reading;
  poller->onReading = [&](const shell::HealthReading& r) {
    if (r.kind != shell::HealthReading::Kind::checking) reading = r;
  };
  poller->pollIfDue(address, token, fresh, shell::ShellClock::uptime());
  for (int i = 0; i < 6000 && !reading; ++i) {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reading) {
    std::printf("reading: none\n");
    return 1;
  }
  std::printf("reading: %s: %s\nhasRed: %d\nagent-connections: %s\n",
              reading->kind == shell::HealthReading::Kind::report ? "report" : "unavailable", reading->text.c_str(),
              reading->hasRed() ? 1 : 0, shell::AgentConnectionsStore::latest() ? "stored" : "none");
  return 0;
}

int link(const std::string& address, const std::string& token) {
  auto request = shell::BrowserLink::request(address, token, "/");
  if (!request) {
    std::printf("link: refused: could not build the request\n");
    return 1;
  }
  auto sent = platform::httpSend(*request);
  auto outcome = sent ? shell::BrowserLink::parse(sent->status, sent->body)
                      : shell::BrowserLink::parse(std::nullopt, std::nullopt);
  std::printf("link: %s: %s\n", outcome ? "ok" : "refused", outcome ? outcome->c_str() : outcome.error().c_str());
  return outcome ? 0 : 1;
}

// The tab's view as a person would leave it: the ticks as drawn, with the
// project boxes the person unticked.
class SourcesTabSheet : public shell::SourcesTabView {
 public:
  void draw(const std::vector<shell::SourcesTabRow>& rows) override { rows_ = rows; }
  void setButtons(bool, bool) override {}
  void showBusy(const std::string&) override {}
  void showResult(const shell::ActionResult& result, const std::string&) override { last = result; }
  std::map<std::string, bool> rootTicks() const override {
    std::map<std::string, bool> out;
    for (const auto& row : rows_)
      if (row.type == shell::SourcesTabRow::Type::root) out[row.key] = row.on;
    return out;
  }
  std::set<std::string> uncheckedProjects() const override {
    std::set<std::string> out;
    for (const auto& row : rows_)
      if (row.type == shell::SourcesTabRow::Type::project && !row.on) out.insert(row.key);
    return out;
  }
  void untick(const std::string& dir) {
    for (auto& row : rows_)
      if (row.type == shell::SourcesTabRow::Type::project && row.key == dir) row.on = false;
  }
  std::optional<shell::ActionResult> last;

 private:
  std::vector<shell::SourcesTabRow> rows_;
};

int sourcesTab(const std::string& dir, bool conflict) {
  shell::HelperClient client;
  auto send = [&client](const yorv::YorvRequest& request) {
    return shell::HelperClient::checkVersion(client.transport(request, 120));
  };
  shell::SerialQueue work(shell::SourcesTab::queueLabel);
  shell::ManualExecutor main;
  SourcesTabSheet sheet;
  auto tab = shell::SourcesTab::make(send, work, main, sheet);
  auto settle = [&] {
    sheet.last.reset();
    for (int i = 0; i < 24000 && !sheet.last; ++i) {
      work.drain();
      main.runPending();
      if (!sheet.last) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sheet.last.value_or(shell::ActionResult{shell::ActionResult::Kind::failure, "no result", ""});
  };
  tab->reload();
  const auto looked = settle();
  std::printf("looked: %s: %s\n", shell::ActionResult::rawValue(looked.kind).c_str(), looked.headline.c_str());
  sheet.untick(dir);
  if (conflict) {
    // Another window stores its own approval first: every project ticked.
    shell::SourcesModel other(send);
    other.refresh();
    if (!other.report()) return 1;
    auto stored = other.save(shell::SourcesModel::document(*other.report(), {}, {}), false);
    std::printf("other: %s: %s\n", shell::ActionResult::rawValue(stored.kind).c_str(), stored.headline.c_str());
  }
  tab->saveTapped();
  const auto saved = settle();
  std::printf("saved: %s: %s\n", shell::ActionResult::rawValue(saved.kind).c_str(), saved.headline.c_str());
  const auto unticked = sheet.uncheckedProjects();
  if (unticked.empty()) std::printf("unticked: -\n");
  for (const auto& d : unticked) std::printf("unticked: %s\n", d.c_str());
  // What the helper has stored now, read afresh.
  shell::SourcesModel reader(send);
  reader.refresh();
  if (!reader.report()) return 1;
  if (reader.report()->excludedProjects.empty()) std::printf("stored: -\n");
  for (const auto& d : reader.report()->excludedProjects) std::printf("stored: %s\n", d.c_str());
  return 0;
}

// The rows of the pane over the scan last published, as the window's health
// poller hands them the library's reading of the connections: prints
// "reading: scan <generation or ->", then "headline <client>: <text>" and
// "actions <client>: <the visible action buttons>" for each client. False
// when the helper gives no page.
bool paneRows(shell::HelperClient& client, shell::ManualExecutor& main) {
  auto page = shell::HelperClient::checkVersion(client.transport(yorv::YorvRequest(yorv::YorvOp::openPage), 10));
  if (!page || !page->ok || !page->url || !page->sessionToken) {
    std::printf("page: failed\n");
    return false;
  }
  auto poller = shell::HealthPoller::make(shell::HealthPoller::standardTransport());
  shell::MCPSettingsPresenter::Ports ports;
  ports.model = std::make_shared<shell::LiveMCPPaneModel>([&client](const yorv::YorvRequest& request) {
    return shell::HelperClient::checkVersion(client.transport(request, 20));
  });
  ports.background = std::make_shared<shell::SerialQueue>("net.ombrel.vesk.yorv.integrations");
  ports.requestScan = [](bool) {};
  ports.copy = [](const std::string&) {};
  ports.reveal = [](const std::string&) {};
  auto pane = shell::MCPSettingsPresenter::make(ports, {});
  pane->start();
  poller->pollIfDue(*page->url, *page->sessionToken, false, shell::ShellClock::uptime());
  auto updating = [&] {
    for (auto c : {yorv::YorvMCPClient::claudeCode, yorv::YorvMCPClient::codex})
      if (pane->view().rows.at(c).headline.text.starts_with("Updating")) return true;
    return false;
  };
  for (int i = 0; i < 6000 && (!shell::AgentConnectionsStore::latest() || updating()); ++i) {
    main.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto& reading = shell::AgentConnectionsStore::latest();
  std::printf("reading: scan %s\n",
              reading && reading->scanGen ? std::to_string(*reading->scanGen).c_str() : "-");
  for (auto c : {yorv::YorvMCPClient::claudeCode, yorv::YorvMCPClient::codex}) {
    const auto& row = pane->view().rows.at(c);
    std::printf("headline %s: %s\n", std::string(yorv::rawValue(c)).c_str(), row.headline.text.c_str());
    std::string shown;
    for (const auto& [action, visible] : row.visible)
      if (visible) shown += " " + std::string(shell::ConnectionRowPlan::rawValue(action));
    std::printf("actions %s:%s\n", std::string(yorv::rawValue(c)).c_str(), shown.c_str());
  }
  return true;
}

// The Integrations pane's rows as they read now, after one manual scan: the
// helper's registrations read afresh first, as the pane does when it opens.
int integrationRows() {
  shell::HelperClient client;
  shell::MCPRegistrationModel model([&client](const yorv::YorvRequest& request) {
    return shell::HelperClient::checkVersion(client.transport(request, 120));
  });
  const auto refreshed = model.refresh();
  std::printf("refresh: %s: %s\n", shell::ActionResult::rawValue(refreshed.kind).c_str(), refreshed.headline.c_str());
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  std::optional<std::string> heard;
  auto& center = shell::LocalNotifications::center();
  const auto published = center.addObserver(shell::MCPConnectionScanScheduler::didScan, [&] { heard = "ok"; });
  shell::MCPRegistrationModel::connectionScans()->request(true);
  for (int i = 0; i < 12000 && !heard; ++i) {
    main->runPending();
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  center.removeObserver(published);
  std::printf("scan: %s\n", heard.value_or("none").c_str());
  if (!heard || !paneRows(client, *main)) return 1;
  return refreshed.kind == shell::MCPRegistrationResult::Kind::ok ? 0 : 1;
}

int integrations() {
  shell::HelperClient client;
  shell::MCPRegistrationModel model([&client](const yorv::YorvRequest& request) {
    return shell::HelperClient::checkVersion(client.transport(request, 120));
  });
  const auto refreshed = model.refresh();
  std::printf("refresh: %s: %s\n", shell::ActionResult::rawValue(refreshed.kind).c_str(), refreshed.headline.c_str());
  bool fine = refreshed.kind == shell::MCPRegistrationResult::Kind::ok;
  auto say = [&](const char* action, yorv::YorvMCPClient c, const shell::MCPRegistrationResult& r) {
    std::printf("%s %s: %s: %s\n  %s\n", action, std::string(yorv::rawValue(c)).c_str(),
                shell::ActionResult::rawValue(r.kind).c_str(), r.headline.c_str(), r.detail.c_str());
    fine = fine && r.kind == shell::MCPRegistrationResult::Kind::ok;
  };
  for (auto c : {yorv::YorvMCPClient::claudeCode, yorv::YorvMCPClient::codex}) say("connect", c, model.connect(c));
  for (auto c : {yorv::YorvMCPClient::claudeCode, yorv::YorvMCPClient::codex}) say("test", c, model.test(c));
  // The pane's Refresh, twice: a manual scan through the process's
  // scheduler, its outcome heard on the main queue.
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  std::optional<std::string> heard;
  auto& center = shell::LocalNotifications::center();
  const auto published = center.addObserver(shell::MCPConnectionScanScheduler::didScan, [&] { heard = "ok"; });
  const auto failed = center.addObserver(shell::MCPConnectionScanScheduler::didFailToPublish,
                                         [&](const shell::LocalNotifications::UserInfo& info) {
                                           heard = "failed: " + info.at("reason");
                                         });
  for (int scan = 0; scan < 2; ++scan) {
    heard.reset();
    shell::MCPRegistrationModel::connectionScans()->request(true);
    for (int i = 0; i < 12000 && !heard; ++i) {
      main->runPending();
      if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("scan: %s\n", heard.value_or("none").c_str());
    fine = fine && heard == "ok";
  }
  center.removeObserver(published);
  center.removeObserver(failed);

  // The rows of the pane over the scan just published.
  if (!paneRows(client, *main)) return 1;
  return fine ? 0 : 1;
}

// Turns the main queue until the semantic section's runner has nothing in
// hand, then once more for what its last answer posted.
void settleSemantic(shell::ManualExecutor& main, shell::SemanticSettingsPane& pane) {
  for (int i = 0; i < 60000 && pane.runner().busy(); ++i) {
    main.runPending();
    if (pane.runner().busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  main.runPending();
}

int semanticPane(const std::string& key, const std::string& limit) {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  shell::HelperClient client;
  auto send = [&client](const yorv::YorvRequest& request, double seconds) {
    return shell::HelperClient::checkVersion(client.transport(request, seconds));
  };
  std::optional<std::string> field;
  shell::SemanticPaneView shown;
  auto pane = shell::SemanticSettingsPane::make(
      std::make_unique<shell::SemanticActionRunner>(std::make_unique<shell::SemanticSettingsModel>(send)), {},
      [&](const shell::SemanticPaneView& view) {
        shown = view;
        if (view.capReplacement) field = view.capReplacement;
      });
  auto settle = [&] { settleSemantic(*main, *pane); };
  settle();
  std::printf("no key: %s\n", shown.state.text.c_str());
  // Turn on with no key is refused in the section itself.
  pane->estimate();
  settle();
  pane->confirm(limit);
  settle();
  std::printf("refused: %s\n", shown.result.text.c_str());
  // The key stored (as the OpenAI key section above does, which then tells
  // this section to read again).
  auto stored = send(yorv::YorvRequest(yorv::YorvOp::providerStore, key), 20);
  std::printf("key: %s\n", stored && stored->ok ? "stored" : "refused");
  pane->keyChanged();
  settle();
  std::printf("status: %s\n", shown.state.text.c_str());
  pane->estimate();
  settle();
  std::printf("estimate: %s\n", shown.result.text.c_str());
  std::printf("cost: %s\ncost: %s\ncost: %s\n", shown.headline.c_str(), shown.readyLine.c_str(), shown.terms.c_str());
  std::printf("limit: %s\n", field.value_or("-").c_str());
  pane->confirm(limit);
  settle();
  std::printf("confirm: %s\non: %s\n", shown.result.text.c_str(), shown.state.text.c_str());
  shell::SemanticSettingsModel reader(send);
  reader.refresh(false);
  if (reader.report())
    std::printf("stored: %s %lld\n", reader.report()->consentState.c_str(),
                static_cast<long long>(reader.report()->monthlyCapUSD.value_or(-1)));
  pane->pauseOrResume();
  settle();
  std::printf("pause: %s\nbutton: %s\n", shown.result.text.c_str(), shown.pauseTitle.c_str());
  pane->pauseOrResume();
  settle();
  std::printf("resume: %s\nbutton: %s\n", shown.result.text.c_str(), shown.pauseTitle.c_str());
  // Resume lets the helper start a pass at once; Refresh until it is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  do {
    pane->refresh();
    settle();
    if (shown.state.text.find("Last pass: ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  std::printf("ran: %s\n", shown.state.text.c_str());
  pane->turnOff();
  settle();
  std::printf("off: %s\n", shown.result.text.c_str());
  // On again after a pass: nothing is left to wait for.
  pane->estimate();
  settle();
  pane->confirm(limit);
  settle();
  std::printf("again: %s\n", shown.result.text.c_str());
  // The key removed: said at once.
  auto removed = send(yorv::YorvRequest(yorv::YorvOp::providerClear), 20);
  std::printf("key: %s\n", removed && removed->ok ? "removed" : "refused");
  pane->keyChanged();
  settle();
  std::printf("removed: %s\n", shown.state.text.c_str());
  return 0;
}

// The pane's requests as the Settings window sends them: each on a
// connection of its own, a request that may ask the keyring waiting out its
// prompts.
shell::MCPRegistrationModel::Send paneSend(shell::HelperClient& client) {
  return [&client](const yorv::YorvRequest& request) {
    return shell::HelperClient::checkVersion(
        client.transportAlone(request, shell::HelperClient::waitFor(request, 20)));
  };
}

// The Integrations pane on the helper, opened: its first refresh is done.
// In a running app (`live`) it reads the library's check that the health
// poller stores and asks its scans of the process's scheduler; otherwise it
// has neither.
std::shared_ptr<shell::MCPSettingsPresenter> openedPane(shell::HelperClient& client, bool live = false) {
  shell::MCPSettingsPresenter::Ports ports;
  ports.model = std::make_shared<shell::LiveMCPPaneModel>(paneSend(client));
  ports.background = std::make_shared<shell::SerialQueue>("net.ombrel.vesk.yorv.integrations");
  if (live) {
    ports.requestScan = [](bool manual) { shell::MCPRegistrationModel::connectionScans()->request(manual); };
  } else {
    ports.requestScan = [](bool) {};
    ports.reading = [] { return std::nullopt; };
  }
  ports.copy = [](const std::string&) {};
  ports.reveal = [](const std::string&) {};
  auto pane = shell::MCPSettingsPresenter::make(ports, {});
  pane->start();
  return pane;
}

// Connect (or, with `testing`, the launcher test) for one client from the pane.
int connectPane(const std::string& id, bool testing) {
  const auto client = yorv::fromRaw<yorv::YorvMCPClient>(id);
  if (!client || !yorv::YorvMCPClients::isHarness(*client)) return 2;
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  auto timers = std::make_shared<shell::ManualTimers>();
  shell::MainTimer::install(timers);
  shell::HelperClient helper;
  auto pane = openedPane(helper);
  auto row = [&] { return pane->view().rows.at(*client); };
  bool noted = false;
  // The pane's own limits end a Connect long before this guard.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  auto settle = [&] {
    while (pane->busy() && std::chrono::steady_clock::now() < guard) {
      main->runPending();
      timers->fireDue();
      noted = noted || row().result.text == shell::MCPSettingsPresenter::keyringNote;
      if (pane->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    main->runPending();
  };
  settle();
  if (testing) pane->test(*client);
  else pane->connect(*client);
  settle();
  std::printf("keyring note: %s\n%s: %s\nstate: %s\n", noted ? "yes" : "no", testing ? "test" : "connect",
              row().result.text.c_str(), row().state.text.c_str());
  return pane->busy() ? 1 : 0;
}

int keyringRoundTrip() {
  shell::HelperClient helper;
  const std::string label = shell::DiagnosticsController(helper).runKeychainRoundTrip();
  std::printf("round trip: %s\n", label.c_str());
  return 0;
}

int integrationsPane() {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  shell::HelperClient client;
  auto send = paneSend(client);
  std::string copied;
  shell::MCPSettingsPresenter::Ports ports;
  ports.model = std::make_shared<shell::LiveMCPPaneModel>(send);
  ports.background = std::make_shared<shell::SerialQueue>("net.ombrel.vesk.yorv.integrations");
  ports.requestScan = [](bool) {};
  ports.reading = [] { return std::nullopt; };
  ports.copy = [&copied](const std::string& text) { copied = text; };
  ports.reveal = [](const std::string&) {};
  auto pane = shell::MCPSettingsPresenter::make(ports, {});
  pane->start();
  auto settle = [&] {
    for (int i = 0; i < 60000 && pane->busy(); ++i) {
      main->runPending();
      if (pane->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  const auto claude = yorv::YorvMCPClient::claudeCode;
  auto row = [&] { return pane->view().rows.at(claude); };
  std::printf("start: %s\n", pane->view().pathLabel.c_str());
  pane->connect(claude);
  settle();
  std::printf("connect: %s\nstate: %s\nskills: %s\n", row().result.text.c_str(), row().state.text.c_str(),
              row().skills.c_str());
  {
    const std::string config = shell::MCPClientPaths::claudeConfig();
    std::ifstream in(config, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::printf("entry: %s\n", text.find("\"vesk-memory\"") != std::string::npos ? "yes" : "no");
    std::printf("backups: %zu\n", shell::MCPBackups::list(config).size());
  }
  pane->test(claude);
  settle();
  std::printf("test: %s\n", row().result.text.c_str());
  for (bool on : {false, true}) {
    pane->toggleWrite(claude, on);
    settle();
    std::printf("write %s: %s\nswitch: %s\n", on ? "on" : "off", row().result.text.c_str(),
                row().writeOn ? "on" : "off");
  }
  pane->remove(claude);
  settle();
  std::printf("remove: %s\n", row().result.text.c_str());
  pane->turnOnWiki();
  settle();
  std::printf("wiki on: %s\ncommand: %s\n", pane->view().wiki.result.text.c_str(),
              pane->view().wiki.command.value_or("-").c_str());
  pane->copyWikiCommand();
  std::printf("copied: %s\n", copied.c_str());
  pane->turnOffWiki();
  settle();
  std::printf("wiki off: %s\ncommand: %s\n", pane->view().wiki.result.text.c_str(),
              pane->view().wiki.command.value_or("-").c_str());
  pane->toggleNotify(false);
  std::printf("notify: %s\n", pane->view().notify ? "on" : "off");
  return 0;
}

}  // namespace

// The tray as drawn, and the notices as posted, for lostCredential.
struct RecordedTray : shell::StatusItemPort {
  std::vector<shell::StatusMenuEntry> entries;
  void applyGlyph(shell::YorvGlyph, const std::string&) override {}
  void fillMenu(const std::vector<shell::StatusMenuEntry>& drawn) override { entries = drawn; }
  void copyText(const std::string&) override {}
  void quit() override {}
};

struct RecordedNotices : shell::ConnectionFaultPoster {
  std::vector<shell::YorvNotificationEvent::ConnectionFault> posted;
  bool deliveryAllowed() const override { return true; }
  void postIfAlreadyAuthorized(const shell::YorvNotificationEvent& event,
                               std::function<void(shell::YorvDeliveryOutcome)> completion) override {
    posted.push_back(std::get<shell::YorvNotificationEvent::ConnectionFault>(event.kind));
    completion(shell::YorvDeliveryOutcome::delivered);
  }
};

// The tray of a ready library whose own report says all is well, fed as the
// application's delegate feeds it, and the agent-credential watch asking the
// helper over `client`; ticked by its user as the window's status poll
// ticks it.
struct WatchedTray {
  RecordedTray tray;
  std::shared_ptr<shell::YorvStatusItemController> item;
  shell::LocalNotifications::Token observer = 0;
  std::atomic<int> answers{0};  // the watch's questions answered
  std::shared_ptr<shell::AgentCredentialWatch> watch;

  explicit WatchedTray(shell::HelperClient& client) {
    shell::YorvStatusItemController::Environment environment;
    environment.port = &tray;
    item = shell::YorvStatusItemController::make("Ombrel Viraro", {}, std::nullopt, environment);
    shell::StatusItemModel ready;
    ready.glyph = shell::YorvGlyph::ready;
    ready.stateLine = "Ready";
    item->show(ready);
    item->showHealth(shell::HealthReading::report("All good", {}));
    observer = shell::LocalNotifications::center().addObserver(
        std::string(shell::AgentCredentialStore::didChange), [this] {
          if (const auto& clients = shell::AgentCredentialStore::latest())
            item->showCredentials(shell::AgentCredentialStore::lanes(*clients));
        });
    // The app's tray is there before any view hears of the clients; this
    // one, made after the pane, starts from what the app has heard so far.
    if (const auto& clients = shell::AgentCredentialStore::latest())
      item->showCredentials(shell::AgentCredentialStore::lanes(*clients));
    watch = shell::AgentCredentialWatch::make(
        shell::AppHomePath::root(),
        [&client, this](const yorv::YorvRequest& request) {
          auto reply = shell::HelperClient::checkVersion(client.transportAlone(request, 20));
          ++answers;
          return reply;
        },
        std::make_shared<shell::SerialQueue>("net.ombrel.vesk.yorv.agent-credentials"));
  }
  ~WatchedTray() { shell::LocalNotifications::center().removeObserver(observer); }

  // One turn of the loop: the watch ticked and the main queue run. Prints
  // "watching" once the watch's own first question is answered, so that
  // what the test does next is what the watch sees change; whether it has.
  bool turn(shell::ManualExecutor& main) {
    watch->tick();
    main.runPending();
    if (!watching && answers > 0) {
      std::printf("watching\n");
      std::fflush(stdout);
      watching = true;
    }
    return watching;
  }
  bool watching = false;
  WatchedTray(const WatchedTray&) = delete;
  WatchedTray& operator=(const WatchedTray&) = delete;
};

int clientStates() {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  // The main queue's timers run by the loop below, on the system's clock.
  auto timers = std::make_shared<shell::ManualTimers>();
  shell::MainTimer::install(timers);
  shell::HelperClient client;
  // The library's page as the window has it (asked again as the window's
  // poll asks it: a Connect restarts the web process with a new token), and
  // a scan of the clients' configuration, which the library's check reads,
  // before the pane opens.
  std::optional<shell::HealthPoller::Page> page;
  double pageAsked = 0;
  auto askPage = [&] {
    pageAsked = shell::ShellClock::uptime();
    auto reply =
        shell::HelperClient::checkVersion(client.transportAlone(yorv::YorvRequest(yorv::YorvOp::openPage), 5));
    if (reply && reply->ok && reply->url && reply->sessionToken)
      page = shell::HealthPoller::Page{shell::WebNavigationPolicy::boundAddress(*reply->url), *reply->sessionToken};
  };
  askPage();
  if (!page) {
    std::printf("page: failed\n");
    return 1;
  }
  {
    bool scanned = false;
    const auto published = shell::LocalNotifications::center().addObserver(
        shell::MCPConnectionScanScheduler::didScan, [&] { scanned = true; });
    shell::MCPRegistrationModel::connectionScans()->request(true);
    for (int i = 0; i < 12000 && !scanned; ++i) {
      main->runPending();
      if (!scanned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shell::LocalNotifications::center().removeObserver(published);
    if (!scanned) {
      std::printf("scan: none\n");
      return 1;
    }
  }
  auto pane = openedPane(client, true);
  auto poller = shell::HealthPoller::make(shell::HealthPoller::standardTransport());
  // A Connect restarts the web process with a new token: the poller asks
  // the helper for it as the app's does.
  poller->renewToken = [&client]() -> std::optional<shell::HealthPoller::Page> {
    auto reply =
        shell::HelperClient::checkVersion(client.transportAlone(yorv::YorvRequest(yorv::YorvOp::openPage), 5));
    if (!reply || !reply->ok || !reply->url || !reply->sessionToken) return std::nullopt;
    return shell::HealthPoller::Page{shell::WebNavigationPolicy::boundAddress(*reply->url), *reply->sessionToken};
  };
  WatchedTray watched(client);
  auto& tray = watched.tray;
  // What the Finish page's row of a client says, from the app's newest word
  // on the clients (the page's own Connect hands its answer there too).
  auto finishRow = [](std::size_t row) {
    shell::FinishSetup::Facts facts;
    const auto& clients = shell::AgentCredentialStore::latest();
    if (!clients) return std::string("-");
    facts.clients = *clients;
    facts.connected = {yorv::YorvMCPClient::claudeCode, yorv::YorvMCPClient::codex};
    facts.embed = std::string("not asked");
    facts.modeKnown = true;
    return shell::FinishSetup::rows(facts)[row]["status"].get<std::string>();
  };
  auto trayLines = [&tray] {
    std::string header = "-", first = "-";
    bool attention = false;
    for (const auto& entry : tray.entries) {
      if (entry.kind == shell::StatusMenuEntry::Kind::header) header = entry.line;
      if (entry.kind == shell::StatusMenuEntry::Kind::section) attention = entry.title == "Needs attention";
      else if (attention && entry.kind == shell::StatusMenuEntry::Kind::row && first == "-") {
        // The row's title and its sentence, as the submenu wraps it.
        first = entry.row.title + ":";
        for (const auto& child : entry.row.children) {
          if (child.kind != shell::StatusMenuEntry::Kind::text) break;
          first += " " + child.title;
        }
      }
    }
    return header + " | " + first;
  };
  auto headline = [&](yorv::YorvMCPClient c) { return pane->view().rows.at(c).headline.text; };
  // The Finish page's Connect: a registration model of its own, off the
  // main queue, whose answer the app hears as the page hands it on.
  auto finishQueue = std::make_shared<shell::SerialQueue>("net.ombrel.vesk.yorv.onboarding");
  auto finishConnect = [&](yorv::YorvMCPClient c) {
    finishQueue->post([&client, c] {
      shell::MCPRegistrationModel model([&client](const yorv::YorvRequest& request) {
        return shell::HelperClient::checkVersion(
            client.transportAlone(request, shell::HelperClient::waitFor(request, 120)));
      });
      const auto result = model.connect(c);
      auto clients = model.clients;
      shell::MainQueue::post([c, result, clients = std::move(clients)] {
        std::printf("finish connect %s: %s: %s\n", std::string(yorv::rawValue(c)).c_str(),
                    shell::ActionResult::rawValue(result.kind).c_str(), result.headline.c_str());
        std::fflush(stdout);
        if (!clients.empty()) shell::AgentCredentialStore::update(clients);
      });
    });
  };
  // Claude Code's registration line and its launcher's last start, as the
  // pane shows them.
  auto launcher = [&] {
    const auto& row = pane->view().rows.at(yorv::YorvMCPClient::claudeCode);
    std::string started = "-";
    std::istringstream times(row.times);
    for (std::string line; std::getline(times, line);)
      if (line.starts_with("Launcher last started: ")) started = line;
    return row.state.text + " | " + started;
  };
  std::string last, lastCodex, lastLauncher, command;
  bool refreshing = false;
  for (;;) {
    if (shell::ShellClock::uptime() - pageAsked >= 2) askPage();
    // The library's clock stands still for its ordinary check, which is
    // thus due once for each web process: every later check is one the app
    // asked for.
    poller->pollIfDue(page->url, page->token, false, 0);
    timers->fireDue();
    if (watched.turn(*main)) {
      const std::string now = finishRow(0) + " | " + headline(yorv::YorvMCPClient::claudeCode) + " | " + trayLines();
      if (now != last) {
        std::printf("states: %s\n", now.c_str());
        std::fflush(stdout);
        last = now;
      }
      const std::string codex = finishRow(1) + " | " + headline(yorv::YorvMCPClient::codex);
      if (codex != lastCodex) {
        std::printf("codex: %s\n", codex.c_str());
        std::fflush(stdout);
        lastCodex = codex;
      }
      if (const std::string started = launcher(); started != lastLauncher) {
        std::printf("claude-code launcher: %s\n", started.c_str());
        std::fflush(stdout);
        lastLauncher = started;
      }
      if (refreshing && !pane->busy()) {
        refreshing = false;
        std::printf("refresh claude-code: %s\n",
                    pane->view().rows.at(yorv::YorvMCPClient::claudeCode).result.text.c_str());
        std::fflush(stdout);
      }
    }
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, 100) > 0) {
      char byte = 0;
      if (::read(0, &byte, 1) <= 0) break;  // the test is done with it
      if (byte != '\n') {
        command += byte;
      } else {
        if (command == "connect codex") finishConnect(yorv::YorvMCPClient::codex);
        if (command == "refresh claude-code" && !pane->busy()) {
          pane->refreshScan(yorv::YorvMCPClient::claudeCode);
          refreshing = true;
        }
        command.clear();
      }
    }
  }
  finishQueue.reset();
  return 0;
}

int lostCredential() {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  shell::HelperClient client;
  auto pane = openedPane(client);

  auto notices = std::make_shared<RecordedNotices>();
  auto watcher = shell::ConnectionFaultWatcher::make(shell::AppHomePath::root(), notices);
  watcher->start();
  WatchedTray watched(client);
  auto& tray = watched.tray;
  auto flagged = [] {
    const auto& clients = shell::AgentCredentialStore::latest();
    return clients && !shell::AgentCredentialStore::flagged(*clients).empty();
  };
  for (int i = 0; i < 600 && !(flagged() && !notices->posted.empty()); ++i) {
    watched.turn(*main);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The notice's record is read on its own queue: let it land.
  for (int i = 0; i < 50; ++i) {
    main->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto& row = pane->view().rows.at(yorv::YorvMCPClient::claudeCode);
  std::string actions;
  for (const auto& [action, visible] : row.visible)
    if (visible) actions += (actions.empty() ? "" : " ") + std::string(shell::ConnectionRowPlan::rawValue(action));
  std::printf("row state: %s\nrow headline: %s\nrow actions: %s\n", row.state.text.c_str(),
              row.headline.text.c_str(), actions.c_str());
  bool attention = false;
  for (const auto& entry : tray.entries) {
    if (entry.kind == shell::StatusMenuEntry::Kind::header) std::printf("tray: %s\n", entry.line.c_str());
    if (entry.kind == shell::StatusMenuEntry::Kind::section) attention = entry.title == "Needs attention";
    else if (attention && entry.kind == shell::StatusMenuEntry::Kind::row)
      std::printf("tray row: %s\n", entry.row.title.c_str());
    else if (entry.kind == shell::StatusMenuEntry::Kind::separator) attention = false;
  }
  for (const auto& notice : notices->posted) std::printf("notified: %s | %s\n", notice.title.c_str(), notice.body.c_str());
  return flagged() ? 0 : 1;
}

int settingsPanes(const std::string& dest, const std::string& sheetPath);

int paneWhileWindow(const std::string& key) {
  auto main = std::make_shared<shell::ManualExecutor>();
  shell::MainQueue::install(main);
  auto window = std::make_shared<shell::HelperClient>();
  auto paneClient = window->sibling();
  auto send = [paneClient](const yorv::YorvRequest& request, double seconds) {
    return shell::HelperClient::checkVersion(paneClient->transport(request, seconds));
  };
  const auto stored = send(yorv::YorvRequest(yorv::YorvOp::providerStore, key), 20);
  const auto page = shell::HelperClient::checkVersion(window->transport(yorv::YorvRequest(yorv::YorvOp::openPage), 10));
  if (!stored || !stored->ok || !page || !page->ok || !page->url || !page->sessionToken) {
    std::printf("setup: failed\n");
    return 1;
  }
  shell::SemanticPaneView shown;
  auto pane = shell::SemanticSettingsPane::make(
      std::make_unique<shell::SemanticActionRunner>(std::make_unique<shell::SemanticSettingsModel>(send)), {},
      [&](const shell::SemanticPaneView& view) { shown = view; });
  auto settle = [&] { settleSemantic(*main, *pane); };
  settle();
  auto poller = shell::HealthPoller::make(shell::HealthPoller::standardTransport());
  int reports = 0;
  bool waiting = true;
  poller->onReading = [&](const shell::HealthReading& r) {
    if (waiting && r.kind == shell::HealthReading::Kind::report) ++reports;
  };
  pane->estimate();
  int asked = 0, answered = 0;
  double lastStatus = -1, lastHealth = -1, longest = 0, lastTurn = shell::ShellClock::uptime();
  for (int i = 0; i < 120000 && pane->runner().busy(); ++i) {
    main->runPending();
    const double now = shell::ShellClock::uptime();
    if (now - lastStatus >= 1) {
      lastStatus = now;
      ++asked;
      const auto status =
          shell::HelperClient::checkVersion(window->transport(yorv::YorvRequest(yorv::YorvOp::status), 5));
      if (status && status->ok && status->status && pane->runner().busy()) ++answered;
    }
    if (now - lastHealth >= 2) {
      lastHealth = now;
      poller->pollIfDue(*page->url, *page->sessionToken, true, now);
    }
    const double turned = shell::ShellClock::uptime();
    longest = std::max(longest, turned - lastTurn);
    lastTurn = turned;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiting = false;
  settle();
  std::printf("estimate: %s\nstatus while waiting: %d of %d\nhealth while waiting: %d\nlongest turn: %.0f\n",
              shown.headline.c_str(), answered, asked, reports, longest * 1000);
  return 0;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "settings-panes") return settingsPanes(args[1], args[2]);
  if (args.size() == 1 && args[0] == "page") return page();
  if (args.size() == 2 && args[0] == "op") return operation(args[1]);
  if ((args.size() == 3 || (args.size() == 4 && args[3] == "fresh")) && args[0] == "health")
    return health(args[1], args[2], args.size() == 4);
  if (args.size() == 3 && args[0] == "link") return link(args[1], args[2]);
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "conflict")) && args[0] == "sources-tab")
    return sourcesTab(args[1], args.size() == 3);
  if (args.size() == 1 && args[0] == "integrations") return integrations();
  if (args.size() == 1 && args[0] == "integration-rows") return integrationRows();
  if (args.size() == 1 && args[0] == "integrations-pane") return integrationsPane();
  if (args.size() == 2 && args[0] == "connect-pane") return connectPane(args[1], false);
  if (args.size() == 2 && args[0] == "test-pane") return connectPane(args[1], true);
  if (args.size() == 1 && args[0] == "keyring-round-trip") return keyringRoundTrip();
  if (args.size() == 1 && args[0] == "lost-credential") return lostCredential();
  if (args.size() == 1 && args[0] == "client-states") return clientStates();
  if (args.size() == 3 && args[0] == "semantic-pane") return semanticPane(args[1], args[2]);
  if (args.size() == 2 && args[0] == "pane-while-window") return paneWhileWindow(args[1]);
  if (argc == 2 && std::string(argv[1]) == "update-cycle") return updateCycle();
  if (argc != 3 || std::string(argv[1]) != "hold-release") return 2;
  shell::HelperClient client;
  shell::UpdateSeam seam;
  auto held = seam.stopForReplacement(client, "an update", yorv::YorvHoldPurpose::update);
  std::printf("hold: %s: %s\n", held ? "ok" : "failed", held ? held->c_str() : held.error().c_str());
  std::fflush(stdout);
  struct stat st{};
  for (int i = 0; i < 6000 && ::stat(argv[2], &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The restarted helper is a new process: the cached connection is gone.
  auto released = seam.release(client, yorv::YorvHoldPurpose::update);
  std::printf("release: %s: %s\n", released ? "ok" : "failed", released ? released->c_str() : released.error().c_str());
  return held && released ? 0 : 1;
}
