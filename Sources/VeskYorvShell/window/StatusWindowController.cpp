#include "window/StatusWindowController.hpp"

#include "clock/ShellClock.hpp"
#include "diagnostics/Diagnostics.hpp"
#include "dispatch/MainQueue.hpp"
#include "dispatch/SerialQueue.hpp"
#include "health/HealthPoller.hpp"
#include "integrations/pane/ConfigReveal.hpp"
#include "helper/UpdateSeam.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "location/AppLocation.hpp"
#include "menu/GoMenuVisibility.hpp"
#include "product/ProductName.hpp"
#include "product/ShellBuild.hpp"
#include "product/ShownWords.hpp"
#include "registration/BackgroundItemPreference.hpp"
#include "recovery/HelperRefusalPage.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "Files.hpp"
#include "Http.hpp"
#include "System.hpp"
#include "YorvDiskSpace.hpp"
#include "YorvJSON.hpp"
#include "YorvPages.hpp"
#include "YorvUpdateHold.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

using yorv::YorvBackgroundItem;
using yorv::YorvOp;
using yorv::YorvStatus;

namespace {

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A page worded by the registration's or the refusal record's own
// sentences, in the words shown here; the product's name is kept as it is.
RecoveryPage::Content shownPage(RecoveryPage::Content page) {
  const std::string product = ProductName::visible();
  auto shown = [&](const std::string& text) { return ShownWords::adaptKeeping(text, {product}); };
  page.headline = shown(page.headline);
  page.reason = shown(page.reason);
  for (auto& step : page.steps) step = shown(step);
  if (page.detail) page.detail = shown(*page.detail);
  return page;
}

yorv::YorvRequest request(YorvOp op) {
  yorv::YorvRequest r;
  r.op = op;
  return r;
}

}  // namespace

std::shared_ptr<StatusWindowController> StatusWindowController::make(Ports ports, Flows flows) {
  std::shared_ptr<StatusWindowController> controller(new StatusWindowController(std::move(ports), std::move(flows)));
  std::weak_ptr<StatusWindowController> weak = controller;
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
          {}},
      controller->state_);
  // The Go menu's page items follow the pages file and the library's mode.
  auto& go = GoMenuVisibility::shared();
  go.showsEveryPage = [weak] {
    const auto self = weak.lock();
    return self && yorv::YorvPages::load(self->ports_.appHome).showEveryPage && self->lastStatus &&
           self->lastStatus->libraryMode == yorv::YorvLibraryMode::managed;
  };
  go.featureOn = [weak, home = controller->ports_.appHome](yorv::YorvFeature feature) {
    return yorv::YorvPages::load(home).isOn(feature);
  };
  return controller;
}

StatusWindowController::BundlePlace StatusWindowController::BundlePlace::current() {
  BundlePlace place;
  place.path = RegistrationOwnership::mainBundlePath();
  const auto volume = RegistrationOwnership::volumeFacts(place.path);
  place.location = RegistrationOwnership::classify(place.path, volume, false);
  place.misplaced = RegistrationOwnership::misplacedCopy(place.location, place.path, volume.readOnly);
  return place;
}

const StatusWindowController::BundlePlace& StatusWindowController::bundlePlace() {
  if (!bundlePlace_) bundlePlace_ = ports_.bundlePlace ? ports_.bundlePlace() : BundlePlace{};
  return *bundlePlace_;
}

bool StatusWindowController::buildsDisagree(const std::string& helper, const std::string& shell) {
  return helper != "unknown" && shell != "unknown" && helper != shell;
}

StatusWindowController::StatusWindowController(Ports ports, Flows flows)
    : ports_(std::move(ports)), flows_(std::move(flows)), state_(ShellStateStore::load(ports_.appHome)) {
  state_.zoom = ShellState::clampedZoom(state_.zoom);
  if (!ports_.onboardingQueue) ports_.onboardingQueue = std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.onboarding");
  if (!ports_.pageActionQueue) ports_.pageActionQueue = std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.page-actions");
  if (ports_.skillPlace && !ports_.utilityQueue)
    ports_.utilityQueue = std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.skills-at-start");
  if (!ports_.sendFresh) ports_.sendFresh = ports_.send;
  if (!ports_.updateSeam) ports_.updateSeam = std::make_shared<UpdateSeam>();
  if (!ports_.splash) ports_.splash = std::make_shared<SplashRecord>();
  if (!ports_.shellBuild) ports_.shellBuild = ShellBuild::number();
}

