/*
 * Owns the runtime's side passes and passes orphan handling and cancelling on to each; it also
 * answers the entities requests. Four passes are reached through ScheduledPass pointers and
 * entities by its own calls, so a new scheduled pass must be added to both lists below.
 */
#include "runtime/SidePasses.hpp"

#include "passes/EntitiesControl.hpp"
#include "passes/SidePassContracts.hpp"
#include "runtime/RuntimeCore.hpp"

#include "core/AppHome.hpp"

namespace helper {

RuntimeSidePasses::RuntimeSidePasses(RuntimeCore& core, std::function<yorv::YorvLibraryMode()> mode)
    : boardDrain(),
      cacheWarn(CacheWarnContract::spec()),
      prSync(PRSyncContract::spec()),
      chatgptAPI(ChatGPTAPIContract::spec([] { return AppHome::root(); })),
      entities(),
      core_(core),
      mode_(std::move(mode)) {}

void RuntimeSidePasses::reconcileOrphans() {
  // The cast on the first element fixes the list's type; the other pointers then convert to it.
  for (ScheduledPass* pass : {static_cast<ScheduledPass*>(&boardDrain), &cacheWarn, &prSync, &chatgptAPI})
    (void)pass->reconcileOrphan();
  entities.reconcileOrphan();
}

void RuntimeSidePasses::cancelPasses() {
  for (ScheduledPass* pass : {static_cast<ScheduledPass*>(&boardDrain), &cacheWarn, &prSync, &chatgptAPI})
    (void)pass->cancel();
}

void RuntimeSidePasses::cancelAll() {
  cancelPasses();
  entities.cancel();
}

std::expected<yorv::YorvEntitiesReport, std::string> RuntimeSidePasses::entitiesControl(
    yorv::YorvOp op, const std::optional<std::string>& value) {
  // The mode is asked for before the queue is entered, and counts as managed when no function was
  // given.
  const yorv::YorvLibraryMode mode = mode_ ? mode_() : yorv::YorvLibraryMode::managed;
  return core_.queue().syncResult([&] {
    return EntitiesControl::answer(op, value, {core_.appHome(), mode, entities, core_.environment().pid, core_.now()});
  });
}

}  // namespace helper
