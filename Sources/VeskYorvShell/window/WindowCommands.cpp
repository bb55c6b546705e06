// The window's commands: the menu commands and their validation (history,
// Go, reload, zoom, find, Open in Browser and the settings selectors), the
// recovery page's buttons, the diagnostics report and the logs folder.
#include "window/StatusWindowController.hpp"

#include "diagnostics/Diagnostics.hpp"
#include "queues/MainQueue.hpp"
#include "integrations/MCPRegistrationModel.hpp"
#include "Text.hpp"
#include "menu/MenuCommand.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "registration/BackgroundItemPreference.hpp"
#include "updates/UpdaterController.hpp"
#include "web/BrowserHandoff.hpp"
#include "web/BrowserLink.hpp"
#include "web/ListenerCheck.hpp"
#include "window/DefaultAppsSettings.hpp"
#include "desktop/FolderHandoff.hpp"

#include "clock/ShellClock.hpp"
#include "Http.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "YorvPages.hpp"

#include <cmath>

namespace shell {

namespace {

// The location a page address names, when it is one of the web interface's.
std::optional<AppLocation> locationOf(const std::optional<std::string>& url) {
  // A missing address, one that does not parse as HTTP, and a path AppLocation refuses all come
  // back as nullopt, so callers can fall back with value_or(state_.location).
  if (!url) return std::nullopt;
  const auto address = platform::parseHttpAddress(*url);
  if (!address) return std::nullopt;
  // The view points into address, which lives until the return, so the query is not copied before
  // AppLocation::of reads it.
  std::optional<std::string_view> query;
  if (address->query) query = *address->query;
  return AppLocation::of(address->path, query);
}

// What the person reads when the sign-in page could not be written: when a
// folder above it is not theirs alone, what to change; waiting changes
// nothing then.
// The browser a log line speaks of, where one was found.
std::string browserInLog(const BrowserTrouble& trouble) {
  // The result carries its own leading space and brackets, so log lines can append it blindly:
  // "foo" gives " (foo)", and an unnamed browser adds nothing.
  return trouble.browser.empty() ? "" : " (" + trouble.browser + ")";
}

// There are three texts. Without notPrivate the failure is treated as passing and a retry is
// advised; with a folder named in openToOthers the text holds the command that closes it; with
// only a reason it states the rule for the home folder.
std::string signInPageFailure(const BrowserHandoff::Failure& failure) {
  const std::string product = ProductName::visible();
  if (!failure.notPrivate)
    return ShownWords::fill("{} could not prepare the sign-in page. Try again in a moment.", {product});
  // The reason is decoded lossily because the text goes into a dialog, and bytes that are not
  // valid UTF-8 must not reach it.
  const std::string reason = platform::decodeUTF8Lossy(failure.notPrivate->reason);
  // openToOthers is a reference into failure, so it is valid only as long as the caller's failure
  // object, which outlasts this call.
  const std::string& open = failure.notPrivate->openToOthers;
  if (!open.empty())
    return ShownWords::fill("{} could not prepare the sign-in page: {}. Take the write permission of group and others "
                            "away with chmod go-w {}, then choose Open in Browser again.",
                            {product, reason, MCPRegistrationModel::shellQuoted(platform::decodeUTF8Lossy(open))});
  return ShownWords::fill("{} could not prepare the sign-in page: {}. The page is written only into a home folder "
                          "that no other user can change; a link or folder of theirs on the way to it has to go.",
                          {product, reason});
}

}  // namespace

// Says whether a menu item is enabled now, without changing anything. An action not named here
// falls through to the final return and is enabled; an item with no action is disabled.
// automaticUpdateChecksOn also relies on the answer before it dereferences the updater.
bool StatusWindowController::validate(const MenuItem& item) const {
  const auto& action = item.action;
  if (action.empty()) return false;
  // A page counts as open only with both an address and a token; openInBrowser and pagesChanged
  // test the same pair.
  const bool pageOpen = navigation_->loadedURL && navigation_->lastToken;
  // A path that belongs to a switchable feature is refused while that feature is off. The setting
  // is loaded from the app home at each call, so a change shows at the next validation. A path
  // with no feature skips the check and depends on the page or the library choice alone.
  if (action == "goToLocation:") {
    if (item.path)
      if (const auto feature = yorv::YorvFeatures::of(*item.path))
        if (!yorv::YorvPages::load(ports_.appHome).isOn(*feature)) return false;
    // From the library choice a Go item leads back to the library.
    return pageOpen || onboardingShown;
  }
  if (action == "openInBrowser:")
    return pageOpen && lastStatus && lastStatus->libraryMode == yorv::YorvLibraryMode::managed;
  // All four conditions are needed: both ports must be set, the updater must exist and the build
  // must be official. toggleAutomaticUpdateChecks repeats them before it acts.
  if (action == "toggleAutomaticUpdateChecks:")
    return ports_.updater && ports_.updater() && ports_.officialBuild && ports_.officialBuild();
  if (MenuCommand::isConditional(action)) {
    // An unset findText port and an empty optional end the same way: the conditional commands,
    // zoom and history among them if they are conditional, are disabled as a group.
    const auto text = ports_.findText ? ports_.findText() : std::nullopt;
    if (!ports_.web || !text) return false;
    // Back and Forward are offered only where they lead: to a page of the
    // library the window may load now (the shell's own pages are never
    // gone back to, and a page of a port no longer the library's is
    // refused), and, from the library choice, Back to the library.
    const auto leads = [&](const std::optional<std::string>& url) {
      // The scheme is tested before the policy, so an address that is not plain http is refused
      // whatever the policy would say about its port.
      return url && WebNavigationPolicy::scheme(*url) == "http" &&
             WebNavigationPolicy::allows(url, navigation_->reachablePort());
    };
    // While the library choice is shown, Back is on regardless of the web history and Forward is
    // off. perform follows the same split: goBack: leaves the choice and goForward: does nothing.
    const bool back = onboardingShown || leads(ports_.web->backURL());
    const bool forward = !onboardingShown && leads(ports_.web->forwardURL());
    return MenuCommand::isEnabled(action, {back, forward, *text, state_.zoom});
  }
  return true;
}

// A value that is not finite becomes 1.0 instead of reaching the clamp, where NaN would compare
// false with both bounds. The comparison comes after clamping, so zooming in at the upper limit
// yields the stored value again and neither touches the page nor writes the state.
void StatusWindowController::setZoom(double zoom) {
  const double z = std::isfinite(zoom) ? ShellState::clampedZoom(zoom) : 1.0;
  if (z == state_.zoom) return;
  state_.zoom = z;
  ports_.web->setZoom(z);
  persistState();
}

// Empty text is dropped before it reaches the page. The outcome arrives through a callback that
// holds the window weakly, so a search that ends after the window is gone reports to nobody.
void StatusWindowController::runFind(const std::string& text, bool forward) {
  if (text.empty()) return;
  ports_.web->find(text, forward, [weak = weak_from_this()](bool found) {
    const auto self = weak.lock();
    if (self && self->ports_.setFindOutcome) self->ports_.setFindOutcome(found ? "found" : "no match");
  });
}

// Runs the item's action by its name. It does not call validate, so the branches whose result
// depends on the window's state test it again themselves. A name that matches no branch does
// nothing and leaves no log line.
void StatusWindowController::perform(const MenuItem& item) {
  const auto& action = item.action;
  if (action == "refreshNow") {
    refresh(true);
  } else if (action == "goBack:") {
    // From the library choice there is no web page to go back to, so Back closes the choice and
    // keeps the saved location.
    if (onboardingShown)
      leaveLibraryChoice(std::nullopt);
    else
      ports_.web->goBack();
  } else if (action == "goForward:") {
    if (!onboardingShown) ports_.web->goForward();
  } else if (action == "reloadPage:") {
    ports_.web->reload();
  } else if (action == "goToLocation:") {
    // The path is checked again by AppLocation::of; a Go item with no path, or with one that is
    // not served, is logged and dropped before the window's state changes.
    const auto location = item.path ? AppLocation::of(*item.path, std::nullopt) : std::nullopt;
    if (!location) {
      log("a Go item named a destination this build does not serve");
      return;
    }
    if (onboardingShown)
      leaveLibraryChoice(*location);
    else
      navigation_->navigate(*location);
  } else if (action == "actualSize:") {
    setZoom(1.0);
  } else if (action == "zoomIn:") {
    setZoom(MenuCommand::zoomInTarget(state_.zoom));
  } else if (action == "zoomOut:") {
    setZoom(MenuCommand::zoomOutTarget(state_.zoom));
  } else if (action == "performFind:") {
    if (ports_.showFindBar) ports_.showFindBar();
  } else if (action == "findNext:" || action == "findPrevious:") {
    // Find Next and Find Previous take their text from the find port at the moment of the command.
    // With no text stored nothing happens, and the find bar is not opened.
    const auto text = ports_.findText ? ports_.findText() : std::nullopt;
    if (text) runFind(*text, action == "findNext:");
  } else if (action == "openInBrowser:") {
    openInBrowser();
  } else if (action == "checkForUpdates:") {
    checkForUpdates();
  } else if (action == "toggleAutomaticUpdateChecks:") {
    toggleAutomaticUpdateChecks();
  } else if (action == "showSettings:") {
    presentSettings("");
  } else if (action == "showSourcesSettings:") {
    presentSettings("sources");
  } else if (action == "showProviderSettings:" || action == "showSemanticSettings:") {
    presentSettings("semantic");
  } else if (action == "showMCPSettings:") {
    presentSettings("integrations");
  }
}

// Brings the menu and the shown page in line after a feature was switched. An empty turnedOff
// means nothing was switched off, so a reload is enough; a feature switched off matters only if
// the window stands on one of its pages.
void StatusWindowController::pagesChanged(std::optional<yorv::YorvFeature> turnedOff) {
  // A Go item hidden until now has had no shortcut either: it gets both at
  // once, not only when the menu is next opened.
  if (ports_.refreshGoMenu) ports_.refreshGoMenu();
  if (!ports_.web) return;
  if (!turnedOff) {
    ports_.web->reload();
    return;
  }
  // The page's own address is preferred, because the person may have followed links since
  // state_.location was stored; the stored one serves when the address is not a library page.
  const AppLocation current = locationOf(ports_.web->currentURL()).value_or(state_.location);
  // Both places are compared: the shown page and the saved location. If either belongs to the
  // feature, the window moves to the default location, otherwise a later start or reload from the
  // saved location could lead back to a page that is off. turnedOff holds a value here, so a page
  // with no feature does not match it.
  if (yorv::YorvFeatures::of(current.path) != turnedOff && yorv::YorvFeatures::of(state_.location.path) != turnedOff) {
    ports_.web->reload();
    return;
  }
  if (navigation_->loadedURL && navigation_->lastToken) {
    navigation_->navigate(AppLocation::defaultLocation());
  } else {
    // With no page open there is nothing to navigate, so the saved location is changed instead and
    // the next load starts from there.
    state_.location = AppLocation::defaultLocation();
    persistState();
  }
}

// ---------------------------------------------------------------- the shell core's entry points

void StatusWindowController::show(const std::string& path) {
  // The window is raised before the path is checked, so a path that is not served still brings the
  // window forward and leaves the current page as it was.
  raise();
  log("window raised");
  const auto location = AppLocation::of(path, std::nullopt);
  if (!location) {
    log("the tray menu named " + path + ", which this build does not serve");
  } else if (onboardingShown) {
    // While the library choice is up, navigation goes through leaveLibraryChoice, which clears the
    // flag and refreshes; a plain navigate would leave onboardingShown set.
    leaveLibraryChoice(*location);
  } else {
    navigation_->navigate(*location);
  }
}

// Callers may call this at any time: without the choice on screen it returns at once. The flag is
// cleared before the refresh so that the refresh sees the library as the wanted page, and an empty
// location keeps the saved one.
void StatusWindowController::leaveLibraryChoice(const std::optional<AppLocation>& location) {
  if (!onboardingShown) return;
  // The library page opens where the person asked, else where it was; the
  // choice's page went with its address, so the page is loaded afresh.
  onboardingShown = false;
  if (location) {
    state_.location = *location;
    persistState();
  }
  log("library choice left — back to the library at " + state_.location.path);
  refresh(true);
}

// The reply is the return value of send, so this call waits for it, unlike the check in
// handleRecovery, which sends from onboardingQueue.
void StatusWindowController::sendRuntime(yorv::YorvOp op) {
  const std::string name(yorv::rawValue(op));
  log("tray menu asked for " + name);
  ranRuntime(op, ports_.send(yorv::YorvRequest(op), 60.0));
}

// Takes a finished request's reply, logs it and refreshes. Three outcomes are told apart: no reply
// at all, a reply with ok false and perhaps an error, and a reply with ok true.
void StatusWindowController::ranRuntime(yorv::YorvOp op, const Reply& reply) {
  const std::string name(yorv::rawValue(op));
  if (!reply)
    log(name + " did not reach the helper: " + reply.error());
  else
    log(name + " -> ok=" + (reply->ok ? "true" : "false") + (reply->error ? " (" + *reply->error + ")" : std::string()));
  // Only a stop that the helper confirmed counts as the person's own; a stop that failed clears
  // the flag. A start clears it whatever the reply, and other operations leave it alone. Both
  // lines run before the refresh, so the refresh reads the new value.
  if (op == yorv::YorvOp::stop) stoppedByPerson_ = reply && reply->ok;
  if (op == yorv::YorvOp::start) stoppedByPerson_ = false;
  refresh(true);
}

void StatusWindowController::presentSettings(const std::string& tab) {
  if (ports_.presentSettings) ports_.presentSettings(tab);
}

// ---------------------------------------------------------------- updates

bool StatusWindowController::isOfficialBuild(const std::optional<std::string>& bundleIdentifier,
                                             const std::optional<std::string>& feedURL) {
  // A missing identifier compares unequal to the product's, and a feed that is absent or empty
  // also fails, so both facts must be present for a build to count as official.
  return bundleIdentifier == yorv::YorvNames::productBundleID && feedURL && !feedURL->empty();
}

// With an updater the check is handed over entirely. Without one the person still gets an answer,
// a dialog when dialogs exist, and the reason goes to the log.
void StatusWindowController::checkForUpdates() {
  if (auto* updater = ports_.updater ? ports_.updater() : nullptr) {
    log("user asked for an update check");
    updater->checkForUpdates();
    return;
  }
  const auto reason = ports_.updatesUnavailableReason ? ports_.updatesUnavailableReason() : std::nullopt;
  log("updates unavailable: " + reason.value_or("no updater is configured"));
  if (ports_.dialogs)
    ports_.dialogs->alert("Updates are off in this build.",
                          ShownWords::fill("Get the latest {} from its download page.", {ProductName::visible()}),
                          {"OK"}, [](int) {});
}

void StatusWindowController::toggleAutomaticUpdateChecks() {
  // The conditions of validate are tested again, since this method can be reached without it; the
  // null test must come first because the setting is read from the updater below.
  auto* updater = ports_.updater ? ports_.updater() : nullptr;
  if (!updater || !ports_.officialBuild || !ports_.officialBuild()) {
    log("updates: the automatic-check toggle is off in this build");
    return;
  }
  const bool on = !updater->automaticallyChecksForUpdates();
  updater->setAutomaticallyChecksForUpdates(on);
  log(on ? "updates: scheduled checks turned on from the menu" : "updates: scheduled checks turned off from the menu");
}

bool StatusWindowController::automaticUpdateChecksOn() const {
  // The order matters: validate proves that the port is set and returns an updater, and && keeps
  // the dereference from running when it does not.
  return validate({"toggleAutomaticUpdateChecks:", std::nullopt}) && ports_.updater()->automaticallyChecksForUpdates();
}

UpdatesPaneState StatusWindowController::updatesPaneState() const {
  UpdatesPane::Facts facts;
  // Gathers facts and leaves the choice of pane to UpdatesPane::state. ownBundle and hasFeed get
  // one value, so the pane cannot see one without the other from here.
  facts.unavailable = ports_.updatesUnavailableReason ? ports_.updatesUnavailableReason() : std::nullopt;
  const auto* updater = ports_.updater ? ports_.updater() : nullptr;
  facts.hasUpdater = updater != nullptr;
  // The official build is the product's bundle with a feed.
  facts.ownBundle = facts.hasFeed = ports_.officialBuild && ports_.officialBuild();
  facts.automatic = updater && updater->automaticallyChecksForUpdates();
  return UpdatesPane::state(facts);
}

std::optional<bool> StatusWindowController::checkMark(const MenuItem& item) const {
  // An empty result means the item carries no check mark at all, which differs from false, an
  // unticked toggle.
  if (item.action == "toggleAutomaticUpdateChecks:") return automaticUpdateChecksOn();
  return std::nullopt;
}

// Asks the web process for a one-time link and passes it to handOff. The request is built here,
// sent on pageActionQueue so the window does not wait for the network, and the answer is handled
// back on the main queue. The window is held weakly throughout and may be gone by then.
void StatusWindowController::openInBrowser() {
  if (!navigation_->loadedURL || !navigation_->lastToken) {
    log("Open in Browser with no page open; nothing to sign in to");
    return;
  }
  const AppLocation location = locationOf(ports_.web->currentURL()).value_or(state_.location);
  // The browser should land where the window is, query included: path "/a" with query "b=1" gives
  // "/a?b=1", and without a query just "/a".
  const std::string next = location.path + (location.query ? "?" + *location.query : std::string());
  const auto base = liveBase();
  // The request needs a live base address and the token; without a base, or when the link cannot
  // be built, the person is told to reload and nothing is sent.
  auto request = base ? BrowserLink::request(*base, *navigation_->lastToken, next) : std::nullopt;
  if (!request) {
    showBrowserFailure(ShownWords::fill("{} could not build the request. Reload the page and try again.",
                                        {ProductName::visible()}));
    return;
  }
  ports_.pageActionQueue->post([weak = weak_from_this(), request = std::move(*request)] {
    const auto answer = platform::httpSend(request);
    std::optional<long> status;
    std::optional<std::string> body;
    if (answer) {
      status = answer->status;
      body = answer->body;
    }
    // parse is called even without an answer, with both values empty, so a dead connection and a
    // refusal share one error path; answered keeps them apart for the listener check.
    const auto link = BrowserLink::parse(status, body);
    MainQueue::post([weak, link, answered = answer.has_value()] {
      const auto self = weak.lock();
      if (!self) return;
      // No answer at all: the port may have changed hands.
      if (!answered && self->ports_.listeners) self->ports_.listeners->recheck();
      if (!link) {
        self->log("Open in Browser refused: " + link.error());
        self->showBrowserFailure(link.error());
        return;
      }
      self->handOff(*link);
    });
  });
}

// Runs on the main queue. It first drops the earlier handoff, then writes the page, opens it, and
// only after a successful opening stores the new handoff and starts the watch.
void StatusWindowController::handOff(const std::string& link) {
  // The one-time link goes to the browser inside a page of the person's own,
  // never as an argument another user could read.
  browserHandoff_.reset();
  handoffTimer_.cancel();
  // Callbacks from an earlier handoff carry its number and are ignored once it has moved on. An
  // answer dropped that way cannot clear handoffAsking_, so it is cleared here; left set, the new
  // link would never be asked about.
  ++handoffGeneration_;
  handoffAsking_ = false;
  // A visible folder of the home: confined browsers read nothing else
  // there, nor the runtime folder or the system's /tmp.
  auto handoff = BrowserHandoff::write(platform::homeDirectory() + "/" + ports_.bundleId + ".sign-in", link,
                                       ShellClock::uptime());
  if (!handoff) {
    log("Open in Browser: the sign-in page could not be written: " + handoff.error().reason);
    showBrowserFailure(signInPageFailure(handoff.error()));
    return;
  }
  log("Open in Browser: handing a one-time sign-in page to the default browser");
  // A browser that ends with an error before the link was used never showed
  // the page: the offer goes, and the person is told which browser failed
  // and how.
  auto endedBadly = [weak = weak_from_this(), generation = handoffGeneration_](const BrowserTrouble& trouble) {
    // Three things can make this late: the window has gone, the link was used or withdrawn, or a
    // newer handoff replaced it. In each case the failure is not shown.
    const auto self = weak.lock();
    if (!self || !self->browserHandoff_ || self->handoffGeneration_ != generation) return;
    self->browserHandoff_.reset();
    self->handoffTimer_.cancel();
    if (self->ports_.offerSignInLink) self->ports_.offerSignInLink(false);
    self->log("Open in Browser: the default browser failed: " + trouble.why + browserInLog(trouble));
    self->log("Open in Browser: the sign-in link is no longer offered");
    self->showBrowserFailed(trouble);
  };
  // On failure the handoff is still the local variable and ends with the return, so no link is
  // offered and no timer runs. noneSet separates a desktop with no browser from a browser that
  // failed, as the advice differs.
  if (const auto opened = ports_.workspace->openPage(handoff->address(), std::move(endedBadly)); !opened) {
    const auto& trouble = opened.error();
    if (trouble.noneSet) {
      log("Open in Browser: no default browser took the page: " + trouble.why + browserInLog(trouble));
      showNoBrowser();
    } else {
      log("Open in Browser: the default browser failed: " + trouble.why + browserInLog(trouble));
      showBrowserFailed(trouble);
    }
    return;
  }
  // Ownership moves to the member before the offer is shown, because copySignInLink and the timer
  // both read the link from browserHandoff_.
  browserHandoff_ = std::make_unique<BrowserHandoff>(std::move(*handoff));
  // Whatever the browser made of the page, the link is there to copy.
  if (ports_.offerSignInLink) ports_.offerSignInLink(true);
  log("Open in Browser: the sign-in link is offered to copy");
  watchHandoff();
}

// A one-shot timer that sets itself again while the link is offered. It stops by not being
// rearmed, once the handoff is gone or has been reset.
void StatusWindowController::watchHandoff() {
  handoffTimer_ = MainTimer::once(handoffCheckInterval, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || !self->browserHandoff_) return;
    switch (self->browserHandoff_->check(ShellClock::uptime())) {
      case BrowserHandoff::State::offered:
        // Once the browser has signed in, the link is of no more use: the
        // line that offers it goes then, not at the end of the minute.
        if (!self->handoffAsking_) {
          // At most one question is in flight, however slow the web process is; later rounds check
          // the state but do not ask again until the answer arrives.
          self->handoffAsking_ = true;
          // The plain pointer is enough: askWhetherSignInLinkUsed calls back either at once or
          // while it holds a strong reference to the window.
          self->askWhetherSignInLinkUsed([self = self.get()](std::optional<bool> used) {
            self->handoffAsking_ = false;
            if (used.value_or(false)) self->signInLinkUsed();
          });
        }
        self->watchHandoff();
        return;
      case BrowserHandoff::State::gone:
        self->browserHandoff_.reset();
        if (self->ports_.offerSignInLink) self->ports_.offerSignInLink(false);
        self->log("Open in Browser: the sign-in link is no longer offered");
        return;
    }
  });
}

