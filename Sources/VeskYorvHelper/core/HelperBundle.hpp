// Noticing that the application bundle was moved while the helper runs,
// pointing the launcher link at its new place once per move, and refusing
// the one agent connection that cannot work from a moved bundle.
#pragma once
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

class HelperBundle {
 public:
  // What the helper asks of its other parts.
  struct Hooks {
    // The running helper's executable; empty: /proc/self/exe.
    std::function<std::optional<std::string>()> executablePath;
    // The runtime's phase is "held-for-update" (read under its state lock).
    std::function<bool()> heldForUpdate;
    // An update hold is recorded.
    std::function<bool()> holdRecorded;
    // Points the app home's launcher link into the given bundle: the link's
    // path, or the failure text.
    std::function<std::expected<std::string, std::string>(const std::optional<std::string>& bundle)>
        refreshLauncherLink;
    // Where the launcher link points, when it can be read.
    std::function<std::optional<std::string>()> launcherLinkTarget;
  };

  // The executable's fixed place inside a bundle.
  static constexpr const char* executableInBundle = "Contents/MacOS/vesk-yorv-helper";

  // The bundle the helper process started from, read once; empty when it
  // does not run from a bundle.
  static std::string processStartPath();

  HelperBundle(std::string startPath, Hooks hooks);

  const std::string& startPath() const { return startPath_; }

  // The bundle the running executable lies in now.
  std::optional<std::string> currentPath() const;

  // The current bundle, while nothing is left at the start place's executable.
  std::optional<std::string> movedPlace() const;

  // Follows a move once per new place (not while the services are held):
  // refreshes the launcher link and logs what happened. Never fails.
  void followMove();

  // The refusal for a connection of the client with this raw name: only
  // "wiki" is refused, and only from a moved bundle.
  std::optional<std::string> wikiConnectRefusal(std::string_view client,
                                                std::optional<std::string> movedTo = std::nullopt) const;

  std::optional<std::string> followed() const;

 private:
  std::string startPath_;
  std::string startExecutable_;
  Hooks hooks_;
  mutable std::mutex lock_;
  std::optional<std::string> followed_;
};

}  // namespace helper
