// What the library pages decide about folders the user picks.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace shell {

struct LibraryBridge {
  // Whether a folder is a cloud-synchronised item. Linux has no such folder
  // attribute: the default answers no.
  using IsUbiquitous = std::function<bool(const std::string& folder)>;
  static bool neverUbiquitous(const std::string&) { return false; }

  // Nothing for a local folder; a refusal asking for a folder on this
  // computer or a plugged-in drive when the destination, or its resolved
  // path, lies under the home's cloud-storage folders, or any folder up its
  // path is a cloud item.
  static std::optional<std::string> cloudReason(const std::string& destination, const std::string& home,
                                                const IsUbiquitous& isUbiquitous = neverUbiquitous);
};

}  // namespace shell
