/*
 * Builds the updater from the feed settings of the running bundle and runs its update cycles.
 * Manual and scheduled checks meet in start, where an atomic flag admits one cycle at a time; the
 * admitted one runs the engine against the delegate on the cycles queue and stores its outcome
 * under a lock. The settings are read from disk for each decision, so a changed switch counts from
 * the next look. make does not start the schedule; that takes a call of startSchedule.
 */
#include "updates/UpdaterController.hpp"

#include "clock/ShellClock.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "product/ShellBuild.hpp"

#include "Dispatch.hpp"
#include "System.hpp"
#include "YorvNames.hpp"

namespace shell {

UpdaterController::Environment UpdaterController::currentEnvironment() {
  Environment e;
  e.bundle = platform::mainBundle();
  e.appHome = AppHomePath::root();
  // On disk: the runtime folder is memory, and a download may be large.
  e.temporaryFolder = platform::privateCacheDirectory(e.bundle ? e.bundle->identifier : yorv::YorvNames::productBundleID)
                          .value_or("");
  e.currentBuild = ShellBuild::numberOf(e.bundle);
  return e;
}

std::unique_ptr<UpdaterController> UpdaterController::make(Environment environment,
                                                           YorvUpdaterDelegate::Ports delegatePorts,
                                                           UpdateEngine::Ports enginePorts) {
  const auto feed = UpdateFeed::of(environment.bundle);
  // The constructor call below dereferences both feedURL and publicKey, so a feed that lacks
  // either must give a reason here.
  if (auto reason = feed.unavailableReason()) {
    AppLog::write("updates are off: " + *reason);
    return nullptr;
  }
  const bool allowed = environment.bundle && environment.bundle->identifier == yorv::YorvNames::productBundleID &&
                       feed.feedURL && !feed.feedURL->empty();
  // The off switch is written to the settings file, so it lasts beyond this run. Once it is stored
  // as off, enforce answers false and this line is not logged again.
  if (UpdateSchedule::enforce(allowed, environment.appHome))
    AppLog::write("updates: scheduled checks switched off \u2014 this is not the shipped app");
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<UpdaterController> c(new UpdaterController(std::move(environment), std::move(delegatePorts),
                                                             std::move(enginePorts), *feed.feedURL, *feed.publicKey));
  AppLog::write("updater started against " + *feed.feedURL + "; scheduled checks " +
                (c->automaticallyChecksForUpdates() ? "on" : "off"));
  return c;
}

// The engine's setup reads environment_, not the parameter, which has been moved from by then.
// This needs environment_ to stay declared before engine_, since members are initialised in the
// order of their declaration.
UpdaterController::UpdaterController(Environment environment, YorvUpdaterDelegate::Ports delegatePorts,
                                     UpdateEngine::Ports enginePorts, std::string feedURL, std::string publicKey)
    : environment_(std::move(environment)),
      delegate_(std::move(delegatePorts)),
      engine_(UpdateEngine::Setup{environment_.bundle ? environment_.bundle->path : std::string(),
                                  environment_.bundle ? environment_.bundle->identifier : std::string(),
                                  environment_.currentBuild, std::move(feedURL), std::move(publicKey),
                                  environment_.temporaryFolder},
              std::move(enginePorts)) {}

// The schedule is shut down before the drain, because a later look could post another cycle.
// Posted cycles capture this and use the engine, the delegate and the lock, so none may outlive
// the members.
UpdaterController::~UpdaterController() {
  if (timer_) timer_->cancel();
  scheduleQueue_.reset();
  cycles_.drain();
}

bool UpdaterController::automaticallyChecksForUpdates() const {
  return UpdateSchedule::automaticChecks(UpdateSettings::load(environment_.appHome));
}

void UpdaterController::setAutomaticallyChecksForUpdates(bool on) {
  auto settings = UpdateSettings::load(environment_.appHome);
  settings.automaticChecks = on;
  if (!settings.save(environment_.appHome)) AppLog::write("updates: the automatic-checks switch could not be saved");
}

bool UpdaterController::checkForUpdates() { return start(true); }

bool UpdaterController::lookAtSchedule() {
  if (!UpdateSchedule::due(UpdateSettings::load(environment_.appHome), ShellClock::now())) return false;
  return start(false);
}

void UpdaterController::startSchedule() {
  // A second call does nothing, so a controller has at most one timer. The first delay of 0 gives
  // the look at start.
  if (timer_) return;
  scheduleQueue_ = std::make_unique<platform::SerialQueue>("update-schedule");
  timer_ = scheduleQueue_->every(0, UpdateSchedule::lookEvery, [this] { lookAtSchedule(); });
}

std::optional<UpdateEngine::Outcome> UpdaterController::lastOutcome() const {
  std::lock_guard lock(outcomeLock_);
  return lastOutcome_;
}

bool UpdaterController::start(bool userInitiated) {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on, so two checks asked for at the
  // same moment cannot both start.
  if (!busy_.compare_exchange_strong(expected, true)) {
    AppLog::write("update: a check is already running");
    return false;
  }
  auto settings = UpdateSettings::load(environment_.appHome);
  // The time is taken when a check starts, so a cycle that fails counts as well. A manual check
  // also moves the scheduled one: after a check at 40000 the next is due at 126400.
  settings.lastCheckAt = ShellClock::now();
  settings.save(environment_.appHome);
  cycles_.post([this, userInitiated] {
    auto outcome = engine_.runCycle(delegate_, userInitiated);
    {
      std::lock_guard lock(outcomeLock_);
      lastOutcome_ = outcome;
    }
    // Cleared after the outcome is stored, so whoever sees busy() turn false can already read the
    // result of that cycle.
    busy_ = false;
  });
  return true;
}

}  // namespace shell