void StatusWindowController::log(const std::string& line) const {
  if (ports_.log) ports_.log(line);
}

void StatusWindowController::persistState() {
  const std::string path = ports_.appHome + "/state/shell.json";
  if (!ShellStateStore::publish(ShellStateStore::encode(state_), path))
    log("could not write " + path + " — this window's preferences will not survive a quit");
}

// ---------------------------------------------------------------- start-up

void StatusWindowController::begin() {
  const bool visible = ports_.presentWindow ? ports_.presentWindow() : false;
  const bool motion = ports_.splash->take();
  ports_.web->setZoom(state_.zoom);
  ports_.web->showShellPage(Splash::page(motion));
  // Linux desktops offer no reduce-motion setting the shell could read.
  splashHold_.paintedAt = motion ? std::optional<double>(ShellClock::uptime()) : std::nullopt;
  firstFramePresented_ = true;
  log(std::string("window shown (visible=") + (visible ? "true" : "false") + ", before any helper call)");
  const auto surface = AppSurfaces::of(state_.location.path).value_or(AppSurface::today);
  char zoom[32];
  std::snprintf(zoom, sizeof zoom, "%g", state_.zoom);
  log("window state: surface " + std::string(AppSurfaces::rawValue(surface)) + ", theme dark, zoom " + zoom);
  syncSkillsAtStart();
  MainQueue::post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->beginAfterFirstPaint();
  });
}

std::vector<std::string> StatusWindowController::skillLines(
    const std::vector<std::pair<yorv::YorvMCPClient, std::expected<std::vector<SkillInstall::Outcome>, std::string>>>&
        results) {
  std::vector<std::string> lines;
  for (const auto& [client, result] : results) {
    std::string tail;
    if (!result) {
      tail = result.error();
    } else {
      for (const auto& outcome : *result) {
        if (!tail.empty()) tail += " ";
        tail += outcome.skill + "=" + std::string(SkillInstall::rawValue(outcome.state));
      }
    }
    lines.push_back("skills at start, " + std::string(yorv::rawValue(client)) + ": " + tail);
  }
  return lines;
}

void StatusWindowController::syncSkillsAtStart() {
  if (!ports_.skillPlace) return;
  // Off the main queue, touching no controller state.
  ports_.utilityQueue->post([place = *ports_.skillPlace, log = ports_.log] {
    for (const auto& line : skillLines(SkillInstall::syncConnected(place)))
      if (log) log(line);
  });
}

void StatusWindowController::beginAfterFirstPaint() {
  if (ports_.startHelper) ports_.startHelper();
  if (!ports_.awaitsFirstConnection) startPolling();
}

void StatusWindowController::firstConnectionSettled(const StartupRegistration::Settled& settled) {
  reregisteredForBuildMismatch = reregisteredForBuildMismatch || settled.reregisteredForBuildMismatch;
  if (settled.registrationRefusal) registrationRefusal = settled.registrationRefusal;
  if (settled.buildRepairFailure) buildRepairFailure = settled.buildRepairFailure;
  if (settled.locationRefusal) locationRefusal = settled.locationRefusal;
  if (observing_)
    refresh(true);
  else
    startPolling();
}

void StatusWindowController::startPolling() {
  refresh(true);
  observing_ = true;
  schedulePoll();
}

// Each tick is armed when the last one ended: a refresh that blocks for a
// silent helper's five seconds still leaves the window two seconds to paint
// and answer between polls.
void StatusWindowController::schedulePoll() {
  pollTimer_ = MainTimer::once(pollInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->pollTick();
      self->schedulePoll();
    }
  });
}

std::string StatusWindowController::diagnosticsReport() const {
  const auto item = ports_.backgroundItem ? ports_.backgroundItem() : lastBackgroundItem_;
  return Diagnostics::report(lastStatus, lastFailure_, item, *ports_.shellBuild, ports_.appHome,
                             state_.location.reportPath(), ShellTheme::dark, state_.zoom, lastDisk_);
}

