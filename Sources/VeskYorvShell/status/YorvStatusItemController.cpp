/*
 * Holds the latest status model, health reading, credentials and keep-awake state, and pushes to
 * the port just what differs from the last drawing. The show methods store a changed input and end
 * in `redraw`, which computes glyph, description and entries afresh from all of them. While the
 * menu is open a changed menu is held back and marked as owed, to be filled by the close or a
 * later redraw. Chosen rows come back through `perform`.
 */
#include "status/YorvStatusItemController.hpp"

#include "notify/YorvNotifier.hpp"
#include "product/ProductName.hpp"
#include "status/StatusItemPresentation.hpp"

namespace shell {

std::shared_ptr<YorvStatusItemController> YorvStatusItemController::make(
    std::string appName, Actions actions, std::optional<std::string> updatesUnavailable, Environment environment) {
  std::shared_ptr<YorvStatusItemController> controller(new YorvStatusItemController(
      std::move(appName), std::move(actions), std::move(updatesUnavailable), std::move(environment)));
  // Nothing has been drawn yet, so this sends both the icon and the menu to the port before the
  // first status arrives.
  controller->redraw();
  return controller;
}

YorvStatusItemController::YorvStatusItemController(std::string appName, Actions actions,
                                                   std::optional<std::string> updatesUnavailable,
                                                   Environment environment)
    : model(StatusItemPresentation::model(YorvStatusOutcome{})),
      appName_(std::move(appName)),
      actions_(std::move(actions)),
      updatesUnavailable_(std::move(updatesUnavailable)),
      env_(std::move(environment)) {}

void YorvStatusItemController::log(const std::string& line) const {
  if (env_.log) env_.log(line);
}

YorvGlyph YorvStatusItemController::glyphShown() const { return StatusMenuPlan::glyph(model, health_, credentials_); }

// A model that isn't ready speaks for itself; a ready one takes the menu's header line, which also
// weighs health and credentials.
std::string YorvStatusItemController::description() const {
  if (model.glyph != YorvGlyph::ready) return appName_ + ": " + model.spokenStatus();
  return appName_ + ": " + StatusMenuPlan::headerLine(model, health_, credentials_);
}

// Opened at 100, the menu counts as open up to and including 160 and as closed after that. Without
// a clock it stays open until `menuClosed`.
bool YorvStatusItemController::menuOpen() const {
  return openSince_ && !(env_.now && env_.now() - *openSince_ > menuOpenLimit);
}

void YorvStatusItemController::show(const YorvStatusOutcome& outcome) {
  if (modelled_ && StatusItemPresentation::sameModel(*modelled_, outcome)) {
    // Polls that bring nothing new still retry an owed menu, so one whose close is never reported
    // gets filled once the limit has passed.
    if (menuBehind_) redraw();
    return;
  }
  modelled_ = std::make_shared<const YorvStatusOutcome>(outcome);
  show(StatusItemPresentation::model(outcome));
}

void YorvStatusItemController::show(StatusItemModel next) {
  // A menu left behind while it was open is still owed its rebuild.
  if (next == model && !menuBehind_) return;
  model = std::move(next);
  redraw();
  notifyIfNewlyFailed(model);
}

void YorvStatusItemController::redraw() {
  const std::pair glyph{glyphShown(), description()};
  if (drawnGlyph_ != glyph) {
    drawnGlyph_ = glyph;
    if (env_.port) env_.port->applyGlyph(glyph.first, glyph.second);
  }
  auto entries = StatusMenuPlan::entries(appName_, model, health_, sleepShown_, updatesUnavailable_, credentials_);
  // Cleared before the comparison: entries that have changed back to what is drawn leave nothing
  // owed.
  menuBehind_ = false;
  if (drawn_ == entries) return;
  // Never rebuilt under the user's eyes; the close redraws.
  if (menuOpen()) {
    menuBehind_ = true;
    return;
  }
  // Reached with a start time still set only when the limit has passed; dropping it lets later
  // changes draw at once.
  openSince_.reset();
  drawn_ = std::move(entries);
  if (env_.port) env_.port->fillMenu(*drawn_);
}

void YorvStatusItemController::menuOpened() {
  if (env_.now) openSince_ = env_.now();
  else openSince_ = 0;
}

void YorvStatusItemController::menuClosed() {
  if (!openSince_) return;
  // Must come before the redraw, which would otherwise find the menu open and hold it back again.
  openSince_.reset();
  redraw();
}

// Works on the edge, from the model's own glyph rather than the one shown, so a bad health reading
// alone posts nothing. Failed, failed, ready, failed notifies at the first and the fourth; a first
// model that is already failed notifies too.
void YorvStatusItemController::notifyIfNewlyFailed(const StatusItemModel& m) {
  const auto previous = failureEdge_;
  failureEdge_ = m.glyph;
  if (m.glyph != YorvGlyph::failed || previous == YorvGlyph::failed) return;
  const auto second = m.recovery.value_or("Quit and reopen " + ProductName::visible() + ".");
  const YorvNotificationEvent event{YorvNotificationEvent::RuntimeFailed{m.stateLine, second}};
  if (env_.notify) env_.notify(event);
}

void YorvStatusItemController::showCredentials(std::vector<HealthLane> lanes) {
  // An empty list is not equal to no list, so a first empty one is stored and replaces the
  // status's locked clients.
  if (lanes == credentials_) return;
  credentials_ = std::move(lanes);
  redraw();
}

void YorvStatusItemController::showHealth(const HealthReading& reading) {
  if (reading == health_) return;
  health_ = reading;
  switch (reading.kind) {
    case HealthReading::Kind::unavailable: log("tray: library health unavailable \u2014 " + reading.text); break;
    case HealthReading::Kind::report:
      log("tray: library health \u2014 " + reading.text + " (" + std::to_string(reading.problems().size()) +
          " problem(s), " + std::to_string(reading.clear().size()) + " clear)");
      break;
    case HealthReading::Kind::checking: log("tray: library health \u2014 checking"); break;
  }
  redraw();
}

void YorvStatusItemController::showSleep(const KeepAwakeSettings& settings, const KeepAwakeState& state) {
  const StatusMenuPlan::Sleep pair{settings, state};
  if (sleepShown_ == pair) return;
  sleepShown_ = pair;
  redraw();
}

void YorvStatusItemController::perform(const StatusMenuCommand& command) {
  // Callbacks that were not set are skipped, so their rows do nothing.
  auto call = [](const auto& f, auto&&... args) {
    if (f) f(std::forward<decltype(args)>(args)...);
  };
  using K = StatusMenuCommand::Kind;
  switch (command.kind) {
    case K::openPath: call(actions_.openPath, command.text); break;
    case K::copy:
      if (env_.port) env_.port->copyText(command.text);
      break;
    case K::sleep: call(actions_.selectSleep, command.mode); break;
    case K::open: call(actions_.open); break;
    case K::start: call(actions_.start); break;
    case K::stop: call(actions_.stop); break;
    case K::settings: call(actions_.settings); break;
    case K::updates: call(actions_.checkForUpdates); break;
    case K::refresh: call(actions_.refreshHealth); break;
    case K::quit:
      if (env_.port) env_.port->quit();
      break;
    case K::storageSettings: call(actions_.storageSettings); break;
    // Asks for the opposite of the setting last shown, or for off when none has been shown yet.
    case K::screenOn: call(actions_.setScreenOn, sleepShown_ ? !sleepShown_->first.screenOn : false); break;
    case K::integrations: call(actions_.integrations); break;
  }
}

}  // namespace shell
