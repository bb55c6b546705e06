/*
 * Carries the notice rules between the main queue, where readings arrive and notices are posted,
 * and the io executor, where the record is read and written. For a connection fault, evaluate
 * decides and saves on io, post hands the result to the notifier on main, and settle goes back to
 * io to save the outcome. Credential faults take a shorter path: they read the record only for the
 * notice switch and leave no trace in it. The queued steps that use the watcher hold it weakly and
 * stop quietly if it is gone.
 */
#include "ConnectionFaultWatcher.hpp"
#include "YorvJSON.hpp"

#include "clock/ShellClock.hpp"
#include "connections/AgentCredentials.hpp"
#include "queues/SerialQueue.hpp"
#include "log/AppLog.hpp"

namespace shell {

using yorv::Json;

namespace {

// Returned by reference so that installShared can replace the instance, or clear it with a null
// pointer.
std::shared_ptr<ConnectionFaultWatcher>& sharedSlot() {
  static std::shared_ptr<ConnectionFaultWatcher> watcher;
  return watcher;
}

// Also decides which clients can be announced: post skips a client without a name here, so a new
// client needs an entry.
std::optional<std::string> clientName(const std::string& client) {
  if (client == "claude-code") return "Claude Code";
  if (client == "codex") return "Codex";
  if (client == "wiki") return "Wiki (command line)";
  return std::nullopt;
}

}  // namespace

ConnectionFaultWatcher::ConnectionFaultWatcher(std::string appHome, std::shared_ptr<ConnectionFaultPoster> notifier,
                                               std::shared_ptr<Executor> io)
    : appHome_(std::move(appHome)), notifier_(std::move(notifier)), io_(std::move(io)) {}

std::shared_ptr<ConnectionFaultWatcher> ConnectionFaultWatcher::make(std::string appHome,
                                                                     std::shared_ptr<ConnectionFaultPoster> notifier,
                                                                     std::shared_ptr<Executor> io) {
  if (!io) io = std::make_shared<SerialQueue>("connections-notice");
  // The constructor is private, so std::make_shared cannot call it. The object must be owned by a
  // shared_ptr, because weak_from_this yields an empty pointer otherwise.
  return std::shared_ptr<ConnectionFaultWatcher>(
      new ConnectionFaultWatcher(std::move(appHome), std::move(notifier), std::move(io)));
}

std::shared_ptr<ConnectionFaultWatcher> ConnectionFaultWatcher::shared() { return sharedSlot(); }
void ConnectionFaultWatcher::installShared(std::shared_ptr<ConnectionFaultWatcher> watcher) {
  sharedSlot() = std::move(watcher);
}

ConnectionFaultWatcher::~ConnectionFaultWatcher() {
  for (const auto& token : {observer_, credentialObserver_})
    if (token) LocalNotifications::center().removeObserver(*token);
}

void ConnectionFaultWatcher::start() {
  if (observer_) return;
  // The observers hold the watcher weakly; a strong reference would keep it alive for as long as
  // it is registered, and the destructor that removes them would never run.
  std::weak_ptr<ConnectionFaultWatcher> weak = weak_from_this();
  observer_ = LocalNotifications::center().addObserver(std::string(AgentConnectionsStore::didChange), [weak] {
    if (auto self = weak.lock()) self->evaluate();
  });
  credentialObserver_ = LocalNotifications::center().addObserver(std::string(AgentCredentialStore::didChange), [weak] {
    if (auto self = weak.lock()) self->credentialsChanged();
  });
}

void ConnectionFaultWatcher::credentialsChanged() {
  // Unlike a configuration fault, which must be seen for a day before it is
  // told, a credential the launcher is refused for stops the client now.
  const auto& clients = AgentCredentialStore::latest();
  std::set<std::string> flagged;
  std::vector<std::pair<std::string, std::string>> fresh;
  if (clients)
    for (const auto& [client, credential] : AgentCredentialStore::flagged(*clients)) {
      const std::string key = client + ":" + credential;
      flagged.insert(key);
      if (!credentialsFlagged_.contains(key)) fresh.emplace_back(client, credential);
    }
  // The set is replaced, not added to, so a credential that recovers and fails again is told
  // again: {codex:x}, then {}, then {codex:x} gives two notices. It is updated before the switch
  // is read, so a fault found while notices are off is not told merely because they are turned on
  // later.
  credentialsFlagged_ = std::move(flagged);
  if (fresh.empty()) return;
  std::weak_ptr<ConnectionFaultWatcher> weak = weak_from_this();
  io_->post([weak, fresh, path = recordPath()] {
    auto self = weak.lock();
    if (!self) return;
    auto record = self->readableRecord(path);
    // A record that cannot be read counts as notices being off.
    const bool enabled = record && AgentConnectionNoticeFile::notifyEnabled(*record);
    MainQueue::post([weak, fresh, enabled] {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& flaggedClient : fresh) {
        const std::string client = flaggedClient.first, credential = flaggedClient.second;
        if (!enabled) {
          AppLog::write("agent credential notice: " + client + " " + credential + ", not told (notices are off)");
          continue;
        }
        // The client's state in the words its row and the tray use.
        const auto known = yorv::fromRaw<yorv::YorvMCPClient>(client);
        AgentClientState state;
        if (known) state = AgentClientState::of(*known, yorv::YorvMCPClientStatus{.client = client, .credential = credential});
        // The ".credential" suffix tells this event from the connection fault of the same client,
        // which carries the bare client name.
        YorvNotificationEvent event{YorvNotificationEvent::ConnectionFault{
            client + ".credential", known ? state.title() : client + " \u2014 not connected",
            known ? state.sentence() : client + " is not connected."}};
        self->notifier_->postIfAlreadyAuthorized(event, [client, credential](YorvDeliveryOutcome outcome) {
          AppLog::write("agent credential notice: " + client + " " + credential + " " + std::string(caseName(outcome)));
        });
      }
    });
  });
}

