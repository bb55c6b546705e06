// The Updates tab: "Check for Updates…", the automatic-checks switch and a
// note, all redrawn from a state the main window supplies, so the switch
// always shows what the updater reports rather than its own click.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace shell {

class UpdaterController;

struct UpdatesPaneState {
  bool checkEnabled = false;
  bool toggleEnabled = false;
  bool toggleOn = false;
  std::string note;
  bool operator==(const UpdatesPaneState&) const = default;
};

class UpdatesPane {
 public:
  // What the state is made from.
  struct Facts {
    std::optional<std::string> unavailable;  // why the update machinery is not there
    bool hasUpdater = false;
    bool ownBundle = false;  // the running bundle carries the product's identifier
    bool hasFeed = false;
    bool automatic = false;
  };
  static UpdatesPaneState state(const Facts& facts);
  // The facts of a running updater (none: this build has none).
  static Facts facts(const UpdaterController* updater, const std::string& bundleId, const std::string& productId,
                     const std::string& feedURL);

  // Ends with refresh().
  UpdatesPane(std::function<UpdatesPaneState()> state, std::function<void()> check,
              std::function<void()> toggleAutomatic, std::function<void(const UpdatesPaneState&)> draw);

  void refresh();
  void checkClicked();
  void toggleClicked();

 private:
  std::function<UpdatesPaneState()> state_;
  std::function<void()> check_;
  std::function<void()> toggleAutomatic_;
  std::function<void(const UpdatesPaneState&)> draw_;
};

}  // namespace shell
