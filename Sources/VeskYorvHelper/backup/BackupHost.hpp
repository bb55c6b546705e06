// What the backup family needs of the runtime, as plain functions: the app
// home and payload, the clock and log, the runtime queue, the managed
// server's connection and the runtime's phase and plan. service/Assembly.cpp
// fills it from the core; tests fill it with their own clock and queue.
#pragma once
#include "YorvLibraryConfig.hpp"
#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace helper {

// The waits of stopping a job's process group; tests shorten them.
struct JobStopTiming {
  double term = 10;   // after SIGTERM
  double kill = 3;    // after SIGKILL
  double sweep = 5;   // SIGKILL to stragglers of the group, every 100 ms
  double reconcileKill = 5;  // an orphaned derive pass or index check after SIGKILL
};

struct BackupHost {
  std::string appHome;
  std::function<std::string()> resources;  // the bundle's Contents/Resources
  std::function<double()> now;             // wall time, Unix seconds
  std::function<double()> uptime;          // seconds since boot, for deadlines a clock step must not move
  std::function<void(const std::string&)> log;
  procid::ProcessProbe probe = procid::ProcessProbe::system();
  JobStopTiming stopTiming;

  // Runs `work` on the runtime queue and waits for it.
  std::function<void(const std::function<void()>&)> onQueue;
  // The managed server's socket folder and port; nothing while it is not listening.
  std::function<std::optional<std::string>()> socketDirectory;
  std::function<std::int64_t()> postgresPort;
  // The library mode the status reports.
  std::function<yorv::YorvLibraryMode()> modeForStatus;
  // Whether the phase is ready, whether the scheduled (derive) service is in
  // the active plan, whether a stop is pending.
  std::function<bool()> ready;
  std::function<bool()> deriveActive;
  std::function<bool()> stopPending;
  // The payload's environment for the recorded library.
  std::function<Spawn::Environment()> childEnvironment;
  // Stops the services, then starts them again (the start reads the runtime's
  // lifecycle afresh). Called on a thread of its own.
  std::function<void()> restart;
  // The bundle's CFBundleVersion, when it has one.
  std::function<std::optional<std::string>()> appBuild;
};

}  // namespace helper
