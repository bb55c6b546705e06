/*
 * Finds out which helper answers and, where needed, restarts or re-registers it.
 * prepareFirstConnection probes, then reports, calls restartMovedHelper or calls heal. heal asks
 * the ownership gate, then gives the coordinator hooks bound to the client; run starts the timer
 * and the unregister, and afterUnregister goes on to register and verify. The timer's thread and
 * the unregister's thread share the coordinator, so finished_ under lock_ decides which ending
 * counts. Deadlines are compared with ShellClock uptime, and a changed RegistrationGeneration
 * makes a repair give way.
 */
#include "registration/FirstConnection.hpp"

#include "clock/ShellClock.hpp"
#include "log/AppLog.hpp"
#include "registration/BackgroundItemService.hpp"

#include "Bundle.hpp"
#include "Process.hpp"
#include "YorvOp.hpp"
#include "YorvRequest.hpp"

#include <algorithm>
#include <thread>

namespace shell {

using yorv::YorvBackgroundItem;
using Evidence = BackgroundItemPreference::InitialHelperEvidence;

namespace {

std::string caseName(YorvBackgroundItem item) { return std::string(yorv::rawValue(item)); }

// A result with only its detail set: not ready, no repair attempted, nothing refused. Callers then
// set the flags that differ.
StartupRegistrationResult plain(std::string detail) {
  StartupRegistrationResult r;
  r.detail = std::move(detail);
  return r;
}

// Negative once the deadline has passed, so callers clamp it before using it as a timeout.
double timeLeft(double deadline) { return deadline - ShellClock::uptime(); }

}  // namespace

// The coordinator.

RegistrationRepairCoordinator::RegistrationRepairCoordinator(std::int64_t start, std::string reason, Hooks hooks,
                                                             bool mayRetrySelf, StartupCompletion completion)
    : start_(start),
      reason_(std::move(reason)),
      hooks_(std::move(hooks)),
      mayRetrySelf_(mayRetrySelf),
      completion_(std::move(completion)) {}

void RegistrationRepairCoordinator::run(std::int64_t startGeneration, std::string reason, Hooks hooks,
                                        bool mayRetrySelf, StartupCompletion completion) {
  // Both callbacks below hold self, which keeps the coordinator alive until the later of them is
  // released.
  std::shared_ptr<RegistrationRepairCoordinator> self(new RegistrationRepairCoordinator(
      startGeneration, std::move(reason), std::move(hooks), mayRetrySelf, std::move(completion)));
  // The timer is armed before the unregister starts, so an unregister that never calls back still
  // gets an ending. The timer cannot tell how far the repair got, so it reports the registration
  // as possibly gone.
  self->hooks_.timeout([self] {
    self->finish(false, true, true, "; unregister timed out \u2014 the registration may have been removed and not put back");
  });
  self->hooks_.unregister([self](std::optional<std::string> error) { self->afterUnregister(error); });
}

bool RegistrationRepairCoordinator::isFinished() {
  std::lock_guard g(lock_);
  return finished_;
}

// The first caller to set finished_ wins and later calls return without effect, so the steps in
// afterUnregister may call this even after the timer has fired. The completion runs outside lock_,
// so it does not hold up a thread that is asking isFinished.
void RegistrationRepairCoordinator::finish(bool ready, bool repairFailed, bool leftUnregistered,
                                           const std::string& tail) {
  {
    std::lock_guard g(lock_);
    if (finished_) return;
    finished_ = true;
  }
  StartupRegistrationResult r;
  r.ready = ready;
  r.attemptedRepair = true;
  r.repairFailed = repairFailed;
  r.leftUnregistered = leftUnregistered;
  r.detail = reason_ + tail;
  auto completion = std::move(completion_);
  completion_ = nullptr;
  completion(std::move(r));
}

void RegistrationRepairCoordinator::afterUnregister(const std::optional<std::string>& error) {
  if (isFinished()) return;
  // A failed unregister is reported with leftUnregistered false, and no register is tried.
  if (error) return finish(false, true, false, "; unregister failed: " + *error);
  // A newer choice now owns the registration, so the repair stops without registering and does not
  // count as failed.
  if (moved()) return finish(false, false, false, "; a newer registration choice cancelled repair");
  bool cancelled;
  {
    std::lock_guard g(lock_);
    cancelled = finished_ || moved();
  }
  if (cancelled) return finish(false, false, false, "; repair was cancelled before register");

  if (auto e1 = hooks_.registerItem()) {
    // From here the old registration is gone. Only a copy that the gate found to be self-owned may
    // try a second time; any other ends with leftUnregistered set.
    if (!mayRetrySelf_)
      return finish(false, true, true,
                    "; register failed: " + *e1 + "; no retry, because this copy was not the registered one");
    auto e2 = hooks_.registerItem();
    // The retry must return no error and the item must also read as on. Even then the result is a
    // failed repair that is not ready, because no helper has been verified; only leftUnregistered
    // is false.
    if (!e2 && hooks_.currentItem() == YorvBackgroundItem::on)
      return finish(false, true, false, "; register failed: " + *e1 + "; the retry registered this copy");
    return finish(false, true, true,
                  "; register failed: " + *e1 + "; the retry failed too" + (e2 ? " (" + *e2 + ")" : std::string()));
  }
  // The deadline or a newer choice may have come while registerItem was running. The new
  // registration is not undone.
  if (isFinished() || moved())
    return finish(false, false, false,
                  "; repair was cancelled during register; the completed registration was left in place");
  // Asked both before and after verify, since verify can take seconds and its evidence counts only
  // if the registration is still the one made here.
  auto changed = [&] { return isFinished() || moved() || hooks_.currentItem() != YorvBackgroundItem::on; };
  if (changed()) return finish(false, false, false, "; registration changed before verification");
  const Evidence evidence = hooks_.verify([this] { return !isFinished() && !moved(); });
  if (changed()) return finish(false, false, false, "; registration changed during verification");
  if (evidence == Evidence::matching) return finish(true, false, false, "; authenticated matching helper answered");
  finish(false, true, false, std::string("; helper identity remained ") + BackgroundItemPreference::name(evidence));
}

// The probe.

std::string FirstConnection::bundlePathOf(const HelperClient& client) {
  // Empty when no bundle path can be derived from the helper's executable.
  return platform::bundlePathOfExecutable(client.target().helperExecutable).value_or("");
}

HelperProbe FirstConnection::initialHelperEvidence(HelperClient& client, const std::string& expectedBuild,
                                                   double timeout) {
  HelperProbe probe;
  auto sent = client.send(yorv::YorvRequest(yorv::YorvOp::status), timeout);
  // Each early return hands back the default probe: evidence unavailable, no pid and no bundle
  // path.
  if (!sent || !*sent) return probe;
  auto checked = HelperClient::checkVersion(**sent);
  if (!checked || !checked->ok || !checked->status) return probe;
  const auto& status = *checked->status;
  const bool matching =
      status.helperBuild == "unknown" || expectedBuild == "unknown" || status.helperBuild == expectedBuild;
  // An unknown build on either side counts as matching. A different build still fills in the pid,
  // which heal passes to the ownership judgement, but only a matching helper is recorded as
  // authenticated.
  probe.evidence = matching ? Evidence::matching : Evidence::different;
  if (matching) RegistrationOwnership::recordAuthenticatedHelper(status.helperPID);
  probe.helperPID = status.helperPID;
  probe.helperBundlePath = status.helperBundlePath;
  return probe;
}

bool FirstConnection::helperWasMovedUnderUs(const HelperClient& client, const HelperProbe& probe) {
  // A pid below 1 does not name a single process, so it is turned away before the executable
  // lookup.
  if (probe.evidence != Evidence::matching || !probe.helperPID || *probe.helperPID < 1) return false;
  const std::string here = bundlePathOf(client);
  if (here.empty()) return false;
  const auto now = RegistrationOwnership::executablePath(*probe.helperPID);
  // Compares where this copy is, where the helper says it started and where its executable is now.
  // A path that cannot be found goes in as an empty string.
  return yorv::YorvBundleMove::movedUnder(here, probe.helperBundlePath, now.value_or(""),
                                          RegistrationOwnership::canonical);
}

// The first connection.

void FirstConnection::prepareFirstConnection(std::shared_ptr<HelperClient> client, const std::string& expectedBuild,
                                             bool registeredByThisLaunch, double probeTimeout, double repairDeadline,
                                             StartupCompletion completion) {
  // repairDeadline is a length in seconds here but an uptime point in heal: at uptime 100 a value
  // of 20 gives 120.
  const double deadline = ShellClock::uptime() + repairDeadline;
  const YorvBackgroundItem initial = client->backgroundItem();
  if (initial != YorvBackgroundItem::on)
    return completion(plain("background item is " + caseName(initial) +
                            "; helper identity was not probed and registration was unchanged"));
  // Read before the probe, so that a registration choice made while probing makes the repair give
  // way.
  const std::int64_t startGeneration = RegistrationGeneration::current();
  HelperProbe probe =
      initialHelperEvidence(*client, expectedBuild, std::min(probeTimeout, std::max(0.0, timeLeft(deadline))));
  // A helper registered by this very launch may still be starting. It is probed again about every
  // quarter second while the raw status stays 1, until it matches or the deadline passes, before
  // any repair is considered.
  if (registeredByThisLaunch && probe.evidence != Evidence::matching && client->items() &&
      client->items()->status().raw == 1) {
    while (timeLeft(deadline) > 0) {
      ShellClock::sleep(0.25);
      // With 0.1 s left the probe still gets 0.25 s; with plenty left it gets at most 2 s.
      probe = initialHelperEvidence(*client, expectedBuild,
                                    std::min({std::max(timeLeft(deadline), 0.25), probeTimeout, 2.0}));
      if (probe.evidence == Evidence::matching || client->items()->status().raw != 1) break;
    }
  }
  // Checked before the repair decision, because a moved helper has matching evidence and would
  // otherwise be reported as ready.
  if (helperWasMovedUnderUs(*client, probe) && client->backgroundItem() == YorvBackgroundItem::on)
    return restartMovedHelper(client, probe, expectedBuild, probeTimeout, std::move(completion));
  const YorvBackgroundItem current = client->backgroundItem();
  // The initial state can be given as on because other states returned above. No action then means
  // that the item changed or that the helper matched, and the next test tells these apart.
  if (BackgroundItemPreference::startupAction(YorvBackgroundItem::on, current, probe.evidence) ==
      BackgroundItemPreference::StartupAction::nothing) {
    if (current != YorvBackgroundItem::on)
      return completion(plain("background item changed from on to " + caseName(current) +
                              " during the identity probe; registration unchanged"));
    auto r = plain("authenticated helper build " + expectedBuild + " answered; registration unchanged");
    r.ready = true;
    return completion(std::move(r));
  }
  const std::string reason = probe.evidence == Evidence::different
                                 ? "authenticated helper is from a different build; attempting registration repair"
                                 : "helper identity unavailable; attempting registration repair";
  // The repair gets at least 12 s even if the probes used up the time: with 5 s left the deadline
  // moves to 12 s from now, with 15 s left it stays.
  heal(client, reason, expectedBuild, probe.helperPID, RegistrationOwnership::Intent::automatic,
       registeredByThisLaunch, probeTimeout, std::max(ShellClock::uptime() + 12.0, deadline), startGeneration,
       std::move(completion));
}

void FirstConnection::heal(std::shared_ptr<HelperClient> client, const std::string& reason,
                           const std::string& expectedBuild, std::optional<pid_t> helperPID,
                           RegistrationOwnership::Intent intent, bool registeredByThisLaunch, double probeTimeout,
                           double repairDeadline, std::optional<std::int64_t> startGeneration,
                           StartupCompletion completion) {
  // Without a value from the caller, the count is taken now, so only choices made after this point
  // stop the repair.
  const std::int64_t start = startGeneration.value_or(RegistrationGeneration::current());
  const auto judgement =
      RegistrationOwnership::judgeBundle(bundlePathOf(*client), helperPID, intent, registeredByThisLaunch);
  const auto gate = RegistrationOwnership::startupGate(
      judgement.decision, BackgroundItemPreference::repairAlreadyAttempted(expectedBuild), expectedBuild);
  using K = RegistrationOwnership::StartupGate::Kind;
  // Refusal and skipping both end before the marker is written or the registration touched.
  if (gate.kind == K::refuse) {
    RegistrationOwnership::logRefusal(judgement, "registration repair");
    auto r = plain(reason + "; refused \u2014 " + gate.reason + "; this copy is at " + judgement.bundlePath +
                   "; registration unchanged");
    r.refusedForOwnership = true;
    r.refusalNotice = RegistrationOwnership::refusalNotice(judgement.bundlePath, judgement.decision);
    return completion(std::move(r));
  }
  if (gate.kind == K::skip) return completion(plain(reason + "; " + gate.reason + "; registration unchanged"));
  if (timeLeft(repairDeadline) <= 0)
    return completion(plain(reason + "; startup repair deadline expired before unregister"));
  AppLog::write("registration repair allowed: " + gate.reason + "; this copy is at " + judgement.bundlePath + " (" +
                judgement.location.spoken() + ")");
  // Written before the unregister, so an attempt that is cut short still counts as made for this
  // build on a later launch.
  BackgroundItemPreference::write(BackgroundItemPreference::repairedMarker, expectedBuild + "\n" + gate.reason);
  client->dropConnection();

  RegistrationRepairCoordinator::Hooks hooks;
  hooks.generation = RegistrationGeneration::current;
  hooks.currentItem = [client] { return client->backgroundItem(); };
  // A client without a service reports an error through the same callback, which the coordinator
  // treats as a failed unregister.
  hooks.unregister = [client](std::function<void(std::optional<std::string>)> done) {
    if (!client->items()) return done("this shell has no background-item service");
    client->items()->unregister(std::move(done));
  };
  // This register must not advance the generation, or the coordinator would take its own repair
  // for a newer choice and cancel it.
  hooks.registerItem = [client] { return client->registerWithoutGeneration().second; };
  hooks.verify = [client, expectedBuild, probeTimeout, repairDeadline](std::function<bool()> stillCurrent) {
    // Unavailable is answered without a probe when the repair is already out of date or out of
    // time.
    if (!stillCurrent() || timeLeft(repairDeadline) <= 0) return Evidence::unavailable;
    for (;;) {
      // One probe lasts at most 2 s, so the loop looks at the deadline and at stillCurrent often.
      // With 1.5 s left and a probeTimeout of 5, it waits 1.5 s.
      auto probe = initialHelperEvidence(*client, expectedBuild,
                                         std::min({std::max(timeLeft(repairDeadline), 0.0), probeTimeout, 2.0}));
      if (probe.evidence == Evidence::matching) return probe.evidence;
      ShellClock::sleep(0.25);
      if (timeLeft(repairDeadline) <= 0 || !stillCurrent()) return probe.evidence;
    }
  };
  hooks.timeout = [repairDeadline](std::function<void()> action) {
    std::thread([repairDeadline, action = std::move(action)] {
      // A deadline already passed runs the action at once. The thread is not cancelled when the
      // repair ends early; its late call to finish then does nothing.
      if (double left = timeLeft(repairDeadline); left > 0) ShellClock::sleep(left);
      action();
    }).detach();
  };
  RegistrationRepairCoordinator::run(start, reason, std::move(hooks), gate.selfOwned, std::move(completion));
}

// The order matters: the units are pointed at this bundle, the old process is stopped and seen to
// be gone, and only then is a new helper awaited. Otherwise the old path could be started again,
// or the old helper could answer the probes.
void FirstConnection::restartMovedHelper(std::shared_ptr<HelperClient> client, const HelperProbe& probe,
                                         const std::string& expectedBuild, double probeTimeout,
                                         StartupCompletion completion) {
  const pid_t p = probe.helperPID.value_or(0);
  const std::string here = bundlePathOf(*client);
  const std::string from = probe.helperBundlePath.value_or("?");
  AppLog::write("the helper (pid " + std::to_string(p) + ") started from " + from +
                ", which was renamed or moved to " + here +
                " while it ran; restarting it so every path it uses names this bundle");
  // The service manager starts what the unit names, so the units follow the
  // bundle first; a registration of another copy is not touched.
  if (probe.helperBundlePath && client->items()) {
    const std::string oldHelper = *probe.helperBundlePath + "/Contents/MacOS/vesk-yorv-helper";
    // A failed retarget is only logged; the restart goes on, and the checks at the end decide
    // whether it worked.
    if (auto error = client->items()->retarget(oldHelper))
      AppLog::write("could not point the helper's units at " + here + ": " + *error);
  }
  (void)client->send(yorv::YorvRequest(yorv::YorvOp::shutdown), 30.0);
  client->dropConnection();
  const double stopBy = ShellClock::uptime() + 30.0;
  while (!platform::processGoneOrZombie(p) && ShellClock::uptime() < stopBy) ShellClock::sleep(0.25);
  // The shutdown reply is ignored, so the end of the process is the proof that the helper stopped.
  if (!platform::processGoneOrZombie(p))
    return completion(plain("the helper started from " + from + " did not stop within 30s of shutdown; registration unchanged"));
  const double answerBy = ShellClock::uptime() + 45.0;
  Evidence last = Evidence::unavailable;
  for (;;) {
    auto next = initialHelperEvidence(*client, expectedBuild, std::min(probeTimeout, 2.0));
    last = next.evidence;
    // A matching build is not enough: the pid must differ from the stopped one, and the new helper
    // must not itself count as moved.
    if (next.evidence == Evidence::matching && next.helperPID && *next.helperPID != p &&
        !helperWasMovedUnderUs(*client, next)) {
      auto r = plain("restarted the helper out of " + here + ": authenticated helper build " + expectedBuild +
                     " answered (pid " + std::to_string(*next.helperPID) + "); registration unchanged");
      r.ready = true;
      return completion(std::move(r));
    }
    // Tested after the probe, so at least one probe is made, and the last evidence is there for
    // the failure text.
    if (ShellClock::uptime() >= answerBy) break;
    ShellClock::sleep(0.25);
  }
  completion(plain("stopped the helper that started from " + from + ", and no helper answered from " + here +
                   " within 45s (last: " + BackgroundItemPreference::name(last) + "); registration unchanged"));
}

}  // namespace shell
