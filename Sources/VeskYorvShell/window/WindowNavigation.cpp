/*
 * Sorts the page's navigations into those that load in the window, links handed to the default
 * browser and refused ones, and follows a load to its end or to a retry. An allowed main-frame
 * navigation sets pendingPageURL, which the failure handling works from. restoredPageAnswered has
 * to run before pageFinished, because pageFinished clears the restoringLocation it depends on.
 * Posted, timed and scripted work holds this object weakly and compares the address, token or
 * fallback it began with, so work for a page that was replaced does nothing.
 */
#include "window/WindowNavigation.hpp"

#include "queues/MainQueue.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "web/WebBridge.hpp"
#include "window/PageMessageRouter.hpp"

#include "Http.hpp"

namespace shell {

// The state is held by reference and written in place, so the ShellState must outlive this object.
WindowNavigation::WindowNavigation(Ports ports, ShellState& state) : ports_(std::move(ports)), state_(state) {}

void WindowNavigation::log(const std::string& line) const {
  if (ports_.log) ports_.log(line);
}

// Gives nothing when the address does not parse as http. An absent query stays unset instead of
// becoming an empty one.
std::optional<AppLocation> WindowNavigation::locationOf(const std::string& url) {
  const auto address = platform::parseHttpAddress(url);
  if (!address) return std::nullopt;
  std::optional<std::string_view> query;
  if (address->query) query = *address->query;
  return AppLocation::of(address->path, query);
}

bool WindowNavigation::decideAction(const NavigationAction& action) {
  using Type = NavigationAction::Type;
  // A link, form, history or reload navigation ends the restore: with restoringLocation cleared,
  // restoredPageAnswered returns false and no error status can send the window to the fallback.
  if (action.type != Type::other) restoringLocation.reset();
  const auto port = servingPort();
  if (WebNavigationPolicy::allows(action.url, port)) {
    // The serving port's address, while no program of this user listens
    // there, is someone else's.
    const bool loopback = action.url && !action.url->starts_with("about:");
    // The order of the tests matters: an about: address has no listener to ask about, and port is
    // dereferenced only after it is known to be set.
    if (!loopback || !port || !listenerIsOwn || listenerIsOwn(*port)) {
      if (action.mainFrame) {
        // A subframe's navigation must not get here, or a later retry would load the subframe's
        // address into the whole window.
        pendingPageURL = action.url;
        if (auto line = blockedNavigations_.close("navigations of the page were blocked")) log(*line);
      }
      return true;
    }
    if (auto line = blockedNavigations_.refuse("blocked navigation to " + WebNavigationPolicy::describe(action.url) +
                                               " (no program of this user listens at loopback port " +
                                               std::to_string(*port) + ")"))
      log(*line);
    return false;
  }
  // A link that opens a new window has no main frame as its target, so targetFrameAbsent lets it
  // through as well. A link aimed at a subframe, or a form sent to the same outside address, is
  // refused below.
  const bool candidate = action.type == Type::linkActivated && (action.mainFrame || action.targetFrameAbsent) &&
                         action.url && WebNavigationPolicy::isOutwardCandidate(*action.url);
  const std::string description = WebNavigationPolicy::describe(action.url);
  if (!candidate) {
    // A page that keeps trying cannot fill the log: one line, then a count.
    if (auto line = blockedNavigations_.refuse(
            "blocked navigation to " + description + " (pinned to loopback port " +
            (pinnedWebPort ? std::to_string(*pinnedWebPort) : std::string("none")) +
            (pinnedWebPort && !webPortConfirmed ? ", not confirmed since the helper stopped answering" : "") + ")"))
      log(*line);
    if (action.mainFrame) reopenFallbackAfterRefusal();
    return false;
  }
  // The navigation and the trusted click may come in either order: navigated() is asked here and
  // clicked() in linkClicked, and whichever completes the pair yields the address to open. The
  // window refuses the navigation either way, as the page belongs in the browser.
  if (const auto url = linkGrants.navigated(*action.url, ports_.now()))
    openOutward(*url);
  else
    log("holding " + description + " for a trusted click");
  return false;
}

void WindowNavigation::quitting() {
  if (auto line = blockedNavigations_.close("navigations of the page were blocked")) log(*line);
}

void WindowNavigation::linkClicked(const std::string& href) {
  if (const auto url = linkGrants.clicked(href, ports_.now())) openOutward(*url);
}

void WindowNavigation::openOutward(const std::string& url) {
  log("opening " + WebNavigationPolicy::describe(url) + " in the default browser");
  // The log function and the description are copied in, so the handler still works if it is called
  // after this object is gone.
  auto failed = [log = ports_.log, what = WebNavigationPolicy::describe(url)](const BrowserTrouble& trouble) {
    if (log)
      log("the default browser did not take " + what + ": " +
          (trouble.browser.empty() ? trouble.why : trouble.browser + ": " + trouble.why));
  };
  // Trouble may be returned at once or reported later through the callback; both go through the
  // same handler.
  if (const auto opened = ports_.workspace->openPage(url, failed); !opened) failed(opened.error());
}

void WindowNavigation::reopenFallbackAfterRefusal() {
  // The page that is gone still runs while Today is asked for, and a
  // navigation it starts then takes the frame's place from the shell's own
  // load; refusing it leaves nothing loading, and the window would stay on
  // the gone page without a word. Today is asked for again (a few times at
  // most, so a page that keeps navigating cannot hold the window in a loop).
  if (!launchFallback || !loadedURL || !lastToken || fallbackReopened_ >= PageLoadRetry::limit) return;
  // Counted before the work is posted, so an attempt that turns out stale still uses up one try.
  // Only a new fallback in restoredPageAnswered sets the count back to 0.
  ++fallbackReopened_;
  const auto base = *loadedURL;
  const auto token = *lastToken;
  const auto fallback = *launchFallback;
  // Posted because decideAction is still on the stack here and has not yet returned its refusal.
  MainQueue::post([weak = weak_from_this(), base, token, fallback] {
    const auto self = weak.lock();
    // The fallback no longer matches once navigate() has dropped it or a page has finished
    // loading, and then Today must not replace what is shown.
    if (!self || self->loadedURL != base || self->lastToken != token || self->launchFallback != fallback) return;
    const auto url = AppLocation::url(base, fallback);
    self->log("a navigation of the page cut off the load of " + WebNavigationPolicy::describe(url) + fallback.path +
              "; asking for it again");
    self->pendingPageURL = url;
    self->ports_.web->open(url, token, self->ports_.log, [](bool) {});
  });
}

bool WindowNavigation::restoredPageAnswered(int httpStatus) {
  if (!restoringLocation) return false;
  const auto fallback = restoringLocation->fallbackAfterRestore(httpStatus);
  if (!fallback || !loadedURL || !lastToken) return false;
  // Copied before the reset because the saved location may still need it: a 404 saves the default
  // location, while another status that yields a fallback saves this one.
  const AppLocation restoring = *restoringLocation;
  restoringLocation.reset();
  // A page that is gone is not asked for again; one that is forbidden or
  // withdrawn for now is, at the next launch.
  state_.location = httpStatus == 404 ? AppLocation::defaultLocation() : restoring;
  launchFallback = fallback;
  fallbackReopened_ = 0;
  if (ports_.persistState) ports_.persistState();
  log("saved page unavailable — opening Today");
  const auto base = *loadedURL;
  const auto token = *lastToken;
  MainQueue::post([weak = weak_from_this(), base, token, fallback] {
    const auto self = weak.lock();
    if (!self || self->loadedURL != base || self->lastToken != token || self->launchFallback != fallback) return;
    const auto url = AppLocation::url(base, *fallback);
    self->pendingPageURL = url;
    self->ports_.web->open(url, token, self->ports_.log, [](bool) {});
  });
  return true;
}

void WindowNavigation::pageFinished() {
  restoringLocation.reset();
  restoreCancellation.pending = false;
  const auto url = ports_.web->currentURL();
  // The shell's own pages appear as about:blank; they must neither restart the retry count nor be
  // saved as the person's location.
  if (!url || WebNavigationPolicy::scheme(*url) == "about") return;
  pageLoadRetry = {};
  const auto address = platform::parseHttpAddress(*url);
  log("webview loaded " + WebNavigationPolicy::describe(url) + (address ? address->path : std::string()));
  const auto here = locationOf(*url);
  if (launchFallback) {
    // When the fallback itself arrives, the saved location stays as restoredPageAnswered left it.
    // Saving Today here would lose a page that is to be tried again at the next launch.
    const auto fallback = *launchFallback;
    launchFallback.reset();
    if (here == fallback) return;
  }
  if (ports_.libraryPageLoaded && PageMessageRouter::isLibraryPage(url, loadedURL)) ports_.libraryPageLoaded();
  if (here && *here != state_.location) {
    state_.location = *here;
    if (ports_.persistState) ports_.persistState();
  }
}

void WindowNavigation::pageLoadFailed(const PageLoadError& error) {
  // Read before failureDetail, which takes the cancellation and may clear it. A pending flag that
  // goes from true to false with no detail marks the expected end of the restored page's load, so
  // it is logged and not recorded as a failure.
  const bool wasPending = restoreCancellation.pending;
  const auto detail = WebNavigationPolicy::failureDetail(error, restoreCancellation);
  if (!detail) {
    if (wasPending && !restoreCancellation.pending) log("saved page unavailable — opening Today");
    return;
  }
  if (ports_.recordFailure) ports_.recordFailure("The page did not load.", *detail, false);
  // The port may have changed hands since it was last decided.
  if (error.kind != PageLoadError::Kind::cancelled && ports_.loadFailed) ports_.loadFailed();
  // The policy also lets about: addresses through, so the scheme is tested separately: only an
  // http page at the pinned port is worth another try.
  if (!pendingPageURL || !WebNavigationPolicy::allows(pendingPageURL, pinnedWebPort) ||
      WebNavigationPolicy::scheme(*pendingPageURL) != "http")
    return;
  const std::string url = *pendingPageURL;
  if (!pageLoadRetry.failedAndGivesUp()) {
    log("page load failed; retrying in " + std::to_string(static_cast<int>(retryDelay)) + "s (" +
        std::to_string(pageLoadRetry.failures) + " of " + std::to_string(PageLoadRetry::limit) + ")");
    retryTimer_ = MainTimer::once(retryDelay, [weak = weak_from_this(), url] {
      const auto self = weak.lock();
      // Two seconds later another page may be pending, or showNativePage may have cleared the
      // pinned port; either one drops the retry.
      if (!self || self->pendingPageURL != url || !WebNavigationPolicy::allows(url, self->pinnedWebPort)) return;
      self->ports_.web->loadPlain(url);
    });
    return;
  }
  // With the retries used up, the page itself is asked to show the failure first. The dialog is
  // for the case where it did not, nothing is loading and the same address is still pending.
  ports_.web->evaluate(WebBridge::failureScript(url), [weak = weak_from_this(), url](bool pageShowedFailure) {
    const auto self = weak.lock();
    if (!self || self->ports_.web->isLoading() || self->pendingPageURL != url || pageShowedFailure) return;
    if (!self->ports_.dialogs->hasWindow()) return;
    const std::string name = ProductName::visible();
    self->ports_.dialogs->alert(
        ShownWords::fill("{} did not open.", {name}),
        ShownWords::fill("Try again. If it keeps happening, quit and reopen {}.", {name}),
        {"Try again", "Cancel"}, [weak, url](int button) {
          const auto again = weak.lock();
          // Button 0 is "Try again". The port is checked again because the dialog may have stood
          // open while the pinned port changed.
          if (button != 0 || !again || !WebNavigationPolicy::allows(url, again->pinnedWebPort)) return;
          again->ports_.web->loadPlain(url);
        });
  });
}

void WindowNavigation::navigate(const AppLocation& location) {
  // showNativePage clears both, so this also covers the time when one of the shell's own pages is
  // up.
  if (!loadedURL || !lastToken) {
    log("no page is open, so " + location.path + " has nowhere to load from");
    return;
  }
  // An error status for a page the person chose must not count as a restored page that is gone,
  // and clearing the fallback turns any posted load of Today stale.
  restoringLocation.reset();
  launchFallback.reset();
  state_.location = location;
  if (ports_.persistState) ports_.persistState();
  const auto url = AppLocation::url(*loadedURL, location);
  ports_.web->open(url, *lastToken, ports_.log, [](bool) {});
}

}  // namespace shell
