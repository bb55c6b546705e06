// The first contact with the helper: who answers (the identity probe), a
// helper whose bundle was moved under it restarted, and, when the item is on
// but no helper of this build answers, the registration repaired within a
// deadline, giving way to any newer registration choice. One result, once.
#pragma once
#include "helperclient/HelperClient.hpp"
#include "registration/BackgroundItemPreference.hpp"
#include "registration/RegistrationOwnership.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace shell {

struct StartupRegistrationResult {
  bool ready = false;
  bool attemptedRepair = false;
  std::string detail;
  bool repairFailed = false;
  bool leftUnregistered = false;
  bool refusedForOwnership = false;
  std::optional<std::string> refusalNotice;
};
using StartupCompletion = std::function<void(StartupRegistrationResult)>;

struct HelperProbe {
  BackgroundItemPreference::InitialHelperEvidence evidence = BackgroundItemPreference::InitialHelperEvidence::unavailable;
  std::optional<pid_t> helperPID;
  std::optional<std::string> helperBundlePath;
};

// Makes sure exactly one of a repair's endings reaches its completion.
class RegistrationRepairCoordinator : public std::enable_shared_from_this<RegistrationRepairCoordinator> {
 public:
  struct Hooks {
    std::function<std::int64_t()> generation;
    std::function<yorv::YorvBackgroundItem()> currentItem;
    std::function<void(std::function<void(std::optional<std::string>)>)> unregister;
    std::function<std::optional<std::string>()> registerItem;
    std::function<BackgroundItemPreference::InitialHelperEvidence(std::function<bool()> stillCurrent)> verify;
    // Runs the action once when the repair deadline is reached.
    std::function<void(std::function<void()>)> timeout;
  };

  static void run(std::int64_t startGeneration, std::string reason, Hooks hooks, bool mayRetrySelf,
                  StartupCompletion completion);

 private:
  RegistrationRepairCoordinator(std::int64_t start, std::string reason, Hooks hooks, bool mayRetrySelf,
                                StartupCompletion completion);
  void afterUnregister(const std::optional<std::string>& error);
  // Delivers the result unless an ending was delivered before.
  void finish(bool ready, bool repairFailed, bool leftUnregistered, const std::string& tail);
  bool isFinished();
  bool moved() { return hooks_.generation() != start_; }

  std::int64_t start_;
  std::string reason_;
  Hooks hooks_;
  bool mayRetrySelf_;
  StartupCompletion completion_;
  std::mutex lock_;
  bool finished_ = false;
};

struct FirstConnection {
  static HelperProbe initialHelperEvidence(HelperClient& client, const std::string& expectedBuild, double timeout);
  // The helper runs from inside this copy but says it started elsewhere.
  static bool helperWasMovedUnderUs(const HelperClient& client, const HelperProbe& probe);

  // Completes on the calling thread, except after a started repair, whose
  // coordinator completes from its timer or the unregister's thread.
  static void prepareFirstConnection(std::shared_ptr<HelperClient> client, const std::string& expectedBuild,
                                     bool registeredByThisLaunch, double probeTimeout, double repairDeadline,
                                     StartupCompletion completion);

  // `repairDeadline` is an uptime point.
  static void heal(std::shared_ptr<HelperClient> client, const std::string& reason, const std::string& expectedBuild,
                   std::optional<pid_t> helperPID, RegistrationOwnership::Intent intent, bool registeredByThisLaunch,
                   double probeTimeout, double repairDeadline, std::optional<std::int64_t> startGeneration,
                   StartupCompletion completion);

  static void restartMovedHelper(std::shared_ptr<HelperClient> client, const HelperProbe& probe,
                                 const std::string& expectedBuild, double probeTimeout, StartupCompletion completion);

  // The bundle the client's helper lives in.
  static std::string bundlePathOf(const HelperClient& client);
};

}  // namespace shell
