// The one place where the runtime's families are made and wired into the
// core's slots and launchers. A new family is a class in its own files built
// on RuntimeCore&; it is added here and nowhere else.
#include "runtime/ServiceRuntime.hpp"

#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "mcp/MCPCredential.hpp"
#include "runtime/AmcheckScheduleState.hpp"
#include "runtime/BackupRuntime.hpp"
#include "runtime/Holds.hpp"
#include "runtime/PostgresLaunch.hpp"
#include "runtime/RuntimeStart.hpp"
#include "runtime/RuntimeStatus.hpp"
#include "runtime/RuntimeStop.hpp"
#include "runtime/SidePasses.hpp"
#include "runtime/SuperuserQueries.hpp"
#include "sources/SourceApproval.hpp"

namespace helper {

namespace {

// What the backup family needs of the core and of the runtime it belongs to.
BackupHost backupHost(RuntimeCore& core, ServiceRuntime& runtime) {
  // The closures hold core and runtime by reference, so both must outlive the host and whoever
  // keeps it. The home path and the probe are fetched once here, while the clock, resources, port
  // and phase are asked for anew at each call.
  BackupHost host;
  host.appHome = core.appHome();
  host.resources = [&core] { return core.resources(); };
  host.now = [&core] { return core.now(); };
  host.log = [&core](const std::string& line) { core.log(line); };
  host.probe = core.probe();
  // Work asked for from the queue itself runs in place, because waiting there for the queue to
  // become free would never end.
  host.onQueue = [&core](const std::function<void()>& work) {
    if (core.queue().isCurrent())
      work();
    else
      core.queue().sync(work);
  };
  // The reason for a missing directory is dropped; the backup side only learns that there is none.
  host.socketDirectory = []() -> std::optional<std::string> {
    auto directory = AppHome::pgSocketDirectory();
    if (!directory) return std::nullopt;
    return *directory;
  };
  host.postgresPort = [&core] { return core.port(yorv::YorvRole::postgres); };
  host.modeForStatus = [&runtime] { return runtime.modeForStatus(); };
  host.ready = [&core] { return core.phase() == yorv::YorvPhase::ready; };
  host.deriveActive = [&core] {
    // The mode is copied out first, so the walk through the plan runs outside withState.
    const auto mode = core.withState([](LockedState& s) { return s.libraryMode; });
    for (const auto& spec : Plan::active(mode))
      if (spec.role == yorv::YorvRole::derive) return true;
    return false;
  };
  host.stopPending = [&core] { return core.stopPending(); };
  host.childEnvironment = [&core] {
    auto resolution = core.withState([](LockedState& s) { return s.libraryResolution; });
    return childEnvironment(resolution, core.appHome());
  };
  // The result of the start is discarded, so a caller cannot learn from this function whether the
  // runtime came back.
  host.restart = [&runtime] {
    runtime.stop();
    (void)runtime.start();
  };
  // An empty build or the word "unknown" becomes no value, so neither can pass for a real build.
  host.appBuild = [&core]() -> std::optional<std::string> {
    const std::string& build = core.environment().helperBuild;
    if (build.empty() || build == "unknown") return std::nullopt;
    return build;
  };
  return host;
}

}  // namespace

// Creation follows the constructor arguments: stop comes before start, both before holds, queries
// before postgres, and amcheck before the backup family. The closures below capture the references
// that add returns, so those objects must keep their addresses for as long as the slots, launchers
// and status hooks can be called.
std::shared_ptr<ServiceRuntime> ServiceRuntime::assemble(RuntimeEnvironment env) {
  std::shared_ptr<ServiceRuntime> runtime(new ServiceRuntime(std::move(env)));
  RuntimeCore& core = *runtime->core_;
  RuntimeSlots& slots = core.slots();

  auto& stop = runtime->add<RuntimeStop>(core);
  auto& start = runtime->add<RuntimeStart>(core, stop);
  auto& status = runtime->add<RuntimeStatus>(core);
  auto& holds = runtime->add<RuntimeHolds>(core, start, stop);
  auto& queries = runtime->add<SuperuserQueries>(core);
  auto& postgres = runtime->add<PostgresLaunch>(core, queries);
  auto& amcheck = runtime->add<AmcheckScheduleState>();
  // The host refers back to a runtime whose stop_, start_, status_ and holds_ pointers are
  // assigned only after this line, so its closures are meant for use once assembly is done.
  runtime->add<BackupRuntime>(backupHost(core, *runtime), amcheck);
  runtime->stop_ = &stop;
  runtime->start_ = &start;
  runtime->status_ = &status;
  runtime->holds_ = &holds;

  // Slots and hooks like these let the core and the status reach the holds without being
  // constructed with them.
  slots.updateHoldRefusal = [&holds] { return holds.updateHoldRefusal(); };
  status.currentUpdateHold = [&holds] { return holds.currentUpdateHold(); };
  core.launchers()[yorv::YorvRole::postgres] = [&postgres](const ServiceSpec& spec) {
    return postgres.startPostgres(spec.startDeadline);
  };
  slots.forgetServedRegistry = [] { MCPCredential::setServed(std::nullopt); };

  // The side passes and the topics pass, made once. Families wired above
  // keep their turn first: their orphans and schedules come before these.
  auto& sidePasses = runtime->add<RuntimeSidePasses>(core, [&status] { return status.modeForStatus(); });
  // The capture copies the slot's earlier function before the assignment replaces it; reading the
  // slot inside the body would make the closure call itself. The earlier function may be empty,
  // and calling an empty std::function throws, hence the test. The next two slots are chained the
  // same way.
  slots.reconcileOrphans = [before = slots.reconcileOrphans, &sidePasses] {
    if (before) before();
    sidePasses.reconcileOrphans();
  };
  slots.cancelSchedules = [before = slots.cancelSchedules, &sidePasses] {
    if (before) before();
    sidePasses.cancelAll();
  };
  // Disarming calls cancelPasses, whereas the schedule slot above calls cancelAll; keep the two
  // apart when changing either.
  slots.disarmSupervisor = [before = slots.disarmSupervisor, &sidePasses] {
    if (before) before();
    sidePasses.cancelPasses();
  };
  status.sourcesApproval = [] {
    auto approval = SourceApproval::status();
    return std::pair{approval.word, approval.reason};
  };

  return runtime;
}

}  // namespace helper
