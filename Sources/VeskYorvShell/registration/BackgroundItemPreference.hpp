// What the launch does about the registration, and the marker files under
// "<app home>/run/" that carry registration attempts across launches.
#pragma once
#include "registration/RegistrationOwnership.hpp"

#include "YorvBackgroundItem.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace shell {

struct BackgroundItemPreference {
  enum class InitialHelperEvidence { matching, different, unavailable };
  static const char* name(InitialHelperEvidence evidence);

  enum class StartupAction { nothing, repair };

  struct LaunchRegistration {
    enum class Kind { registerItem, leave, refuse };
    Kind kind;
    std::string text;  // refuse only
    bool operator==(const LaunchRegistration&) const = default;
  };

  static constexpr const char* askedMarker = ".background-item-asked";
  static constexpr const char* healFailedMarker = ".background-item-heal-failed";
  static constexpr const char* repairedMarker = ".background-item-repaired";
  static constexpr const char* helperMarker = ".background-item-helper";

  static StartupAction startupAction(yorv::YorvBackgroundItem initial, yorv::YorvBackgroundItem current,
                                     InitialHelperEvidence evidence);
  static LaunchRegistration launchRegistration(yorv::YorvBackgroundItem current, bool hasAskedBefore,
                                               const RegistrationOwnership::BundleLocation& location,
                                               const std::string& bundlePath);

  // Replaces the marker `name` in "<app home>/run" atomically, mode 0600;
  // a failure leaves the marker as it was and is only logged.
  static void write(const std::string& name, const std::string& text);
  static void remove(const std::string& name);
  static bool exists(const std::string& name);
  // What tells one marker file from another and from itself rewritten: its
  // path, device, inode, size and change time (nanoseconds); nothing when it
  // is missing.
  struct Stamp {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changedNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp(const std::string& name);
  // The marker's contents; nothing when it is missing or not UTF-8.
  static std::optional<std::string> read(const std::string& name);

  static void recordHealFailure(const std::string& detail, bool clearingAskedMarker);
  static std::optional<std::string> lastHealFailure();
  static void clearHealFailure();
  static bool repairAlreadyAttempted(const std::string& build);
  static void clearRepairAttempt();
};

}  // namespace shell
