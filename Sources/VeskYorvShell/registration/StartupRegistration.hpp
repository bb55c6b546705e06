// The launch's registration step and the bookkeeping after the first
// connection, with their log lines. The interactive entry runs them after the
// single-instance lock.
#pragma once
#include "registration/FirstConnection.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

struct StartupRegistration {
  struct Launch {
    bool registeredByThisLaunch = false;
    std::optional<std::string> locationRefusal;
  };
  // Reads the item, registers it on a first launch from a stable place, and
  // says whether this launch registered it.
  static Launch launchStep(HelperClient& client, const std::string& bundlePath,
                           const RegistrationOwnership::BundleLocation& location);

  struct Settled {
    bool reregisteredForBuildMismatch = false;
    std::optional<std::string> registrationRefusal;
    std::optional<std::string> buildRepairFailure;
    // Why this copy's place forbade registering at first launch.
    std::optional<std::string> locationRefusal;
  };
  // What the first connection's result leaves for the window, and its marker
  // and log bookkeeping.
  static Settled settle(const StartupRegistrationResult& result);

  // The launch step, then the first connection on a worker thread; `done`
  // runs on that thread once it settled.
  static void begin(std::shared_ptr<HelperClient> client, std::function<void(Settled)> done);
};

}  // namespace shell
