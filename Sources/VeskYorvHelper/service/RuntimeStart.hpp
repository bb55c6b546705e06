// The start: checks that it is still wanted and that no hold forbids it,
// prepares the app home, resolves the library, lets the library checks
// accept it, walks the service plan forwards and declares the runtime ready.
// A failure rolls back through the stop and leaves lanes that explain it.
#pragma once
#include "runtime/RuntimeCore.hpp"
#include "runtime/RuntimeStop.hpp"

#include <cstdint>
#include <functional>
#include <set>

namespace helper {

class RuntimeStart {
 public:
  RuntimeStart(RuntimeCore& core, RuntimeStop& stop) : core_(core), stop_(stop) {}

  // Reads `lifecycle`, then runs the start on the runtime queue and waits.
  StartResult start();
  // The start itself; `asked` is `lifecycle` when the start was asked for.
  StartResult startLocked(bool retryingAttach, std::uint64_t asked);

  // The status reply's sources approval of a managed library, asked for on a
  // thread of its own as the walk begins and waited for before the runtime is
  // ready, so that no status after ready waits on the payload's script for it
  // (the status family fills them).
  std::function<void()> askSourcesApprovalAhead;
  std::function<void()> awaitSourcesApproval;
  // What a status reads from files, read as the last step before ready is
  // logged, so that the first status after ready opens none of them.
  std::function<void()> readStatusAhead;

 private:
  StartResult fail(const std::string& message);
  StartResult walkLocked(const yorv::YorvLibraryResolution& resolution);

  RuntimeCore& core_;
  RuntimeStop& stop_;
  // Roles whose lane this start's walk explained (a skip, a launcher's own
  // failure lane); queue only.
  std::set<yorv::YorvRole> paintedThisStart_;
};

}  // namespace helper