// A missing file is an ordinary first run and gives an empty record. An unreadable one gives
// nothing, so callers stop instead of writing over it. The log line appears once per unreadable
// spell, because the flag is reset as soon as a load succeeds or finds no file. Runs on io, where
// the flag lives.
std::optional<Json> ConnectionFaultWatcher::readableRecord(const std::string& path) {
  auto loaded = AgentConnectionNoticeFile::load(path);
  switch (loaded.kind) {
    case AgentConnectionNoticeFile::LoadKind::missing:
      loggedUnreadable_ = false;
      return Json::object();
    case AgentConnectionNoticeFile::LoadKind::unreadable:
      if (!loggedUnreadable_) {
        loggedUnreadable_ = true;
        AppLog::write("agent connection notice: the record cannot be read; no notification until it can");
      }
      return std::nullopt;
    case AgentConnectionNoticeFile::LoadKind::object:
      loggedUnreadable_ = false;
      return std::move(loaded.record);
  }
  return std::nullopt;
}

void ConnectionFaultWatcher::evaluate() {
  const auto& latest = AgentConnectionsStore::latest();
  if (!latest) return;
  // The reading and the time are taken here on the main queue, so the io work judges the moment
  // evaluate was called, however long it waits in the queue.
  AgentConnectionsReading reading = *latest;
  const double now = ShellClock::now();
  const std::string path = recordPath();
  std::weak_ptr<ConnectionFaultWatcher> weak = weak_from_this();
  io_->post([weak, reading = std::move(reading), now, path] {
    auto self = weak.lock();
    if (!self) return;
    auto machineKey = AgentConnectionFiles::readMachineKey(self->machineKeyPath());
    auto record = self->readableRecord(path);
    if (!record) return;
    // The rules run even when this is false, so that the fault histories go on growing; only the
    // announcements are held back.
    bool enabled = AgentConnectionNoticeFile::notifyEnabled(*record) && self->notifier_ &&
                   self->notifier_->deliveryAllowed();
    auto decision = ConnectionFaultNotice::decide(reading, *record, now, enabled, machineKey);
    if (decision.changed) {
      // Saved before anything is posted: if the write fails, no notice goes out and the next
      // evaluation starts from the record still on disk.
      auto written = AgentConnectionNoticeFile::write(decision.record, path);
      if (!written) {
        AppLog::write("agent connection notice: " + written.error() + "; nothing posted");
        return;
      }
    }
    if (decision.fires.empty()) return;
    MainQueue::post([weak, fires = std::move(decision.fires), path] {
      if (auto self = weak.lock()) self->post(fires, path);
    });
  });
}

