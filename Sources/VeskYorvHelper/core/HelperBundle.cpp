/*
 * Detects a move by testing whether the executable is still at its start path, and only when it is
 * not asks where the running executable lies now. followMove() acts on that answer and remembers
 * the place in followed_, under lock_, so repeated calls for one place do nothing more.
 * wikiConnectRefusal() applies the same test but neither reads nor changes that memory.
 */
#include "core/HelperBundle.hpp"

#include "core/Log.hpp"

#include "Bundle.hpp"
#include "Process.hpp"
#include "YorvCopy.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace helper {

std::string HelperBundle::processStartPath() {
  static const std::string path = [] {
    auto bundle = platform::mainBundle();
    return bundle ? bundle->path : std::string();
  }();
  return path;
}

HelperBundle::HelperBundle(std::string startPath, Hooks hooks)
    : startPath_(std::move(startPath)),
      startExecutable_(startPath_ + "/" + executableInBundle),
      hooks_(std::move(hooks)) {}

std::optional<std::string> HelperBundle::currentPath() const {
  auto exe = hooks_.executablePath ? hooks_.executablePath() : platform::processExecutablePath(::getpid());
  if (!exe || exe->empty()) return std::nullopt;
  return platform::bundlePathOfExecutable(*exe);
}

std::optional<std::string> HelperBundle::movedPlace() const {
  // The helper still at its start path is the common answer, and one stat;
  // only then is the executable's own path looked up.
  struct stat st{};
  if (::stat(startExecutable_.c_str(), &st) == 0) return std::nullopt;
  return currentPath();
}

void HelperBundle::followMove() {
  auto current = movedPlace();
  if (!current) return;
  // Held through the hooks below as well, so two threads cannot both follow one move; a hook must
  // not call followMove() or followed(), as the mutex is not recursive.
  std::lock_guard g(lock_);
  if (followed_ == current) return;
  // Returning before followed_ is set leaves the move pending, and a later call takes it up once
  // the hold has ended.
  if (hooks_.heldForUpdate && hooks_.heldForUpdate()) return;
  if (hooks_.holdRecorded && hooks_.holdRecorded()) return;
  // Set before the refresh: one that fails is logged once and not tried again for this place.
  followed_ = current;

  std::string line = "this helper's bundle moved from " + startPath_ + " to " + *current + " while it ran; ";
  std::expected<std::string, std::string> refreshed =
      hooks_.refreshLauncherLink ? hooks_.refreshLauncherLink(*current)
                                 : std::unexpected(std::string("the launcher link cannot be refreshed here"));
  if (!refreshed) {
    line += "mcp launcher link not refreshed: " + refreshed.error();
  } else {
    auto target = hooks_.launcherLinkTarget ? hooks_.launcherLinkTarget() : std::nullopt;
    line += "mcp launcher link " + *refreshed + " \u2192 " + target.value_or("?") +
            ". Other paths still name the old place until the helper restarts.";
  }
  Log::write(line);
}

std::optional<std::string> HelperBundle::wikiConnectRefusal(std::string_view client,
                                                            std::optional<std::string> movedTo) const {
  if (client != "wiki") return std::nullopt;
  if (!movedTo) movedTo = movedPlace();
  if (!movedTo) return std::nullopt;
  Log::write("mcp.connect wiki refused: this helper's bundle moved to " + *movedTo + " while it ran");
  return std::string(yorv::YorvCopy::wikiMoved);
}

std::optional<std::string> HelperBundle::followed() const {
  std::lock_guard g(lock_);
  return followed_;
}

}  // namespace helper
