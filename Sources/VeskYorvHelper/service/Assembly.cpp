// The one place where the runtime's families are made and wired into the
// core's slots and launchers. A new family is a class in its own files built
// on RuntimeCore&; it is added here and nowhere else.
#include "service/ServiceRuntime.hpp"

#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "mcp/MCPCredential.hpp"
#include "runtime/maintenance/AmcheckScheduleState.hpp"
#include "library/AttachWait.hpp"
#include "sources/CLIEnvironmentSync.hpp"
#include "sources/IngestRecovery.hpp"
#include "library/LibraryChecks.hpp"
#include "library/LibraryUpdate.hpp"
#include "backup/BackupRuntime.hpp"
#include "service/maintenance/RuntimeDerivePass.hpp"
#include "passes/RuntimeEmbedPass.hpp"
#include "service/maintenance/StuckQueryEnding.hpp"
#include "service/RuntimeHolds.hpp"
#include "service/maintenance/RuntimeIndexCheck.hpp"
#include "backup/LibrarySwitch.hpp"
#include "service/RuntimeRegistry.hpp"
#include "service/PostgresLaunch.hpp"
#include "service/RuntimeStart.hpp"
#include "runtime/RuntimeStatus.hpp"
#include "runtime/RuntimeStop.hpp"
#include "library/ManagedLibrary.hpp"
#include "runtime/ServiceLogs.hpp"
#include "service/Supervisor.hpp"
#include "library/VectorProbe.hpp"
#include "service/WebLaunch.hpp"
#include "sources/WorkerLaunch.hpp"
#include "sources/IngestGate.hpp"
#include "sources/SourceApproval.hpp"
#include "service/SuperuserQueries.hpp"
#include "service/maintenance/MaintenanceSchedules.hpp"
#include "passes/RuntimeSidePasses.hpp"

namespace helper {

namespace {

// What the backup family needs of the core and of the runtime it belongs to.
BackupHost backupHost(RuntimeCore& core, ServiceRuntime& runtime) {
  BackupHost host;
  host.appHome = core.appHome();
  host.resources = [&core] { return core.resources(); };
  host.now = [&core] { return core.now(); };
  host.uptime = [&core] { return core.uptime(); };
  host.log = [&core](const std::string& line) { core.log(line); };
  host.probe = core.probe();
  host.onQueue = [&core](const std::function<void()>& work) {
    if (core.queue().isCurrent())
      work();
    else
      core.queue().sync(work);
  };
  host.socketDirectory = []() -> std::optional<std::string> {
    auto directory = AppHome::pgSocketDirectory();
    if (!directory) return std::nullopt;
    return *directory;
  };
  host.postgresPort = [&core] { return core.port(yorv::YorvRole::postgres); };
  host.modeForStatus = [&runtime] { return runtime.modeForStatus(); };
  host.ready = [&core] { return core.phase() == yorv::YorvPhase::ready; };
  host.deriveActive = [&core] {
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
  host.restart = [&runtime] {
    runtime.stop();
    (void)runtime.start();
  };
  host.appBuild = [&core]() -> std::optional<std::string> {
    const std::string& build = core.environment().helperBuild;
    if (build.empty() || build == "unknown") return std::nullopt;
    return build;
  };
  return host;
}

}  // namespace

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
  auto& backup = runtime->add<BackupRuntime>(backupHost(core, *runtime), amcheck);
  runtime->stop_ = &stop;
  runtime->start_ = &start;
  runtime->status_ = &status;
  runtime->holds_ = &holds;

  slots.updateHoldRefusal = [&holds] { return holds.updateHoldRefusal(); };
  // The web's registry republish, the library identity and the library switch at start.
  runtime->add<RuntimeRegistry>(core, stop, backup);
  auto& librarySwitch = runtime->add<LibrarySwitch>(core, backup);
  slots.prepareLibrarySwitchLocked = [&librarySwitch] { return librarySwitch.prepareLibrarySwitchLocked(); };
  status.currentUpdateHold = [&holds] { return holds.currentUpdateHold(); };
  core.launchers()[yorv::YorvRole::postgres] = [&postgres](const ServiceSpec& spec) {
    return postgres.startPostgres(spec.startDeadline);
  };
  slots.forgetServedRegistry = [] { MCPCredential::setServed(std::nullopt); };