void StatusWindowController::openLogs() {
  const std::string home = lastStatus && !lastStatus->appHome.empty() ? lastStatus->appHome : ports_.appHome;
  const std::string folder = home + "/logs";
  // The address is made from the path, encoded: a "#", "?" or "%" in it is a
  // letter of the path, not a part of the address.
  if (ports_.workspace && ports_.workspace->open(ConfigReveal::fileURI(folder))) return;
  log("could not open " + folder);
  if (ports_.dialogs)
    ports_.dialogs->alert("The logs folder could not be opened.",
                          "Nothing on this computer opened it. The logs are in\n\n    " + folder, {"OK"}, [](int) {});
}

void StatusWindowController::applicationBecameActive() {
  if (!observing_) return;
  log("activated \u2014 re-reading SMAppService.status");
  refresh(true);
}

void StatusWindowController::windowBecameKey() {
  if (!observing_) return;
  lastPollAt_ = ShellClock::uptime();
  refresh(true);
}

void StatusWindowController::pollTick() {
  const double now = ShellClock::uptime();
  if (ports_.health) ports_.health->pollIfDue(navigation_->loadedURL, navigation_->lastToken, false, now);
  const bool key = ports_.windowIsKey && ports_.windowIsKey();
  const bool notReady = !lastStatus || lastStatus->phase != yorv::YorvPhase::ready;
  if (!(lastRecoveryPage || key || notReady || now - lastPollAt_ >= backgroundPollInterval)) return;
  lastPollAt_ = now;
  refresh(true);
  tickRecovery();
}

void StatusWindowController::tickRecovery() {
  if (!lastRecoveryPage) return;
  ++recoveryAttempts;
  const auto now = yorv::YorvDate::fromUnix(ShellClock::now());
  std::string text;
  if (lastStatus && lastStatus->attachWait) {
    if (attachCheckInFlight_) return;
    text = RecoveryPage::waitingLine(*lastStatus->attachWait, now);
  } else
    text = "Checking · last checked " + RecoveryPage::clock(now, now);
  const auto script = RecoveryPage::tick(text, false);
  if (!script.empty()) ports_.web->evaluate(script, [](bool) {});
}

// ---------------------------------------------------------------- the poll

void StatusWindowController::publish(YorvStatusOutcome outcome) {
  presentationOutcome = std::move(outcome);
  if (ports_.onStatus) ports_.onStatus(presentationOutcome);
}

std::string StatusWindowController::itemText() const {
  switch (lastBackgroundItem_) {
    case YorvBackgroundItem::on: return "on";
    case YorvBackgroundItem::off: return "off (disabled in System Settings)";
    case YorvBackgroundItem::needsApproval: return "waiting for approval";
    case YorvBackgroundItem::missing: return "not installed";
    case YorvBackgroundItem::unknown: break;
  }
  return "unknown";
}

