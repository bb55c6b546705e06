#include "product/AppHomePath.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "TextFields.hpp"
#include "YorvNames.hpp"
#include "YorvSelfTestHome.hpp"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

// Kept to the very end: a thread of the shell may still log (and so ask for
// the app home) while the process exits.
struct RootState {
  std::mutex lock;
  std::optional<std::string> computed;
  std::optional<std::string> forTesting;
};

RootState& rootState() {
  static RootState* state = new RootState;
  return *state;
}

std::string compute() {
  if (auto o = yorv::YorvSelfTestHome::appHomeOverride(yorv::YorvSelfTestHome::currentEnvironment())) {
    if (o->empty() || o->front() != '/') {
      // A relative override would land in whatever folder the shell started
      // in; a test build stops rather than guess.
      std::string line = "app home refused: VESK_YORV_APP_HOME (" + *o + ") is not an absolute path\n";
      (void)!::write(2, line.data(), line.size());
      std::_Exit(78);
    }
    return std::string(platform::withoutTrailingSlashes(*o));
  }
  return std::string(platform::withoutTrailingSlashes(platform::applicationSupportDirectory())) + "/" + yorv::YorvNames::bundleID();
}

}  // namespace

std::string AppHomePath::root() {
  auto& state = rootState();
  std::lock_guard g(state.lock);
  if (state.forTesting) return *state.forTesting;
  if (!state.computed) state.computed = compute();
  return *state.computed;
}

std::string AppHomePath::shellLock() {
  const std::string run = root() + "/run";
  (void)platform::makeDirectories(run);
  return run + "/shell.lock";
}

void AppHomePath::useRootForTesting(std::optional<std::string> root) {
  auto& state = rootState();
  std::lock_guard g(state.lock);
  state.forTesting = std::move(root);
}

std::string AppHomePath::configFolder() { return platform::configDirectory() + "/" + yorv::YorvNames::bundleID(); }

}  // namespace shell