  // The services' logs, the ingest worker and the web process.
  auto& logs = runtime->add<ServiceLogs>(core);
  auto& workers = runtime->add<WorkerLaunch>(core, logs);
  auto& web = runtime->add<WebLaunch>(core, logs);
  core.launchers()[yorv::YorvRole::ingest] = [&workers](const ServiceSpec& spec) {
    return workers.startIngest(spec.startDeadline);
  };
  core.launchers()[yorv::YorvRole::web] = [&web](const ServiceSpec& spec) { return web.startWeb(spec.startDeadline); };
  slots.skipReason = [&core](const ServiceSpec&) -> std::optional<Skip> {
    auto verdict = IngestGate::evaluate(core.appHome());
    auto* wait = std::get_if<IngestGate::Wait>(&verdict);
    if (!wait) return std::nullopt;
    return Skip{"waiting for source approval", wait->detail,
                "This app reads nothing until you say what it may read. Approve a source in the app; ingest starts as "
                "soon as you do, without a restart. Until then no sessions are ingested and nothing else is affected."};
  };
  // The managed library's preparation, its proof, and supervision.
  auto& probing = runtime->add<VectorProbing>(core);
  auto& proof = runtime->add<PostStartProof>(core, probing);
  auto& library = runtime->add<ManagedLibrary>(core, proof);
  auto& deaths = runtime->add<DeathHandling>(core, stop, logs, proof);
  auto& supervisor = runtime->add<Supervisor>(core, logs, probing, deaths);
  web.verifyRuntimeRoleAuthentication = [&queries] { return queries.verifyRuntimeRoleAuthentication(); };
  library.verifyRuntimeRoleAuthentication = [&queries] { return queries.verifyRuntimeRoleAuthentication(); };
  slots.prepareManagedLibrary = [&library](double deadline) { return library.prepareManagedLibrary(deadline); };
  slots.armSupervisor = [&supervisor] { supervisor.armSupervisor(); };
  if (core.environment().tickOnChildExit) {
    supervisor.watchChildExits();
    slots.childrenEnded = [&supervisor](const std::vector<std::int32_t>& pids) {
      return supervisor.childrenEnded(pids);
    };
  }