void StatusWindowController::refresh(bool loadPageIfNeeded) {
  if (onboardingBusy) return;
  // However the run ends, an open diagnostics window shows the item read.
  struct Redraw {
    StatusWindowController* self;
    ~Redraw() {
      if (self->ports_.diagnosticsRedraw) self->ports_.diagnosticsRedraw(self->lastBackgroundItem_);
    }
  } redraw{this};
  lastBackgroundItem_ = ports_.backgroundItem ? ports_.backgroundItem() : YorvBackgroundItem::unknown;
  const double t0 = ShellClock::uptime();
  const Reply reply = ports_.send(request(YorvOp::status), 5.0);

  if (splashHold_.paintedAt) {
    const double remaining = *splashHold_.paintedAt + splashHoldSeconds - ShellClock::uptime();
    if (remaining > 0 && SplashHold::isNormalStart(reply)) {
      if (!splashHoldScheduled_) {
        splashHoldScheduled_ = true;
        splashHoldTimer_ = MainTimer::once(remaining, [weak = weak_from_this(), loadPageIfNeeded] {
          if (auto self = weak.lock()) {
            self->splashHoldScheduled_ = false;
            self->refresh(loadPageIfNeeded);
          }
        });
      }
      return;
    }
    splashHold_.paintedAt.reset();
  }

  const std::string home = reply && reply->status ? reply->status->appHome
                           : lastStatus          ? lastStatus->appHome
                                                 : ports_.appHome;
  lastDisk_ = yorv::YorvDiskSpace::read(home);

  if (reply) {
    helperSilence_ = {};
    if (reply->ok && reply->status) {
      lastStatus = reply->status;
      lastFailure_.reset();
      const auto status = *reply->status;
      if (ports_.connectionScans) ports_.connectionScans->statusArrived(status.phase == yorv::YorvPhase::ready);
      releaseUpdateHoldIfMine(status, *ports_.shellBuild);
      if (buildsDisagree(status.helperBuild, *ports_.shellBuild)) {
        clock_.reset();
        publish({YorvStatusOutcome::BuildMismatch{status.helperBuild, *ports_.shellBuild,
                                                  registrationRefusal || buildRepairFailure}});
      } else {
        publish({clock_.outcome(status, ShellClock::now(), lastDisk_)});
      }
      render(status, loadPageIfNeeded);
      return;
    }
    clock_.reset();
    const std::string reason = reply->error.value_or("no reason given");
    publish({YorvStatusOutcome::Refused{reason}});
    lastStatus.reset();
    lastFailure_ = reason;
    record("FAILED — the helper refused the request", reason, false);
    const auto content = RecoveryPage::cannotReport(reply->error);
    showNativePage(content, std::nullopt, true);
    return;
  }

  clock_.reset();
  if (!helperSilence_.since) helperSilence_.since = t0;
  ++helperSilence_.count;
  const bool settled = t0 - *helperSilence_.since >= silenceSettlesAfter &&
                       helperSilence_.count >= silenceSettlesAtCount;
  if (settled)
    publish({YorvStatusOutcome::Unreachable{reply.error()}});
  else
    publish({YorvStatusOutcome::Checking{}});
  untouchedSince_.reset();
  lastStatus.reset();
  lastFailure_ = reply.error();
  record("UNKNOWN — the helper did not answer", reply.error() + "   [background item: " + itemText() + "]", false);
  silentPage(reply.error(), settled);
}

std::optional<std::string> StatusWindowController::refusalRecord() const {
  // Either place may be a link planted by someone else: neither is followed.
  std::optional<std::string> data =
      platform::readFileBounded(ports_.appHome + "/run/helper-refusal.json", HelperRefusalPage::maxBytes + 1, false);
  if (!HelperRefusalPage::parse(data))
    if (const auto temporary = platform::privateTemporaryDirectory(ports_.bundleId))
      data = platform::readFileBounded(*temporary + "/" + ports_.bundleId + ".helper.refusal.json",
                                       HelperRefusalPage::maxBytes + 1, false);
  return data;
}

void StatusWindowController::silentPage(const std::string& reason, bool settled) {
  // A copy that must be moved says so at once, settled or not.
  if (const auto copy = bundlePlace().misplaced) {
    showNativePage(shownPage(RegistrationOwnership::movePage(*copy)), std::nullopt, false);
    return;
  }
  if (!settled) {
    if (!navigation_->loadedURL)
      showNativePage({ShownWords::fill("Opening {}…", {ProductName::visible()}),
                      ShownWords::fill("This usually takes a few seconds."), {RecoveryPage::idleStep},
                      RecoveryPage::Tone::waiting, std::nullopt, false},
                     std::nullopt, true);
    return;
  }
  if (const auto record = HelperRefusalPage::parse(refusalRecord())) {
    const auto page = HelperRefusalPage::page(*record);
    auto content = shownPage({page.headline, page.reason, page.steps, RecoveryPage::Tone::stuck, std::nullopt, false});
    content.detail = record->reason;
    showNativePage(content, std::nullopt, false);
    return;
  }
  const auto offer = RegistrationOwnership::offerWhenNothingAnswers(
      lastBackgroundItem_, bundlePlace().location, locationRefusal, registrationRefusal,
      RegistrationOwnership::recordedAuthenticatedHelper());
  // The offer's sentences may name where a copy was last seen running:
  // that path is kept as it is.
  const auto seenAt = RegistrationOwnership::recordedAuthenticatedHelper();
  std::string why = reason;
  for (std::size_t i = 0; i + 1 < offer.steps.size(); ++i)
    why += "\n" + ShownWords::adaptKeeping(offer.steps[i], {seenAt.value_or(""), ProductName::visible()});
  std::vector<std::string> steps;
  if ((offer.buttonTitle || locationRefusal || registrationRefusal || lastBackgroundItem_ != YorvBackgroundItem::on) &&
      !offer.note.empty())
    steps.push_back(ShownWords::adaptKeeping(offer.note, {ProductName::visible()}));
  showNativePage(RecoveryPage::notResponding(why, steps), offer.buttonTitle, true);
}

