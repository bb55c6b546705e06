// The updater of the main window: nothing when this build cannot update
// itself, else the delegate and the engine, a person's "Check for Updates…",
// the automatic-checks switch and the daily scheduled check (looked at on
// start and hourly, on the shell's injectable clock). Cycles run one at a
// time on a queue of their own.
#pragma once
#include "queues/SerialQueue.hpp"
#include "updates/UpdateEngine.hpp"
#include "updates/UpdateSchedule.hpp"
#include "updates/YorvUpdaterDelegate.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace platform {
class SerialQueue;
class QueueTimer;
}  // namespace platform

namespace shell {

class UpdaterController {
 public:
  struct Environment {
    std::optional<platform::BundleInfo> bundle;  // the running bundle, captured once
    std::string appHome;                         // holds state/updates.json
    std::string temporaryFolder;                 // the user's private cache folder, on disk
    std::string currentBuild;                    // ShellBuild.number
  };
  // The main bundle, the app home, the private temporary folder and the build.
  static Environment currentEnvironment();

  // Nothing, logged once, when updates are unavailable.
  static std::unique_ptr<UpdaterController> make(Environment environment, YorvUpdaterDelegate::Ports delegatePorts,
                                                 UpdateEngine::Ports enginePorts);
  ~UpdaterController();

  // A person's check: one cycle, unless one runs already (false then).
  bool checkForUpdates();
  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);

  // Starts a scheduled cycle when one is due; answers whether it did.
  bool lookAtSchedule();
  // Looks now and then every hour.
  void startSchedule();

  bool busy() const { return busy_; }
  // The outcome of the last cycle that ended.
  std::optional<UpdateEngine::Outcome> lastOutcome() const;
  YorvUpdaterDelegate& delegate() { return delegate_; }

 private:
  UpdaterController(Environment environment, YorvUpdaterDelegate::Ports delegatePorts, UpdateEngine::Ports enginePorts,
                    std::string feedURL, std::string publicKey);
  bool start(bool userInitiated);

  Environment environment_;
  YorvUpdaterDelegate delegate_;
  UpdateEngine engine_;
  std::atomic<bool> busy_{false};
  mutable std::mutex outcomeLock_;
  std::optional<UpdateEngine::Outcome> lastOutcome_;
  std::shared_ptr<platform::QueueTimer> timer_;
  std::unique_ptr<platform::SerialQueue> scheduleQueue_;
  SerialQueue cycles_{"updates"};
};

}  // namespace shell
