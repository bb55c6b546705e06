#include "service/KeyringWatch.hpp"

#include "Dispatch.hpp"
#include "mcp/MCPCredential.hpp"

namespace helper {

void KeyringWatch::start() {
  std::weak_ptr<KeyringWatch> weak = weak_from_this();
  // The watch's own thread only hands the change to the queue, so that a
  // restart of the web process never holds up the bus, nor a stop the watch.
  // The core outlives the watch, whose thread ends before this family does.
  RuntimeCore* core = &core_;
  watch_ = platform::watchSecretServiceCollections([weak, core] {
    core->queue().async(
        platform::SerialQueue::weakly<KeyringWatch>(weak, [](KeyringWatch& w) { w.keyringChangedLocked(); }));
  });
}

void KeyringWatch::keyringChangedLocked() {
  const auto locked = MCPCredential::locked();
  if (locked.empty() || !registry_.webRunning()) return;
  std::string readable;
  for (auto client : locked) {
    auto stored = MCPCredential::readStored(client, false);
    if (stored)
      readable += (readable.empty() ? "" : ", ") + std::string(yorv::rawValue(client));
  }
  if (readable.empty()) return;
  core_.log("the keyring was unlocked; " + readable + " can be read now");
  if (auto restarted = registry_.restartForRegistryLocked("keyring unlocked"); !restarted)
    core_.log("the registry was not republished after the keyring was unlocked: " + restarted.error());
  (void)MCPCredential::publishStatus("keyring unlocked", core_.environment().helperBuild);
}

}  // namespace helper
