// Keeps run/env.sh and run/cli.pgpass in line with the runtime: present, with
// the current ports, exactly while a managed library is ready.
#pragma once
#include "runtime/RuntimeCore.hpp"
#include "sources/WorkerConfig.hpp"

#include <functional>

namespace helper {

class CLIEnvironmentSync {
 public:
  explicit CLIEnvironmentSync(RuntimeCore& core) : core_(core) {}

  // The managed library's connection (set by the assembly).
  std::function<WorkerConnection()> managedConnection;

  // Writes or removes both files for `phase`; never fails.
  void syncCLIEnvironment(yorv::YorvPhase phase);

 private:
  RuntimeCore& core_;
};

}  // namespace helper
