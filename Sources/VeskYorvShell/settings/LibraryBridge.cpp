#include "settings/LibraryBridge.hpp"

#include "Files.hpp"

#include <vector>

namespace shell {

namespace {

const char* kTail = ", and this copy would leave the Mac unencrypted. Choose a folder on this Mac or on a drive you plug in";

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

std::optional<std::string> LibraryBridge::cloudReason(const std::string& destination, const std::string& home,
                                                      const IsUbiquitous& isUbiquitous) {
  std::vector<std::string> candidates{destination};
  if (auto real = platform::realPath(destination)) candidates.push_back(*real);
  const std::string roots[] = {home + "/Library/Mobile Documents", home + "/Library/CloudStorage"};
  for (const auto& c : candidates)
    for (const auto& r : roots)
      if (under(c, r)) return destination + " is synced to the cloud" + kTail;
  if (destination.size() > 1 && isUbiquitous) {
    std::string current = destination;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    while (!current.empty() && current != "/") {
      if (isUbiquitous(current)) return current + " is synced to iCloud" + kTail;
      if (current == home) break;
      auto slash = current.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      current = current.substr(0, slash);
    }
  }
  return std::nullopt;
}

}  // namespace shell
