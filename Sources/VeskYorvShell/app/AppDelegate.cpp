/*
 * Builds the objects of the running shell in a fixed order and passes events between them.
 * didFinishLaunching makes the window controller, then the keep-awake controller and the tray
 * item, connects health, credential and power changes to the tray, and begins the window near the
 * end. After that, each status outcome goes through statusArrived to the tray, the credentials
 * watch and the outbox.
 */
#include "app/AppDelegate.hpp"

#include "health/HealthPoller.hpp"
#include "status/StatusItemPresentation.hpp"

namespace shell {

AppDelegate::AppDelegate(Ports ports) : ports_(std::move(ports)) {}

void AppDelegate::log(const std::string& line) const {
  if (ports_.log) ports_.log(line);
}

void AppDelegate::didFinishLaunching() {
  log("shell launched from " + ports_.bundlePath);
  log("shell build " + ports_.shellBuild + " (" + ports_.shortVersion + ")");
  log("app home resolves to " + ports_.appHome);
  // weak_from_this is empty until a shared_ptr owns the object, so this wiring cannot move into
  // the constructor. A strong capture could let a stored callback keep alive the very object that
  // owns its holder.
  std::weak_ptr<AppDelegate> weak = weak_from_this();

  // Called without a test, so makeWindow must be set; an empty one throws std::bad_function_call.
  controller_ = ports_.makeWindow([weak](const YorvStatusOutcome& outcome) {
    if (auto self = weak.lock()) self->statusArrived(outcome);
  });
  std::weak_ptr<StatusWindowController> window = controller_;
  keepAwake_ = std::make_shared<KeepAwakeController>(ports_.appHome, ports_.power, ports_.assertions);
  std::weak_ptr<KeepAwakeController> awake = keepAwake_;

  YorvStatusItemController::Actions actions;
  actions.open = [weak] {
    if (auto self = weak.lock()) self->raise();
  };
  actions.openPath = [window](const std::string& path) {
    if (auto controller = window.lock()) controller->show(path);
  };
  actions.start = [window] {
    if (auto controller = window.lock()) controller->sendRuntime(yorv::YorvOp::start);
  };
  actions.stop = [window] {
    if (auto controller = window.lock()) controller->sendRuntime(yorv::YorvOp::stop);
  };
  // The Settings window is the window's: opened on the last tab, or on one.
  actions.settings = [window] {
    if (auto controller = window.lock()) controller->presentSettings("");
  };
  actions.integrations = [window] {
    if (auto controller = window.lock()) controller->presentSettings(std::string(rawValue(SettingsTab::integrations)));
  };
  // Takes a copy of the uptime port, so it needs no reference to this object. With no health page,
  // both base and token go out empty.
  actions.refreshHealth = [health = std::weak_ptr<HealthPoller>(ports_.health), window, uptime = ports_.uptime] {
    auto poller = health.lock();
    auto controller = window.lock();
    if (!poller || !controller) return;
    const auto page = controller->healthPage();
    poller->pollIfDue(page ? std::optional(page->base) : std::nullopt,
                      page ? std::optional(page->token) : std::nullopt, true, uptime ? uptime() : 0);
  };
  actions.selectSleep = [awake](KeepAwakeMode mode) {
    if (auto k = awake.lock()) k->select(mode);
  };
  actions.setScreenOn = [awake](bool on) {
    if (auto k = awake.lock()) k->setScreenOn(on);
  };
  actions.checkForUpdates = [window] {
    if (auto controller = window.lock()) controller->checkForUpdates();
  };
  actions.storageSettings = [weak] {
    if (auto self = weak.lock(); self && self->ports_.openFolder) self->ports_.openFolder(self->libraryFolder());
  };
  YorvStatusItemController::Environment environment;
  environment.port = ports_.statusItem;
  environment.log = ports_.log;
  environment.notify = ports_.notify;
  // The tray gets the steady clock as its now, not the seconds since 1970 that the outbox is
  // given.
  environment.now = ports_.uptime;
  statusItem_ = YorvStatusItemController::make(ports_.appName, std::move(actions), ports_.updatesUnavailable,
                                               std::move(environment));

  if (ports_.installClickHandler)
    ports_.installClickHandler(
        [window](const std::string& path) {
          if (auto controller = window.lock()) controller->show(path);
        },
        [window](SettingsTab tab) {
          if (auto controller = window.lock()) controller->presentSettings(std::string(rawValue(tab)));
        });
  if (ports_.startFaultWatcher) ports_.startFaultWatcher();

  std::weak_ptr<YorvStatusItemController> item = statusItem_;
  if (ports_.health)
    ports_.health->onReading = [item](const HealthReading& reading) {
      if (auto i = item.lock()) i->showHealth(reading);
    };
  // The handler reads the store's latest clients when the notice comes and shows nothing while
  // there are none. The token is kept for the destructor, which removes the observer.
  credentialsObserver_ = LocalNotifications::center().addObserver(std::string(AgentCredentialStore::didChange), [item] {
    auto i = item.lock();
    const auto& clients = AgentCredentialStore::latest();
    if (i && clients) i->showCredentials(AgentCredentialStore::lanes(*clients));
  });
  // Before the first evaluation, so that it already reaches the tray.
  keepAwake_->onChange = [item](const KeepAwakeSettings& settings, const KeepAwakeState& state) {
    if (auto i = item.lock()) i->showSleep(settings, state);
  };
  keepAwake_->watchPower();
  keepAwake_->learnWhatWorks();
  keepAwake_->reevaluate();

  // Begun after the wiring, so that the statuses it brings find the tray item in place.
  controller_->begin();
  if (ports_.activate) ports_.activate();
}

AppDelegate::~AppDelegate() {
  if (credentialsObserver_) LocalNotifications::center().removeObserver(*credentialsObserver_);
}

void AppDelegate::statusArrived(const YorvStatusOutcome& outcome) {
  if (statusItem_) statusItem_->show(outcome);
  if (ports_.credentials) ports_.credentials->tick();
  // Made at the first outcome and reused for later ones; its file lies in this shell's app home,
  // even when the last status named another.
  if (!outbox_) outbox_.emplace(ports_.appHome + "/.notify_state.json");
  if (ports_.postOutbox) ports_.postOutbox(*outbox_, ports_.now ? ports_.now() : 0);
}

void AppDelegate::raise() {
  if (controller_) controller_->raise();
  log("window raised");
}

std::string AppDelegate::libraryFolder() const {
  // With a last status naming /a and a port naming /b the result is /a; an empty name in the
  // status falls back to /b.
  if (controller_ && controller_->lastStatus && !controller_->lastStatus->appHome.empty())
    return controller_->lastStatus->appHome;
  return ports_.appHome;
}

void AppDelegate::willTerminate() {
  if (controller_) controller_->navigation().quitting();
  log("shell terminating \u2014 asking the helper to stop the runtime");
  // The reply is dropped, so quitting goes on the same way whether the helper answered or not.
  if (!controller_ || !ports_.send) return;
  yorv::YorvRequest request;
  request.op = yorv::YorvOp::shutdown;
  (void)ports_.send(request, shutdownTimeout);
}

}  // namespace shell
