/*
 * Runs each task on its own detached thread, so tasks can overlap and finish out of order.
 */
#include "queues/GlobalQueue.hpp"

#include "queues/MainTimer.hpp"

#include <thread>

namespace shell {

void GlobalQueue::post(Task task) {
  std::thread([task = std::move(task)] { runCaught(task, "user-initiated queue"); }).detach();
}

std::shared_ptr<Executor> GlobalQueue::userInitiated() {
  static const std::shared_ptr<Executor> queue = std::make_shared<GlobalQueue>();
  return queue;
}

}  // namespace shell
