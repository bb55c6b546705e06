// The shell's side of an update cycle: it announces a found version once,
// holds the library and makes the helper exit before the bundle is replaced
// (once per cycle), refuses the relaunch when that hold failed, and releases
// the hold after a cycle that did not install. Every callback runs on the
// main queue, in the order of a cycle.
#pragma once
#include "queues/MainQueue.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "product/FatalNotice.hpp"
#include "updates/UpdateNotices.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

struct PrepareLatch {
  bool prepared = false;  // the handshake was already attempted in this cycle
};

struct SeamGate {
  PrepareLatch latch;
  std::optional<std::string> seamFailed;  // why this cycle's handshake failed
};

class YorvUpdaterDelegate {
 public:
  struct Ports {
    // The hold handshake for an update, and its release; both block.
    std::function<UpdateSeam::Outcome(const std::string& reason)> stop;
    std::function<UpdateSeam::Outcome()> release;
    // Where releases run.
    std::shared_ptr<Executor> background;
    // Posts the "update ready" notification.
    std::function<void(const std::string& version)> announce;
    // A critical alert with the one button "Quit", and how this process was started.
    std::function<void(const std::string& title, const std::string& text)> presentAlert;
    std::function<FatalNotice::Launch()> launch;
    std::function<void(const std::string&)> standardError;
  };

  // The real handshake through `client` on the process's `seam`, releases on a background queue of
  // its own, the shared notifier, standard error and this process's launch
  // facts; no alert until one is given.
  static Ports standardPorts(HelperClient& client, std::shared_ptr<UpdateSeam> seam);

  explicit YorvUpdaterDelegate(Ports ports);

  // The framework's callbacks, in the order of a cycle.
  void didFindValidUpdate(const std::string& version, const std::string& build);
  void willInstallUpdate(const std::string& version, const std::string& build);
  void willRelaunchApplication();
  bool shouldRelaunchApplication();
  void didAbortWithError(const std::string& error);
  void didFinishUpdateCycle(const std::optional<std::string>& error);

  void prepare(const std::string& reason);
  void endCycle(const std::string& where);

  const SeamGate& gate() const { return gate_; }
  const YorvUpdateNotice& updateNotice() const { return updateNotice_; }

  // Whether the refusal may also be an alert: no "--" argument, started from
  // the bundle, no terminal, no app-home override.
  static bool alertsRefusal(const FatalNotice::Launch& launch);

 private:
  void releaseInBackground();

  Ports ports_;
  SeamGate gate_;
  YorvUpdateNotice updateNotice_;
};

}  // namespace shell
