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
  };
  // The helper answered with an error sentence.
  struct Refused {
    std::string sentence;
  };
  // The helper runs another build; true once repairing the registration
  // failed or was refused.
  struct BuildMismatch {
    std::string helperBuild;
    std::string shellBuild;
    bool repairFailed = false;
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
  };
  // No answer that counts yet.
  struct Checking {};

  std::variant<Unreachable, Refused, BuildMismatch, Reported, Checking> value = Checking{};
};

}  // namespace shell
