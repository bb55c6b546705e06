// The hold handshake: before anything replaces or removes what the helper
// runs, ask it to hold the library for a purpose, check that it is held, ask
// it to exit and, if it does not answer, watch its process until it is gone.
// Afterwards release the hold, but only the one this process placed.
// The process makes one UpdateSeam and hands it to everything that holds or
// releases, so that each of them sees the hold the others placed.
#pragma once
#include "helperclient/HelperClient.hpp"

#include "YorvUpdateHold.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace shell {

class UpdateSeam {
 public:
  // Success or failure, each with its sentence.
  using Outcome = std::expected<std::string, std::string>;

  // The time-outs of each step, in seconds; tests shorten them.
  struct Timings {
    double prepare = 60;
    double shutdown = 30;
    double watch = 10;  // watching the helper's process after "shutdown"
    double watchInterval = 0.2;
    double release = 400;
  };

  UpdateSeam();
  explicit UpdateSeam(Timings timings);
  UpdateSeam(const UpdateSeam&) = delete;
  UpdateSeam& operator=(const UpdateSeam&) = delete;

  // Blocks for up to prepare + shutdown + watch seconds. `reason` names the operation in
  // the log ("an export").
  Outcome stopForReplacement(HelperClient& client, const std::string& reason, yorv::YorvHoldPurpose purpose);

  // Releases the hold of that purpose when this process placed it; sends
  // nothing otherwise. Blocks for up to the release time-out.
  Outcome release(HelperClient& client, yorv::YorvHoldPurpose purpose);

  // The purpose of the hold this process asked for and has not released.
  std::optional<yorv::YorvHoldPurpose> inFlight() const;

  // Whether a process still exists (a zombie counts as gone).
  static bool processExists(pid_t pid);

 private:
  // Watches the process for up to the watch time; true when it is gone.
  bool goneWithin(pid_t pid) const;

  const Timings timings_;
  mutable std::mutex lock_;
  std::optional<yorv::YorvHoldPurpose> inFlight_;
};

}  // namespace shell
