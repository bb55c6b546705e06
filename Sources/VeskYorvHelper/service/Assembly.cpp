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
#include "service/KeyringWatch.hpp"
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
  // The closures take the core and the runtime by reference and read them when called, so the
  // backup family sees the phase, port and mode of that moment, not those at assembly. Both
  // objects must therefore outlive the host. Only the app home and the probe are fetched here.
  BackupHost host;
  host.appHome = core.appHome();
  host.resources = [&core] { return core.resources(); };
  host.now = [&core] { return core.now(); };
  host.uptime = [&core] { return core.uptime(); };
  host.log = [&core](const std::string& line) { core.log(line); };
  host.probe = core.probe();
  // Work already on the core's queue runs in place; from anywhere else it goes through sync.
  // Without the test, a caller on the queue would wait for a turn that cannot come until it has
  // returned.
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
  // The mode is copied out first and the plan walked afterwards, so the state is not held during
  // the loop. The answer is true once the mode's plan has a derive role, whether or not a pass is
  // running.
  host.deriveActive = [&core] {
    const auto mode = core.withState([](LockedState& s) { return s.libraryMode; });
    for (const auto& spec : Plan::active(mode))
      if (spec.role == yorv::YorvRole::derive) return true;
    return false;
  };
  host.stopPending = [&core] { return core.stopPending(); };
  // Built anew at each call from the library resolution of that moment, so a child started after
  // the resolution changed gets the new environment.
  host.childEnvironment = [&core] {
    auto resolution = core.withState([](LockedState& s) { return s.libraryResolution; });
    return childEnvironment(resolution, core.appHome());
  };
  // A full stop, then a start. The start's result is dropped, so a caller learns how it went from
  // the phase, for example through ready above.
  host.restart = [&runtime] {
    runtime.stop();
    (void)runtime.start();
  };
  // An empty build and the word "unknown" both become no build, so the backup family does not take
  // a placeholder for a real one.
  host.appBuild = [&core]() -> std::optional<std::string> {
    const std::string& build = core.environment().helperBuild;
    if (build.empty() || build == "unknown") return std::nullopt;
    return build;
  };
  return host;
}

}  // namespace

// The assembly's steps, in the order the families are made. A family wired
// earlier keeps its turn first in every chained slot (orphans, cancels), so
// the steps run in this order and no other.
class Assembly {
 public:
  // slots_ is taken from core_, and members are initialised in the order they are declared, so
  // core_ has to stay declared above slots_.
  explicit Assembly(ServiceRuntime& runtime) : runtime_(runtime), core_(*runtime.core_), slots_(core_.slots()) {}

  void lifecycle();
  void registryAndLibrarySwitch();
  void launches();
  void managedLibraryAndSupervision();
  void sidePassesAndSchedules();
  void libraryChecksIngestAndCLI();
  void maintenanceJobs();
  void stuckQueryEnding();
  void sourcesApproval();

 private:
  // The steps keep the address of the returned reference and capture it in closures, so the
  // runtime must hold each family at one place for as long as those closures can be called.
  template <class F, class... Args>
  F& add(Args&&... args) {
    return runtime_.add<F>(std::forward<Args>(args)...);
  }

  ServiceRuntime& runtime_;
  RuntimeCore& core_;
  RuntimeSlots& slots_;
  // Made by one step and wired by a later one.
  RuntimeStop* stop_ = nullptr;
  RuntimeStart* start_ = nullptr;
  RuntimeStatus* status_ = nullptr;
  RuntimeHolds* holds_ = nullptr;
  SuperuserQueries* queries_ = nullptr;
  PostgresLaunch* postgres_ = nullptr;
  // One object handed to the backup family, the schedules, the index check and the ending of stuck
  // queries, so they all go by the same state.
  AmcheckScheduleState* amcheck_ = nullptr;
  BackupRuntime* backup_ = nullptr;
  ServiceLogs* logs_ = nullptr;
  WorkerLaunch* workers_ = nullptr;
  ManagedLibrary* library_ = nullptr;
  DeathHandling* deaths_ = nullptr;
  Supervisor* supervisor_ = nullptr;
  RuntimeSidePasses* sidePasses_ = nullptr;
  MaintenanceSchedules* schedules_ = nullptr;
};

