// Switching the managed library to one restored from a backup. The switch
// runs inside a start, once the managed PostgreSQL is ready and before the
// library is prepared: it first finishes or undoes a switch an earlier run
// left unfinished (the app home's .library-switch.json), then carries out
// the request library.switch left in run/library-switch.json. A switch that
// can be neither finished nor undone fails the start.
#pragma once
#include "core/YorvError.hpp"
#include "backup/BackupRuntime.hpp"
#include "runtime/RuntimeCore.hpp"

#include <string>

namespace helper {

class LibrarySwitch {
 public:
  static constexpr double commandTimeout = 300;

  LibrarySwitch(RuntimeCore& core, BackupRuntime& backup) : core_(core), backup_(backup) {}

  // On the runtime queue, inside a start of a managed library.
  YorvResult<> prepareLibrarySwitchLocked();

  std::string markerPath() const { return core_.appHome() + "/.library-switch.json"; }
  std::string requestPath() const { return core_.appHome() + "/run/library-switch.json"; }

 private:
  // Runs one switch command, logs its output and records its run; the run's detail.
  std::string runSwitchCommand(const std::string& verb, yorv::Json config);
  void recordUnreadable();

  RuntimeCore& core_;
  BackupRuntime& backup_;
};

}  // namespace helper
