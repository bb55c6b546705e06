// Start-up and the poll's rhythm: the splash painted before any helper call,
// the registration choice on the next turn, the skills brought in line, the
// first refresh once the first connection settled, and the two-second tick.
#include "window/StatusWindowController.hpp"

#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "health/HealthPoller.hpp"
#include "location/AppLocation.hpp"
#include "web/WebNavigationPolicy.hpp"

#include "Http.hpp"

#include <algorithm>
#include <cstdio>

namespace shell {

void StatusWindowController::begin() {
  const bool visible = ports_.presentWindow ? ports_.presentWindow() : false;
  const bool motion = ports_.splash->take();
  ports_.web->setZoom(state_.zoom);
  ports_.web->showShellPage(Splash::page(motion));
  // Linux desktops offer no reduce-motion setting the shell could read.
  splashHold_.paintedAt = motion ? std::optional<double>(ShellClock::uptime()) : std::nullopt;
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
  withNewReading([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refresh(true);
  });
  observing_ = true;
  schedulePoll();
}

bool StatusWindowController::withNewReading(std::function<void()> then) {
  if (!ports_.renewBackgroundItem) {
    then();
    return true;
  }
  if (readingItem_) return false;
  readingItem_ = true;
  ports_.renewBackgroundItem([weak = weak_from_this(), then = std::move(then)] {
    auto self = weak.lock();
    if (!self) return;
    self->readingItem_ = false;
    then();
  });
  return true;
}

// Each tick is armed when the last one ended: a refresh that blocks for a
// silent helper's five seconds still leaves the window two seconds to paint
// and answer between polls.
void StatusWindowController::schedulePoll() {
  pollTimer_ = MainTimer::once(nextPollDelay(), [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->pollTick([weak] {
        if (auto again = weak.lock()) again->schedulePoll();
      });
  });
}

// Hidden, nothing on the screen needs the two-second rhythm: the tick sleeps
// until the 30 s refresh or the health poll is due, and showing the window
// wakes it.
double StatusWindowController::nextPollDelay() const {
  if (!ports_.windowIsShown || ports_.windowIsShown()) return pollInterval;
  double due = lastPollAt_ + backgroundPollInterval;
  if (ports_.health)
    if (const auto health = ports_.health->nextDue()) due = std::min(due, *health);
  return std::clamp(due - ShellClock::uptime(), pollInterval, backgroundPollInterval);
}

void StatusWindowController::windowShown() {
  // A running tick arms the next one by the window's state when it ends.
  if (!observing_ || ticking_) return;
  pollTimer_.cancel();
  lastPollAt_ = -backgroundPollInterval;
  pollTick([weak = weak_from_this()] {
    if (auto again = weak.lock()) again->schedulePoll();
  });
}

void StatusWindowController::applicationBecameActive() {
  if (!observing_) return;
  log("activated \u2014 re-reading the background item's state");
  refresh(true);
}

void StatusWindowController::windowBecameKey() {
  if (!observing_) return;
  lastPollAt_ = ShellClock::uptime();
  refresh(true);
}

// A page left from an earlier web process is not polled: its port may be
// another program's by now, and the token would go there with the poll.
std::optional<std::string> StatusWindowController::liveBase() const {
  if (!navigation_->loadedURL || !navigation_->pinnedWebPort || !lastStatus) return std::nullopt;
  // Nor is one whose port this user's program is not held to listen at.
  if (navigation_->listenerIsOwn && !navigation_->listenerIsOwn(*navigation_->pinnedWebPort)) return std::nullopt;
  for (const auto& service : lastStatus->services)
    if (service.role == yorv::YorvRole::web)
      return service.lane.port == *navigation_->pinnedWebPort ? navigation_->loadedURL : std::nullopt;
  return std::nullopt;
}

std::optional<int> StatusWindowController::webPort() const {
  if (!lastStatus) return std::nullopt;
  for (const auto& service : lastStatus->services)
    if (service.role == yorv::YorvRole::web && service.lane.port) return static_cast<int>(*service.lane.port);
  return std::nullopt;
}

// The library's health is asked of the page the window shows; while it shows
// one of its own (the first-run pages, a recovery page) the helper's page of
// the running web process serves, so what depends on the library's reading
// (the Integrations rows, the tray) does not wait for the library's page.
std::optional<StatusWindowController::HealthPage> StatusWindowController::healthPage() const {
  if (auto base = liveBase(); base && navigation_->lastToken) return HealthPage{*base, *navigation_->lastToken};
  const auto port = webPort();
  if (!port || !lastStatus || lastStatus->phase != yorv::YorvPhase::ready || !helperPage_) return std::nullopt;
  // The token goes only where the page may go: a port this user's program
  // is held to listen at.
  if (helperPage_->port != *port || (navigation_->listenerIsOwn && !navigation_->listenerIsOwn(*port)))
    return std::nullopt;
  return helperPage_->page;
}

void StatusWindowController::askHelperPage() {
  const auto port = webPort();
  if (liveBase() || !port || !lastStatus || lastStatus->phase != yorv::YorvPhase::ready) {
    helperPage_.reset();
    return;
  }
  if (!ports_.send || helperPageAsked_ || (helperPage_ && helperPage_->port == *port)) return;
  helperPageAsked_ = true;
  ports_.pageActionQueue->post([weak = weak_from_this(), send = ports_.send] {
    const Reply reply = send(yorv::YorvRequest(yorv::YorvOp::openPage), 5.0);
    MainQueue::post([weak, reply] {
      const auto self = weak.lock();
      if (!self) return;
      self->helperPageAsked_ = false;
      if (!reply || !reply->ok || !reply->url || !reply->sessionToken) return;
      const std::string url = WebNavigationPolicy::boundAddress(*reply->url);
      const auto address = platform::parseHttpAddress(url);
      // Kept only for the web process the helper reports now.
      if (!address || !address->port || static_cast<int>(*address->port) != self->webPort()) return;
      self->helperPage_ = HelperPage{static_cast<int>(*address->port), HealthPage{url, *reply->sessionToken}};
      const auto page = self->healthPage();
      if (self->ports_.health && page)
        self->ports_.health->pollIfDue(page->base, page->token, false, ShellClock::uptime());
    });
  });
}

void StatusWindowController::pollTick(std::function<void()> endedThen) {
  ticking_ = true;
  auto ended = [weak = weak_from_this(), then = std::move(endedThen)] {
    if (auto self = weak.lock()) self->ticking_ = false;
    if (then) then();
  };
  const double now = ShellClock::uptime();
  askHelperPage();
  if (ports_.health) {
    const auto page = healthPage();
    ports_.health->pollIfDue(page ? std::optional(page->base) : std::nullopt,
                             page ? std::optional(page->token) : std::nullopt, false, now);
  }
  const bool key = ports_.windowIsKey && ports_.windowIsKey();
  const bool notReady = !lastStatus || lastStatus->phase != yorv::YorvPhase::ready;
  if (!(lastRecoveryPage || key || notReady || now - lastPollAt_ >= backgroundPollInterval)) {
    ended();
    return;
  }
  lastPollAt_ = now;
  const bool reads = withNewReading([weak = weak_from_this(), ended] {
    auto self = weak.lock();
    if (!self) return;
    self->refresh(true);
    self->tickRecovery();
    ended();
  });
  if (!reads) ended();
}

}  // namespace shell