// The runtime's own lifecycle (stop, start, status, holds), PostgreSQL's
// launch with the superuser's queries, and the backup family.
void Assembly::lifecycle() {
  RuntimeCore& core = core_;
  // The order follows the constructors: start and holds take the stop, PostgreSQL's launch takes
  // the queries, and the backup family takes the check's schedule state. None can move above what
  // it is given.
  stop_ = &add<RuntimeStop>(core);
  start_ = &add<RuntimeStart>(core, *stop_);
  status_ = &add<RuntimeStatus>(core);
  holds_ = &add<RuntimeHolds>(core, *start_, *stop_);
  queries_ = &add<SuperuserQueries>(core);
  postgres_ = &add<PostgresLaunch>(core, *queries_);
  amcheck_ = &add<AmcheckScheduleState>();
  backup_ = &add<BackupRuntime>(backupHost(core, runtime_), *amcheck_);
  // The backup host made just above reaches the runtime for its mode, stop and start, so those
  // closures are not to be called before these pointers are set.
  runtime_.stop_ = stop_;
  runtime_.start_ = start_;
  runtime_.status_ = status_;
  runtime_.holds_ = holds_;
}

// The web's registry republish, the library identity and the library switch at start.
void Assembly::registryAndLibrarySwitch() {
  RuntimeCore& core = core_;
  RuntimeSlots& slots = slots_;
  // Capturing a local reference with & binds to the family itself, not to the local name, so the
  // closures stay valid after this step returns and after the Assembly is gone. Capturing this
  // instead would leave them pointing at a dead object.
  auto& holds = *holds_;
  auto& postgres = *postgres_;
  slots.updateHoldRefusal = [&holds] { return holds.updateHoldRefusal(); };
  auto& registry = add<RuntimeRegistry>(core, *stop_, *backup_);
  // The watch takes the registry, so the registry is made first. It starts here, while the runtime
  // is still being put together and before assemble has returned it to anyone who could start the
  // services.
  add<KeyringWatch>(core, registry).start();
  auto& librarySwitch = add<LibrarySwitch>(core, *backup_);
  slots.prepareLibrarySwitchLocked = [&librarySwitch] { return librarySwitch.prepareLibrarySwitchLocked(); };
  status_->currentUpdateHold = [&holds] { return holds.currentUpdateHold(); };
  // Launchers are stored by role. Of the spec only the start deadline is passed on, since
  // PostgresLaunch already holds the core.
  core.launchers()[yorv::YorvRole::postgres] = [&postgres](const ServiceSpec& spec) {
    return postgres.startPostgres(spec.startDeadline);
  };
  // Captures nothing, because the served credential is static state of MCPCredential; setting
  // nullopt clears it for the whole process.
  slots.forgetServedRegistry = [] { MCPCredential::setServed(std::nullopt); };
}

// The services' logs, the ingest worker and the web process.
void Assembly::launches() {
  RuntimeCore& core = core_;
  logs_ = &add<ServiceLogs>(core);
  auto& workers = add<WorkerLaunch>(core, *logs_);
  auto& web = add<WebLaunch>(core, *logs_);
  auto& queries = *queries_;
  workers_ = &workers;
  core.launchers()[yorv::YorvRole::ingest] = [&workers](const ServiceSpec& spec) {
    return workers.startIngest(spec.startDeadline);
  };
  core.launchers()[yorv::YorvRole::web] = [&web](const ServiceSpec& spec) { return web.startWeb(spec.startDeadline); };
  // The managed library gets the same check in the next step, so it and the web judge the runtime
  // role's login alike.
  web.verifyRuntimeRoleAuthentication = [&queries] { return queries.verifyRuntimeRoleAuthentication(); };
  slots_.skipReason = [&core](const ServiceSpec&) -> std::optional<Skip> {
    // The gate is evaluated at every call and nothing is cached, so an approval counts from the
    // next time the slot is asked. Only a Wait verdict makes a skip; any other lets the service
    // start. On a restart, DeathHandling logs the skip's detail and shows its reason and recovery
    // on the lane.
    auto verdict = IngestGate::evaluate(core.appHome());
    auto* wait = std::get_if<IngestGate::Wait>(&verdict);
    if (!wait) return std::nullopt;
    return Skip{"waiting for source approval", wait->detail,
                "This app reads nothing until you say what it may read. Approve a source in the app; ingest starts as "
                "soon as you do, without a restart. Until then no sessions are ingested and nothing else is affected."};
  };
}