bool StatusWindowController::helperBuildMatches(const YorvStatus& status) {
  const std::string shellBuild = *ports_.shellBuild;
  if (!buildsDisagree(status.helperBuild, shellBuild)) {
    RegistrationOwnership::recordAuthenticatedHelper(status.helperPID);
    buildRepairFailure.reset();
    return true;
  }
  log("helper build " + status.helperBuild + " does not match this app's build " + shellBuild);
  if (!reregisteredForBuildMismatch) {
    reregisteredForBuildMismatch = true;
    healRegistration(RegistrationOwnership::Intent::automatic,
                     status.helperPID > 0 ? std::optional<pid_t>(status.helperPID) : std::nullopt,
                     "the helper answering is build " + status.helperBuild + "; attempting registration repair");
  }
  record("MISMATCH — the helper is from another build",
         "helper build " + status.helperBuild + "; this app is build " + shellBuild +
             (registrationRefusal ? "; " + *registrationRefusal : std::string()),
         false);
  showNativePage(RecoveryPage::buildMismatch(status.helperBuild, shellBuild, registrationRefusal, buildRepairFailure),
                 registrationRefusal ? std::optional<std::string>("Make this copy open at login") : std::nullopt,
                 true);
  return false;
}

void StatusWindowController::healRegistration(RegistrationOwnership::Intent intent, std::optional<pid_t> helperPID,
                                              const std::string& reason) {
  if (!ports_.heal) {
    log("registration heal: " + reason + "; this shell cannot change the registration");
    return;
  }
  if (healInFlight_) return;
  healInFlight_ = true;
  const double deadline = ShellClock::uptime() + 12.0;
  ports_.onboardingQueue->post([weak = weak_from_this(), heal = ports_.heal, intent, helperPID, reason, deadline] {
    heal(intent, helperPID, reason, deadline, [weak](StartupRegistrationResult result) {
      MainQueue::post([weak, result = std::move(result)] {
        if (auto self = weak.lock()) self->healed(result);
      });
    });
  });
}

void StatusWindowController::healed(const StartupRegistrationResult& result) {
  healInFlight_ = false;
  log("registration heal: " + result.detail);
  if (result.refusedForOwnership) {
    registrationRefusal = result.refusalNotice;
  } else if (result.ready) {
    registrationRefusal.reset();
    buildRepairFailure.reset();
    lastRecoveryPage.reset();
  } else {
    if (result.repairFailed) BackgroundItemPreference::recordHealFailure(result.detail, result.leftUnregistered);
    buildRepairFailure = result.detail;
  }
  refresh(true);
}

void StatusWindowController::releaseUpdateHoldIfMine(const YorvStatus& status, const std::string& shellBuild) {
  if (updateReleaseInFlight || status.phase != yorv::YorvPhase::heldForUpdate || !status.updateHold ||
      ports_.updateSeam->inFlight())
    return;
  if (!yorv::YorvUpdateHold::mayRelease(status.updateHold->kind(), shellBuild, status.helperBuild)) return;
  updateReleaseInFlight = true;
  ports_.pageActionQueue->post([weak = weak_from_this(), send = ports_.sendFresh, log = ports_.log, shellBuild] {
    const Reply reply = send(yorv::YorvRequest(YorvOp::updateRelease, shellBuild), 400.0);
    MainQueue::post([weak, log, reply] {
      if (auto self = weak.lock()) self->updateReleaseInFlight = false;
      if (!log) return;
      if (!reply)
        log("update hold: release did not reach the helper: " + reply.error());
      else
        log(std::string("update hold: release -> ok=") + (reply->ok ? "true" : "false") +
            (reply->error ? " (" + *reply->error + ")" : std::string()));
    });
  });
}

