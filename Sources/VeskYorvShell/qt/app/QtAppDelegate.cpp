/*
 * Assembles the Qt side of the shell around the Qt-free AppDelegate. didFinishLaunching makes the
 * tray item, the notifier and the health poller, fills the core's ports with closures and then
 * starts the core. When the core asks for its window, makeWindow builds it, and the commands and
 * the menu bar follow in that order. Menu choices come back through validateMenu and performMenu,
 * which split them between the focused widget, this class and the window's controller. Many
 * closures look up `window_`, `commands_` or `updater_` when called, because these members are
 * filled at different moments.
 */
#include "qt/app/QtAppDelegate.hpp"

#include "app/AppRelaunch.hpp"
#include "clock/ShellClock.hpp"
#include "connections/ConnectionFaultWatcher.hpp"
#include "queues/MainQueue.hpp"
#include "web/ListenerCheck.hpp"
#include "queues/SerialQueue.hpp"
#include "health/HealthPoller.hpp"
#include "helperclient/HelperClient.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "integrations/skills/SkillInstall.hpp"
#include "product/AppHomePath.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "registration/AgentStatusReading.hpp"
#include "registration/BackgroundItemService.hpp"
#include "registration/FirstConnection.hpp"
#include "log/AppLog.hpp"
#include "menu/GoMenuVisibility.hpp"
#include "menu/ShellMenu.hpp"
#include "notify/YorvNotifier.hpp"
#include "qt/app/AboutBox.hpp"
#include "qt/app/QtShellCommands.hpp"
#include "qt/menu/QtMenuBar.hpp"
#include "qt/notify/FreedesktopNotificationCenter.hpp"
#include "qt/power/SessionPowerAssertions.hpp"
#include "qt/power/UPowerSource.hpp"
#include "qt/status/QtStatusItem.hpp"
#include "qt/updates/QtUpdater.hpp"
#include "qt/web/QtLibraryFlow.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "qt/web/ShellWebPage.hpp"
#include "qt/window/ApplicationQuit.hpp"
#include "qt/window/MainWindow.hpp"
#include "updates/UpdateFeed.hpp"
#include "web/WebNavigationPolicy.hpp"
#include "window/FirstRunFlow.hpp"

#include "Bundle.hpp"
#include "System.hpp"
#include "YorvNames.hpp"
#include "YorvPages.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QLineEdit>
#include <QMenuBar>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace shell::qt {

QtAppDelegate::QtAppDelegate(QApplication& app, std::shared_ptr<HelperClient> client, std::function<void()> startHelper,
                             std::function<std::unique_ptr<HelperClient>()> makeClient, Alert presentAlert,
                             std::shared_ptr<UpdateSeam> updateSeam, std::shared_ptr<SplashRecord> splash)
    : app_(app),
      client_(std::move(client)),
      startHelper_(std::move(startHelper)),
      makeClient_(std::move(makeClient)),
      presentAlert_(std::move(presentAlert)),
      updateSeam_(std::move(updateSeam)),
      splash_(std::move(splash)) {
  // Closing the window leaves the shell in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  // `core_` is empty until didFinishLaunching has made it, so an application that quits earlier
  // skips this step. With `this` as context, Qt drops the connection when the delegate is
  // destroyed.
  connect(&app_, &QCoreApplication::aboutToQuit, this, [this] {
    if (core_) core_->willTerminate();
  });
}

// Defined here, where the types the header only forward-declares are complete; the unique_ptr
// members need that to delete what they hold.
QtAppDelegate::~QtAppDelegate() = default;

StatusWindowController::Flows QtAppDelegate::windowFlows() {
  // The first-run pages, the sources step and the library page's actions.
  StatusWindowController::Flows flows;
  // The flow is made and its entries filled before any controller exists. makeWindow attaches it
  // to the controller once the window has been built.
  firstRun_ = FirstRunFlow::make();
  firstRun_->fill(flows);
  flows.library = library_.entry();
  return flows;
}

