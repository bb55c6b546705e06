// The runtime's side passes and topics pass, made once with the runtime and
// kept for the helper's life: the board drain, cache warner, pull-request
// sync and ChatGPT API passes and the topics schedule. At each start of the
// services they reconcile what an earlier helper left; stopping the scheduled
// role cancels the four passes and then the topics pass, disarming the
// supervisor the four passes. Every pass is touched only on the runtime
// queue; the Topics operations are run there synchronously.
#pragma once
#include "passes/EntitiesSchedule.hpp"
#include "passes/ScheduledPass.hpp"
#include "passes/SidePassContracts.hpp"

#include "sources/WorkerConfig.hpp"

#include "YorvEntities.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvOp.hpp"
#include "YorvRoles.hpp"

#include "Files.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace helper {

class RuntimeCore;

class RuntimeSidePasses {
 public:
  // `mode`: the runtime's library mode for status replies.
  RuntimeSidePasses(RuntimeCore& core, std::function<yorv::YorvLibraryMode()> mode);

  // The managed library's connection handed to every pass; none when unset.
  std::function<WorkerConnection()> connection;
  // The running bundle's identifier; the built-in one when unset.
  std::function<std::string()> bundleID;

  BoardDrainSchedule boardDrain;
  ScheduledPass cacheWarn;
  ScheduledPass prSync;
  ScheduledPass chatgptAPI;
  EntitiesSchedule entities;

  // On the queue, before anything is spawned: the four passes, then topics.
  void reconcileOrphans();
  // On the queue: the four passes in order (results not used).
  void cancelPasses();
  // On the queue: the four passes, then the topics pass.
  void cancelAll();
  // On the queue: the passes with a child still recorded, as "<name> (pid N)":
  // cache warner, pull-request sync, ChatGPT API, board drain, then topics.
  std::vector<std::string> survivors() const;
  // The supervisor's turn of the passes: the board drain, the cache warner,
  // the pull-request sync and the ChatGPT API reader, then topics.
  void superviseLocked(yorv::YorvPhase phase);
  // Seconds from now until one of them has work, as the last tick left
  // their switches; at once before the first tick.
  std::optional<double> nextWorkLocked() const;
  // "pr-sync.set": stores the switch, stops a running pass when it is turned
  // off; the state read back. On a request thread (it waits for the queue).
  std::expected<bool, std::string> setPRSync(bool on);

  // "entities.status", "entities.set", "entities.delete-model", run
  // synchronously on the runtime queue.
  std::expected<yorv::YorvEntitiesReport, std::string> entitiesControl(yorv::YorvOp op,
                                                                      const std::optional<std::string>& value);

 private:
  // What the switch files in the app home and its run/ folder said for the
  // passes (their rules and the topics setting): read again only when the
  // home watch named one of them or the eligibility moved, not every tick.
  struct Switches {
    bool eligible = false;
    std::vector<SidePassRules::Decision> rules;  // the four passes, in their order
    bool topics = false;
  };

  RuntimeCore& core_;
  std::function<yorv::YorvLibraryMode()> mode_;
  std::size_t switchReader_;  // the switch files on the home watch
  std::optional<Switches> switches_;
};

}  // namespace helper
