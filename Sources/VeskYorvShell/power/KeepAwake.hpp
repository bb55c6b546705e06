// Keep-awake: the user's sleep choice (three modes, and whether the display
// stays on too), kept in `state/keep-awake.json`, turned into power assertions
// from the current power source, re-evaluated whenever that changes, and
// reported as one state line for the status item. Main queue only.
//
// The power source and the assertions are ports: the Qt layer serves them with
// UPower and sysfs, logind's inhibitor and the ScreenSaver service; tests use
// fakes or the real services on private buses.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class KeepAwakeMode { never, aboveFloor, normal };

struct KeepAwakeModes {
  static constexpr int batteryFloor = 5;
  static std::string_view rawValue(KeepAwakeMode mode);
  static std::optional<KeepAwakeMode> fromRaw(std::string_view raw);
  static std::string title(KeepAwakeMode mode);
};

struct KeepAwakeSettings {
  KeepAwakeMode mode = KeepAwakeMode::normal;
  bool screenOn = true;
  bool operator==(const KeepAwakeSettings&) const = default;
};

struct KeepAwakeState {
  bool hold = false;
  std::string line = "Sleeping normally";
  // Said under the choices, whichever is chosen: one sentence for each
  // choice that cannot take effect here (the system would not keep this
  // computer awake, the battery cannot be watched or read), in the order of
  // the choices, and one for an assertion that would not be let go. Empty
  // when every choice can take effect.
  std::vector<std::string> notes;
  // Said beside "Keep screen on" when this session cannot keep the screen on.
  std::optional<std::string> screenNote;
  bool operator==(const KeepAwakeState&) const = default;
};

struct KeepAwakeNotes {
  // Neither awake choice: the system refuses to keep this computer awake.
  static constexpr const char* cannotStayAwake =
      "Never sleep and Never sleep above 5% battery cannot take effect here: the system would not keep this computer "
      "awake.";
  // Above the floor needs the battery.
  static constexpr const char* unwatched =
      "Never sleep above 5% battery cannot take effect here: the battery cannot be watched, so this computer sleeps "
      "as usual.";
  static constexpr const char* unread =
      "Never sleep above 5% battery cannot take effect here: the battery cannot be read, so this computer sleeps as "
      "usual.";
  static constexpr const char* cannotKeepScreen =
      "Not in effect here: no screen saver of this session would keep the screen on, so it sleeps and locks as "
      "usual.";
  // An assertion that would not be released.
  static std::string stuck();
};

struct PowerReading {
  enum class Kind { onBattery, onAC, noBattery, unknown };
  Kind kind = Kind::unknown;
  int percent = 0;  // for onBattery and onAC
  bool operator==(const PowerReading&) const = default;
};

// One battery as the power service lists it.
struct PowerDevice {
  std::uint32_t type = 0;  // 2: a battery
  bool powerSupply = false;
  double energy = 0;
  double energyFull = 0;
};

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  virtual PowerReading read() = 0;
  // Installs `changed`, called on the main queue at every change of the power
  // source; false when the source cannot be watched.
  virtual bool watch(std::function<void()> changed) = 0;
};

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;
  // Takes an assertion of a type ("PreventUserIdleSystemSleep",
  // "PreventUserIdleDisplaySleep") under a name: its identifier, or a return code.
  virtual std::expected<std::uint32_t, std::int32_t> create(const std::string& type, const std::string& name) = 0;
  // Releases it: 0, or a return code.
  virtual std::int32_t release(std::uint32_t identifier) = 0;
  // Whether an assertion of a type can be taken here: one is taken and let
  // go at once. Nothing when it can; the return code of its refusal.
  std::optional<std::int32_t> probe(const std::string& type, const std::string& name);
};

struct KeepAwakeStore {
  static KeepAwakeSettings load(const std::string& root);
  // Both keys valid, or the whole default.
  static KeepAwakeSettings decode(std::string_view data);
  static std::string encode(const KeepAwakeSettings& settings);
  // Removes the file; true when none is there afterwards.
  static bool forget(const std::string& root);
  static std::string path(const std::string& root) { return root + "/state/keep-awake.json"; }
};

struct KeepAwakePolicy {
  static KeepAwakeState decide(KeepAwakeMode mode, const PowerReading& power);
  // The reading from the power service's devices and its OnBattery flag, or
  // from whether sysfs shows a system battery when no device is listed.
  static PowerReading reading(const std::vector<PowerDevice>& devices, bool onBattery, bool sysfsSystemBattery);
  // Whether `<root>/*/type` names a "Battery" whose scope is not "Device".
  static bool sysfsSystemBattery(const std::string& root = "/sys/class/power_supply");
};

class KeepAwakeController {
 public:
  KeepAwakeController(std::string root, std::shared_ptr<PowerSource> power, std::shared_ptr<PowerAssertions> assertions);

  void watchPower();
  // Asks, before any choice, which assertions this session gives, so that
  // the menu says from the start which choices cannot take effect here.
  void learnWhatWorks();
  void reevaluate();
  void select(KeepAwakeMode mode);
  void setScreenOn(bool on);

  const KeepAwakeSettings& settings() const { return settings_; }
  const KeepAwakeState& state() const { return state_; }
  const std::vector<std::uint32_t>& assertions() const { return assertions_; }
  bool watching() const { return watching_; }

  std::function<void(const KeepAwakeSettings&, const KeepAwakeState&)> onChange;

 private:
  bool takeAssertions();
  bool dropAssertions();
  void change();

  KeepAwakeSettings settings_;
  KeepAwakeState state_;
  std::string root_;
  std::shared_ptr<PowerSource> power_;
  std::shared_ptr<PowerAssertions> assertionPort_;
  std::vector<std::uint32_t> assertions_;
  std::optional<bool> heldScreenOn_;
  // What the system answered when an assertion was last asked for (at the
  // start, or by a choice); true until it was asked.
  bool systemSleepWorks_ = true;
  bool displaySleepWorks_ = true;
  bool watching_ = false;
  bool unsaved_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace shell
