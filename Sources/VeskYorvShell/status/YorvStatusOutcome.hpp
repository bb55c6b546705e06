// What one status poll of the window concluded; the window's page choice and
// the status item both read it.
#pragma once
#include "YorvDiskSpace.hpp"
#include "YorvStatus.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace shell {

struct YorvStatusOutcome {
  // The helper did not answer; why.
  struct Unreachable {
    std::string why;
    bool operator==(const Unreachable&) const = default;
  };
  // The helper answered with an error sentence.
  struct Refused {
    std::string sentence;
    bool operator==(const Refused&) const = default;
  };
  // The helper runs another build; true once repairing the registration
  // failed or was refused.
  struct BuildMismatch {
    std::string helperBuild;
    std::string shellBuild;
    bool repairFailed = false;
    bool operator==(const BuildMismatch&) const = default;
  };
  // A report with how long each tracked service has waited, how long the
  // library choice has been unresolved, how long an idle or held phase has
  // lasted (seconds), and the last free-space reading of the library's disk.
  struct Reported {
    yorv::YorvStatus status;
    std::map<yorv::YorvRole, double> waitingFor;
    double unresolvedFor = 0;
    double phaseFor = 0;
    std::optional<yorv::YorvDiskSpace::Reading> disk;
    bool operator==(const Reported&) const = default;
  };
  // No answer that counts yet.
  struct Checking {
    bool operator==(const Checking&) const = default;
  };

  std::variant<Unreachable, Refused, BuildMismatch, Reported, Checking> value = Checking{};
  bool operator==(const YorvStatusOutcome&) const = default;
};

}  // namespace shell