// Reports true, false or, when unknown, nullopt. If no request can be built, then runs before this
// returns; otherwise it runs later on the main queue. It is not called at all if the window has
// gone or the handoff has been replaced meanwhile, so callers must not depend on being called.
void StatusWindowController::askWhetherSignInLinkUsed(std::function<void(std::optional<bool> used)> then) {
  const auto base = liveBase();
  auto request = browserHandoff_ && base && navigation_->lastToken
                     ? BrowserLink::stateRequest(*base, *navigation_->lastToken, browserHandoff_->link())
                     : std::nullopt;
  if (!request) {
    then(std::nullopt);
    return;
  }
  ports_.pageActionQueue->post([weak = weak_from_this(), generation = handoffGeneration_,
                                request = std::move(*request), then = std::move(then)] {
    const auto answer = platform::httpSend(request);
    const auto used = answer ? BrowserLink::parseState(answer->status, answer->body) : std::nullopt;
    MainQueue::post([weak, generation, used, then] {
      const auto self = weak.lock();
      if (self && self->browserHandoff_ && self->handoffGeneration_ == generation) then(used);
    });
  });
}

// Ends the offer early. The handoff and its timer go together, so no later tick reports the same
// link as gone a second time.
void StatusWindowController::signInLinkUsed() {
  browserHandoff_.reset();
  handoffTimer_.cancel();
  if (ports_.offerSignInLink) ports_.offerSignInLink(false);
  log("Open in Browser: the browser used the sign-in link");
  log("Open in Browser: the sign-in link is no longer offered");
}