std::optional<yorv::YorvPGStartFailure> StatusWindowController::startFailure(const YorvStatus& status) {
  if (!status.libraryModeKnown() || status.libraryMode != yorv::YorvLibraryMode::managed ||
      status.postgres.health != yorv::YorvHealth::failed) {
    startFailureCache_.reset();
    return std::nullopt;
  }
  const std::string key =
      status.postgres.reason.value_or("") + "|" + std::to_string(status.postgres.restarts.value_or(0));
  if (startFailureCache_ && startFailureCache_->key == key) return startFailureCache_->failure;
  yorv::YorvRequest facts(YorvOp::libraryFacts);
  facts.factsScope = "start";
  const Reply reply = ports_.send(facts, 5.0);
  if (!reply || !reply->ok) return std::nullopt;
  std::optional<yorv::YorvPGStartFailure> failure;
  if (reply->libraryFacts) failure = reply->libraryFacts->postgresStart;
  startFailureCache_ = StartFailureCache{key, failure};
  return failure;
}

void StatusWindowController::render(const YorvStatus& status, bool loadPageIfNeeded) {
  const auto item = std::string(yorv::rawValue(lastBackgroundItem_));
  if (status.transport != loggedTransport_) {
    loggedTransport_ = status.transport;
    log("helper answered over " + status.transport + "; background item " + item);
  }
  if (!helperBuildMatches(status)) return;
  std::string summary;
  for (const auto& service : status.services) {
    if (!summary.empty()) summary += ", ";
    summary += std::string(yorv::rawValue(service.role)) + " " +
               std::string(yorv::rawValue(service.lane.health));
  }
  const bool healthy = StatusItemPresentation::isHealthy(status);
  const std::string headline =
      healthy                  ? "READY — " + summary
      : status.services.empty() ? std::string("UNKNOWN — the helper reported no services")
                                : upper(std::string(yorv::rawValue(status.phase))) +
                                      " — " + summary;
  std::string detail = "helper pid " + std::to_string(status.helperPID) + " over " + status.transport +
                       "; background item " + item + "; library " +
                       (status.libraryMode == yorv::YorvLibraryMode::existing ? "existing" : "managed") + " at " +
                       status.libraryRoot + "; data " + status.appHome;
  std::int64_t restarts = 0;
  bool reasonAdded = false;
  for (const auto& service : status.services) {
    if (!reasonAdded && service.lane.reason) {
      detail += "; " + *service.lane.reason;
      reasonAdded = true;
    }
    restarts += service.lane.restarts.value_or(0);
  }
  if (restarts > 0) detail += "; " + std::to_string(restarts) + " restart(s)";
  if (status.stamp)
    detail += "\n" + status.stamp->postgresVersion + " · pgvector " + status.stamp->pgvectorVersion + " · schema " +
              std::to_string(status.stamp->schemaVersion) + " · app build " + status.stamp->appBuild;
  record(headline, detail, healthy);
  if (!loadPageIfNeeded) return;

  if (RecoveryPage::managedFlowApplies(status)) {
    if (flows_.firstRun && flows_.firstRun(status)) return;
    setupPageShown = sourcesPageShown = finishPageShown = false;
  }
  // The library choice the person opened ("Choose Library…") stays until an
  // attach succeeds or the person goes to a page: no refresh replaces it.
  if (onboardingShown) return;
  if (RecoveryPage::pageCanShow(status)) {
    openLibraryPage();
    return;
  }
  if (status.attachWait)
    attachWaitPage(status);
  else
    servicePage(status);
}