// The managed library's preparation, its proof, and supervision.
void Assembly::managedLibraryAndSupervision() {
  RuntimeCore& core = core_;
  RuntimeSlots& slots = slots_;
  auto& queries = *queries_;
  // One prober serves both the proof and the supervisor, and one proof serves both the library's
  // preparation and the restarts after a death, so a restarted PostgreSQL is held to the same
  // proof as a first start.
  auto& probing = add<VectorProbing>(core);
  auto& proof = add<PostStartProof>(core, probing);
  auto& library = add<ManagedLibrary>(core, proof);
  auto& deaths = add<DeathHandling>(core, *stop_, *logs_, proof);
  auto& supervisor = add<Supervisor>(core, *logs_, probing, deaths);
  library_ = &library;
  deaths_ = &deaths;
  supervisor_ = &supervisor;
  library.verifyRuntimeRoleAuthentication = [&queries] { return queries.verifyRuntimeRoleAuthentication(); };
  slots.prepareManagedLibrary = [&library](double deadline) { return library.prepareManagedLibrary(deadline); };
  slots.armSupervisor = [&supervisor] { supervisor.armSupervisor(); };
  // The watch and the slot that receives the ended pids go together. Without the setting neither
  // is installed and childrenEnded is left as it was.
  if (core.environment().tickOnChildExit) {
    supervisor.watchChildExits();
    slots.childrenEnded = [&supervisor](const std::vector<std::int32_t>& pids) {
      return supervisor.childrenEnded(pids);
    };
  }
}

// The side passes and the topics pass, made once, and the maintenance jobs'
// schedules. Families wired above keep their turn first: their orphans come
// before these.
void Assembly::sidePassesAndSchedules() {
  RuntimeCore& core = core_;
  RuntimeSlots& slots = slots_;
  auto& status = *status_;
  auto& workers = *workers_;
  auto& backup = *backup_;
  auto& supervisor = *supervisor_;
  auto& sidePasses = add<RuntimeSidePasses>(core, [&status] { return status.modeForStatus(); });
  sidePasses.connection = [&workers] { return workers.managedConnection(); };
  auto& schedules = add<MaintenanceSchedules>(core, backup, *amcheck_, sidePasses);
  sidePasses_ = &sidePasses;
  schedules_ = &schedules;
  // The slot's earlier function is copied into before and runs first, or is passed over when
  // empty. Capturing the slot by reference would make the new function call itself without end.
  // The derive records are settled before the side passes' orphans.
  slots.reconcileOrphans = [before = slots.reconcileOrphans, &backup, &sidePasses] {
    if (before) before();
    backup.records().reconcileOrphanedDeriveLocked();
    sidePasses.reconcileOrphans();
  };
  slots.armSchedules = [&schedules] { schedules.armLocked(); };
  // Chained in the same way, so a cancel wired by an earlier family still runs before the
  // schedules are cancelled.
  slots.cancelSchedules = [before = slots.cancelSchedules, &schedules] {
    if (before) before();
    schedules.cancelAllLocked();
  };
  // Disarming cancels every schedule and pass before the supervisor's own timer.
  slots.disarmSupervisor = [&supervisor, &schedules] {
    schedules.cancelAllLocked();
    supervisor.disarmSupervisor();
  };
}