void StatusWindowController::copySignInLink() {
  // The state is checked before asking and again in the callback, since the link can run out or be
  // withdrawn while the web process answers.
  if (!browserHandoff_ || browserHandoff_->check(ShellClock::uptime()) != BrowserHandoff::State::offered) return;
  if (!ports_.pasteboard) return;
  // A used link would only show the browser an error: it is asked first,
  // and when the web process cannot say, the link is copied as before.
  askWhetherSignInLinkUsed([self = this](std::optional<bool> used) {
    if (used.value_or(false)) {
      self->signInLinkUsed();
      return;
    }
    if (!self->browserHandoff_ ||
        self->browserHandoff_->check(ShellClock::uptime()) != BrowserHandoff::State::offered)
      return;
    self->ports_.pasteboard->setText(self->browserHandoff_->link());
    self->log("Open in Browser: the sign-in link was copied");
    if (self->ports_.signInLinkCopied) self->ports_.signInLinkCopied();
  });
}

// The callback's number is the button's index in the list: 0 is Open Settings, and every other
// value closes the dialog without action. The browser setting is preferred, with the general tab
// as the fallback.
void StatusWindowController::showBrowserFailure(const std::string& text) {
  if (!ports_.dialogs) return;
  ports_.dialogs->alert("Could not open in a browser", text,
                        {"Open Settings", "Cancel"},
                        [weak = weak_from_this()](int button) {
                          const auto self = weak.lock();
                          if (button != 0 || !self) return;
                          if (self->ports_.presentBrowserSetting)
                            self->ports_.presentBrowserSetting();
                          else if (self->ports_.presentSettings)
                            self->ports_.presentSettings("general");
                        });
}