void StatusWindowController::openLibraryPage() {
  const Reply reply = ports_.send(request(YorvOp::openPage), 20.0);
  if (!reply) {
    showNativePage(RecoveryPage::pageNotOpened(reply.error()), std::nullopt, true);
    return;
  }
  if (reply->ok && reply->url && reply->sessionToken && platform::parseHttpAddress(*reply->url)) {
    // The page, the cookie, the health poll and the browser link all go to
    // the address the web process listens on, never to a name.
    const std::string url = WebNavigationPolicy::boundAddress(*reply->url);
    if (navigation_->loadedURL == url && navigation_->lastToken == reply->sessionToken) return;
    navigation_->loadedURL = url;
    navigation_->lastToken = reply->sessionToken;
    load(url, *reply->sessionToken);
    return;
  }
  showNativePage(RecoveryPage::pageNotOpened(reply->error.value_or("no reason given")), std::nullopt, true);
}

void StatusWindowController::load(const std::string& url, const std::string& token) {
  const auto address = platform::parseHttpAddress(url);
  navigation_->pinnedWebPort = address && address->port ? std::optional<int>(static_cast<int>(*address->port))
                                                         : std::nullopt;
  lastRecoveryPage.reset();
  untouchedSince_.reset();
  state_.location = state_.location.restored(lastStatus);
  persistState();
  navigation_->restoringLocation = state_.location;
  navigation_->launchFallback.reset();
  const auto target = AppLocation::url(url, state_.location);
  navigation_->pendingPageURL = target;
  log("opening " + state_.location.path);
  ports_.web->open(target, token, ports_.log, [](bool) {});
}

void StatusWindowController::servicePage(const YorvStatus& status) {
  const auto broken = RecoveryPage::brokenService(status);
  const double now = ShellClock::now();
  if (RecoveryPage::isNeutralWait(status, broken)) {
    if (!untouchedSince_) untouchedSince_ = now;
  } else {
    untouchedSince_.reset();
  }
  auto content = RecoveryPage::content(status, broken, RecoveryPage::itemStep(lastBackgroundItem_),
                                       RecoveryPage::itemDetail(lastBackgroundItem_),
                                       untouchedSince_ ? now - *untouchedSince_ : 0);
  if (auto failed = RecoveryPage::startFailure(content, status, startFailure(status))) content = *failed;
  if (status.phase != yorv::YorvPhase::stopped && status.phase != yorv::YorvPhase::stopping) stoppedByPerson_ = false;
  // A stop the person asked for needs nothing of them: the page says how to
  // start again, without the "Needs you" of a fault.
  else if (stoppedByPerson_) content.tone = RecoveryPage::Tone::waiting;
  if (auto disk = RecoveryPage::diskFull(content, status, lastDisk_)) content = *disk;
  showNativePage(content, std::nullopt, true);
}

void StatusWindowController::attachWaitPage(const YorvStatus& status) {
  untouchedSince_.reset();
  const auto& wait = *status.attachWait;
  std::vector<std::string> steps;
  for (const auto& service : status.services)
    if (service.role == yorv::YorvRole::postgres) {
      if (service.lane.recovery) steps.push_back(ShownWords::adapt(*service.lane.recovery));
      break;
    }
  if (const auto step = RecoveryPage::itemStep(lastBackgroundItem_)) steps.push_back(*step);
  const bool long_ = wait.waitedSeconds && *wait.waitedSeconds >= 300;
  RecoveryPage::Content content{long_ ? ShownWords::fill("Your library is not answering.")
                                      : ShownWords::fill("Waiting for your library."),
                                RecoveryPage::waitingReason(wait, status.libraryRoot,
                                                            yorv::YorvDate::fromUnix(ShellClock::now())),
                                steps,
                                long_ ? RecoveryPage::Tone::stuck : RecoveryPage::Tone::waiting,
                                RecoveryPage::itemDetail(lastBackgroundItem_),
                                true};
  if (auto disk = RecoveryPage::diskFull(content, status, lastDisk_)) content = *disk;
  showNativePage(content, std::nullopt, true);
}

void StatusWindowController::showNativePage(const RecoveryPage::Content& content,
                                            const std::optional<std::string>& confirmTitle, bool waitsForHelper) {
  navigation_->loadedURL.reset();
  navigation_->lastToken.reset();
  navigation_->pinnedWebPort.reset();
  const std::optional<std::string> dataDirectory =
      lastStatus ? std::optional<std::string>(lastStatus->appHome) : std::nullopt;
  const std::string html = RecoveryPage::html(content.headline, content.reason, content.steps, content.tone,
                                              dataDirectory, confirmTitle, waitsForHelper, content.detail,
                                              content.rechecks, ProductName::visible(), ports_.splash->paintedAtMs());
  if (lastRecoveryPage == html) return;
  lastRecoveryPage = html;
  recoveryAttempts = 0;
  ports_.web->showShellPage(html);
}

