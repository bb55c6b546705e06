// The controller's core: how it is made, the state every part shares (the
// ports, the flows, the window state and the navigation), and the page
// messages it routes. The parts live beside it: WindowStartup.cpp,
// WindowRefresh.cpp, WindowRepair.cpp and WindowCommands.cpp.
#include "window/StatusWindowController.hpp"

#include "clock/ShellClock.hpp"
#include "queues/SerialQueue.hpp"
#include "helperclient/UpdateSeam.hpp"
#include "menu/GoMenuVisibility.hpp"
#include "product/ShellBuild.hpp"
#include "health/HealthPoller.hpp"
#include "web/ListenerCheck.hpp"

#include "YorvPages.hpp"

namespace shell {

// The controller is built in two steps because its callbacks need a weak pointer, which exists
// only once a shared pointer owns the object. Until this function sets navigation_ it is null, and
// pageContext and receive both dereference it, so controllers must come from here.
std::shared_ptr<StatusWindowController> StatusWindowController::make(Ports ports, Flows flows) {
  std::shared_ptr<StatusWindowController> controller(new StatusWindowController(std::move(ports), std::move(flows)));
  std::weak_ptr<StatusWindowController> weak = controller;
  // The controller owns the navigation, so these callbacks hold it weakly; a strong pointer would
  // form a cycle and keep both alive for good. Once the controller has gone, they do nothing.
  controller->navigation_ = std::make_shared<WindowNavigation>(
      WindowNavigation::Ports{
          controller->ports_.web, controller->ports_.workspace, controller->ports_.dialogs, controller->ports_.log,
          [] { return ShellClock::now(); },
          [weak](const std::string& headline, const std::string& detail, bool healthy) {
            if (auto self = weak.lock()) self->record(headline, detail, healthy);
          },
          [weak] {
            if (auto self = weak.lock()) self->persistState();
          },
          {},
          [weak] {
            if (auto self = weak.lock(); self && self->ports_.listeners) self->ports_.listeners->recheck();
          }},
      controller->state_);
  if (const auto listeners = controller->ports_.listeners) {
    // Once the listener check has gone the answer is false, so the port is not taken for this
    // user's. Without a check at all, listenerIsOwn is left as it was.
    controller->navigation_->listenerIsOwn = [weak = std::weak_ptr<ListenerCheck>(listeners)](int port) {
      const auto check = weak.lock();
      return check && check->isOwn(port);
    };
    // A health poll that found no one answering at the port has it asked
    // about again.
    if (controller->ports_.health)
      controller->ports_.health->unanswered = [weak = std::weak_ptr<ListenerCheck>(listeners)] {
        if (const auto check = weak.lock()) check->recheck();
      };
  }
  // The Go menu's page items follow the pages file and the library's mode.
  auto& go = GoMenuVisibility::shared();
  // Read afresh at each call, so a saved change to the pages file counts without a restart. Before
  // the first status arrives the answer is false, whatever the file says.
  go.showsEveryPage = [weak] {
    const auto self = weak.lock();
    return self && yorv::YorvPages::load(self->ports_.appHome).showEveryPage && self->lastStatus &&
           self->lastStatus->libraryMode == yorv::YorvLibraryMode::managed;
  };
  // The app home is copied into the callback, so this answer does not depend on the controller
  // still being alive.
  go.featureOn = [weak, home = controller->ports_.appHome](yorv::YorvFeature feature) {
    return yorv::YorvPages::load(home).isOn(feature);
  };
  return controller;
}

StatusWindowController::BundlePlace StatusWindowController::BundlePlace::current() {
  BundlePlace place;
  place.path = RegistrationOwnership::mainBundlePath();
  const auto volume = RegistrationOwnership::volumeFacts(place.path);
  // The location must be worked out before the misplaced test, which takes it as input; one
  // reading of the volume serves both.
  place.location = RegistrationOwnership::classify(place.path, volume, false);
  place.misplaced = RegistrationOwnership::misplacedCopy(place.location, place.path, volume.readOnly);
  return place;
}

const StatusWindowController::BundlePlace& StatusWindowController::bundlePlace() {
  // Worked out on the first call and kept, so a bundle moved while the program runs is not
  // noticed. With no port given, the default stands: a stable place with nothing misplaced.
  if (!bundlePlace_) bundlePlace_ = ports_.bundlePlace ? ports_.bundlePlace() : BundlePlace{};
  return *bundlePlace_;
}

// The state is loaded through ports_, not the parameter, which has been moved from by then. This
// relies on ports_ being declared before state_, since members are initialised in declaration
// order.
StatusWindowController::StatusWindowController(Ports ports, Flows flows)
    : ports_(std::move(ports)), flows_(std::move(flows)), state_(ShellStateStore::load(ports_.appHome)) {
  // The zoom comes from a stored file, so it is brought into range before anything uses it.
  state_.zoom = ShellState::clampedZoom(state_.zoom);
  if (!ports_.onboardingQueue) ports_.onboardingQueue = std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.onboarding");
  if (!ports_.pageActionQueue) ports_.pageActionQueue = std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.page-actions");
  // This queue serves only the skills sync, so none is made when no skill place is given.
  if (ports_.skillPlace && !ports_.utilityQueue)
    ports_.utilityQueue = std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.skills-at-start");
  // A copy of send, so without a fresh client both kinds of request go through the same function;
  // it stays empty if send is empty too.
  if (!ports_.sendFresh) ports_.sendFresh = ports_.send;
  if (!ports_.updateSeam) ports_.updateSeam = std::make_shared<UpdateSeam>();
  if (!ports_.splash) ports_.splash = std::make_shared<SplashRecord>();
  if (!ports_.shellBuild) ports_.shellBuild = ShellBuild::number();
}

void StatusWindowController::log(const std::string& line) const {
  if (ports_.log) ports_.log(line);
}

void StatusWindowController::persistState() {
  // The whole state is written each time. A failed write is only logged, and the state in memory
  // stays in use for this run.
  const std::string path = ports_.appHome + "/state/shell.json";
  if (!ShellStateStore::publish(ShellStateStore::encode(state_), path))
    log("could not write " + path + " — this window's preferences will not survive a quit");
}

// Built anew for each message, because a flag or address may have changed since the last one. The
// web port must be set: it is used without a test.
PageContext StatusWindowController::pageContext() const {
  PageContext context;
  context.viewURL = ports_.web->currentURL();
  context.loadedURL = navigation_->loadedURL;
  context.setupPageShown = setupPageShown;
  context.onboardingShown = onboardingShown;
  context.finishPageShown = finishPageShown;
  context.sourcesPageShown = sourcesPageShown;
  // Being set is what counts: a recovery page recorded as an empty string is still shown.
  context.recoveryPageShown = lastRecoveryPage.has_value();
  return context;
}

void StatusWindowController::receive(const PageMessage& message) {
  // The context is taken before any flow runs, so the decision rests on what the window showed
  // when the message came in, not on what handling it changes.
  const auto route = PageMessageRouter::route(message, pageContext());
  if (route.logLine)
    if (auto line = refusedPosts_.refuse(*route.logLine)) log(*line);
  using To = PageRoute::To;
  // A flow that was not supplied drops its message without a log line, since the router did accept
  // it; recovery alone has a fallback. Link clicks need no flow and go straight to the navigation.
  switch (route.to) {
    case To::onboarding:
      if (flows_.onboarding) flows_.onboarding(route.payload);
      break;
    case To::recovery:
      if (flows_.recovery)
        flows_.recovery(route.payload);
      else
        handleRecovery(route.payload);
      break;
    case To::sources:
      if (flows_.sources) flows_.sources(route.payload);
      break;
    case To::library:
      if (flows_.library) flows_.library(route.payload);
      break;
    case To::linkClick:
      navigation_->linkClicked(route.payload);
      break;
    case To::nowhere:
      break;
  }
}

void StatusWindowController::pageLoadStarted() {
  // Must run at each page change: it ends the tally for the page being left, so that the next
  // page's first refusal is logged in full again.
  if (auto line = refusedPosts_.close("page messages from a page that did not own them were dropped")) log(*line);
}

}  // namespace shell
