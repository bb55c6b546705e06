/*
 * Runs the Integrations pane: it turns button presses into calls to the registration model and
 * turns the helper's statuses, the scan snapshot and the library's reading into one view value
 * passed to the draw callback. Work that changes or re-reads a registration goes through act,
 * which runs it on the background queue, and comes back on the main queue in finish; busy_ allows
 * one such action at a time. Notifications of scans, readings and credentials lead to redraws in
 * between. stale_ carries across them which clients still wait for a scan or a library answer. The
 * object must be held by a shared_ptr before start, because its callbacks keep weak pointers to
 * it.
 */
#include "integrations/pane/MCPSettingsPresenter.hpp"

#include <cctype>
#include <utility>

#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "clock/ShellClock.hpp"
#include "connections/AgentCredentials.hpp"
#include "connections/ConnectionFaultWatcher.hpp"
#include "connections/MCPSafePath.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "log/AppLog.hpp"
#include "notify/YorvNotifier.hpp"
#include "product/AppHomePath.hpp"

namespace shell {

using yorv::YorvMCPClient;
using Action = ConnectionRowPlan::Action;

namespace {

// redrawConnections walks this list to show or hide each button, so an action left out would keep
// whatever visibility it had before. The array size has to grow with the list: too many entries do
// not compile, too few leave default-valued ones at the end.
constexpr std::array<Action, 9> kAllActions = {Action::connect,          Action::testLauncher, Action::rotate,
                                               Action::remove,           Action::refresh,      Action::revealConfig,
                                               Action::revealInFinder,   Action::copyInstructions, Action::notNow};

PaneText lineText(const MCPRowState::Line& line) {
  return {line.text, line.unknown ? PaneTone::warning : PaneTone::secondary};
}

MCPRegistrationResult plain(MCPRegistrationResult::Kind kind, std::string headline, std::string detail) {
  MCPRegistrationResult r;
  r.kind = kind;
  r.headline = std::move(headline);
  r.detail = std::move(detail);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the live model

LiveMCPPaneModel::LiveMCPPaneModel(MCPRegistrationModel::Send send) : model_(std::move(send)) {}

// The return expression is evaluated before the guard is destroyed, so the returned value, such as
// the list from clients(), is complete before lock_ is released. A call from another thread waits
// until the one in progress has ended. The macro returns from the enclosing method, so nothing can
// follow it there.
#define YORV_LOCKED(expr)                  \
  do {                                     \
    std::lock_guard<std::mutex> g(lock_);  \
    return expr;                           \
  } while (false)

MCPRegistrationResult LiveMCPPaneModel::refresh() { YORV_LOCKED(model_.refresh()); }
MCPRegistrationResult LiveMCPPaneModel::refreshUnlocking() { YORV_LOCKED(model_.refresh(true)); }
std::vector<yorv::YorvMCPClientStatus> LiveMCPPaneModel::clients() const { YORV_LOCKED(model_.clients); }
MCPRegistrationResult LiveMCPPaneModel::connect(YorvMCPClient c) { YORV_LOCKED(model_.connect(c)); }
MCPRegistrationResult LiveMCPPaneModel::test(YorvMCPClient c) { YORV_LOCKED(model_.test(c)); }
MCPRegistrationResult LiveMCPPaneModel::rotate(YorvMCPClient c) { YORV_LOCKED(model_.rotate(c)); }
MCPRegistrationResult LiveMCPPaneModel::remove(YorvMCPClient c) { YORV_LOCKED(model_.remove(c)); }
MCPRegistrationResult LiveMCPPaneModel::setWrite(YorvMCPClient c, bool on) { YORV_LOCKED(model_.setWrite(c, on)); }
MCPRegistrationResult LiveMCPPaneModel::turnOnWiki() { YORV_LOCKED(model_.turnOnWiki()); }
MCPRegistrationResult LiveMCPPaneModel::turnOffWiki() { YORV_LOCKED(model_.turnOffWiki()); }
#undef YORV_LOCKED

// Copies the place under lock_ and lets go before asking for the status line, so the lock is held
// just for the copy. Without a place set in the model, the live one is used.
std::string LiveMCPPaneModel::skillsLine(YorvMCPClient client) {
  std::optional<SkillInstall::Place> place;
  {
    std::lock_guard<std::mutex> g(lock_);
    place = model_.skillPlace;
  }
  return SkillInstall::statusLine(client, place ? *place : SkillInstall::Place::live());
}

// This and the calls below it use static functions of the model and take no lock_, so a redraw can
// read the snapshot while a Connect holds the lock on the background queue.
std::expected<void, std::string> LiveMCPPaneModel::recordIntent(ConnectionIntent intent, YorvMCPClient client,
                                                                const std::string& configPath, double now) {
  return MCPRegistrationModel::recordIntent(intent, client, configPath, now);
}
std::string LiveMCPPaneModel::scannedConfigPath(YorvMCPClient client) {
  return MCPRegistrationModel::scannedConfigPath(client);
}
std::optional<std::string> LiveMCPPaneModel::readScanSnapshot() { return MCPRegistrationModel::readScanSnapshot(); }
std::optional<std::string> LiveMCPPaneModel::launcherLastStarted(YorvMCPClient client) {
  return MCPRegistrationModel::launcherLastStarted(client);
}
MCPRegistrationModel::SavedScanRoots LiveMCPPaneModel::saveScanRoots(const std::vector<std::string>& paths) {
  return MCPRegistrationModel::saveScanRoots(paths);
}

// ---------------------------------------------------------------- the presenter

std::shared_ptr<MCPSettingsPresenter> MCPSettingsPresenter::make(Ports ports,
                                                                 std::function<void(const MCPPaneView&)> draw) {
  // Each empty port gets its live default; one the caller set is kept. model and background have
  // no default here and are used unchecked, so the caller must supply them, while copy, reveal and
  // draw are tested where they are called.
  if (!ports.requestScan)
    ports.requestScan = [](bool manual) { MCPRegistrationModel::connectionScans()->request(manual); };
  if (!ports.now) ports.now = [] { return ShellClock::now(); };
  if (!ports.home) ports.home = [] { return MCPClientPaths::environment("HOME").value_or(MCPSafePath::defaultHome()); };
  if (!ports.noticePath) ports.noticePath = [] { return AppHomePath::root() + "/state/connection-notice.json"; };
  // This default and the next depend on whether the caller supplied a reading, so both must be
  // settled before ports.reading gets its own default below. After that it would never be empty,
  // and the store would not be asked. With a supplied reading a row counts one as awaited and the
  // library as not having answered.
  if (!ports.readingAwaited)
    ports.readingAwaited = ports.reading ? std::function<bool()>([] { return true; })
                                         : std::function<bool()>([] { return AgentConnectionsStore::awaited(); });
  if (!ports.libraryAnswered)
    ports.libraryAnswered = ports.reading ? std::function<bool()>([] { return false; })
                                          : std::function<bool()>([] { return AgentConnectionsStore::answered(); });
  if (!ports.reading) ports.reading = [] { return AgentConnectionsStore::latest(); };
  // Copies noticePath, which therefore has to be filled first. With a shared watcher the watcher
  // does the saving; without one the file is written directly and done runs before setNotify
  // returns, so a caller must be ready for its callback during the call.
  if (!ports.setNotify) {
    ports.setNotify = [noticePath = ports.noticePath](bool on,
                                                      std::function<void(std::expected<void, std::string>)> done) {
      if (auto watcher = ConnectionFaultWatcher::shared()) return watcher->setNotifyEnabled(on, std::move(done));
      done(AgentConnectionNoticeFile::setNotifyEnabled(on, noticePath()));
    };
  }
  // Without a notifier the answer is nullopt, which askForNotifications keeps apart from a
  // refusal: it logs that it cannot ask and reports no answer to the watcher.
  if (!ports.askPermission) {
    ports.askPermission = [](std::function<void(std::optional<bool>)> done) {
      if (auto notifier = YorvNotifier::shared()) return notifier->askPermissionForPerson(std::move(done));
      done(std::nullopt);
    };
  }
  if (!ports.permissionAnswered) {
    ports.permissionAnswered = [](bool granted) {
      if (auto watcher = ConnectionFaultWatcher::shared()) watcher->permissionAnswered(granted);
    };
  }
  if (!ports.log) ports.log = [](const std::string& line) { AppLog::write(line); };
  // Nothing is read from the helper and no observer is added yet: the caller still has to call
  // start, which needs the shared_ptr made here for weak_from_this.
  return std::shared_ptr<MCPSettingsPresenter>(new MCPSettingsPresenter(std::move(ports), std::move(draw)));
}

MCPSettingsPresenter::MCPSettingsPresenter(Ports ports, std::function<void(const MCPPaneView&)> draw)
    : ports_(std::move(ports)), draw_(std::move(draw)) {
  for (auto client : yorv::YorvMCPClients::harnesses) {
    MCPRowView row;
    for (auto action : kAllActions) row.visible[action] = true;
    // Set for Claude Code alone. redrawConnections replaces it when the plan brings a coverage
    // text and otherwise leaves it as it is.
    if (client == YorvMCPClient::claudeCode) row.coverage = "";
    view_.rows[client] = row;
  }
  const std::string home = ports_.home();
  const std::string wikiFolder = MCPClientPaths::tilde(yorv::YorvNames::wikiHome(home), home);
  view_.wikiCaveat = yorv::YorvCopy::wikiSyncCaveat(wikiFolder);
  // Read from the file now, so the switch has its saved position before the first findings are
  // computed.
  view_.notify = AgentConnectionNoticeFile::notifyEnabled(AgentConnectionNoticeFile::load(noticePathNow()).record);
}

MCPSettingsPresenter::~MCPSettingsPresenter() {
  for (auto token : observers_) LocalNotifications::center().removeObserver(token);
}

std::string MCPSettingsPresenter::noticePathNow() const { return ports_.noticePath(); }

// The first refresh runs on the calling thread. Its list is assigned directly instead of going
// through adopt, which would compare it with an empty list and could take the clients' first known
// states for changes, marking them stale and asking for scans nobody needs.
void MCPSettingsPresenter::start() {
  const auto refresh = ports_.model->refresh();
  statuses_ = ports_.model->clients();
  shareStatuses();
  ports_.log("mcp settings: " + ActionResult::rawValue(refresh.kind) + " \u2014 " + refresh.headline);
  redrawStates(refresh);

  std::weak_ptr<MCPSettingsPresenter> weak = weak_from_this();
  auto& center = LocalNotifications::center();
  // Enough for changes in the reading or the notice record: redrawConnections reads its inputs
  // again, and the helper is not asked.
  auto redraw = [weak] {
    if (auto self = weak.lock()) self->redrawConnections();
  };
  observers_.push_back(center.addObserver(std::string(AgentConnectionsStore::didChange), redraw));
  observers_.push_back(center.addObserver(std::string(AgentConnectionsStore::awaitedDidChange), redraw));
  observers_.push_back(center.addObserver(std::string(AgentConnectionNoticeFile::didChange), redraw));
  // The clients as the app last heard of them from the helper, which may
  // be newer than this pane's last refresh (a launcher refused meanwhile).
  observers_.push_back(center.addObserver(std::string(AgentCredentialStore::didChange), [weak] {
    auto self = weak.lock();
    const auto& clients = AgentCredentialStore::latest();
    // During an action the news is skipped, because finish adopts a list read after the work. An
    // equal list is skipped too, so statuses this pane shared itself do not set off another
    // redraw.
    if (!self || !clients || self->busy_ || *clients == self->statuses_) return;
    self->adopt(*clients);
    // No refresh belongs to this news, so the lines are worded from the statuses alone and an
    // earlier refresh failure is not repeated.
    self->redrawStates(std::nullopt);
  }));
  observers_.push_back(center.addObserver(std::string(AgentConnectionsStore::didAnswer), [weak] {
    if (auto self = weak.lock()) self->libraryAnswered();
  }));
  observers_.push_back(center.addObserver(MCPRegistrationModel::didChangeConfiguration,
                                          [weak](const LocalNotifications::UserInfo& info) {
                                            auto self = weak.lock();
                                            auto raw = info.find("client");
                                            if (!self || raw == info.end()) return;
                                            if (auto client = yorv::fromRaw<YorvMCPClient>(raw->second))
                                              self->configurationChanged(*client);
                                          }));
  observers_.push_back(
      center.addObserver(MCPConnectionScanScheduler::didScan, [weak](const LocalNotifications::UserInfo& info) {
        if (auto self = weak.lock()) {
          // A published scan ends any earlier publish failure. scanEnded comes before the redraw
          // so that the rows are computed with the stale marks it has just updated.
          self->publishFailure_.reset();
          self->scanEnded(info);
          self->redrawConnections();
        }
      }));
  observers_.push_back(
      center.addObserver(MCPConnectionScanScheduler::didFailToPublish, [weak](const LocalNotifications::UserInfo& info) {
        if (auto self = weak.lock()) {
          auto reason = info.find("reason");
          // Kept until a later scan is published, so redraws in between go on passing the failure
          // to the findings.
          self->publishFailure_ = reason == info.end() ? "no reason given" : reason->second;
          self->scanEnded(info);
          self->redrawConnections();
        }
      }));
}

// Maps a control's tag to a client without failing on odd values: 0 and below give Claude Code, 1
// gives Codex, and 2 or anything above gives the wiki.
YorvMCPClient MCPSettingsPresenter::client(int tag) {
  if (tag <= 0) return YorvMCPClient::claudeCode;
  if (tag == 1) return YorvMCPClient::codex;
  return YorvMCPClient::wiki;
}

// Answers nullopt for a client the last list lacks, as when the list is empty. Callers have to
// treat that as unknown: the state line then says "state unknown" and the write switch is
// disabled.
std::optional<yorv::YorvMCPClientStatus> MCPSettingsPresenter::status(YorvMCPClient client) const {
  for (const auto& s : statuses_)
    if (s.client == yorv::rawValue(client)) return s;
  return std::nullopt;
}

// Prefers the path from the findings last drawn and asks the model when there are none or their
// path is empty. connect and notNow call it before queueing their work, so the choice is recorded
// against the path known when the button was pressed.
std::string MCPSettingsPresenter::scannedConfigPath(YorvMCPClient client) const {
  auto it = found_.find(client);
  if (it != found_.end() && !it->second.configPath.empty()) return it->second.configPath;
  return ports_.model->scannedConfigPath(client);
}

void MCPSettingsPresenter::shareStatuses() {
  // Only a refresh that reached the helper lists every client.
  if (!statuses_.empty()) AgentCredentialStore::update(statuses_);
}

void MCPSettingsPresenter::adopt(std::vector<yorv::YorvMCPClientStatus> statuses) {
  using Kind = AgentClientState::Kind;
  // Both lists are compared client by client before statuses_ is replaced, which is why the
  // assignment comes last. For example, connected to locked marks the client stale without owing a
  // scan, while notConnected to connected also sets scanOwed. The request is posted once, after
  // the new list is in place, however many clients changed.
  bool changed = false;
  auto lastConnect = [](YorvMCPClient client, const std::vector<yorv::YorvMCPClientStatus>& list) {
    for (const auto& s : list)
      if (s.client == yorv::rawValue(client)) return s.lastConnect;
    return std::optional<std::string>();
  };
  for (auto client : yorv::YorvMCPClients::harnesses) {
    const auto before = AgentClientState::of(client, statuses_).kind;
    const auto after = AgentClientState::of(client, statuses).kind;
    if (before == after) {
      // Used since: what the library said of it before ("waiting for its
      // first use") is no longer so.
      if (after == Kind::connected && lastConnect(client, statuses) &&
          lastConnect(client, statuses) != lastConnect(client, statuses_)) {
        // Notes how far the library had been asked up to now. libraryAnswered drops the mark for a
        // later answer alone, so one that was already given does not count as news about this use.
        stale_[client].asked = AgentConnectionsStore::asked();
        changed = true;
      }
      continue;
    }
    // This is the time the pane noticed the removal, by its own clock. redrawConnections hands it
    // to the findings, which show the client's earlier times as "never".
    if (before == Kind::connected && after == Kind::notConnected) removedAt_[client] = ports_.now();
    // A scan still owed stays owed: the change of state does not replace it.
    auto& stale = stale_[client];
    stale.asked = AgentConnectionsStore::asked();
    changed = true;
    // Connected or taken out: its configuration changes with it, and what
    // the library says of it waits for a scan that finds that (asked once
    // the Connect or Remove has written it).
    if ((before == Kind::notConnected && after == Kind::connected) ||
        (before == Kind::connected && after == Kind::notConnected))
      stale.scanOwed = true;
  }
  statuses_ = std::move(statuses);
  if (changed) LocalNotifications::center().post(AgentConnectionsStore::freshReadingRequested);
}

void MCPSettingsPresenter::configurationChanged(YorvMCPClient client) {
  if (!yorv::YorvMCPClients::isHarness(client)) return;
  // This pane's own action asks its scan once it is over.
  if (busy_) {
    changedMeanwhile_.insert(client);
    return;
  }
  // The two flags say that a scan is owed and that the configuration is already written, so
  // scanEnded accepts the next final scan without comparing its entries. The mark is set before
  // the scan is requested, so it is there when that scan ends, and the redraw then shows the row
  // as stale.
  stale_[client] = {AgentConnectionsStore::asked(), true, true};
  ports_.requestScan(true);
  redrawConnections();
  // Connected or removed elsewhere: the helper's word on it and its skills
  // are read again.
  runAgain();
}

// Keeps one background read in flight. Requests during it fold into a single further read: three
// calls while one runs lead to one more, not three. During an action nothing is started, because
// act reads the list itself after its work.
void MCPSettingsPresenter::runAgain() {
  if (busy_) return;
  if (runningAgain_) {
    runAgainOwed_ = true;
    return;
  }
  runningAgain_ = true;
  std::weak_ptr<MCPSettingsPresenter> weak = weak_from_this();
  ports_.background->post([weak, model = ports_.model] {
    auto refresh = model->refresh();
    auto statuses = model->clients();
    MainQueue::post([weak, refresh = std::move(refresh), statuses = std::move(statuses)]() mutable {
      if (auto self = weak.lock()) self->ranAgain(refresh, std::move(statuses));
    });
  });
}

void MCPSettingsPresenter::ranAgain(const MCPRegistrationResult& refresh,
                                    std::vector<yorv::YorvMCPClientStatus> statuses) {
  // Cleared first, or the owed read at the end would only mark itself as owed again. If an action
  // began while this read was running, its list is dropped: finish will bring a newer one, and
  // adopting the older one now could show a state the action is about to change.
  runningAgain_ = false;
  if (!busy_) {
    adopt(std::move(statuses));
    shareStatuses();
    ports_.log("mcp settings, read again: " + ActionResult::rawValue(refresh.kind) + " \u2014 " + refresh.headline);
    redrawStates(refresh);
  }
  if (std::exchange(runAgainOwed_, false)) runAgain();
}

void MCPSettingsPresenter::scanEnded(const LocalNotifications::UserInfo& info) {
  // A scan that another follows at once may have started before it was
  // asked for; the last of them has not.
  if (auto followed = info.find(MCPConnectionScanScheduler::followedKey); followed != info.end() && followed->second == "yes")
    return;
  const auto snapshot = ports_.model->readScanSnapshot();
  bool owed = false;
  // Settles owed scans. Unless the change is known to be written, the snapshot must agree with the
  // helper: a connected client needs an entry of ours in it, a disconnected one must have none. A
  // client just connected whose entry the snapshot lacks stays owed and waits for a later scan.
  for (auto& [client, stale] : stale_) {
    if (!stale.scanOwed) continue;
    if (!stale.written) {
      const auto found = ConnectionRowPlan::Found::from(snapshot, std::string(yorv::rawValue(client)));
      const bool entry = found && !found->oursOrStale().empty();
      if (entry != (AgentClientState::of(client, status(client)).kind == AgentClientState::Kind::connected)) continue;
    }
    // The scan is paid, but the client stays in stale_ with a new mark, because the library has
    // not yet judged what this scan found. An answer from before the scan therefore does not clear
    // it.
    stale = {AgentConnectionsStore::asked(), false, false};
    owed = true;
  }
  if (owed) LocalNotifications::center().post(AgentConnectionsStore::freshReadingRequested);
}

void MCPSettingsPresenter::libraryAnswered() {
  const auto answered = AgentConnectionsStore::lastAnswered();
  const auto before = stale_.size();
  // Drops a client when no scan is owed and the library answered later than its mark. With a mark
  // of 4, an answer at 4 keeps it and one at 5 removes it. A client still owed a scan stays,
  // however new the answer.
  std::erase_if(stale_, [answered](const auto& entry) { return !entry.second.scanOwed && answered > entry.second.asked; });
  if (stale_.size() != before) redrawConnections();
}

void MCPSettingsPresenter::drawNow() {
  if (draw_) draw_(view_);
}

// ---------------------------------------------------------------- actions

void MCPSettingsPresenter::act(YorvMCPClient client, const std::string& working, Rescan rescan, Work work) {
  // A press during another action is dropped, not queued. Otherwise the controls are disabled and
  // the working line is drawn before the work is posted, so the pane shows the action while it
  // runs.
  if (busy_) return;
  busy_ = true;
  setEnabled(false);
  const PaneText line{working + "\u2026", PaneTone::secondary};
  if (client == YorvMCPClient::wiki) {
    view_.wiki.result = line;
  } else {
    view_.rows[client].result = line;
  }
  drawNow();
  std::weak_ptr<MCPSettingsPresenter> weak = weak_from_this();
  // The list is read after the work, even when the work failed, so finish sees what the helper
  // holds now. The work does not depend on the pane: if the presenter is gone by the time it ends,
  // the action has still been carried out and just its display is skipped.
  ports_.background->post([weak, model = ports_.model, client, rescan, work = std::move(work)] {
    auto result = work(client);
    auto refresh = model->refresh();
    auto statuses = model->clients();
    MainQueue::post([weak, client, rescan, result = std::move(result), refresh = std::move(refresh),
                     statuses = std::move(statuses)]() mutable {
      if (auto self = weak.lock()) self->finish(client, result, refresh, std::move(statuses), rescan);
    });
  });
}

void MCPSettingsPresenter::finish(YorvMCPClient client, const MCPRegistrationResult& result,
                                  const MCPRegistrationResult& refresh, std::vector<yorv::YorvMCPClientStatus> statuses,
                                  Rescan rescan) {
  // Cleared before anything is redrawn, because the copy buttons and write switches stay disabled
  // while it is set. The timer is cancelled next so that its note cannot overwrite the result.
  busy_ = false;
  keyringNote_.cancel();
  // Must precede show, which looks up the client's new state to decide whether a good result is
  // worth a line and to remember the state it was shown with.
  adopt(std::move(statuses));
  shareStatuses();
  const bool scanOwed = !changedMeanwhile_.empty();
  // Comes after adopt so that these marks win: the configuration is known to have changed, and the
  // next final scan settles it without a comparison.
  for (auto changed : changedMeanwhile_) stale_[changed] = {AgentConnectionsStore::asked(), true, true};
  changedMeanwhile_.clear();
  setEnabled(true);
  show(client, result, false);
  redrawStates(refresh);
  // Asked last, when the stale marks are in place. A change noted during the action makes the scan
  // a manual one even if the action wanted none: Rescan::none with such a change requests true,
  // Rescan::background without one requests false.
  if (rescan != Rescan::none || scanOwed) ports_.requestScan(rescan == Rescan::manual || scanOwed);
}

void MCPSettingsPresenter::connect(YorvMCPClient client) {
  const auto configPath = scannedConfigPath(client);
  auto log = ports_.log;
  auto now = ports_.now;
  auto model = ports_.model;
  act(client, "Connecting", Rescan::manual, [model, configPath, log, now](YorvMCPClient c) {
    auto result = model->connect(c);
    // A warning still counts as connected, so the choice is recorded then too. A failure to save
    // the choice goes to the log alone, and the row shows the outcome of the connection itself.
    if (result.kind != MCPRegistrationResult::Kind::failure) {
      auto recorded = model->recordIntent(ConnectionIntent::enabled, c, configPath, now());
      if (!recorded)
        log("mcp connect " + std::string(yorv::rawValue(c)) + ": the choice was not saved \u2014 " + recorded.error());
    }
    return result;
  });
  noteKeyringAfterAWhile(client);
}

void MCPSettingsPresenter::noteKeyringAfterAWhile(YorvMCPClient client) {
  // Has to follow act, which sets busy_; when called first it would return here. The timer checks
  // busy_ again, so a note that comes due after the action has ended changes nothing.
  if (!busy_) return;
  keyringNote_ = MainTimer::once(keyringNoteAfter, [weak = weak_from_this(), client] {
    auto self = weak.lock();
    if (!self || !self->busy_) return;
    self->view_.rows[client].result = PaneText{keyringNote, PaneTone::secondary};
    self->drawNow();
  });
}

void MCPSettingsPresenter::test(YorvMCPClient client) {
  act(client, "Testing the launcher", Rescan::none, [model = ports_.model](YorvMCPClient c) { return model->test(c); });
}

void MCPSettingsPresenter::rotate(YorvMCPClient client) {
  act(client, "Rotating", Rescan::manual, [model = ports_.model](YorvMCPClient c) { return model->rotate(c); });
  noteKeyringAfterAWhile(client);
}

void MCPSettingsPresenter::remove(YorvMCPClient client) {
  act(client, "Removing", Rescan::manual, [model = ports_.model](YorvMCPClient c) { return model->remove(c); });
}

void MCPSettingsPresenter::refreshScan(YorvMCPClient client) {
  const PaneText checking{"Checking " + yorv::YorvMCPClients::display(client) + "'s configuration\u2026",
                          PaneTone::secondary};
  if (client == YorvMCPClient::wiki) {
    view_.wiki.result = checking;
  } else {
    view_.rows[client].result = checking;
  }
  // Asked here and not through act, hence Rescan::none below. The scan does not wait for the
  // helper, and it is requested even when another action is running and act does nothing; the draw
  // that follows then shows the checking line.
  ports_.requestScan(true);
  drawNow();
  // Only a locked client's Refresh may bring up the keyring's prompt, and it
  // does whatever the model's own last list said: the app's newest word on
  // the client is what the row shows.
  const bool locked = AgentClientState::of(client, status(client)).kind == AgentClientState::Kind::locked;
  act(client, "Refreshing", Rescan::none, [model = ports_.model, locked](YorvMCPClient c) {
    if (!locked) return model->refresh();
    auto result = model->refreshUnlocking();
    if (result.kind == MCPRegistrationResult::Kind::failure) return result;
    // Read inside the work because act refreshes once more afterwards, without unlocking, and that
    // may replace the reason given for this attempt. If the client is not listed, the refresh
    // result stands.
    const auto clients = model->clients();
    const auto now = std::find_if(clients.begin(), clients.end(),
                                  [&](const yorv::YorvMCPClientStatus& s) { return s.client == yorv::rawValue(c); });
    // Still locked: a prompt was put up and not answered when the keyring
    // says so; otherwise none was, and the row keeps its locked sentence.
    if (now != clients.end() && AgentClientState::of(c, *now).kind == AgentClientState::Kind::locked &&
        now->unknownReason && now->unknownReason->find(yorv::YorvCopy::keyringPromptCancelled) != std::string::npos)
      return plain(MCPRegistrationResult::Kind::failure, refreshPromptCancelled, "");
    return result;
  });
  if (locked) noteKeyringAfterAWhile(client);
}

void MCPSettingsPresenter::notNow(YorvMCPClient client) {
  const auto configPath = scannedConfigPath(client);
  act(client, "Saving", Rescan::background, [model = ports_.model, configPath, now = ports_.now](YorvMCPClient c) {
    auto recorded = model->recordIntent(ConnectionIntent::notNow, c, configPath, now());
    if (!recorded) return plain(MCPRegistrationResult::Kind::failure, "Not saved", recorded.error());
    return plain(MCPRegistrationResult::Kind::ok, "Saved",
                 "Ombrel Viraro won't suggest connecting " + yorv::YorvMCPClients::display(c) + " on this computer. " +
                     "Connect still works whenever you want it.");
  });
}

void MCPSettingsPresenter::toggleWrite(YorvMCPClient client, bool on) {
  // A switch whose saved value is not known writes nothing: the value stays
  // where it is saved.
  if (client != YorvMCPClient::wiki && view_.rows[client].writeUnknown) return;
  // The view's switch is not changed here. Its position comes from the helper's status when finish
  // redraws, so a write that failed leaves it showing the value the helper still reports.
  act(client, on ? "Allowing writes" : "Limiting to reads", Rescan::none,
      [model = ports_.model, on](YorvMCPClient c) { return model->setWrite(c, on); });
}

void MCPSettingsPresenter::turnOnWiki() {
  act(YorvMCPClient::wiki, "Turning on", Rescan::none, [model = ports_.model](YorvMCPClient) { return model->turnOnWiki(); });
}

void MCPSettingsPresenter::turnOffWiki() {
  act(YorvMCPClient::wiki, "Turning off", Rescan::none,
      [model = ports_.model](YorvMCPClient) { return model->turnOffWiki(); });
}

void MCPSettingsPresenter::copyInstructions(YorvMCPClient client) {
  std::optional<std::string> text;
  // Instructions handed over by the last action come before those the scan's findings suggest.
  // Showing "Copied" below keeps the pending ones, so the same text can be copied again; a result
  // shown without keeping them would remove them.
  if (auto it = pending_.find(client); it != pending_.end()) {
    text = it->second;
  } else if (auto st = stateInstructions_.find(client); st != stateInstructions_.end()) {
    text = st->second;
  }
  if (!text) return;
  if (ports_.copy) ports_.copy(*text);
  show(client,
       plain(MCPRegistrationResult::Kind::ok, "Copied",
             "Paste it into a " + yorv::YorvMCPClients::display(client) + " session or follow it yourself; it " +
                 "contains no secret."),
       true);
  drawNow();
}

void MCPSettingsPresenter::copyWikiCommand() {
  if (!wikiCommand_) return;
  if (ports_.copy) ports_.copy(*wikiCommand_);
  show(YorvMCPClient::wiki, plain(MCPRegistrationResult::Kind::ok, "Copied", "Paste it into a terminal, then add pull."),
       true);
  drawNow();
}

std::string MCPSettingsPresenter::revealPath(YorvMCPClient client) const {
  if (client == YorvMCPClient::wiki) return {};
  // With findings, the first entry that needs a look decides the path, then the scanned
  // configuration. The client's usual path is used just when there are no findings at all. An
  // empty answer, as for the wiki, makes reveal do nothing.
  if (auto it = found_.find(client); it != found_.end()) {
    auto look = it->second.needsLook();
    if (!look.empty()) return look.front().configPath;
    return it->second.configPath;
  }
  return MCPClientPaths::configPath(client);
}

void MCPSettingsPresenter::reveal(YorvMCPClient client) {
  const auto path = revealPath(client);
  if (path.empty()) return;
  if (ports_.reveal) ports_.reveal(path);
}

void MCPSettingsPresenter::foldersChosen(const std::vector<std::string>& paths) {
  auto saved = ports_.model->saveScanRoots(paths);
  // The count covers saved folders alone: 1 reads "1 folder.", while 0 and 2 read "0 folders." and
  // "2 folders." Refused ones are listed after it and turn the result into a warning. If the save
  // itself failed, this text is not shown and the error takes its place.
  std::string text = "Checking .mcp.json in " + std::to_string(saved.saved.size()) + " folder" +
                     (saved.saved.size() == 1 ? "." : "s.");
  if (!saved.refused.empty()) {
    text += " Not added, because each is a link, external, in a cloud folder or unreadable: ";
    for (std::size_t i = 0; i < saved.refused.size(); ++i) text += (i ? ", " : "") + saved.refused[i];
    text += ".";
  }
  if (!saved.written) {
    show(YorvMCPClient::claudeCode, plain(MCPRegistrationResult::Kind::failure, "Folders not saved", saved.written.error()),
         false);
  } else {
    show(YorvMCPClient::claudeCode,
         plain(saved.refused.empty() ? MCPRegistrationResult::Kind::ok : MCPRegistrationResult::Kind::warning,
               "Folders saved", text),
         false);
  }
  drawNow();
  ports_.requestScan(false);
}

void MCPSettingsPresenter::toggleNotify(bool on) {
  // Set before the save, since the callback may run during the call. Success needs no redraw here;
  // on failure the switch goes back to what the file holds, not simply to the opposite of what was
  // pressed.
  view_.notify = on;
  std::weak_ptr<MCPSettingsPresenter> weak = weak_from_this();
  ports_.setNotify(on, [weak](std::expected<void, std::string> saved) {
    auto self = weak.lock();
    if (!self || saved) return;
    self->ports_.log("connections notice: the switch was not saved \u2014 " + saved.error());
    self->view_.notify =
        AgentConnectionNoticeFile::notifyEnabled(AgentConnectionNoticeFile::load(self->noticePathNow()).record);
    self->drawNow();
  });
}

void MCPSettingsPresenter::askForNotifications() {
  // The button is off until the answer arrives, so a second press cannot ask again meanwhile. Any
  // answer turns it back on; granted and refused are both passed on.
  view_.allowNotificationsEnabled = false;
  drawNow();
  std::weak_ptr<MCPSettingsPresenter> weak = weak_from_this();
  ports_.askPermission([weak](std::optional<bool> answer) {
    auto self = weak.lock();
    if (!self) return;
    self->view_.allowNotificationsEnabled = true;
    if (!answer) {
      self->ports_.log("connections notice: this build cannot ask for notifications");
    } else {
      self->ports_.permissionAnswered(*answer);
    }
    self->drawNow();
  });
}

// ---------------------------------------------------------------- drawing

void MCPSettingsPresenter::show(YorvMCPClient client, const MCPRegistrationResult& result, bool keepingInstructions) {
  const PaneText line{ActionResult::line(result.kind, result.headline, result.detail),
                      ActionResult::paneTone(result.kind)};
  // The wiki keeps no instructions and no remembered state, so it stops here. Going on would also
  // add a row for it to view_.rows, because the lookup there creates missing entries.
  if (client == YorvMCPClient::wiki) {
    view_.wiki.result = line;
    ports_.log("wiki settings: " + ActionResult::rawValue(result.kind) + " \u2014 " + result.headline);
    return;
  }
  // An outcome that went well says nothing under a headline of a client
  // that needs the person (a "Ready" of Refresh under a locked keyring).
  const auto state = AgentClientState::of(client, status(client));
  const bool quiet = result.kind == MCPRegistrationResult::Kind::ok && state.needsPerson();
  view_.rows[client].result = quiet ? PaneText{} : line;
  // redrawStates compares this with the client's later state and removes the result once they
  // differ, so "Connected" does not linger over a client that has since been locked.
  resultShownWith_[client] = state.kind;
  if (!keepingInstructions) {
    if (auto handOver = result.handOver()) {
      pending_[client] = *handOver;
    } else {
      pending_.erase(client);
    }
  }
  refreshCopy(client);
  // Shown here as well as in redrawConnections, because copying instructions or choosing folders
  // draws right after show without computing the findings again.
  if (pending_.contains(client)) view_.rows[client].visible[Action::copyInstructions] = true;
  ports_.log("mcp settings " + std::string(yorv::rawValue(client)) + ": " + ActionResult::rawValue(result.kind) +
             " \u2014 " + result.headline);
}

void MCPSettingsPresenter::refreshCopy(YorvMCPClient client) {
  view_.rows[client].copyEnabled = !busy_ && (pending_.contains(client) || stateInstructions_.contains(client));
}

void MCPSettingsPresenter::setEnabled(bool on) {
  // Enabling the pane does not enable everything: copying also needs a text, and a write switch
  // needs the helper's consent kept in writeEnabled_. A locked client's switch therefore stays off
  // limits after an action ends. Nothing is drawn here; callers do that.
  for (auto& [client, row] : view_.rows) {
    row.enabled = on;
    row.copyEnabled = on && (pending_.contains(client) || stateInstructions_.contains(client));
    row.writeEnabled = on && writeEnabled_[client];
  }
  view_.wiki.enabled = on;
  view_.wiki.pushEnabled = on && writeEnabled_[YorvMCPClient::wiki];
  view_.wiki.copyCommandEnabled = on && wikiCommand_.has_value();
}

void MCPSettingsPresenter::redrawStates(const std::optional<MCPRegistrationResult>& refresh) {
  std::string launcher;
  for (const auto& s : statuses_) {
    if (!s.launcherPath.empty()) {
      launcher = s.launcherPath;
      break;
    }
  }
  view_.pathLabel = "launcher: " + (launcher.empty() ? std::string("(not reported)") : launcher);
  redrawWiki(refresh);
  for (auto client : yorv::YorvMCPClients::harnesses) {
    auto& row = view_.rows[client];
    const auto st = status(client);
    // Leaves the line alone during an action, when it holds the working text. Afterwards a result
    // is cleared as soon as the client's state is no longer the one it was shown with.
    if (auto shown = resultShownWith_.find(client);
        !busy_ && shown != resultShownWith_.end() && shown->second != AgentClientState::of(client, st).kind) {
      row.result = {};
      resultShownWith_.erase(shown);
    }
    row.state = lineText(MCPRowState::line(client, st, refresh));
    // Remembers the switch just from a connected client. If it was on and the keyring then locks,
    // the helper's "off" is not saved, so writeSwitch gets true and shows the switch on but
    // disabled. A client never seen connected has no saved value, and its switch is drawn as
    // unknown.
    if (st && st->mayWrite && AgentClientState::of(client, st).kind == AgentClientState::Kind::connected)
      savedWrite_[client] = *st->mayWrite;
    const auto saved = savedWrite_.find(client);
    const auto sw = MCPRowState::writeSwitch(st, refresh,
                                             saved == savedWrite_.end() ? std::nullopt : std::optional(saved->second));
    row.writeOn = sw.on;
    row.writeUnknown = sw.unknown;
    // Stored without regard to busy_, so that setEnabled can bring the switch back when the action
    // ends.
    writeEnabled_[client] = sw.enabled;
    row.writeEnabled = sw.enabled && !busy_;
    row.writeNote = sw.note;
    row.skills = ports_.model->skillsLine(client);
  }
  // Fills in the rest of each row and draws, so callers of redrawStates need no draw of their own.
  redrawConnections();
}

void MCPSettingsPresenter::redrawWiki(const std::optional<MCPRegistrationResult>& refresh) {
  auto& wiki = view_.wiki;
  const auto st = status(YorvMCPClient::wiki);
  wiki.state = lineText(MCPRowState::line(YorvMCPClient::wiki, st, refresh));
  const bool registered = st && st->registered;
  // The command exists while the wiki is registered and its launcher path is known; otherwise
  // there is nothing to copy. The path is quoted so that a space in it does not split the command.
  if (registered && !st->launcherPath.empty()) {
    wikiCommand_ = MCPRegistrationModel::shellQuoted(st->launcherPath) + " wiki";
  } else {
    wikiCommand_.reset();
  }
  wiki.command = wikiCommand_;
  wiki.copyCommandEnabled = !busy_ && wikiCommand_.has_value();
  wiki.turnOnVisible = !registered;
  const bool refreshFailed = refresh && refresh->kind == MCPRegistrationResult::Kind::failure;
  // After a failed refresh a wiki still listed as registered shows neither button: Turn on is
  // hidden by the registration and Turn off by the failure, until a refresh succeeds.
  wiki.turnOffVisible = registered && !refreshFailed;
  const auto sw = MCPRowState::wikiPushSwitch(st, refresh);
  wiki.pushOn = sw.on;
  writeEnabled_[YorvMCPClient::wiki] = sw.enabled;
  wiki.pushEnabled = sw.enabled && !busy_;
  wiki.pushNote = sw.note;
}

void MCPSettingsPresenter::redrawConnections() {
  ConnectionFindings::Inputs in;
  in.snapshot = ports_.model->readScanSnapshot();
  in.home = ports_.home();
  in.reading = ports_.reading();
  in.readingAwaited = ports_.readingAwaited();
  in.libraryAnswered = ports_.libraryAnswered();
  in.notice = AgentConnectionNoticeFile::load(noticePathNow()).record;
  in.now = ports_.now();
  in.publishFailure = publishFailure_;
  // These functions capture this and are called from compute, which runs within this method, so
  // they see the same statuses and marks as the rest of the redraw.
  in.registered = [this](YorvMCPClient c) {
    auto st = status(c);
    return st && st->registered;
  };
  in.state = [this](YorvMCPClient c) { return AgentClientState::of(c, status(c)).kind; };
  in.stale = [this](YorvMCPClient c) { return stale_.contains(c); };
  in.launcherLastStarted = [this](YorvMCPClient c) { return ports_.model->launcherLastStarted(c); };
  in.settled = settled_;
  in.settledReading = settledReading_;
  in.removedAt = [this](YorvMCPClient c) {
    const auto at = removedAt_.find(c);
    return at == removedAt_.end() ? std::nullopt : std::optional(at->second);
  };
  const auto result = ConnectionFindings::compute(in);

  view_.notify = result.notify;
  for (const auto& [client, plan] : result.rows) {
    auto& row = view_.rows[client];
    // Findings that are gone are erased, so revealPath and scannedConfigPath fall back to their
    // other sources and do not use a path from an older scan.
    if (plan.found) {
      found_[client] = *plan.found;
    } else {
      found_.erase(client);
    }
    // Stored as a pair, so a kept reading belongs to the findings kept with it. A redraw that
    // lacks either leaves the earlier pair for compute to compare with next time.
    if (plan.found && plan.reading) {
      settled_[client] = *plan.found;
      settledReading_[client] = *plan.reading;
    }
    row.headline = {plan.headline, plan.fault ? PaneTone::warning : PaneTone::label};
    row.times = plan.times;
    row.profile = plan.profile;
    if (plan.coverage) row.coverage = *plan.coverage;
    row.entries.clear();
    for (std::size_t i = 0; i < plan.entries.size(); ++i) row.entries += (i ? "\n" : "") + plan.entries[i];
    // Erased when the new plan has none, so that Copy cannot hand out instructions meant for an
    // earlier state.
    if (plan.instructions) {
      stateInstructions_[client] = *plan.instructions;
    } else {
      stateInstructions_.erase(client);
    }
    // Sets each action from the plan, including hiding, so the exception for pending instructions
    // has to come after it. That button then stays even if the plan does not offer it.
    for (auto action : kAllActions)
      row.visible[action] = std::find(plan.actions.begin(), plan.actions.end(), action) != plan.actions.end();
    if (pending_.contains(client)) row.visible[Action::copyInstructions] = true;
    row.notNowTitle = plan.notNowTitle;
    refreshCopy(client);
  }
  view_.allowNotificationsVisible = result.allowNotifications;
  // Posted when the rows and the kept findings are complete, so a redraw it sets off starts from
  // the new state and not a half-filled one.
  if (result.freshReadingWanted) LocalNotifications::center().post(AgentConnectionsStore::freshReadingRequested);
  drawNow();
}

}  // namespace shell
