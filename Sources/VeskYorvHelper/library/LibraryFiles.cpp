/*
 * Creates folder chains, cleans up paths as plain text, and renames without replacing, reporting
 * failures of the file-system steps with an error number the caller can act on.
 */
#include "library/LibraryFiles.hpp"

#include "FileReplace.hpp"
#include "Files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace helper::libraryfiles {

YorvResult<> makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return yorvFail("no folder was named", EINVAL);
  std::size_t at = 0;
  for (;;) {
    // Searching from at + 1 skips a leading slash. For "/a/b" the parts are "/a" and then "/a/b",
    // so parents are made before their children.
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      int e = errno;
      return yorvFail("could not create " + part + ": " + platform::errnoText(e), e);
    }
    if (at == std::string::npos) break;
  }
  struct stat st{};
  // EEXIST is also what mkdir reports when a plain file has the name, so only this check proves
  // that the result is a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return yorvFail(path + " is not a folder", ENOTDIR);
  return {};
}

std::string standardized(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes the end itself, where a trailing slash leaves one empty piece that is
  // skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    // At the root ".." has nothing to remove and is dropped, so "/a/../../b" becomes "/b".
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

YorvResult<> moveNoReplace(const std::string& from, const std::string& to) {
  if (int e = platform::renameNoReplace(AT_FDCWD, from, AT_FDCWD, to); e != 0)
    return yorvFail("could not move " + from + " to " + to + ": " + platform::errnoText(e), e);
  return {};
}

}  // namespace helper::libraryfiles
