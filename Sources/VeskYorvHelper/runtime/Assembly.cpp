// The one place where the runtime's families are made and wired into the
// core's slots and launchers. A new family is a class in its own files built
// on RuntimeCore&; it is added here and nowhere else.
#include "runtime/ServiceRuntime.hpp"

#include "mcp/MCPCredential.hpp"
#include "runtime/Holds.hpp"
#include "runtime/PostgresLaunch.hpp"
#include "runtime/RuntimeStart.hpp"
#include "runtime/RuntimeStatus.hpp"
#include "runtime/RuntimeStop.hpp"
#include "runtime/SidePasses.hpp"
#include "runtime/SuperuserQueries.hpp"
#include "sources/SourceApproval.hpp"

namespace helper {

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
  runtime->stop_ = &stop;
  runtime->start_ = &start;
  runtime->status_ = &status;
  runtime->holds_ = &holds;

  slots.updateHoldRefusal = [&holds] { return holds.updateHoldRefusal(); };
  status.currentUpdateHold = [&holds] { return holds.currentUpdateHold(); };
  core.launchers()[yorv::YorvRole::postgres] = [&postgres](const ServiceSpec& spec) {
    return postgres.startPostgres(spec.startDeadline);
  };
  slots.forgetServedRegistry = [] { MCPCredential::setServed(std::nullopt); };

  // The side passes and the topics pass, made once. Families wired above
  // keep their turn first: their orphans and schedules come before these.
  auto& sidePasses = runtime->add<RuntimeSidePasses>(core, [&status] { return status.modeForStatus(); });
  slots.reconcileOrphans = [before = slots.reconcileOrphans, &sidePasses] {
    if (before) before();
    sidePasses.reconcileOrphans();
  };
  slots.cancelSchedules = [before = slots.cancelSchedules, &sidePasses] {
    if (before) before();
    sidePasses.cancelAll();
  };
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
