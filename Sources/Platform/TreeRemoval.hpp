// Removing a folder and everything below it by descriptor: each folder is
// opened without following links and emptied through its own descriptor, so
// a link met on the way is removed, never followed.
#pragma once
#include <optional>
#include <string>

namespace platform {

// Removes `path` (a folder with its contents, a file or a link). Nothing when
// the path is gone afterwards (also when it never existed), else why not.
std::optional<std::string> removeTree(const std::string& path);

// The same for the entry `name` of the folder open at `parentFd`.
std::optional<std::string> removeTreeAt(int parentFd, const std::string& name);

}  // namespace platform
