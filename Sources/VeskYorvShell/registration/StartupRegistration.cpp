/*
 * Decides at launch whether to register the helper's background item, makes the first connection,
 * and turns its result into what the caller's callback receives. begin runs launchStep first
 * because the connection needs to know whether this launch did the registering, and settle then
 * handles the connection's result. A location refusal bypasses settle and is joined on just before
 * the callback. The asked marker and the heal failure record outlive the launch, so what one
 * launch writes steers or explains the next.
 */
#include "registration/StartupRegistration.hpp"

#include "log/AppLog.hpp"
#include "product/ShellBuild.hpp"

#include <thread>

namespace shell {

using yorv::YorvBackgroundItem;

StartupRegistration::Launch StartupRegistration::launchStep(HelperClient& client, const std::string& bundlePath,
                                                            const RegistrationOwnership::BundleLocation& location) {
  Launch launch;
  const YorvBackgroundItem state = client.backgroundItem();
  AppLog::write("background item at launch: " + std::string(yorv::rawValue(state)));
  // Read before the switch, because the register case overwrites or clears this record and still
  // needs the old value to word its log line.
  const auto failure = BackgroundItemPreference::lastHealFailure();
  if (failure)
    AppLog::write("a previous launch's background-item repair failed \u2014 " + *failure +
                  "; registering again rather than calling this the user's setting");
  const auto choice = BackgroundItemPreference::launchRegistration(
      state, BackgroundItemPreference::exists(BackgroundItemPreference::askedMarker), location, bundlePath);
  using K = BackgroundItemPreference::LaunchRegistration::Kind;
  switch (choice.kind) {
    case K::registerItem: {
      const std::string why = failure ? "retry after a failed repair" : "first launch";
      const auto change = client.setBackgroundItem(true);
      // The asked marker is written only when registering succeeds, so a failed attempt does not
      // itself make the next launch treat this app home as having asked.
      if (change.error) {
        BackgroundItemPreference::recordHealFailure(why + ": register failed \u2014 " + *change.error, true);
      } else {
        BackgroundItemPreference::write(BackgroundItemPreference::askedMarker, "");
        BackgroundItemPreference::clearHealFailure();
        // A register call can return without an error and still leave the item in a state other
        // than on; the flag then stays false.
        launch.registeredByThisLaunch = change.state == YorvBackgroundItem::on;
      }
      AppLog::write(why + " \u2014 registered the background item: " + std::string(yorv::rawValue(change.state)) +
                    (change.error ? " \u2014 " + *change.error : std::string()));
      break;
    }
    case K::leave:
      AppLog::write("background item is " + std::string(yorv::rawValue(state)) +
                    " and this app home has asked before \u2014 leaving the user's setting alone");
      break;
    case K::refuse:
      launch.locationRefusal = choice.text;
      AppLog::write("first launch \u2014 did NOT register the background item: this copy is " + location.spoken() +
                    " (" + bundlePath + ")");
      break;
  }
  return launch;
}

StartupRegistration::Settled StartupRegistration::settle(const StartupRegistrationResult& result) {
  Settled settled;
  settled.reregisteredForBuildMismatch = result.attemptedRepair;
  AppLog::write("initial helper identity: " + result.detail);
  // Tested before attemptedRepair, so a repair that was tried and failed keeps its failure record
  // instead of clearing it. With neither flag set, the record is left untouched.
  if (result.repairFailed) {
    BackgroundItemPreference::recordHealFailure(result.detail, result.leftUnregistered);
    AppLog::write(result.leftUnregistered
                      ? "background-item repair failed \u2014 the item was left unregistered; the next launch will "
                        "register it again"
                      : "background-item repair failed \u2014 the registration was left as it was found");
    settled.buildRepairFailure = result.detail;
  } else if (result.attemptedRepair) {
    BackgroundItemPreference::clearHealFailure();
  }
  if (result.refusedForOwnership) settled.registrationRefusal = result.refusalNotice;
  return settled;
}

void StartupRegistration::begin(std::shared_ptr<HelperClient> client, std::function<void(Settled)> done) {
  // The thread is detached and may outlive the caller, so the closure owns both the client and the
  // callback.
  std::thread([client = std::move(client), done = std::move(done)] {
    const std::string bundlePath = FirstConnection::bundlePathOf(*client);
    const auto location =
        RegistrationOwnership::classify(bundlePath, RegistrationOwnership::volumeFacts(bundlePath), false);
    const Launch launch = launchStep(*client, bundlePath, location);
    auto fresh = std::make_shared<HelperClient>(client->items(), client->target());
    // The flag also picks the last number: a registration that ended in on passes 30, while a
    // leave, a refusal or a failed register passes 12.
    FirstConnection::prepareFirstConnection(fresh, ShellBuild::number(), launch.registeredByThisLaunch, 4.0,
                                            launch.registeredByThisLaunch ? 30.0 : 12.0,
                                            [done, refusal = launch.locationRefusal](StartupRegistrationResult result) {
                                              auto settled = settle(result);
                                              settled.locationRefusal = refusal;
                                              if (done) done(settled);
                                            });
  }).detach();
}

}  // namespace shell
