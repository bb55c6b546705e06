#include "queues/LocalNotifications.hpp"

#include <vector>

namespace shell {

LocalNotifications& LocalNotifications::center() {
  // Never destroyed: observers held by other process-wide objects take
  // themselves off as those end, in whatever order exit runs them.
  static auto* center = new LocalNotifications;
  return *center;
}

LocalNotifications::Token LocalNotifications::addObserver(std::string name, std::function<void()> block) {
  return addObserver(std::move(name), [block = std::move(block)](const UserInfo&) { block(); });
}

LocalNotifications::Token LocalNotifications::addObserver(std::string name,
                                                          std::function<void(const UserInfo&)> block) {
  Token token = next_++;
  observers_.emplace(token, Entry{std::move(name), std::move(block)});
  return token;
}

void LocalNotifications::removeObserver(Token token) { observers_.erase(token); }

void LocalNotifications::post(std::string_view name, const UserInfo& userInfo) {
  // An observer may add or remove observers while it runs: call a snapshot.
  std::vector<std::function<void(const UserInfo&)>> blocks;
  for (const auto& [token, entry] : observers_)
    if (entry.name == name) blocks.push_back(entry.block);
  for (auto& block : blocks) block(userInfo);
}

}  // namespace shell