void ConnectionFaultWatcher::post(const std::vector<ConnectionFaultNotice::Fire>& fires, const std::string& path) {
  for (const auto& fire : fires) {
    const std::string faultKey = fire.faultKey();
    // The cooldown is written only after the outcome arrives, so another evaluation in the
    // meantime can choose the same fault again.
    if (inFlight_.contains(faultKey)) continue;
    auto name = clientName(fire.client);
    if (!name) continue;
    YorvNotificationEvent event{YorvNotificationEvent::ConnectionFault{
        fire.client, "An agent connection isn't working",
        *name + " can't use your memory. " + "Open Settings \u203A Integrations to check it."}};
    // Entered before the notifier is called. If the completion ran at once and the key were added
    // afterwards, settle would have nothing to erase and the key would block this fault until the
    // watcher is gone.
    inFlight_.insert(faultKey);
    std::weak_ptr<ConnectionFaultWatcher> weak = weak_from_this();
    notifier_->postIfAlreadyAuthorized(event, [weak, fire, path](YorvDeliveryOutcome outcome) {
      if (auto self = weak.lock()) self->settle(fire, outcome, path);
    });
  }
}

void ConnectionFaultWatcher::settle(const ConnectionFaultNotice::Fire& fire, YorvDeliveryOutcome outcome,
                                    const std::string& path) {
  // Erased whatever the outcome, so a notice that was not shown can be tried at a later
  // evaluation.
  inFlight_.erase(fire.faultKey());
  const double now = ShellClock::now();
  std::weak_ptr<ConnectionFaultWatcher> weak = weak_from_this();
  io_->post([weak, fire, outcome, path, now] {
    auto self = weak.lock();
    if (!self) return;
    const std::string prefix = "agent connection notice: " + fire.client + " " + std::string(caseName(outcome));
    // Read afresh, not carried over from evaluate, because the switch or a permission answer may
    // have changed the record while the notice was out.
    auto record = self->readableRecord(path);
    if (!record) {
      AppLog::write(prefix + "; the record cannot be read, so it is not saved");
      return;
    }
    auto settled = ConnectionFaultNotice::settle(*record, fire, outcome, now);
    // Equal when the same failure repeats for the same fault; then nothing is written and no
    // change is announced.
    if (settled == *record) return;
    auto written = AgentConnectionNoticeFile::write(settled, path);
    if (!written) AppLog::write(prefix + ", not saved: " + written.error());
    MainQueue::post([] { LocalNotifications::center().post(AgentConnectionNoticeFile::didChange); });
  });
}

void ConnectionFaultWatcher::permissionAnswered(bool granted) {
  const std::string path = recordPath();
  std::weak_ptr<ConnectionFaultWatcher> weak = weak_from_this();
  io_->post([weak, granted, path] {
    auto self = weak.lock();
    if (!self) return;
    auto record = self->readableRecord(path);
    if (!record) return;
    auto answered = ConnectionFaultNotice::answered(*record, granted);
    if (answered != *record) {
      auto written = AgentConnectionNoticeFile::write(answered, path);
      if (!written) AppLog::write("agent connection notice: the answer was not saved: " + written.error());
    }
    // Runs even if the answer changed nothing in the record. The new evaluation lets a fault that
    // was held back for lack of permission be announced without waiting for the next reading.
    MainQueue::post([weak] {
      LocalNotifications::center().post(AgentConnectionNoticeFile::didChange);
      if (auto self = weak.lock()) self->evaluate();
    });
  });
}

void ConnectionFaultWatcher::setNotifyEnabled(bool on, std::function<void(std::expected<void, std::string>)> completion) {
  const std::string path = recordPath();
  // Needs only the path, so it does not capture the watcher and the completion does not depend on
  // the watcher still being there. The completion may be empty.
  io_->post([on, path, completion = std::move(completion)] {
    auto result = AgentConnectionNoticeFile::setNotifyEnabled(on, path);
    MainQueue::post([completion, result] {
      if (completion) completion(result);
    });
  });
}

}  // namespace shell
