// When the connection picture is taken: the process's one scheduler starts
// background scans once the helper first reports a ready library (3 s after,
// then every 900 s, and on app activation when the last scan ended more than
// 300 s ago), runs one scan at a time on its own queue, folds requests that
// arrive meanwhile into one follow-up (manual if any was), and tells the main
// queue whether each result was published.
#pragma once
#include "connections/AgentConnections.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

class MCPConnectionScanScheduler : public std::enable_shared_from_this<MCPConnectionScanScheduler> {
 public:
  static constexpr const char* didScan = "MCPConnectionScanDidPublish";
  static constexpr const char* didFailToPublish = "MCPConnectionScanDidFailToPublish";
  // Both carry this key with "yes" when a scan asked for meanwhile runs
  // right after: the one announced may have started before the ask.
  static constexpr const char* followedKey = "followed";
  // Posted on the main queue by the Qt layer each time the application becomes active.
  static constexpr const char* applicationDidBecomeActive = "ApplicationDidBecomeActive";
  static constexpr const char* queueLabel = "connections-scan";
  static constexpr double firstDelay = 3;
  static constexpr double interval = 900;
  static constexpr double activationGap = 300;
  // The sentence of every helper request the scans' model would make.
  static constexpr const char* noHelper = "the connections scan does not talk to the helper";

  // One scan, manual or not: success, or the sentence why it was not published.
  using Scan = std::function<std::expected<void, std::string>(bool manual)>;

  // The scheduler on `queue`; without `scan`, a registration model of its own
  // whose `send` never reaches the helper.
  static std::shared_ptr<MCPConnectionScanScheduler> make(std::shared_ptr<Executor> queue, Scan scan = {});
  ~MCPConnectionScanScheduler();

  // Main queue: after every helper status; arms the schedule on the first ready one.
  void statusArrived(bool ready);
  // Any thread: a scan now, or a follow-up when one runs.
  void request(bool manual);
  bool armed() const { return armed_; }

 private:
  MCPConnectionScanScheduler(std::shared_ptr<Executor> queue, Scan scan);
  void drain(bool manual);
  void activated();

  std::shared_ptr<Executor> queue_;
  Scan scan_;
  std::mutex lock_;
  bool running_ = false;                // guarded by lock_
  std::optional<bool> pending_;         // guarded by lock_
  std::optional<double> lastFinished_;  // guarded by lock_; ShellClock::uptime
  bool armed_ = false;                  // main queue only
  MainTimer first_;
  MainTimer timer_;
  std::optional<LocalNotifications::Token> activation_;
};

}  // namespace shell
