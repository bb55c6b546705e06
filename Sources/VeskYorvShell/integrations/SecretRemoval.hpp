// The line that takes one of this app's secret items out by hand, for the
// store this computer keeps them in: the secret service's own tool, or the
// file store's file.
#pragma once
#include <optional>
#include <string>

namespace shell {

struct SecretRemoval {
  // Nothing when the item is a file of the file store that is not there.
  static std::optional<std::string> hint(const std::string& service, const std::string& account);
  // The same line whether or not the item is there.
  static std::string line(const std::string& service, const std::string& account);
};

}  // namespace shell
