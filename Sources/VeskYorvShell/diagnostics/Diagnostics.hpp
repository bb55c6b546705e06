// The diagnostics window's words: the short diagnosis it shows, the full
// report it copies, and the decisions behind its controls (the keyring round
// trip, the background-item switch), which the Qt window binds.
#pragma once
#include "helperclient/HelperClient.hpp"
#include "location/AppLocation.hpp"
#include "state/ShellState.hpp"
#include "status/StatusItemModel.hpp"

#include "YorvBackgroundItem.hpp"
#include "YorvCopy.hpp"
#include "YorvDiskSpace.hpp"
#include "YorvStatus.hpp"

#include <functional>
#include <optional>
#include <string>

namespace shell {

struct Diagnostics {
  // The window text for the status item's model of the last outcome.
  // `managerRuns`: whether a user service manager answers; without one no
  // background item can be turned on, and nothing here says to; why is
  // said beside the switch (noManagerNote), not here.
  // `helper`: this copy's helper, whose path may be one systemd cannot start.
  static std::string presentation(const StatusItemModel& model, yorv::YorvBackgroundItem item, bool managerRuns = true,
                                  const std::string& helper = {});
  // Said beside the background-item box where no user service manager runs,
  // or where it cannot start `helper`: why.
  static std::string noManagerNote(const std::string& helper = {});
  // What the main window shows: a first-run page, or the library's page.
  enum class ShownPage { library, setup, welcome, sources, finish };
  // The report's name for it: a first-run page by its name, the library's
  // page by `reportPath`.
  static std::string windowPlace(ShownPage page, const std::string& reportPath);
  // The report that "Copy diagnostics" puts on the clipboard; `reportPath` is
  // the window's place as windowPlace gives it. Without a
  // user service manager the background item is not available, and the
  // report gives no step to turn it on.
  static std::string report(const std::optional<yorv::YorvStatus>& status, const std::optional<std::string>& failure,
                            yorv::YorvBackgroundItem item, const std::string& appBuild, const std::string& appHome,
                            const std::string& reportPath, double zoom,
                            const std::optional<yorv::YorvDiskSpace::Reading>& disk, bool managerRuns = true,
                            const std::string& helper = {});
};

// The logic of the diagnostics window's controls; the window shows what it
// answers.
class DiagnosticsController {
 public:
  struct Switch {
    bool on = false;
    std::string title;
    bool enabled = true;
    std::string note;  // beside the box; empty when there is nothing to say
    bool operator==(const Switch&) const = default;
  };
  struct Alert {
    std::string message;
    std::string informative;
  };
  struct Toggle {
    Switch shown;                 // the switch as it must be shown afterwards
    std::optional<Alert> refusal;  // shown when another copy owns the registration
  };

  // `bundlePath`: this copy's bundle; empty for the running program's.
  explicit DiagnosticsController(HelperClient& client, std::string bundlePath = {});

  static constexpr const char* untestedLabel = "keyring: not tested";
  // Said from this long after a round trip started until it ends: the
  // keyring may be asking for its password.
  static constexpr double waitingAfter = 3;
  static constexpr const char* waitingLabel = yorv::YorvCopy::keyringWaiting;
  // The switch for a background-item state, handed to `apply` (which sets the
  // check box) while `reflecting` is set, so the box's own action ignores it.
  Switch reflect(yorv::YorvBackgroundItem item, const std::function<void(const Switch&)>& apply = nullptr);
  // Whether a user service manager answers (it is taken to, until told).
  // Without one the box stays off and locked, with the reason beside it.
  void setManagerRuns(bool runs) { managerRuns_ = runs; }
  bool reflecting() const { return reflecting_; }

  // Writes a probe secret through the helper, reads its digest back and
  // removes the probe's item again; the label that says how it went. Each
  // request waits as long as any request that may ask the keyring (its
  // password prompts included). The two verdicts, and an item that could not
  // be removed, are logged.
  std::string runKeychainRoundTrip();

  // The switch was set to `on` by the user: judge ownership, then register or
  // unregister. Nothing when the change came from `reflect`.
  std::optional<Toggle> toggleBackgroundItem(bool on);

 private:
  // The label of the read-back of what was written (its digest `written`).
  std::string readBack(const std::string& written);

  HelperClient& client_;
  std::string bundlePath_;
  bool reflecting_ = false;
  bool managerRuns_ = true;
};

}  // namespace shell
