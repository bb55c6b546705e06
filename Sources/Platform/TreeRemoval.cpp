/*
 * Splits a path into its parent folder and last name, opens the parent, and deletes the entry
 * relative to that descriptor. A folder is emptied depth first by recursion and then removed by
 * its parent's descriptor. The result is empty on success and otherwise a text naming the entry
 * and the system error. The first failure ends the walk, and whatever was deleted before it stays
 * deleted.
 */
#include "TreeRemoval.hpp"

#include "Files.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

std::optional<std::string> emptyFolder(int fd, const std::string& shown, int depth) {
  // The top folder is depth 0, so folders down to 256 levels below it are entered. Each level
  // keeps one descriptor open during the recursion.
  if (depth > 256) return shown + ": too deeply nested";
  // closedir closes the descriptor given to fdopendir, so the listing takes a duplicate and fd
  // stays usable for the calls below.
  int listFd = ::dup(fd);
  if (listFd < 0) return shown + ": " + errnoText(errno);
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(listFd);
    return shown + ": " + errnoText(e);
  }
  // All names are read before anything is deleted, so the listing never runs over a changing
  // folder, and the stream is closed before recursing.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  for (const auto& n : names) {
    struct stat st{};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already in the wanted state; the unlink calls
      // treat ENOENT the same way.
      if (errno == ENOENT) continue;
      return shown + "/" + n + ": " + errnoText(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // If the entry was swapped for a link after fstatat, O_NOFOLLOW makes the open fail instead
      // of leading outside the tree.
      int child = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return shown + "/" + n + ": " + errnoText(errno);
      auto failed = emptyFolder(child, shown + "/" + n, depth + 1);
      ::close(child);
      if (failed) return failed;
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return shown + "/" + n + ": " + errnoText(errno);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return shown + "/" + n + ": " + errnoText(errno);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> removeTreeAt(int parentFd, const std::string& name) {
  struct stat st{};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<std::string>(name + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) return name + ": " + errnoText(errno);
    return std::nullopt;
  }
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return name + ": " + errnoText(errno);
  auto failed = emptyFolder(fd, name, 0);
  ::close(fd);
  if (failed) return failed;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return name + ": " + errnoText(errno);
  return std::nullopt;
}

std::optional<std::string> removeTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/a/b//" becomes parent "/a" and name "b", "/x" becomes "/" and "x", and plain "x" is looked
  // up in ".". "/" keeps its only slash, gives an empty name and is refused below.
  auto slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path + ": not a removable name";
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return errno == ENOENT ? std::nullopt : std::optional<std::string>(parent + ": " + errnoText(errno));
  auto failed = removeTreeAt(parentFd, name);
  ::close(parentFd);
  // The failure text already starts with the entry's name, so only the parent goes in front.
  if (failed) return parent + "/" + *failed;
  return std::nullopt;
}

}  // namespace platform
