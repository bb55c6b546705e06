// The tray item and its menu: draws the glyph with its description, turns
// the menu plan into the menu, carries out a chosen row through the
// delegate's callbacks and posts one notification each time the library
// falls into failure. It redraws when the model, the health reading or the
// keep-awake state changes, touching the icon only when glyph or
// description changed and the menu only when its entries changed and it is
// closed. Main queue only; the tray itself is behind `StatusItemPort`.
#pragma once
#include "status/StatusMenuPlan.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct YorvNotificationEvent;
struct YorvStatusOutcome;

// The desktop's tray item: the icon, the menu and the few things a row does
// on its own. The port reports the menu's opening and closing back through
// `menuOpened` and `menuClosed`.
class StatusItemPort {
 public:
  virtual ~StatusItemPort() = default;
  virtual void applyGlyph(YorvGlyph glyph, const std::string& description) = 0;
  // Empties the menu and fills it with the entries, in order.
  virtual void fillMenu(const std::vector<StatusMenuEntry>& entries) = 0;
  virtual void copyText(const std::string& text) = 0;
  virtual void quit() = 0;
};

class YorvStatusItemController : public std::enable_shared_from_this<YorvStatusItemController> {
 public:
  struct Actions {
    std::function<void()> open;
    std::function<void(const std::string& path)> openPath;
    std::function<void()> start;
    std::function<void()> stop;
    std::function<void()> settings;
    std::function<void()> integrations;
    std::function<void()> refreshHealth;
    std::function<void(KeepAwakeMode)> selectSleep;
    std::function<void(bool)> setScreenOn;
    std::function<void()> checkForUpdates;
    // No storage settings here: the library's folder in the file manager.
    std::function<void()> storageSettings;
  };

  struct Environment {
    StatusItemPort* port = nullptr;
    std::function<void(const std::string&)> log;
    std::function<void(const YorvNotificationEvent&)> notify;
    // Seconds of a steady clock, for the menu that never reports its close.
    std::function<double()> now;
  };

  // A menu reported open this long is taken as closed: a desktop's exported
  // menu may never say it was hidden.
  static constexpr double menuOpenLimit = 60;

  static std::shared_ptr<YorvStatusItemController> make(std::string appName, Actions actions,
                                                        std::optional<std::string> updatesUnavailable,
                                                        Environment environment);

  StatusItemModel model;

  // A status poll's outcome: one that makes the same model as the last is
  // not modelled again, a model the same as shown changes nothing and is not
  // drawn again; any other is drawn, and a newly failed one is announced.
  void show(const YorvStatusOutcome& outcome);
  void show(StatusItemModel next);
  void redraw();
  void notifyIfNewlyFailed(const StatusItemModel& model);
  void showHealth(const HealthReading& reading);
  // The agent clients' credentials as the helper last listed them
  // (AgentCredentialStore::lanes): from then on the whole word on them, in
  // place of the status's locked clients, which may be half a minute old.
  void showCredentials(std::vector<HealthLane> lanes);
  void showSleep(const KeepAwakeSettings& settings, const KeepAwakeState& state);
  void perform(const StatusMenuCommand& command);
  void menuOpened();
  void menuClosed();

  // The description the icon carries: name, ": " and the state.
  std::string description() const;
  YorvGlyph glyphShown() const;
  const std::optional<std::vector<StatusMenuEntry>>& drawn() const { return drawn_; }
  bool menuOpen() const;
  const HealthReading& health() const { return health_; }

 private:
  YorvStatusItemController(std::string appName, Actions actions, std::optional<std::string> updatesUnavailable,
                           Environment environment);
  void log(const std::string& line) const;

  std::string appName_;
  Actions actions_;
  std::optional<std::string> updatesUnavailable_;
  Environment env_;
  HealthReading health_ = HealthReading::checking();
  StatusMenuPlan::Credentials credentials_;
  std::optional<StatusMenuPlan::Sleep> sleepShown_;
  std::optional<std::vector<StatusMenuEntry>> drawn_;
  std::optional<std::pair<YorvGlyph, std::string>> drawnGlyph_;
  std::optional<double> openSince_;
  bool menuBehind_ = false;  // the menu's entries changed while it was open
  std::shared_ptr<const YorvStatusOutcome> modelled_;  // the outcome the model was made from
  std::optional<YorvGlyph> failureEdge_;
};

}  // namespace shell
