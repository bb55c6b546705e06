/*
 * Decides which background passes may run and drives them on the supervisor's turn.
 * superviseLocked works out eligibility from the phase, the library mode and the service plan,
 * combines it with the switch files into one rule per pass, keeps the rules in switches_ and hands
 * them to the ticks. nextWorkLocked reads the same stored rules, so its answer is as fresh as the
 * last turn. setPRSync stores its switch in a file the home watch covers, which is how a later
 * turn learns of the change.
 */
#include "passes/RuntimeSidePasses.hpp"

#include "passes/EntitiesControl.hpp"
#include "passes/SidePassContracts.hpp"
#include "runtime/RuntimeCore.hpp"

#include "core/AppHome.hpp"
#include "passes/EntitiesFiles.hpp"
#include "runtime/ServicePlan.hpp"

#include "YorvNames.hpp"

#include <array>

namespace helper {

// The watched paths are built once, from the app home at construction. A further file that decides
// a rule must be added here, or a change to it would go unread until the eligibility moves.
RuntimeSidePasses::RuntimeSidePasses(RuntimeCore& core, std::function<yorv::YorvLibraryMode()> mode)
    : boardDrain(),
      cacheWarn(CacheWarnContract::spec()),
      prSync(PRSyncContract::spec()),
      chatgptAPI(ChatGPTAPIContract::spec([] { return AppHome::root(); })),
      entities(),
      core_(core),
      mode_(std::move(mode)),
      switchReader_(core.homeWatch().addReader({core.appHome() + "/" + PRSyncSwitch::fileName,
                                                core.appHome() + "/" + ChatGPTAPIContract::fileName,
                                                core.appHome() + "/run/" + ChatGPTAPIContract::readerPasswordFile,
                                                core.appHome() + "/" + yorv::YorvEntitiesSetting::fileName})) {}

void RuntimeSidePasses::reconcileOrphans() {
  for (ScheduledPass* pass : {static_cast<ScheduledPass*>(&boardDrain), &cacheWarn, &prSync, &chatgptAPI})
    (void)pass->reconcileOrphan();
  entities.reconcileOrphan();
}

void RuntimeSidePasses::cancelPasses() {
  for (ScheduledPass* pass : {static_cast<ScheduledPass*>(&boardDrain), &cacheWarn, &prSync, &chatgptAPI})
    (void)pass->cancel();
}

void RuntimeSidePasses::cancelAll() {
  cancelPasses();
  entities.cancel();
}

void RuntimeSidePasses::superviseLocked(yorv::YorvPhase phase) {
  const auto mode = core_.withState([](LockedState& s) { return s.libraryMode; });
  bool planned = false;
  for (const auto& spec : Plan::active(mode)) planned = planned || spec.role == yorv::YorvRole::derive;
  // All three must hold: a managed library in the ready phase whose active plan has no derive role
  // still leaves the passes ineligible.
  const bool eligible = phase == yorv::YorvPhase::ready && mode == yorv::YorvLibraryMode::managed && planned;
  const std::string resources = core_.resources();
  const std::string python = resources + "/runtime/bin/python3";
  const std::string home = core_.appHome();
  const std::string bundle = bundleID ? bundleID() : yorv::YorvNames::bundleID();
  // A maker, not a finished environment: a scheduled pass calls it only when a start is due, so
  // the connection is read at that moment and not on each tick.
  auto environment = [this] {
    auto base = core_.childEnvironment();
    return connection ? WorkerConfig::environment(connection(), base) : base;
  };
  const std::array<ScheduledPass*, 4> passes{&boardDrain, &cacheWarn, &prSync, &chatgptAPI};
  // The watch is asked every tick, so that no change is left for later.
  if (core_.homeWatch().changed(switchReader_) || !switches_ || switches_->eligible != eligible) {
    // The rules are pushed in the order of passes and read back by index below and in
    // nextWorkLocked, so these orders must agree.
    Switches now{eligible, {}, false};
    for (ScheduledPass* pass : passes) now.rules.push_back(SidePassRules::decide(pass->spec(), eligible, home, bundle));
    now.topics = eligible && EntitiesSettingFile::read(home).kind == yorv::YorvEntitiesSetting::Kind::on;
    switches_ = std::move(now);
  }
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const auto& rule = switches_->rules[i];
    passes[i]->tick(rule.mayStart, rule.why, python, resources + "/payload/" + passes[i]->spec().scriptName,
                    environment, core_.now());
  }
  entities.tick(switches_->topics, python, resources + "/payload/entities_job.py", environment, core_.now());
}

std::optional<double> RuntimeSidePasses::nextWorkLocked() const {
  if (!switches_) return 0.0;
  const double now = core_.now();
  const std::array<const ScheduledPass*, 4> passes{&boardDrain, &cacheWarn, &prSync, &chatgptAPI};
  Soonest soonest;
  for (std::size_t i = 0; i < passes.size(); ++i)
    soonest.in(passes[i]->nextWork(switches_->rules[i].mayStart, now, supervisorInterval));
  soonest.in(entities.nextWork(switches_->topics, now, supervisorInterval));
  return soonest.seconds;
}

std::expected<bool, std::string> RuntimeSidePasses::setPRSync(bool on) {
  return core_.queue().syncResult([&]() -> std::expected<bool, std::string> {
    const std::string path = core_.appHome() + "/" + PRSyncSwitch::fileName;
    // The switch is saved before a running pass is cancelled; if saving fails, the pass runs on
    // and the caller gets the error. Turning it on starts nothing here: that waits for a later
    // tick.
    if (auto written = AppHome::publish(PRSyncSwitch::document(on, core_.now()), path, true); !written)
      return std::unexpected("the setting could not be saved: " + written.error().message);
    if (!on) (void)prSync.cancel();
    core_.log(std::string("pr sync turned ") + (on ? "on" : "off") + " in Settings");
    return ChatGPTAPIContract::enabled(AppHome::boundedRead(path, AppHome::boundedReadCeiling));
  });
}

// A scheduled pass still has its pid after a stop when terminate could not collect the child.
std::vector<std::string> RuntimeSidePasses::survivors() const {
  std::vector<std::string> names;
  for (const ScheduledPass* pass : {&cacheWarn, &prSync, &chatgptAPI, static_cast<const ScheduledPass*>(&boardDrain)})
    if (pass->pid() > 0) names.push_back(pass->spec().name + " (pid " + std::to_string(pass->pid()) + ")");
  if (entities.pid() >= 1) names.push_back("entities (pid " + std::to_string(entities.pid()) + ")");
  return names;
}

std::expected<yorv::YorvEntitiesReport, std::string> RuntimeSidePasses::entitiesControl(
    yorv::YorvOp op, const std::optional<std::string>& value) {
  // The mode is asked for on the calling thread, before the queue is entered; with no provider it
  // counts as managed.
  const yorv::YorvLibraryMode mode = mode_ ? mode_() : yorv::YorvLibraryMode::managed;
  return core_.queue().syncResult([&] {
    return EntitiesControl::answer(op, value, {core_.appHome(), mode, entities, core_.environment().pid, core_.now()});
  });
}

}  // namespace helper