// Fills the window's ports, builds the window, then ties to it what needs a finished controller:
// the helper-ended callback, the first-run flow and the library flow. `health_` is copied into the
// ports here, so didFinishLaunching must have made the poller before the core calls this.
std::shared_ptr<StatusWindowController> QtAppDelegate::makeWindow(
    std::function<void(const YorvStatusOutcome&)> onStatus) {
  StatusWindowController::Ports ports;
  ports.log = [](const std::string& line) { AppLog::write(line); };
  ports.startHelper = startHelper_;
  // The window's poll reads the background item once per tick, on a queue of
  // its own; its two requests pass the gate with that reading.
  auto reading = AgentStatusReading::make(
      [items = client_->items()] { return items ? items->status() : HelperClient::noManager(); },
      std::make_shared<SerialQueue>("background item"),
      [items = client_->items()] { return items ? items->settled() : std::optional(HelperClient::noManager()); });
  // A client apart from `client_`, with the same target but with the shared reading as its source
  // for the background item. The helperEnded callback below is set on this client, so it concerns
  // the window's own connection and not the one `client_` uses.
  auto windowClient = std::make_shared<HelperClient>(reading->source(), client_->target());
  ports.send = [windowClient](const yorv::YorvRequest& request, double timeout) {
    return HelperClient::checkVersion(windowClient->transport(request, timeout));
  };
  ports.backgroundItem = [reading] { return reading->item(); };
  ports.renewBackgroundItem = [reading](std::function<void()> done) { reading->renew(std::move(done)); };
  ports.serviceManagerRuns = [client = client_] { return client->serviceManagerAnswers(); };
  ports.relaunch = [] { return AppRelaunch::now([] { quitApplication(); }); };
  // `commands_` is made just after makeWindow returns. A call that comes while the window is still
  // being built finds it null and does nothing.
  ports.presentSettings = [this](const std::string& tab) {
    if (commands_) commands_->presentSettings(settingsTab(tab));
  };
  ports.presentBrowserSetting = [this] {
    if (commands_) commands_->presentBrowserSetting();
  };
  // The Go menu is redrawn in place on the window's existing menu bar; the test covers calls made
  // before `window_` is assigned.
  ports.refreshGoMenu = [this] {
    if (window_) QtMenuBar::refreshGo(*window_->window().menuBar());
  };
  ports.onStatus = std::move(onStatus);
  ports.appHome = AppHomePath::root();
  ports.bundleId = yorv::YorvNames::bundleID();
  ports.awaitsFirstConnection = true;
  // Each repair gets a client object built for it, from the items and target of `client_`. The
  // caller's process id, intent, reason and deadline are passed through, and `done` is moved on so
  // that the repair reports to the window's own completion.
  ports.heal = [client = client_](RegistrationOwnership::Intent intent, std::optional<pid_t> pid,
                                  const std::string& reason, double deadline, StartupCompletion done) {
    auto fresh = std::make_shared<HelperClient>(client->items(), client->target());
    FirstConnection::heal(fresh, reason, ShellBuild::number(), pid, intent, false, 4.0, deadline, std::nullopt,
                          std::move(done));
  };
  // Unlike `send` above, which goes through the window's client, this makes each request on a
  // connection of its own.
  ports.sendFresh = [client = client_](const yorv::YorvRequest& request, double timeout) {
    return HelperClient::checkVersion(client->transportAlone(request, timeout));
  };
  ports.bundlePlace = [] { return StatusWindowController::BundlePlace::current(); };
  ports.connectionScans = MCPRegistrationModel::connectionScans();
  ports.health = health_;
  ports.skillPlace = SkillInstall::Place::live();
  // Looked up at each call, because the updater is started after these ports are defined and a
  // copy taken now would stay null. The window gets a borrowed pointer; `updater_` keeps the
  // ownership.
  ports.updater = [this] { return updater_ ? updater_->controller.get() : nullptr; };
  ports.officialBuild = [] {
    // A shell that runs outside a bundle has no identifier, and passes nullopt rather than an
    // empty string.
    const auto& bundle = ShellBuild::bundle();
    return StatusWindowController::isOfficialBuild(bundle ? std::optional<std::string>(bundle->identifier)
                                                          : std::nullopt,
                                                   UpdateFeed::main().feedURL);
  };
  ports.updatesUnavailableReason = [] { return UpdateFeed::main().unavailableReason(); };
  ports.updateSeam = updateSeam_;
  ports.splash = splash_;
  ports.diagnosticsRedraw = [this](yorv::YorvBackgroundItem item) {
    if (commands_) commands_->diagnosticsRedraw(item);
  };
  // windowFlows() does more than return the flows: it also sets `firstRun_`, which the attach
  // below dereferences. `ports` is moved from here on and must not be read again.
  window_ = std::make_unique<QtStatusWindow>(std::move(ports), windowFlows(), ShellWebPage::storageRoot());
  // The window's connection tells the moment its helper ends: the web port
  // is no one's from then until a status names a web process again.
  windowClient->helperEnded = [weak = std::weak_ptr<StatusWindowController>(
                                   window_->controller().shared_from_this()),
                                listeners = std::weak_ptr<ListenerCheck>(window_->listeners().shared_from_this())] {
    // The page's requests, its cookie and its proxy's connections stop at
    // once, not after what the main queue has still to do.
    if (const auto check = listeners.lock()) check->letGo();
    // The controller is told on the main queue, and through a weak pointer. A strong one would
    // close a ring, since the window's ports hold the client and the client holds this callback,
    // and none of them would be freed.
    MainQueue::post([weak] {
      if (const auto controller = weak.lock()) controller->helperConnectionEnded();
    });
  };
  firstRun_->attach(window_->controller().shared_from_this());
  library_.attach(*window_, client_, AppHomePath::root());
  // The returned pointer shares ownership with the window's own, so the core can keep the
  // controller without owning `window_`.
  return std::shared_ptr<StatusWindowController>(window_->controller().shared_from_this());
}

