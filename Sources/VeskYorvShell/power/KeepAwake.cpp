/*
 * Holds or releases power assertions so that the computer's sleep follows the saved choice and the
 * current power reading. The controller loads the settings when constructed; watchPower() and
 * learnWhatWorks() should come before the first reevaluate(), since without a watched source the
 * reading counts as unknown. A new choice is saved first, then reevaluate() asks the policy, takes
 * or drops assertions and publishes one state through onChange. Power changes enter at the same
 * reevaluate(), so both paths share the held identifiers and the flags for what the system
 * refused.
 */
#include "KeepAwake.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "Files.hpp"
#include "Text.hpp"
#include "TextFields.hpp"
#include "YorvJSON.hpp"
#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "state/ShellState.hpp"

namespace shell {

using yorv::Json;

namespace {

constexpr const char* kSystemSleep = "PreventUserIdleSystemSleep";
constexpr const char* kDisplaySleep = "PreventUserIdleDisplaySleep";
// Em dash with a space on each side.
constexpr const char* kDash = " \u2014 ";

// Trims both ends but does not split at line breaks. An unreadable file gives an empty string,
// which callers treat as no match.
std::string firstLine(const std::string& path) {
  auto data = platform::readFileBounded(path, 256);
  if (!data) return {};
  return std::string(platform::trimmed(*data, platform::UnicodeTrim::whitespaceAndNewlines));
}

}  // namespace

std::string_view KeepAwakeModes::rawValue(KeepAwakeMode mode) {
  switch (mode) {
    case KeepAwakeMode::never: return "never";
    case KeepAwakeMode::aboveFloor: return "above-floor";
    case KeepAwakeMode::normal: return "normal";
  }
  return "normal";
}

// Compares against rawValue(), so both directions share one spelling. A new mode has to be added
// to this list, or its saved value will not be read back.
std::optional<KeepAwakeMode> KeepAwakeModes::fromRaw(std::string_view raw) {
  for (auto mode : {KeepAwakeMode::never, KeepAwakeMode::aboveFloor, KeepAwakeMode::normal})
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

// The percentage here follows batteryFloor, but the sentences in KeepAwakeNotes have 5% written
// out and must be changed with it.
std::string KeepAwakeModes::title(KeepAwakeMode mode) {
  switch (mode) {
    case KeepAwakeMode::never: return "Never sleep";
    case KeepAwakeMode::aboveFloor: return "Never sleep above " + std::to_string(batteryFloor) + "% battery";
    case KeepAwakeMode::normal: return "Sleep normally";
  }
  return "Sleep normally";
}

// The result of the release is ignored, so an empty answer says only that the assertion could be
// taken.
std::optional<std::int32_t> PowerAssertions::probe(const std::string& type, const std::string& name) {
  const auto taken = create(type, name);
  if (!taken) return taken.error();
  (void)release(*taken);
  return std::nullopt;
}

std::string KeepAwakeNotes::stuck() {
  return "Not in effect: this computer is still kept awake. Quit " + ProductName::visible() + " to let it sleep.";
}

// A missing file is the ordinary first launch and is not logged; other refusals are. Either way
// the default applies: normal sleep, screen on.
KeepAwakeSettings KeepAwakeStore::load(const std::string& root) {
  auto data = platform::readPlainFile(path(root), 1 << 20, /*followLinks=*/false);
  if (!data) {
    if (data.error() != platform::ReadRefusal::missing)
      AppLog::write("sleep setting: " + path(root) + " " + std::string(platform::describe(data.error())) +
                    "; using the default setting");
    return {};
  }
  return decode(*data);
}

// A file with "mode":"never" but no "screen_on" gives normal sleep, not never.
KeepAwakeSettings KeepAwakeStore::decode(std::string_view data) {
  auto json = yorv::parseJson(data);
  if (!json || !json->is_object()) return {};
  auto mode = json->find("mode");
  auto screen = json->find("screen_on");
  if (mode == json->end() || !mode->is_string() || screen == json->end() || !screen->is_boolean()) return {};
  auto parsed = KeepAwakeModes::fromRaw(mode->get_ref<const std::string&>());
  if (!parsed) return {};
  return KeepAwakeSettings{*parsed, screen->get<bool>()};
}

// If the object cannot be dumped, "{}" is written, which decode() reads as the default.
std::string KeepAwakeStore::encode(const KeepAwakeSettings& settings) {
  Json object{{"mode", std::string(KeepAwakeModes::rawValue(settings.mode))}, {"screen_on", settings.screenOn}};
  return yorv::dumpJsonPretty(object).value_or("{}");
}

// The outcome is judged by looking again, not by what unlink returned. lstat makes a dangling link
// count as still there, and an error other than ENOENT counts as not removed.
bool KeepAwakeStore::forget(const std::string& root) {
  const auto file = path(root);
  ::unlink(file.c_str());
  struct stat st {};
  return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
}

KeepAwakeState KeepAwakePolicy::decide(KeepAwakeMode mode, const PowerReading& power) {
  const std::string awake = "Keeping this computer awake";
  const std::string sleeping = "Sleeping normally";
  switch (mode) {
    case KeepAwakeMode::never: return {true, awake};
    case KeepAwakeMode::normal: return {false, sleeping};
    case KeepAwakeMode::aboveFloor: break;
  }
  switch (power.kind) {
    case PowerReading::Kind::noBattery: return {true, awake + kDash + "no battery"};
    case PowerReading::Kind::unknown: return {false, sleeping + kDash + "could not read the battery"};
    case PowerReading::Kind::onAC: return {true, awake + kDash + "plugged in"};
    case PowerReading::Kind::onBattery:
      // The floor itself is not above the floor: 6% keeps the computer awake, 5% lets it sleep.
      if (power.percent > KeepAwakeModes::batteryFloor)
        return {true, awake + kDash + "battery at " + std::to_string(power.percent) + "%"};
      return {false, sleeping + kDash + "battery at " + std::to_string(power.percent) + "%"};
  }
  return {false, sleeping};
}

PowerReading KeepAwakePolicy::reading(const std::vector<PowerDevice>& devices, bool onBattery,
                                      bool sysfsSystemBattery) {
  // The first battery that supplies the computer decides; later ones are not added in.
  for (const auto& device : devices) {
    if (device.type != 2 || !device.powerSupply) continue;
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // capacities.
    if (!(device.energyFull > 0) || !std::isfinite(device.energy)) return {PowerReading::Kind::unknown, 0};
    // Truncated, not rounded: 2.97 of 50 is 5.94%, which becomes 5 and so is not above the floor.
    const int percent = static_cast<int>(std::trunc(device.energy * 100 / device.energyFull));
    return {onBattery ? PowerReading::Kind::onBattery : PowerReading::Kind::onAC, percent};
  }
  // A battery the power service does not report cannot be read.
  return {sysfsSystemBattery ? PowerReading::Kind::unknown : PowerReading::Kind::noBattery, 0};
}

// A root that cannot be opened gives an empty iteration and false. Scope "Device" marks the
// battery of a peripheral; a battery without a scope file counts as the system's.
bool KeepAwakePolicy::sysfsSystemBattery(const std::string& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto folder = entry.path().string();
    if (firstLine(folder + "/type") != "Battery") continue;
    if (firstLine(folder + "/scope") == "Device") continue;
    return true;
  }
  return false;
}

// load(root) must run before root is moved from. Members are initialised in the order they are
// declared, so settings_ has to stay declared ahead of root_.
KeepAwakeController::KeepAwakeController(std::string root, std::shared_ptr<PowerSource> power,
                                         std::shared_ptr<PowerAssertions> assertions)
    : settings_(KeepAwakeStore::load(root)),
      root_(std::move(root)),
      power_(std::move(power)),
      assertionPort_(std::move(assertions)) {}

// The power source is shared and may outlive the controller, so the callback holds a weak pointer
// to alive_ and does nothing once the controller is gone. After a failed watch, watching_ stays
// false.
void KeepAwakeController::watchPower() {
  std::weak_ptr<int> alive = alive_;
  bool installed = power_ && power_->watch([this, alive] {
    if (alive.lock()) reevaluate();
  });
  if (installed) {
    watching_ = true;
    return;
  }
  AppLog::write("sleep setting: cannot watch the power source; \"above " +
                std::to_string(KeepAwakeModes::batteryFloor) + "%\" will let this computer sleep");
}

// Only sets the two flags and logs; the notes change at the next reevaluate(). Without an
// assertion port both types count as refused with -1.
void KeepAwakeController::learnWhatWorks() {
  const std::string name = ProductName::visible() + ": checking the sleep settings";
  for (auto [type, works] : {std::pair{kSystemSleep, &systemSleepWorks_}, std::pair{kDisplaySleep, &displaySleepWorks_}}) {
    const auto refused = assertionPort_ ? assertionPort_->probe(type, name) : std::optional<std::int32_t>{-1};
    *works = !refused;
    if (refused)
      AppLog::write("sleep setting: " + std::string(type) + " cannot be taken here (" + std::to_string(*refused) + ")");
  }
}

void KeepAwakeController::reevaluate() {
  // watching_ becomes true only when power_ exists, so it also guards this call. The default
  // reading is unknown, which lets the computer sleep in the above-floor mode.
  const PowerReading reading = watching_ ? power_->read() : PowerReading{};
  const auto decision = KeepAwakePolicy::decide(settings_.mode, reading);
  bool hold = false;
  std::string line = decision.line;
  std::vector<std::string> notes;
  if (decision.hold) {
    // The held set was taken for the other screen choice, so it is dropped and taken anew. If a
    // release fails, the list is not empty, nothing new is taken, and the mismatch makes the next
    // evaluation try again.
    if (heldScreenOn_ && *heldScreenOn_ != settings_.screenOn) dropAssertions();
    hold = true;
    // Assertions already held are kept, so repeated power changes do not pile up new ones. Taking
    // them also updates the two flags, which is why the notes are chosen afterwards.
    if (assertions_.empty() && !takeAssertions()) {
      hold = false;
      line = "Could not keep this computer awake";
    }
  } else if (!dropAssertions()) {
    // The policy wanted sleep, but an assertion is still held, so the state reports what is in
    // effect.
    hold = true;
    line = "Could not let this computer sleep \u2014 quit " + ProductName::visible() + " to release it";
    notes.push_back(KeepAwakeNotes::stuck());
  }
  // Every choice that cannot take effect is said, not only the one chosen,
  // so that the person does not find out by choosing it.
  if (!systemSleepWorks_) {
    notes.push_back(KeepAwakeNotes::cannotStayAwake);
  } else if (!watching_) {
    notes.push_back(KeepAwakeNotes::unwatched);
  } else if (reading.kind == PowerReading::Kind::unknown) {
    notes.push_back(KeepAwakeNotes::unread);
  }
  // The screen is kept on only while this computer is kept awake; whether
  // it can be is said whatever the choice.
  const std::optional<std::string> screenNote =
      displaySleepWorks_ ? std::nullopt : std::optional<std::string>(KeepAwakeNotes::cannotKeepScreen);
  if (unsaved_) line += " (not saved; resets at quit)";
  // The line is shown in the tray menu as it is written here.
  state_ = KeepAwakeState{hold, line, std::move(notes), screenNote};
  if (onChange) onChange(settings_, state_);
}

// Expects no assertions to be held. System sleep is asked for first, and its refusal fails the
// whole attempt.
bool KeepAwakeController::takeAssertions() {
  const std::string name = ProductName::visible() + ": Sleep setting is " + KeepAwakeModes::title(settings_.mode);
  std::vector<std::string> types = {kSystemSleep};
  if (settings_.screenOn) types.emplace_back(kDisplaySleep);
  for (const auto& type : types) {
    auto taken = assertionPort_ ? assertionPort_->create(type, name) : std::unexpected(std::int32_t{-1});
    const bool display = type == kDisplaySleep;
    (display ? displaySleepWorks_ : systemSleepWorks_) = taken.has_value();
    if (!taken) {
      AppLog::write("sleep setting: " + type + " assertion refused (" + std::to_string(taken.error()) + ")");
      // A screen that cannot be kept on does not keep this computer from
      // staying awake: that is said beside the screen's switch.
      if (display) continue;
      dropAssertions();
      return false;
    }
    assertions_.push_back(*taken);
  }
  // Records the choice asked for, even if the display assertion was refused. Otherwise each power
  // change would look like a changed choice and drop everything to ask again.
  heldScreenOn_ = settings_.screenOn;
  return true;
}

// Identifiers that fail to release stay in the list for the next attempt, and heldScreenOn_ is
// cleared only once none is left. With nothing held it returns true without using the port.
bool KeepAwakeController::dropAssertions() {
  std::vector<std::uint32_t> kept;
  for (auto identifier : assertions_) {
    std::int32_t code = assertionPort_->release(identifier);
    if (code != 0) {
      AppLog::write("sleep setting: assertion " + std::to_string(identifier) + " not released (" +
                    std::to_string(code) + "); will retry");
      kept.push_back(identifier);
    }
  }
  assertions_ = std::move(kept);
  if (!assertions_.empty()) return false;
  heldScreenOn_.reset();
  return true;
}

void KeepAwakeController::select(KeepAwakeMode mode) {
  settings_.mode = mode;
  change();
}

void KeepAwakeController::setScreenOn(bool on) {
  settings_.screenOn = on;
  change();
}

// The choice takes effect in this run even if it cannot be saved. The old file is then removed,
// because a stored "never" would otherwise come back at the next launch after the person chose
// normal sleep.
void KeepAwakeController::change() {
  const auto file = KeepAwakeStore::path(root_);
  unsaved_ = !ShellStateStore::publish(KeepAwakeStore::encode(settings_), file);
  if (unsaved_) {
    bool gone = KeepAwakeStore::forget(root_);
    AppLog::write("could not write " + file + "; " +
                  (gone ? "removed it, so the next launch sleeps normally" : "could not remove the old one either"));
  }
  AppLog::write("sleep setting: " + std::string(KeepAwakeModes::rawValue(settings_.mode)) + ", screen on " +
                (settings_.screenOn ? "true" : "false"));
  reevaluate();
}

}  // namespace shell