void StatusWindowController::showNoBrowser() {
  showChooseBrowser(
      "Linux has no default browser to open the page in. Choose one in your desktop's settings (Default "
      "Applications), or in a terminal with this command and your browser's desktop file (such as "
      "firefox-esr.desktop), then try again:\n\n" +
      std::string(DefaultAppsSettings::command));
}

void StatusWindowController::showBrowserFailed(const BrowserTrouble& trouble) {
  // The name is set between commas so that the sentence runs on: "The default browser, foo, did
  // not open the page".
  const std::string browser = trouble.browser.empty() ? "The default browser" : "The default browser, " + trouble.browser + ",";
  // GIO's own sentences end with their full stop.
  const std::string why = trouble.why.ends_with('.') ? trouble.why.substr(0, trouble.why.size() - 1) : trouble.why;
  showChooseBrowser(browser + " did not open the page: " + why +
                    ". Choose another in your desktop's settings (Default Applications), or in a terminal with this "
                    "command and your browser's desktop file (such as firefox-esr.desktop), then try again:\n\n" +
                    std::string(DefaultAppsSettings::command));
}

// Shared by the two browser dialogs. Whether desktop settings were found decides the buttons, and
// any explanation in notStarted is added below the text.
void StatusWindowController::showChooseBrowser(const std::string& text) {
  if (!ports_.dialogs) return;
  // Asked afresh each time: the person may have installed a desktop's
  // settings, or started another desktop, since.
  std::string notStarted;
  auto settings = DefaultAppsSettings::here(&notStarted);
  const std::vector<std::string> buttons =
      settings ? std::vector<std::string>{"Open Settings", "Cancel"} : std::vector<std::string>{"OK"};
  ports_.dialogs->alertSelectable(
      "Could not open in a browser", notStarted.empty() ? text : text + "\n\n" + notStarted, buttons, [weak = weak_from_this(), settings](int button) {
        const auto self = weak.lock();
        // Button 0 is Open Settings in one list and OK in the other, so the index alone does not
        // decide; settings must hold a value too. It is captured by copy because the dialog is
        // answered after this method has returned.
        if (button != 0 || !settings || !self) return;
        std::string named;
        for (const auto& a : settings->arguments) named += (named.empty() ? "" : " ") + a;
        if (auto started = DefaultAppsSettings::start(*settings); !started)
          self->log("Open in Browser: the desktop's default applications settings (" + settings->executable +
                    ") could not start: " + started.error());
        else
          self->log("Open in Browser: opened the desktop's default applications settings: " + named);
      });
}