// The order of steps matters. The shared notifier is installed before the core can post through
// it, the poller is made before the window copies it, and `core_` is assigned before it starts,
// because closures given to the window's commands dereference it. The tray item is attached last,
// when the core has its side of it ready.
void QtAppDelegate::didFinishLaunching() {
  const auto& bundle = ShellBuild::bundle();
  const std::string appName = ProductName::visible();
  const auto updatesUnavailable = UpdateFeed::main().unavailableReason();

  statusItem_ = std::make_unique<QtStatusItem>();
  auto center = std::make_shared<FreedesktopNotificationCenter>(QDBusConnection::sessionBus(),
                                                                bundle ? bundle->identifier : std::string());
  YorvNotifier::Environment environment;
  environment.bundleIdentifier = bundle ? bundle->identifier : std::string();
  environment.bundlePath = bundle ? bundle->path : std::string();
  environment.center = center;
  // Answers false while there is no window, so a notice that comes before the window exists is
  // treated as arriving with the window not in front.
  environment.windowActive = [this] { return window_ && window_->window().isActiveWindow(); };
  notifier_ = YorvNotifier::make(std::move(environment));
  YorvNotifier::installShared(notifier_);
  ConnectionFaultWatcher::installShared(ConnectionFaultWatcher::make(AppHomePath::root(), notifier_));

  AppDelegate::Ports ports;
  ports.log = [](const std::string& line) { AppLog::write(line); };
  // Outside a bundle the path of the running executable stands in for the bundle's path.
  ports.bundlePath = bundle ? bundle->path : platform::selfExecutablePath();
  ports.appHome = AppHomePath::root();
  ports.shellBuild = ShellBuild::number();
  ports.shortVersion = ShellBuild::shortVersion();
  ports.appName = appName;
  ports.updatesUnavailable = updatesUnavailable;
  // makeWindow must run first, as it sets `window_` and `firstRun_`. The commands come before the
  // menu bar, because performMenu uses `commands_` without testing it. The library folder is asked
  // of the core at each use, so the closure may be made here although `core_` is still being used
  // to build the window.
  ports.makeWindow = [this](std::function<void(const YorvStatusOutcome&)> onStatus) {
    auto controller = makeWindow(std::move(onStatus));
    commands_ = std::make_unique<QtShellCommands>(*window_, client_, updateSeam_, [this] { return core_->libraryFolder(); });
    // Held weakly, so the commands do not keep the first-run flow alive; once it is gone, choosing
    // a library does nothing.
    commands_->chooseLibrary = [flow = std::weak_ptr<FirstRunFlow>(firstRun_)] {
      if (auto first = flow.lock()) first->showLibrarySetup();
    };
    buildMenuBar();
    return controller;
  };
  ports.power = std::make_shared<UPowerSource>(QDBusConnection::systemBus());
  ports.assertions = std::make_shared<SessionPowerAssertions>(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
  // A borrowed pointer. `statusItem_` is declared before `core_` in the class, so on destruction
  // the delegate lets go of the core first and the item afterwards.
  ports.statusItem = statusItem_.get();
  // This port and the three like it below ask for the shared notifier or watcher at each call and
  // do nothing if there is none, so the core needs no test of its own.
  ports.notify = [](const YorvNotificationEvent& event) {
    if (auto notifier = YorvNotifier::shared()) notifier->post(event);
  };
  ports.installClickHandler = [](std::function<void(const std::string&)> open, std::function<void(SettingsTab)> settings) {
    if (auto notifier = YorvNotifier::shared()) notifier->installClickHandler(std::move(open), std::move(settings));
  };
  ports.postOutbox = [](AppNotificationOutbox& outbox, double now) {
    if (auto notifier = YorvNotifier::shared()) notifier->postOutbox(outbox, now);
  };
  ports.startFaultWatcher = [] {
    if (auto watcher = ConnectionFaultWatcher::shared()) watcher->start();
  };
  health_ = HealthPoller::make(HealthPoller::standardTransport());
  // Asks the helper to open the page again and takes the new address and session token from the
  // reply, waiting up to five seconds. A reply that is missing, not ok, or lacks either value
  // gives nullopt, so the poller never gets an address without its token.
  health_->renewToken = [client = client_]() -> std::optional<HealthPoller::Page> {
    auto reply = HelperClient::checkVersion(client->transportAlone(yorv::YorvRequest(yorv::YorvOp::openPage), 5));
    if (!reply || !reply->ok || !reply->url || !reply->sessionToken) return std::nullopt;
    return HealthPoller::Page{WebNavigationPolicy::boundAddress(*reply->url), *reply->sessionToken};
  };
  ports.health = health_;
  ports.credentials = AgentCredentialWatch::make(
      AppHomePath::root(),
      [client = client_](const yorv::YorvRequest& request) {
        return HelperClient::checkVersion(client->transportAlone(request, 20));
      },
      std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.agent-credentials"));
  // raise() brings the window to the top of the stack and activateWindow() asks for the keyboard.
  // The two are separate requests, and the window manager may grant one without the other.
  ports.activate = [this] {
    if (!window_) return;
    window_->window().raise();
    window_->window().activateWindow();
  };
  ports.send = [client = client_](const yorv::YorvRequest& request, double timeout) {
    return HelperClient::checkVersion(client->transport(request, timeout));
  };
  ports.openFolder = [this](const std::string& folder) {
    if (commands_) commands_->openFolder(folder);
  };
  ports.now = [] { return ShellClock::now(); };
  ports.uptime = [] { return ShellClock::uptime(); };

  // The ports are moved into the core, so a port set after this line would be lost.
  core_ = std::make_shared<AppDelegate>(std::move(ports));
  // Made before the window begins, so the first registration already has it.
  updater_ = QtUpdater::start(makeClient_(), updateSeam_, presentAlert_);
  core_->didFinishLaunching();

  statusItem_->attach(core_->statusItem());
}

// Uses `core_` without a test, so it may be called only after didFinishLaunching has made the
// core.
void QtAppDelegate::raise() { core_->raise(); }

// Passes the result on to the window's controller. Without a window there is nobody to tell, and
// the result is dropped here rather than kept.
void QtAppDelegate::firstConnectionSettled(const StartupRegistration::Settled& settled) {
  if (window_) window_->controller().firstConnectionSettled(settled);
}

// ---------------------------------------------------------------- menu bar

void QtAppDelegate::buildMenuBar() {
  // Hands the menu three callbacks, in this order: may the item be chosen, carry it out, and does
  // it bear a check mark. The bar belongs to the window, so `window_` must exist; the makeWindow
  // port sees to that.
  auto& bar = *window_->window().menuBar();
  QtMenuBar::build(bar, ShellMenu::build(ProductName::visible(), UpdateFeed::main().unavailableReason()),
                   {[this](const std::string& s, const std::optional<std::string>& p) { return validateMenu(s, p); },
                    [this](const std::string& s, const std::optional<std::string>& p) { performMenu(s, p); },
                    [this](const std::string& s, const std::optional<std::string>& p) {
                      return window_->controller().checkMark({s, p});
                    }});
}

namespace {

// The same six selectors are spelled out again in editAction for a line edit. One added here alone
// would work on the page and do nothing in a text field.
const std::map<std::string, QWebEnginePage::WebAction>& editActions() {
  static const std::map<std::string, QWebEnginePage::WebAction> actions{
      {"undo:", QWebEnginePage::Undo}, {"redo:", QWebEnginePage::Redo},   {"cut:", QWebEnginePage::Cut},
      {"copy:", QWebEnginePage::Copy}, {"paste:", QWebEnginePage::Paste}, {"selectAll:", QWebEnginePage::SelectAll}};
  return actions;
}

// What the application answers itself; the rest is the window's.
const std::set<std::string>& applicationSelectors() {
  // Each selector here needs its own branch in performMenu. One without would be shown as
  // available and then fall through to the window's controller.
  static const std::set<std::string> selectors{
      "orderFrontStandardAboutPanel:", "showDiagnostics:", "showUninstall:", "hide:", "terminate:", "performClose:", "performMiniaturize:", "performZoom:",
      "arrangeInFront:", "saveDiagnostics:"};
  return selectors;
}

}  // namespace

// Edit commands and the application's own are available at all times, whatever has the keyboard.
// For the rest the controller decides from the selector and path together, and without a window
// the answer is no.
bool QtAppDelegate::validateMenu(const std::string& selector, const std::optional<std::string>& path) {
  if (editActions().contains(selector)) return true;
  if (applicationSelectors().contains(selector)) return true;
  return window_ && window_->controller().validate({selector, path});
}

// Edit commands are taken out first, then the application's own by name, and what is left goes to
// the controller with its path. `window_` and `commands_` are used untested, which holds because
// the menu is built after both.
void QtAppDelegate::performMenu(const std::string& selector, const std::optional<std::string>& path) {
  auto& window = window_->window();
  if (editActions().contains(selector)) return editAction(selector);
  if (selector == "orderFrontStandardAboutPanel:") {
    AboutBox::show(&window);
  } else if (selector == "showDiagnostics:") {
    commands_->showDiagnostics();
  } else if (selector == "saveDiagnostics:") {
    commands_->saveDiagnostics();
  } else if (selector == "showUninstall:") {
    commands_->showUninstall();
  } else if (selector == "hide:" || selector == "performClose:") {
    // Hiding and closing come to the same here: the window closes and the application runs on,
    // since quitting on the last closed window is turned off in the constructor.
    window.close();
  } else if (selector == "terminate:") {
    quitApplication();
  } else if (selector == "performMiniaturize:") {
    window.showMinimized();
  } else if (selector == "performZoom:") {
    // Works as a switch: a maximized window goes back to its normal size, any other becomes
    // maximized.
    window.isMaximized() ? window.showNormal() : window.showMaximized();
  } else if (selector == "arrangeInFront:") {
    core_->raise();
  } else {
    window_->controller().perform({selector, path});
  }
}

// Edit commands go to the widget with the keyboard: the find field, else the page.
void QtAppDelegate::editAction(const std::string& selector) {
  // The cast gives null both when no widget has the focus and when the focused one is not a line
  // edit; in either case the page takes the command.
  if (auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget())) {
    if (selector == "undo:") field->undo();
    else if (selector == "redo:") field->redo();
    else if (selector == "cut:") field->cut();
    else if (selector == "copy:") field->copy();
    else if (selector == "paste:") field->paste();
    else if (selector == "selectAll:") field->selectAll();
    return;
  }
  // at() throws for a selector that is not in the map; performMenu comes here only after finding
  // it there.
  window_->view().page()->triggerAction(editActions().at(selector));
}

}  // namespace shell::qt