void StatusWindowController::record(const std::string& headline, const std::string& detail, bool healthy) {
  if (lastHeadline_ != headline) {
    lastHeadline_ = headline;
    log(headline + " — " + detail);
  }
  if (healthy) lastRecoveryPage.reset();
}

// ---------------------------------------------------------------- pages

PageContext StatusWindowController::pageContext() const {
  PageContext context;
  context.viewURL = ports_.web->currentURL();
  context.loadedURL = navigation_->loadedURL;
  context.setupPageShown = setupPageShown;
  context.onboardingShown = onboardingShown;
  context.finishPageShown = finishPageShown;
  context.sourcesPageShown = sourcesPageShown;
  context.recoveryPageShown = lastRecoveryPage.has_value();
  return context;
}

void StatusWindowController::receive(const PageMessage& message) {
  const auto route = PageMessageRouter::route(message, pageContext());
  if (route.logLine)
    if (auto line = refusedPosts_.refuse(*route.logLine)) log(*line);
  using To = PageRoute::To;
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
  if (auto line = refusedPosts_.close("page messages from a page that did not own them were dropped")) log(*line);
}

// ---------------------------------------------------------------- recovery buttons

void StatusWindowController::tick(const std::string& text, bool busy) {
  const auto script = RecoveryPage::tick(text, busy);
  if (!script.empty()) ports_.web->evaluate(script, [](bool) {});
}

void StatusWindowController::handleRecovery(const std::string& body) {
  const auto json = yorv::parseJson(body);
  if (!json || !json->is_object() || !json->contains("action") || !(*json)["action"].is_string()) return;
  const auto action = RecoveryPage::actionFromRaw((*json)["action"].get<std::string>());
  if (!action) return;
  switch (*action) {
    case RecoveryPage::Action::check: {
      log("recovery page: check now");
      tick("Checking…", true);
      if (!lastStatus || !lastStatus->attachWait || attachCheckInFlight_) {
        refresh(true);
        return;
      }
      attachCheckInFlight_ = true;
      ports_.onboardingQueue->post([weak = weak_from_this(), send = ports_.send] {
        const Reply reply = send(request(YorvOp::start), 90.0);
        MainQueue::post([weak, reply] {
          const auto self = weak.lock();
          if (!self) return;
          self->attachCheckInFlight_ = false;
          if (!reply)
            self->log("check now did not reach the helper: " + reply.error());
          else
            self->log(std::string("check now -> ok=") + (reply->ok ? "true" : "false") +
                      (reply->error ? " (" + *reply->error + ")" : std::string()));
          self->refresh(true);
        });
      });
      return;
    }
    case RecoveryPage::Action::logs:
      openLogs();
      return;
    case RecoveryPage::Action::copy: {
      const auto report = diagnosticsReport();
      if (ports_.pasteboard) ports_.pasteboard->setText(report);
      log("recovery page: diagnostics copied");
      tick("Details copied to the clipboard.", false);
      return;
    }
    case RecoveryPage::Action::confirm:
      log("recovery page: the user chose this copy for background launch");
      BackgroundItemPreference::clearRepairAttempt();
      registrationRefusal.reset();
      reregisteredForBuildMismatch = true;
      tick("Registering this copy…", true);
      healRegistration(RegistrationOwnership::Intent::userConfirmed,
                       lastStatus && lastStatus->helperPID > 0 ? std::optional<pid_t>(lastStatus->helperPID)
                                                               : std::nullopt,
                       "the user chose this copy for background launch");
      return;
    case RecoveryPage::Action::reopen:
      log("recovery page: the user chose quit and reopen");
      tick("Reopening…", true);
      if (!ports_.relaunch || !ports_.relaunch())
        tick(ShownWords::fill("Could not reopen by itself. Quit {}, then open it again from Applications.",
                              {ProductName::visible()}),
             false);
      return;
  }
}

}  // namespace shell