// Handles a message from the recovery page. Text that does not parse, lacks a string "action" or
// names an unknown action is dropped without a trace. The type is tested before get, which would
// throw on a value that is not a string.
void StatusWindowController::handleRecovery(const std::string& body) {
  const auto json = yorv::parseJson(body);
  if (!json || !json->is_object() || !json->contains("action") || !(*json)["action"].is_string()) return;
  const auto action = RecoveryPage::actionFromRaw((*json)["action"].get<std::string>());
  if (!action) return;
  switch (*action) {
    case RecoveryPage::Action::check: {
      log("recovery page: check now");
      tick("Checking…", true);
      // A start is sent only when the last status says an attach is waiting and no such check is
      // running; otherwise a refresh is enough. Repeated clicks therefore do not queue several
      // starts.
      if (!lastStatus || !lastStatus->attachWait || attachCheckInFlight_) {
        refresh(true);
        return;
      }
      attachCheckInFlight_ = true;
      // send is copied into the task so that the worker need not touch the window. The flag is
      // cleared on the main queue for failed replies as well, or Check Now would stay reduced to a
      // refresh.
      ports_.onboardingQueue->post([weak = weak_from_this(), send = ports_.send] {
        const Reply reply = send(yorv::YorvRequest(yorv::YorvOp::start), 90.0);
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
      // The old repair attempt and refusal are cleared before healRegistration runs, so the
      // person's choice starts without them.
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
      // An unset port counts as a failed relaunch. The second tick replaces the busy "Reopening…"
      // text, so the page does not keep waiting.
      if (!ports_.relaunch || !ports_.relaunch())
        tick(ShownWords::fill("Could not reopen by itself. Quit {}, then open it again from its folder.",
                              {ProductName::visible()}),
             false);
      return;
  }
}

// Shows progress on the recovery page by running a script in it. The script's result is ignored,
// as no step depends on the text having appeared.
void StatusWindowController::tick(const std::string& text, bool busy) {
  const auto script = RecoveryPage::tick(text, busy);
  if (!script.empty()) ports_.web->evaluate(script, [](bool) {});
}

std::string StatusWindowController::diagnosticsReport() {
  // A fresh reading of the background item is preferred; the last known one is used when the port
  // is not set.
  const auto item = ports_.backgroundItem ? ports_.backgroundItem() : lastBackgroundItem_;
  // A first-run page over the library's page is what the window shows.
  using Page = Diagnostics::ShownPage;
  // Several flags may be set at once, so the order decides: with setupPageShown and
  // onboardingShown both true the report says setup, and library is left for when none is set.
  const Page page = finishPageShown    ? Page::finish
                    : sourcesPageShown ? Page::sources
                    : setupPageShown   ? Page::setup
                    : onboardingShown  ? Page::welcome
                                       : Page::library;
  return Diagnostics::report(lastStatus, lastFailure_, item, *ports_.shellBuild, ports_.appHome,
                             Diagnostics::windowPlace(page, state_.location.reportPath()), state_.zoom, lastDisk_,
                             serviceManagerRuns(), bundlePlace().path + "/Contents/MacOS/vesk-yorv-helper");
}

void StatusWindowController::openLogs() {
  // The home the helper reported wins over the window's own, since its logs lie there; an absent
  // status or an empty appHome falls back. A home of "/x" gives "/x/logs".
  const std::string home = lastStatus && !lastStatus->appHome.empty() ? lastStatus->appHome : ports_.appHome;
  const std::string folder = home + "/logs";
  if (!ports_.workspace) return;
  FolderHandoff::show(*ports_.workspace, ports_.dialogs, folder, ports_.log,
                      {"The logs folder could not be opened.", "Nothing on this computer opened it. The logs are in"});
}

}  // namespace shell
