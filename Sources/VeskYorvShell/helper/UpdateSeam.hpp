// The hold handshake: before anything replaces or removes what the helper
// runs, ask it to hold the library for a purpose, check that it is held, ask
// it to exit and, if it does not answer, watch its process until it is gone.
// Afterwards release the hold, but only the one this process placed.
#pragma once
#include "helper/HelperClient.hpp"

#include "YorvUpdateHold.hpp"

#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>

namespace shell {

struct UpdateSeam {
  // Success or failure, each with its sentence.
  using Outcome = std::expected<std::string, std::string>;

  // Seconds to watch a helper that answered "shutdown" badly or not at all.
  static constexpr double watchSeconds = 10.0;
  static constexpr double watchInterval = 0.2;

  // Blocks for up to 60 + 30 + 10 seconds. `reason` names the operation in
  // the log ("an export").
  static Outcome stopForReplacement(HelperClient& client, const std::string& reason, yorv::YorvHoldPurpose purpose);

  // Releases the hold of that purpose when this process placed it; sends
  // nothing otherwise. Blocks for up to 400 seconds.
  static Outcome release(HelperClient& client, yorv::YorvHoldPurpose purpose);

  // The purpose of the hold this process asked for and has not released.
  static std::optional<yorv::YorvHoldPurpose> inFlight();

  // Whether a process still exists (a zombie counts as gone).
  static bool processExists(pid_t pid);
};

}  // namespace shell
