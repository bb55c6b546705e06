// The moving part of the connection-fault notice: at each new agent-connection
// reading it runs the notice rules against `state/connection-notice.json`,
// writes the record back, hands each announcement to the notifier and records
// what became of it. Every read and write of the record, and every rule
// evaluation, runs on its serial queue "connections-notice", so evaluations,
// outcomes, permission answers and the user's switch change the record one at
// a time. The in-flight set and the notifier live on the main queue.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "YorvCoder.hpp"
#include "connections/AgentConnections.hpp"
#include "connections/ConnectionFaultNotice.hpp"
#include "queues/MainQueue.hpp"
#include "notify/YorvNotifier.hpp"

namespace shell {

class ConnectionFaultWatcher : public std::enable_shared_from_this<ConnectionFaultWatcher> {
 public:
  // `io` runs the record's work; by default the serial queue "connections-notice".
  static std::shared_ptr<ConnectionFaultWatcher> make(std::string appHome, std::shared_ptr<ConnectionFaultPoster> notifier,
                                                      std::shared_ptr<Executor> io = nullptr);
  static std::shared_ptr<ConnectionFaultWatcher> shared();
  static void installShared(std::shared_ptr<ConnectionFaultWatcher> watcher);

  ~ConnectionFaultWatcher();

  // Main queue. Observes "AgentConnectionsStoreDidChange" and
  // "AgentCredentialsDidChange"; a second call does nothing.
  void start();
  // Main queue. Announces each client whose credential the helper newly
  // reports unusable, once per such change, when the notice switch is on.
  void credentialsChanged();
  // Main queue. Runs the rules once for the latest reading.
  void evaluate();
  // Main queue. The user's answer to the notification-permission question.
  void permissionAnswered(bool granted);
  // Main queue. Turns the notice switch on or off on the record's queue, so it
  // never races a rule evaluation; `completion` runs on the main queue.
  void setNotifyEnabled(bool on, std::function<void(std::expected<void, std::string>)> completion);

  std::string recordPath() const { return appHome_ + "/state/connection-notice.json"; }
  std::string machineKeyPath() const { return appHome_ + "/.machine_key"; }
  const std::set<std::string>& inFlight() const { return inFlight_; }

 private:
  ConnectionFaultWatcher(std::string appHome, std::shared_ptr<ConnectionFaultPoster> notifier,
                         std::shared_ptr<Executor> io);
  std::optional<yorv::Json> readableRecord(const std::string& path);
  void post(const std::vector<ConnectionFaultNotice::Fire>& fires, const std::string& path);
  void settle(const ConnectionFaultNotice::Fire& fire, YorvDeliveryOutcome outcome, const std::string& path);

  std::string appHome_;
  std::shared_ptr<ConnectionFaultPoster> notifier_;
  std::shared_ptr<Executor> io_;
  std::optional<LocalNotifications::Token> observer_;  // main
  std::optional<LocalNotifications::Token> credentialObserver_;  // main
  std::set<std::string> credentialsFlagged_;  // main: "<client>:<credential>" last seen
  bool loggedUnreadable_ = false;                      // io
  std::set<std::string> inFlight_;                     // main
};

}  // namespace shell
