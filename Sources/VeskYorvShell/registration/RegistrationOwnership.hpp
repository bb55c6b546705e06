// Whether this copy of the application may change the helper's registration:
// where the copy lives, what proves the registration is its own, who asks,
// and the verdict. Also the marker of the last helper this app home proved,
// and the texts for a misplaced copy and for an item nothing answers.
#pragma once
#include "recovery/RecoveryPage.hpp"

#include "YorvBackgroundItem.hpp"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace shell {

struct RegistrationOwnership {
  struct BundleLocation {
    enum class Kind { stable, mountedVolume, temporary, readOnlyVolume, removableVolume, undetermined };
    Kind kind = Kind::undetermined;
    std::string reason;  // undetermined only
    std::string spoken() const;
    bool operator==(const BundleLocation&) const = default;
  };

  struct VolumeFacts {
    std::optional<bool> readOnly, internal, removable, ejectable;
    bool operator==(const VolumeFacts&) const = default;
  };

  struct Evidence {
    enum class Kind {
      registeredByThisLaunch,
      runningHelperIsOurs,
      runningHelperIsForeign,
      recordedHelperIsOurs,
      recordedHelperMissing,
      recordedHelperIsForeign,
      none
    };
    Kind kind = Kind::none;
    std::string text;
    std::string spoken() const;
    bool operator==(const Evidence&) const = default;
  };

  enum class Intent { automatic, userInitiated, userConfirmed };

  struct Decision {
    bool heal = false;
    std::string reason;
    bool selfOwned = false;
    static Decision healing(std::string reason, bool selfOwned) { return {true, std::move(reason), selfOwned}; }
    static Decision refusing(std::string reason) { return {false, std::move(reason), false}; }
    bool operator==(const Decision&) const = default;
  };

  struct LiveJudgement {
    Decision decision;
    BundleLocation location;
    Evidence evidence;
    std::string bundlePath;
  };

  struct StartupGate {
    enum class Kind { repair, refuse, skip };
    Kind kind;
    std::string reason;
    bool selfOwned = false;
    bool operator==(const StartupGate&) const = default;
  };

  enum class MisplacedCopy { diskImage, ejectableDisk, translocated, temporaryFolder };

  struct Offer {
    std::vector<std::string> steps;
    std::optional<std::string> buttonTitle;
    std::string note;
    bool operator==(const Offer&) const = default;
  };

  static constexpr const char* scratchLocations[] = {"/tmp",        "/private/tmp",  "/var/tmp", "/private/var/tmp",
                                                     "/var/folders", "/private/var/folders"};

  // Read-only from statvfs; the rest from the mount table and the block
  // devices under /sys.
  static VolumeFacts volumeFacts(const std::string& path);
  // The same from a given mount table text and /sys tree; `readOnly` is what
  // the file system said.
  static VolumeFacts volumeFactsFrom(const std::string& path, std::optional<bool> readOnly,
                                     const std::optional<std::string>& mountinfo, const std::string& sysRoot);

  static std::string canonical(const std::string& path);
  static BundleLocation classify(const std::string& bundlePath, const VolumeFacts& volume, bool allowScratchLocations);
  static Decision decide(const BundleLocation& location, const Evidence& evidence, Intent intent);

  // What proves whose registration it is, from this copy's bundle path, the
  // answering helper's pid, and how to learn a pid's executable and the
  // recorded helper.
  static Evidence evidence(const std::string& bundlePath, std::optional<pid_t> helperPID, bool registeredByThisLaunch,
                           const std::function<std::optional<std::string>(pid_t)>& executableOf,
                           const std::optional<std::string>& recorded);
  // The judgement for the running program's own bundle.
  static LiveJudgement judge(std::optional<pid_t> helperPID, Intent intent, bool registeredByThisLaunch);
  static LiveJudgement judgeBundle(const std::string& bundlePath, std::optional<pid_t> helperPID, Intent intent,
                                   bool registeredByThisLaunch);

  static std::optional<std::string> executablePath(pid_t pid);
  static std::optional<std::string> recordedAuthenticatedHelper();
  static void recordAuthenticatedHelper(pid_t pid);

  static void logRefusal(const LiveJudgement& judgement, const std::string& action);
  static std::string refusalNotice(const std::string& bundlePath, const Decision& decision);

  static StartupGate startupGate(const Decision& decision, bool repairAlreadyAttempted, const std::string& build);

  static std::optional<MisplacedCopy> misplacedCopy(const BundleLocation& location, const std::string& bundlePath,
                                                    std::optional<bool> volumeReadOnly);
  static RecoveryPage::Content movePage(MisplacedCopy copy);
  // The wiki command's refusal for a misplaced copy: the fixed sentence, the
  // folder this copy runs from now and the README's install step.
  static std::string wikiMoveFirst(const std::string& bundlePath);

  static Offer offerWhenNothingAnswers(yorv::YorvBackgroundItem item, const BundleLocation& location,
                                       const std::optional<std::string>& locationRefusal,
                                       const std::optional<std::string>& registrationRefusal,
                                       const std::optional<std::string>& recordedHelperPath);

  // The running program's bundle path, as the system reports it.
  static std::string mainBundlePath();
};

}  // namespace shell