  // The side passes and the topics pass, made once, and the maintenance
  // jobs' schedules. Families wired above keep their turn first: their
  // orphans come before these.
  auto& sidePasses = runtime->add<RuntimeSidePasses>(core, [&status] { return status.modeForStatus(); });
  sidePasses.connection = [&workers] { return workers.managedConnection(); };
  auto& schedules = runtime->add<MaintenanceSchedules>(core, backup, amcheck, sidePasses);
  slots.reconcileOrphans = [before = slots.reconcileOrphans, &backup, &sidePasses] {
    if (before) before();
    backup.records().reconcileOrphanedDeriveLocked();
    sidePasses.reconcileOrphans();
  };
  slots.armSchedules = [&schedules] { schedules.armLocked(); };
  slots.cancelSchedules = [before = slots.cancelSchedules, &schedules] {
    if (before) before();
    schedules.cancelAllLocked();
  };
  // Disarming cancels every schedule and pass before the supervisor's own timer.
  slots.disarmSupervisor = [&supervisor, &schedules] {
    schedules.cancelAllLocked();
    supervisor.disarmSupervisor();
  };
  // The library checks and the existing installation's wait and watch, the
  // ingest worker's late start, slow retry and source supervision, and the
  // command-line environment.
  auto& attach = runtime->add<AttachWait>(core, stop);
  auto& checks = runtime->add<LibraryChecks>(core, attach);
  auto& ingest = runtime->add<IngestRecovery>(core, stop, logs);
  auto& cli = runtime->add<CLIEnvironmentSync>(core);
  attach.startLocked = [&start](bool retrying, std::uint64_t asked) { (void)start.startLocked(retrying, asked); };
  attach.disarmSupervisor = [&core] {
    if (core.slots().disarmSupervisor) core.slots().disarmSupervisor();
  };
  checks.postgresVersion = [&postgres] { return postgres.readPostgresVersion(); };
  slots.libraryChecks = [&checks](const yorv::YorvLibraryResolution& resolution, bool, std::uint64_t asked) {
    return checks.check(resolution, asked);
  };
  slots.clearAttachWait = [&attach] { attach.clearAttachWait(); };
  slots.cancelAttachRetry = [&attach] { attach.cancelAttachRetry(); };
  slots.watchAttachedDatabase = [&attach] { attach.watchAttachedDatabaseLocked(); };
  slots.startIngestIfSkippedLocked = [&ingest] { (void)ingest.startIngestIfSkippedLocked(); };
  slots.endIngestRetryLocked = [&ingest](bool recovered, const std::string& note) {
    ingest.endIngestRetryLocked(recovered, note);
  };
  slots.superviseSources = [&ingest] { ingest.superviseSourcesLocked(); };
  deaths.enterIngestRetryLocked = [&ingest](const ServiceSpec& spec, const std::string& what, std::int64_t attempt) {
    ingest.enterIngestRetryLocked(spec, what, attempt);
  };
  logs.ingestRetry = [&ingest] { return ingest.ingestRetry(); };
  cli.managedConnection = [&workers] { return workers.managedConnection(); };
  slots.syncCLIEnvironment = [&cli](yorv::YorvPhase phase) { cli.syncCLIEnvironment(phase); };
  auto& update = runtime->add<LibraryUpdate>(core);
  library.upgradeManagedLibrary = [&update] { return update.upgradeManagedLibrary(); };

  deaths.disarmSupervisor = slots.disarmSupervisor;
  slots.superviseJobsLocked = [&schedules](yorv::YorvPhase phase) { schedules.superviseLocked(phase); };
  holds.survivingPasses = [&sidePasses] { return sidePasses.survivors(); };
  // The embedding pass (its schedule rows are the scheduled role's).
  auto& embed = runtime->add<RuntimeEmbedPass>(core, [&status] { return status.modeForStatus(); },
                                               [&workers] { return workers.managedConnection(); });
  schedules.embedState = &embed.embedState;
  schedules.startEmbedPassLocked = [&embed] { embed.startEmbedPassLocked(); };
  schedules.finishEmbedPassLocked = [&embed] { embed.finishEmbedPassLocked(); };
  schedules.cancelEmbedPassLocked = [&embed] { embed.cancelEmbedPassLocked(); };
  // The derive pass and the index check, both in the workers' environment.
  auto& derive = runtime->add<RuntimeDerivePass>(core, schedules, backup.records(), logs,
                                                 [&workers] { return workers.managedConnection(); });
  schedules.startDerivePassLocked = [&derive] { derive.startDerivePassLocked(); };
  schedules.finishDerivePassLocked = [&derive] { derive.finishDerivePassLocked(); };
  auto& indexCheck = runtime->add<RuntimeIndexCheck>(core, amcheck, backup.records(),
                                                     [&workers] { return workers.managedConnection(); });
  schedules.startAmcheckLocked = [&indexCheck] { indexCheck.startAmcheckLocked(); };
  schedules.finishAmcheckLocked = [&indexCheck] { indexCheck.finishAmcheckLocked(); };

  // Ending a stuck statement (the library members' end-query hook).
  runtime->add<StuckQueryEnding>(core, queries, schedules, sidePasses, amcheck, stop, deaths);

  status.sourcesApproval = [](const std::string& libraryHome) {
    auto approval = SourceApproval::status(libraryHome);
    return std::pair{approval.word, approval.reason};
  };
  start.askSourcesApprovalAhead = [&status] { status.askSourcesApprovalAhead(); };
  start.awaitSourcesApproval = [&status] { status.awaitSourcesApproval(); };
  start.readStatusAhead = [&status] { status.readStatusAhead(); };

  return runtime;
}

}  // namespace helper
