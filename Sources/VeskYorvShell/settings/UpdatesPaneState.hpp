// What the Updates pane shows: whether "Check for Updates" and the
// automatic-checks switch can be used, the switch's state and the note under
// them, from what this build knows of its updates.
#pragma once
#include <optional>
#include <string>

namespace shell {

struct UpdatesPaneState {
  bool checkEnabled = false;
  bool toggleEnabled = false;
  bool toggleOn = false;
  std::string note;
  bool operator==(const UpdatesPaneState&) const = default;

  // `unavailable`: why updates are off in this build; `official`: the
  // product's own bundle with a feed address.
  static UpdatesPaneState of(const std::optional<std::string>& unavailable, bool hasUpdater, bool official,
                             bool automaticChecks, const std::string& product);
};

}  // namespace shell