// The library checks and the existing installation's wait and watch, the
// ingest worker's late start, slow retry and source supervision, the
// command-line environment and the managed library's update.
void Assembly::libraryChecksIngestAndCLI() {
  RuntimeCore& core = core_;
  RuntimeSlots& slots = slots_;
  auto& start = *start_;
  auto& postgres = *postgres_;
  auto& workers = *workers_;
  auto& attach = add<AttachWait>(core, *stop_);
  auto& checks = add<LibraryChecks>(core, attach);
  auto& ingest = add<IngestRecovery>(core, *stop_, *logs_);
  auto& cli = add<CLIEnvironmentSync>(core);
  // AttachWait takes only the core and the stop when made, and reaches the start through this
  // hook. Both arguments pass through unchanged.
  attach.startLocked = [&start](bool retrying, std::uint64_t asked) { (void)start.startLocked(retrying, asked); };
  // Looks the slot up at each call instead of copying it, so it follows whatever is wired there by
  // then and does nothing while the slot is empty.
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
  // tickWaits is a list, so entries are pushed where other slots are assigned. The assembly adds
  // four: the attach watch, the sources check, the schedules and the side passes.
  slots.tickWaits.push_back([&attach] { return attach.nextWatchLocked(); });
  slots.startIngestIfSkippedLocked = [&ingest] { (void)ingest.startIngestIfSkippedLocked(); };
  slots.endIngestRetryLocked = [&ingest](bool recovered, const std::string& note) {
    ingest.endIngestRetryLocked(recovered, note);
  };
  slots.superviseSources = [&ingest] { ingest.superviseSourcesLocked(); };
  slots.tickWaits.push_back([&ingest] { return ingest.nextSourcesCheckLocked(); });
  // Setting this hook changes what DeathHandling does with an ingest death that uses up the
  // budget: it comes here instead of going to giveUpLocked, which would stop the chain and set the
  // phase to failed.
  deaths_->enterIngestRetryLocked = [&ingest](const ServiceSpec& spec, const std::string& what, std::int64_t attempt) {
    ingest.enterIngestRetryLocked(spec, what, attempt);
  };
  logs_->ingestRetry = [&ingest] { return ingest.ingestRetry(); };
  cli.managedConnection = [&workers] { return workers.managedConnection(); };
  slots.syncCLIEnvironment = [&cli](yorv::YorvPhase phase) { cli.syncCLIEnvironment(phase); };
  auto& update = add<LibraryUpdate>(core);
  // The library was made two steps earlier with this hook still open, so it can reach the update
  // only from here on.
  library_->upgradeManagedLibrary = [&update] { return update.upgradeManagedLibrary(); };
}

