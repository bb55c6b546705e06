// Refresh and page choice: one status request, the splash hold, the outcome
// published for the status item, and the page that follows from it: the
// library's web interface or one of the shell's own pages.
#include "window/StatusWindowController.hpp"

#include "web/ListenerCheck.hpp"

#include "clock/ShellClock.hpp"
#include "integrations/scan/MCPConnectionScanScheduler.hpp"
#include "location/AppLocation.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "recovery/HelperRefusalPage.hpp"
#include "status/StatusItemPresentation.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "Files.hpp"
#include "Http.hpp"
#include "System.hpp"
#include "YorvDiskSpace.hpp"
#include "YorvUpdateHold.hpp"

#include <algorithm>
#include <filesystem>
#include <cctype>

namespace shell {

using yorv::YorvBackgroundItem;
using yorv::YorvOp;
using yorv::YorvStatus;

namespace {

// Works byte by byte. The lambda takes unsigned char because toupper is undefined for negative
// char values.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Whether the helper's app home is this window's: the same folder, however
// spelled. A helper that names none is taken at its word.
bool sameAppHome(const std::string& helper, const std::string& shell) {
  if (helper.empty() || shell.empty() || helper == shell) return true;
  std::error_code e1, e2;
  // weakly_canonical resolves links and dot parts even where the end of the path does not exist,
  // so /a/b/../c and /a/c compare equal. The error_code form does not throw on a file system
  // error, and an error on either side counts as a different home.
  const auto a = std::filesystem::weakly_canonical(helper, e1), b = std::filesystem::weakly_canonical(shell, e2);
  return !e1 && !e2 && a == b;
}

}  // namespace

// Sends one status request and turns the reply into a published outcome and a page. An accepted
// status goes on to render; a refusal or another home's reply gets a shell page here, and no
// answer goes to silentPage. loadPageIfNeeded matters only to render: the failure paths choose
// their page whatever it says.
void StatusWindowController::refresh(bool loadPageIfNeeded) {
  // A first-run page's request keeps the page from being replaced under it;
  // once the person has left every such page (the library choice's Cancel
  // while its check is out), nothing is held for it. The uninstall's own
  // page stays while it runs.
  if (uninstalling_) return;
  if (onboardingBusy && (onboardingShown || setupPageShown || sourcesPageShown || finishPageShown)) return;
  // However the run ends, an open diagnostics window shows the item read.
  struct Redraw {
    // Declared after the two early returns above, so those do not redraw, while each later return
    // does. The item is read in the destructor and so is the one this run stored.
    StatusWindowController* self;
    ~Redraw() {
      if (self->ports_.diagnosticsRedraw) self->ports_.diagnosticsRedraw(self->lastBackgroundItem_);
    }
  } redraw{this};
  lastBackgroundItem_ = ports_.backgroundItem ? ports_.backgroundItem() : YorvBackgroundItem::unknown;
  // Taken before the request, so that the helper's silence is measured from the moment it was
  // asked and not from the end of the wait.
  const double t0 = ShellClock::uptime();
  const Reply reply = ports_.send(yorv::YorvRequest(YorvOp::status), 5.0);

  if (splashHold_.paintedAt) {
    // With a splash painted at 100.0 and a hold of 1.5, for example, a reply handled at 100.9
    // leaves 0.6 to wait. A reply that is not a normal start skips the wait, so trouble is shown
    // at once.
    const double remaining = *splashHold_.paintedAt + splashHoldSeconds - ShellClock::uptime();
    if (remaining > 0 && SplashHold::isNormalStart(reply)) {
      // Further refreshes during the hold find the flag set and do not arm a second timer.
      if (!splashHoldScheduled_) {
        splashHoldScheduled_ = true;
        splashHoldTimer_ = MainTimer::once(remaining, [weak = weak_from_this(), loadPageIfNeeded] {
          if (auto self = weak.lock()) {
            self->splashHoldScheduled_ = false;
            self->refresh(loadPageIfNeeded);
          }
        });
      }
      // This reply is dropped without touching lastStatus; the timer's refresh asks the helper
      // again.
      return;
    }
    // The hold applies once: with paintedAt cleared, later refreshes skip this block until it is
    // set again.
    splashHold_.paintedAt.reset();
  }

  // Prefers the home in this reply, then the last known one, then the window's own, so the disk
  // space can be read even when the helper refuses or is silent.
  const std::string home = reply && reply->status ? reply->status->appHome
                           : lastStatus          ? lastStatus->appHome
                                                 : ports_.appHome;
  lastDisk_ = yorv::YorvDiskSpace::read(home);

  if (reply) {
    // Any reply ends the silence, a refusal included.
    helperSilence_ = {};
    // Checked before anything is taken from the status. Otherwise another library's web port could
    // be confirmed and its status kept as lastStatus.
    if (reply->ok && reply->status && !sameAppHome(reply->status->appHome, ports_.appHome)) {
      // Another home's library is never shown as this one's.
      clock_.reset();
      withdrawListener();
      const std::string reason = "the helper runs the library in " + reply->status->appHome + ", not in " + ports_.appHome;
      publish({YorvStatusOutcome::Refused{reason}});
      // Cleared before showNativePage, which would otherwise name the old status's data directory
      // on the page.
      lastStatus.reset();
      lastFailure_ = reason;
      record("FAILED \u2014 the helper uses another app home", reason, false);
      showNativePage(RecoveryPage::otherAppHome(ports_.appHome, reply->status->appHome), std::nullopt, true);
      return;
    }
    if (reply->ok && reply->status) {
      lastStatus = reply->status;
      // Both confirmations come before render, which may open the library page and depends on the
      // port and its listener.
      confirmWebPort(*reply->status);
      confirmListener(*reply->status);
      lastFailure_.reset();
      const auto status = *reply->status;
      if (ports_.connectionScans) ports_.connectionScans->statusArrived(status.phase == yorv::YorvPhase::ready);
      releaseUpdateHoldIfMine(status, *ports_.shellBuild);
      // With disagreeing builds the mismatch is published in place of the phase, and the clock
      // starts afresh. render is still called and makes its own build check before it records or
      // shows anything.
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
    withdrawListener();
    // The outcome and the log need some text, so a missing error gets a phrase here; the page is
    // given the optional itself.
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
  // The helper may be gone and its web port free for anyone: the page sends
  // nothing more until a status names that port again.
  navigation_->webPortConfirmed = false;
  withdrawListener();
  // The miss is noted before isSilent is asked, so that this unanswered request counts. Until the
  // silence is settled the outcome is Checking, not Unreachable.
  helperSilence_.missed(t0);
  const bool settled = helperSilence_.isSilent(t0);
  if (settled)
    publish({YorvStatusOutcome::Unreachable{reply.error()}});
  else
    publish({YorvStatusOutcome::Checking{}});
  // The time spent in a neutral wait is counted afresh once the helper answers again.
  untouchedSince_.reset();
  lastStatus.reset();
  lastFailure_ = reply.error();
  record("UNKNOWN — the helper did not answer", reply.error() + "   [background item: " + itemText() + "]", false);
  silentPage(reply.error(), settled);
}

// Lifts the block only when a web service in the status names the very port that is pinned. If
// 8123 is pinned and the status names 8124, servingPort stays empty until a new load pins the new
// port.
void StatusWindowController::confirmWebPort(const YorvStatus& status) {
  if (navigation_->webPortConfirmed || !navigation_->pinnedWebPort) return;
  for (const auto& service : status.services)
    if (service.role == yorv::YorvRole::web && service.lane.port == *navigation_->pinnedWebPort) {
      navigation_->webPortConfirmed = true;
      return;
    }
}

void StatusWindowController::confirmListener(const YorvStatus& status) {
  if (!ports_.listeners) return;
  // The web process the status names, by its port and its run: the same one
  // as before asks nothing; another, or none, withdraws the decision.
  for (const auto& service : status.services)
    if (service.role == yorv::YorvRole::web && service.lane.port && service.lane.pid && *service.lane.pid > 0) {
      // The restart count goes along with port and process, so a restarted web process counts as
      // another run even where the other two are equal. A missing count is taken as 0.
      ports_.listeners->confirm({static_cast<int>(*service.lane.port), *service.lane.pid,
                                 service.lane.restarts.value_or(0)});
      return;
    }
  ports_.listeners->withdraw();
}

void StatusWindowController::withdrawListener() {
  if (ports_.listeners) ports_.listeners->withdraw();
}

// The page stays up with its address and token; it only loses its port. The next status that names
// the pinned port gives it back through confirmWebPort, without a reload.
void StatusWindowController::helperConnectionEnded() {
  navigation_->webPortConfirmed = false;
  withdrawListener();
}

void StatusWindowController::publish(YorvStatusOutcome outcome) {
  // Stored before the callback runs, which is handed the stored outcome because the argument has
  // been moved from.
  presentationOutcome = std::move(outcome);
  if (ports_.onStatus) ports_.onStatus(presentationOutcome);
}

std::string StatusWindowController::itemText() const {
  switch (lastBackgroundItem_) {
    case YorvBackgroundItem::on: return "on";
    case YorvBackgroundItem::off: return "off (its systemd user units are disabled)";
    case YorvBackgroundItem::needsApproval: return "waiting for approval";
    case YorvBackgroundItem::missing: return "not installed";
    // Leaves the switch, so a value outside the listed ones also reads as "unknown".
    case YorvBackgroundItem::unknown: break;
  }
  return "unknown";
}

// Logs and records the status first, then chooses the page in a fixed order: the first-run flow,
// an open library choice, the library page, and last the waiting or service page.
void StatusWindowController::render(const YorvStatus& status, bool loadPageIfNeeded) {
  const auto item = std::string(yorv::rawValue(lastBackgroundItem_));
  if (status.transport != loggedTransport_) {
    loggedTransport_ = status.transport;
    log("helper answered over " + status.transport + "; background item " + item);
  }
  // A status from a helper of another build goes no further: no headline is recorded and no page
  // follows from it.
  if (!helperBuildMatches(status)) return;
  std::string summary;
  for (const auto& service : status.services) {
    if (!summary.empty()) summary += ", ";
    summary += std::string(yorv::rawValue(service.role)) + " " +
               std::string(yorv::rawValue(service.lane.health));
  }
  const bool healthy = StatusItemPresentation::isHealthy(status);
  // Health is tested first, so a healthy status reads READY whatever its phase is called. The
  // phase name is used only when there are services to list.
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
    // Only the first reason found is added to keep the line short, while the restarts are summed
    // over all services: 2, none and 1 give "3 restart(s)".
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
  // The record above is made even when the caller wants no page.
  if (!loadPageIfNeeded) return;

  if (RecoveryPage::managedFlowApplies(status)) {
    // True means the first-run flow has taken the window. Otherwise its page flags are cleared, so
    // that a stale one cannot make refresh return early while onboardingBusy is set.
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
  // The library's pages show what sessions wrote, and a page's script could
  // then reach other programs on this computer: none is asked for.
  if (ports_.engineUnguarded) {
    showNativePage(RecoveryPage::engineUnguarded(*ports_.engineUnguarded), std::nullopt, false);
    return;
  }
  const Reply reply = ports_.send(yorv::YorvRequest(YorvOp::openPage), 20.0);
  if (!reply) {
    showNativePage(RecoveryPage::pageNotOpened(reply.error()), std::nullopt, true);
    return;
  }
  // A reply that claims success but lacks the address or the token, or whose address does not
  // parse, is treated as a failure to open.
  if (reply->ok && reply->url && reply->sessionToken && platform::parseHttpAddress(*reply->url)) {
    // The page, the cookie, the health poll and the browser link all go to
    // the address the web process listens on, never to a name.
    const std::string url = WebNavigationPolicy::boundAddress(*reply->url);
    // Without this test each refresh would reload the page under the person. A changed token alone
    // is enough for a new load.
    if (navigation_->loadedURL == url && navigation_->lastToken == reply->sessionToken) return;
    // Set before load, because the callback there compares both to tell whether its page is still
    // wanted.
    navigation_->loadedURL = url;
    navigation_->lastToken = reply->sessionToken;
    load(url, *reply->sessionToken);
    return;
  }
  // showNativePage clears the address and the token, so the next refresh that gets this far asks
  // for the page again.
  showNativePage(RecoveryPage::pageNotOpened(reply->error.value_or("no reason given")), std::nullopt, true);
}

// Prepares the navigation's bookkeeping for a new library page and then opens it. The fields are
// all set before the listener is asked, since the answer may come at once and the callback checks
// them.
void StatusWindowController::load(const std::string& url, const std::string& token) {
  const auto address = platform::parseHttpAddress(url);
  // An address without a port pins none, and the page then opens without a listener check.
  navigation_->pinnedWebPort = address && address->port ? std::optional<int>(static_cast<int>(*address->port))
                                                         : std::nullopt;
  navigation_->webPortConfirmed = true;
  // Stops tickRecovery, and lets the same shell page be shown again later instead of being skipped
  // as unchanged.
  lastRecoveryPage.reset();
  untouchedSince_.reset();
  // The saved location is adjusted to the last status before it is used, and the adjusted one is
  // persisted.
  state_.location = state_.location.restored(lastStatus);
  persistState();
  // Marks this load as a restore, so that restoredPageAnswered can move to the fallback if the
  // page is gone.
  navigation_->restoringLocation = state_.location;
  navigation_->launchFallback.reset();
  const auto target = AppLocation::url(url, state_.location);
  navigation_->pendingPageURL = target;
  log("opening " + state_.location.path);
  if (!ports_.listeners || !navigation_->pinnedWebPort) {
    ports_.web->open(target, token, ports_.log, [](bool) {});
    return;
  }
  // The page goes out once it is known whose program listens at its port
  // (at once when that is known already); a load replaced meanwhile does not.
  ports_.listeners->decide(*navigation_->pinnedWebPort, [weak = weak_from_this(), url, token, target](bool) {
    const auto self = weak.lock();
    if (!self || self->navigation_->loadedURL != url || self->navigation_->lastToken != token ||
        self->navigation_->pendingPageURL != target)
      return;
    self->ports_.web->open(target, token, self->ports_.log, [](bool) {});
  });
}

bool StatusWindowController::serviceManagerRuns() {
  // Once there is an answer it is kept for later calls. With no port to ask, the service manager
  // is taken to run.
  if (!serviceManagerRuns_ && ports_.serviceManagerRuns) serviceManagerRuns_ = ports_.serviceManagerRuns();
  return serviceManagerRuns_.value_or(true);
}

// Gives nothing when the item is missing because no service manager runs, so the pages leave out
// the background item's step and detail. The service manager is not asked about while the item has
// another state.
std::optional<YorvBackgroundItem> StatusWindowController::itemForPages() {
  if (lastBackgroundItem_ != YorvBackgroundItem::missing) return lastBackgroundItem_;
  if (!serviceManagerRuns()) return std::nullopt;
  return lastBackgroundItem_;
}

// Builds the page from the status and then lets more specific causes replace parts or all of it: a
// failed database start, then the person's own Stop, and last a full disk, which therefore wins
// over the others.
void StatusWindowController::servicePage(const YorvStatus& status) {
  const auto broken = RecoveryPage::brokenService(status);
  const double now = ShellClock::now();
  if (RecoveryPage::isNeutralWait(status, broken)) {
    // Keeps the time of the first neutral wait. If that was 1000 and this refresh runs at 1030,
    // content() is told 30; a status that is not a neutral wait sets it back to 0.
    if (!untouchedSince_) untouchedSince_ = now;
  } else {
    untouchedSince_.reset();
  }
  const auto item = itemForPages();
  auto content = RecoveryPage::content(status, broken, item ? RecoveryPage::itemStep(*item) : std::nullopt,
                                       item ? RecoveryPage::itemDetail(*item) : std::nullopt,
                                       untouchedSince_ ? now - *untouchedSince_ : 0);
  if (auto failed = RecoveryPage::startFailure(content, status, startFailure(status))) content = *failed;
  // Once the library is seen in another phase, the person's Stop is over, so a later stop is not
  // put down to them.
  if (status.phase != yorv::YorvPhase::stopped && status.phase != yorv::YorvPhase::stopping) stoppedByPerson_ = false;
  // After the person's own Stop nothing starts by itself: the page says it
  // is stopped and how to start it again.
  if (stoppedByPerson_ && status.phase == yorv::YorvPhase::stopped) {
    const std::string p = ProductName::visible();
    content.steps = {"To start it again, choose Start " + p + " from its icon in the tray, or quit and reopen " + p +
                     "."};
    content.tone = RecoveryPage::Tone::stuck;
    content.rechecks = false;
  }
  if (auto disk = RecoveryPage::diskFull(content, status, lastDisk_)) content = *disk;
  showNativePage(content, std::nullopt, true);
}

void StatusWindowController::attachWaitPage(const YorvStatus& status) {
  untouchedSince_.reset();
  const auto& wait = *status.attachWait;
  std::vector<std::string> steps;
  // The first postgres service decides: its recovery step is added if it has one, and the search
  // ends there either way.
  for (const auto& service : status.services)
    if (service.role == yorv::YorvRole::postgres) {
      if (service.lane.recovery) steps.push_back(*service.lane.recovery);
      break;
    }
  const auto item = itemForPages();
  if (const auto step = item ? RecoveryPage::itemStep(*item) : std::nullopt) steps.push_back(*step);
  // At 299 seconds the page still says it is waiting; from 300 on it says the library is not
  // answering. An unknown waiting time counts as short.
  const bool long_ = wait.waitedSeconds && *wait.waitedSeconds >= 300;
  RecoveryPage::Content content{long_ ? "Your library is not answering."
                                      : "Waiting for your library.",
                                RecoveryPage::waitingReason(wait, status.libraryRoot,
                                                            yorv::YorvDate::fromUnix(ShellClock::now())),
                                steps,
                                long_ ? RecoveryPage::Tone::stuck : RecoveryPage::Tone::waiting,
                                item ? RecoveryPage::itemDetail(*item) : std::nullopt,
                                true};
  if (auto disk = RecoveryPage::diskFull(content, status, lastDisk_)) content = *disk;
  showNativePage(content, std::nullopt, true);
}

// Asks the helper why the managed database did not start, and keeps the answer so that repeated
// refreshes of the same failure send no further request.
std::optional<yorv::YorvPGStartFailure> StatusWindowController::startFailure(const YorvStatus& status) {
  if (!status.libraryModeKnown() || status.libraryMode != yorv::YorvLibraryMode::managed ||
      status.postgres.health != yorv::YorvHealth::failed) {
    // Dropped when the failure is over or the library is not a managed one, so a later failure
    // with the same reason and count is asked about afresh.
    startFailureCache_.reset();
    return std::nullopt;
  }
  // The restart count makes each new attempt a new key: "reason|2" becomes "reason|3" and the
  // facts are read again.
  const std::string key =
      status.postgres.reason.value_or("") + "|" + std::to_string(status.postgres.restarts.value_or(0));
  if (startFailureCache_ && startFailureCache_->key == key) return startFailureCache_->failure;
  yorv::YorvRequest facts(YorvOp::libraryFacts);
  facts.factsScope = "start";
  const Reply reply = ports_.send(facts, 5.0);
  // A failed request is not cached, so the next refresh tries again. An answer without start facts
  // is cached as none.
  if (!reply || !reply->ok) return std::nullopt;
  std::optional<yorv::YorvPGStartFailure> failure;
  if (reply->libraryFacts) failure = reply->libraryFacts->postgresStart;
  startFailureCache_ = StartFailureCache{key, failure};
  return failure;
}

// Picks the page for a helper that does not answer, first match first: a misplaced copy, a silence
// not yet settled, a refusal the helper left on disk, and otherwise the general page with an offer
// of what to do.
void StatusWindowController::silentPage(const std::string& reason, bool settled) {
  // A copy that must be moved says so at once, settled or not.
  if (const auto copy = bundlePlace().misplaced) {
    showNativePage(RegistrationOwnership::movePage(*copy), std::nullopt, false);
    return;
  }
  if (!settled) {
    // While the silence is unsettled a library page already shown is left alone; the opening page
    // appears only when there is none.
    if (!navigation_->loadedURL)
      showNativePage({ShownWords::fill("Opening {}…", {ProductName::visible()}),
                      "This usually takes a few seconds.", {RecoveryPage::idleStep},
                      RecoveryPage::Tone::waiting, std::nullopt, false},
                     std::nullopt, true);
    return;
  }
  if (const auto record = HelperRefusalPage::parse(refusalRecord())) {
    const auto page = HelperRefusalPage::page(*record);
    RecoveryPage::Content content{page.headline, page.reason, page.steps, RecoveryPage::Tone::stuck, std::nullopt, false};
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
  // Written as i + 1 < size because size - 1 would wrap round for an empty list. Three steps add
  // the first two to the reason; one step or none adds nothing.
  for (std::size_t i = 0; i + 1 < offer.steps.size(); ++i)
    why += "\n" + offer.steps[i];
  std::vector<std::string> steps;
  // With the item on, no refusal and no button to offer, the note is left out.
  if ((offer.buttonTitle || locationRefusal || registrationRefusal || lastBackgroundItem_ != YorvBackgroundItem::on) &&
      !offer.note.empty())
    steps.push_back(offer.note);
  showNativePage(RecoveryPage::notResponding(why, steps), offer.buttonTitle, true);
}

std::optional<std::string> StatusWindowController::refusalRecord() const {
  // Either place may be a link planted by someone else: neither is followed.
  std::optional<std::string> data =
      platform::readFileBounded(ports_.appHome + "/run/helper-refusal.json", HelperRefusalPage::maxBytes + 1, false);
  // A missing record and one that does not parse both lead to the second place. What is read there
  // is returned unparsed, and silentPage parses the result itself.
  if (!HelperRefusalPage::parse(data))
    if (const auto temporary = platform::privateTemporaryDirectory(ports_.bundleId))
      data = platform::readFileBounded(*temporary + "/" + ports_.bundleId + ".helper.refusal.json",
                                       HelperRefusalPage::maxBytes + 1, false);
  return data;
}

// Replaces the library page with one of the shell's own. Clearing address, token and port makes
// navigate() refuse, makes waiting retries fail their port check, and lets the same library
// address load again later.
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
  // Refreshes often produce the same page; showing it again would reload it for nothing and
  // restart recoveryAttempts.
  if (lastRecoveryPage == html) return;
  lastRecoveryPage = html;
  recoveryAttempts = 0;
  ports_.web->showShellPage(html);
}

void StatusWindowController::uninstallBegan() {
  // Set first, so that refresh returns at once from here on and cannot replace the removal page.
  uninstalling_ = true;
  const std::string p = ProductName::visible();
  showNativePage({ShownWords::fill("Removing {}\u2026", {p}), yorv::detail(yorv::YorvHoldPurpose::uninstall, p),
                  {RecoveryPage::stoppingStep}, RecoveryPage::Tone::waiting, std::nullopt},
                 std::nullopt, false);
}

void StatusWindowController::uninstallEnded(bool appRemoved) {
  if (!appRemoved) {
    // Lifted before refresh, which would otherwise return at once. After a successful removal the
    // flag stays set, so the closing page below is not replaced.
    uninstalling_ = false;
    refresh(true);
    return;
  }
  showNativePage({ShownWords::fill("{} was removed.", {ProductName::visible()}), "Your library stays where it is.",
                  {RecoveryPage::closingStep}, RecoveryPage::Tone::waiting, std::nullopt},
                 std::nullopt, false);
}

void StatusWindowController::record(const std::string& headline, const std::string& detail, bool healthy) {
  // Only a new headline is logged; a detail that changes under the same headline, such as a
  // restart count, adds no line.
  if (lastHeadline_ != headline) {
    lastHeadline_ = headline;
    log(headline + " — " + detail);
  }
  // A healthy status ends the recovery page's turn: tickRecovery stops, and the same page is shown
  // anew if trouble returns.
  if (healthy) lastRecoveryPage.reset();
}

void StatusWindowController::tickRecovery() {
  if (!lastRecoveryPage) return;
  // Counted before the check below, so ticks that leave the text alone count too.
  ++recoveryAttempts;
  const auto now = yorv::YorvDate::fromUnix(ShellClock::now());
  std::string text;
  if (lastStatus && lastStatus->attachWait) {
    // While an attach check is under way its line is left as it is.
    if (attachCheckInFlight_) return;
    text = RecoveryPage::waitingLine(*lastStatus->attachWait, now);
  } else
    text = "Checking · last checked " + RecoveryPage::clock(now, now);
  const auto script = RecoveryPage::tick(text, false);
  // An empty script means there is nothing to update, so the page is not bothered.
  if (!script.empty()) ports_.web->evaluate(script, [](bool) {});
}

}  // namespace shell