// The schedules' turn in each tick, the passes that outlive a stop, and the
// jobs the schedules run: the embedding pass (its schedule rows are the
// scheduled role's), then the derive pass and the index check, both in the
// workers' environment.
void Assembly::maintenanceJobs() {
  RuntimeCore& core = core_;
  auto& status = *status_;
  auto& workers = *workers_;
  auto& schedules = *schedules_;
  auto& sidePasses = *sidePasses_;
  // This copies the slot's function as it is now. It has to come after sidePassesAndSchedules has
  // filled the slot; an earlier copy would be empty, and giveUpLocked would then pass over the
  // disarming without a word.
  deaths_->disarmSupervisor = slots_.disarmSupervisor;
  slots_.superviseJobsLocked = [&schedules](yorv::YorvPhase phase) { schedules.superviseLocked(phase); };
  slots_.tickWaits.push_back([&schedules] { return schedules.nextWorkLocked(); });
  slots_.tickWaits.push_back([&sidePasses] { return sidePasses.nextWorkLocked(); });
  holds_->survivingPasses = [&sidePasses] { return sidePasses.survivors(); };
  // The mode and the connection are passed as closures, to be asked for when a pass needs them,
  // since neither is settled at assembly.
  auto& embed = add<RuntimeEmbedPass>(core, [&status] { return status.modeForStatus(); },
                                      [&workers] { return workers.managedConnection(); });
  // A pointer into the pass, not a copy: the schedules see its live state, so the pass must live
  // as long as they do.
  schedules.embedState = &embed.embedState;
  schedules.startEmbedPassLocked = [&embed] { embed.startEmbedPassLocked(); };
  schedules.finishEmbedPassLocked = [&embed] { embed.finishEmbedPassLocked(); };
  schedules.cancelEmbedPassLocked = [&embed] { embed.cancelEmbedPassLocked(); };
  // The derive pass and the index check get the same backup records in which reconcileOrphans
  // settles orphaned derive runs. Unlike the embedding pass, these two are wired with a start and
  // a finish but no cancel hook.
  auto& derive = add<RuntimeDerivePass>(core, schedules, backup_->records(), *logs_,
                                        [&workers] { return workers.managedConnection(); });
  schedules.startDerivePassLocked = [&derive] { derive.startDerivePassLocked(); };
  schedules.finishDerivePassLocked = [&derive] { derive.finishDerivePassLocked(); };
  auto& indexCheck = add<RuntimeIndexCheck>(core, *amcheck_, backup_->records(),
                                            [&workers] { return workers.managedConnection(); });
  schedules.startAmcheckLocked = [&indexCheck] { indexCheck.startAmcheckLocked(); };
  schedules.finishAmcheckLocked = [&indexCheck] { indexCheck.finishAmcheckLocked(); };
}

// Ending a stuck statement (the library members' end-query hook).
void Assembly::stuckQueryEnding() {
  auto& queries = *queries_;
  auto& deaths = *deaths_;
  // A restart asked for here takes the same path as a death. Pid 0 makes the log say "is not
  // running" instead of naming an exited process, the restart counts toward the role's budget, and
  // a pending stop makes it do nothing.
  StuckQueryEnding::Service service{
      .superuserPsql = [&queries](const std::string& sql, double timeout) { return queries.superuserPsql(sql, timeout); },
      .restartLocked = [&deaths](const ServiceSpec& spec) { deaths.handleDeathLocked(spec, 0); }};
  add<StuckQueryEnding>(core_, std::move(service), *schedules_, *sidePasses_, *amcheck_, *stop_);
}

// What a start asks of the sources' approval, ahead and while it waits.
void Assembly::sourcesApproval() {
  auto& status = *status_;
  // Only the word and the reason are passed on, so RuntimeStatus need not know SourceApproval's
  // own type.
  status.sourcesApproval = [](const std::string& libraryHome) {
    auto approval = SourceApproval::status(libraryHome);
    return std::pair{approval.word, approval.reason};
  };
  // RuntimeStart was made before RuntimeStatus and takes only the core and the stop, so it reaches
  // the status reads through these hooks.
  start_->askSourcesApprovalAhead = [&status] { status.askSourcesApprovalAhead(); };
  start_->awaitSourcesApproval = [&status] { status.awaitSourcesApproval(); };
  start_->readStatusAhead = [&status] { status.readStatusAhead(); };
}

std::shared_ptr<ServiceRuntime> ServiceRuntime::assemble(RuntimeEnvironment env) {
  // Owned from the start, so an exception in a later step frees the runtime.
  std::shared_ptr<ServiceRuntime> runtime(new ServiceRuntime(std::move(env)));
  Assembly assembly(*runtime);
  // Later steps dereference, unchecked, pointers that earlier ones set. launches, for example,
  // sets logs_ and workers_; managedLibraryAndSupervision then needs the first and
  // sidePassesAndSchedules the second. A step moved above its source would go through a null
  // pointer.
  assembly.lifecycle();
  assembly.registryAndLibrarySwitch();
  assembly.launches();
  assembly.managedLibraryAndSupervision();
  assembly.sidePassesAndSchedules();
  assembly.libraryChecksIngestAndCLI();
  assembly.maintenanceJobs();
  assembly.stuckQueryEnding();
  assembly.sourcesApproval();
  return runtime;
}

}  // namespace helper
