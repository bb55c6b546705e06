/*
 * Lists, walks, prunes and deletes folder trees by keeping a descriptor for each open folder and
 * reaching its entries by name relative to that descriptor. The three recursions share one
 * pattern: list the names, take each entry's status, open a subfolder without following a link,
 * and compare device and inode before and after opening. They differ in how they treat trouble:
 * the walk reports it to a callback, pruning records it and goes on, and full removal stops at
 * once. The two deleting recursions also carry the mount they started on and refuse to enter
 * another one. No state outlives a call.
 */
#include "FileTree.hpp"

#include "Descriptor.hpp"
#include "Files.hpp"
#include "PathWalk.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// The names in the folder at `fd` (which stays open), sorted; errno on failure.
std::expected<std::vector<std::string>, int> listNames(int fd) {
  // closedir closes the descriptor its stream owns, so the stream gets a duplicate and the
  // caller's `fd` survives. A duplicate shares its read position with the original, so the stream
  // is rewound before reading; otherwise a folder listed once already could look empty.
  int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(copy);
    return std::unexpected(e);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before every call, since work in the loop body may set it.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  // A listing that broke off midway is dropped whole, so a caller never takes part of a folder for
  // all of it.
  if (e != 0) return std::unexpected(e);
  std::sort(names.begin(), names.end());
  return names;
}

TreeEntry::Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return TreeEntry::Kind::directory;
  if (S_ISLNK(mode)) return TreeEntry::Kind::symlink;
  if (S_ISREG(mode)) return TreeEntry::Kind::regular;
  return TreeEntry::Kind::other;
}

// Visits a folder before its contents and calls itself for each subfolder, whose descriptor stays
// open while the levels below run. Unlike emptyFolder and pruneInto it compares no mounts, so it
// also enters file systems mounted below the root.
void walkFolder(int fd, const std::string& path, const std::string& relative,
                const std::function<WalkStep(const TreeEntry&)>& visit,
                const std::function<void(const std::string&, int)>& failed) {
  auto names = listNames(fd);
  if (!names) {
    failed(path, names.error());
    return;
  }
  for (const auto& name : *names) {
    TreeEntry e;
    e.path = path + "/" + name;
    // With root "/r", entry "b" in folder "a" gets relative "a/b" and path "/r/a/b"; directly
    // under the root the relative path is just the name, with no leading slash.
    e.relative = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(e.path, errno);
      continue;
    }
    e.kind = kindOf(st.st_mode);
    e.size = st.st_size;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse file can have less allocated than its size.
    e.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    e.mode = st.st_mode;
    // `visit` stands first in the condition so that it runs for every entry examined, not just
    // folders; its answer matters only for a folder.
    if (visit(e) == WalkStep::skip || e.kind != TreeEntry::Kind::directory) continue;
    Descriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) {
      failed(e.path, errno);
      continue;
    }
    struct stat again {};
    if (::fstat(child.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      failed(e.path, ESTALE);  // swapped while it was being looked at
      continue;
    }
    walkFolder(child.get(), e.path, e.relative, visit, failed);
  }
}

std::string describe(const std::string& path, int err) { return path + ": " + errnoText(err); }

constexpr const char* anotherMount = "another file system is mounted there";

// Deletes everything inside the folder at `fd`, which lies on `mount`.
std::expected<void, std::string> emptyFolder(int fd, const std::string& path, const MountOf& mount) {
  // The names are all read before anything is deleted, so deletions cannot disturb the listing. An
  // entry added later is not in the list and makes the folder's own removal fail as not empty.
  auto names = listNames(fd);
  if (!names) return std::unexpected(describe(path, names.error()));
  for (const auto& name : *names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already in the wanted state.
      if (errno == ENOENT) continue;
      return std::unexpected(describe(child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      Descriptor sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return std::unexpected(describe(child, errno));
      struct stat again {};
      if (::fstat(sub.get(), &again) != 0) return std::unexpected(describe(child, errno));
      if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return std::unexpected(describe(child, ESTALE));
      // Device and inode cannot reveal a bind mount of the same file system, so the mount itself
      // is compared, before anything inside is touched.
      const auto subMount = mountOf(sub.get());
      if (!subMount) return std::unexpected(describe(child, errno));
      if (!sameMount(*subMount, mount)) return std::unexpected(child + ": " + anotherMount);
      // The starting mount is passed down unchanged. The error already names the deeper path, so
      // it goes up as it is.
      if (auto r = emptyFolder(sub.get(), child, mount); !r) return r;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(describe(child, errno));
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      return std::unexpected(describe(child, errno));
    }
  }
  return {};
}

// The descriptor of the folder holding the last component, and that name.
std::expected<std::pair<int, std::string>, int> openParentNoFollow(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::unexpected(EINVAL);
  auto parts = pathNames(absolutePath);
  // A ".." would climb out of the folder just opened, so such names are refused instead of
  // resolved.
  for (const auto& p : parts)
    if (p == "." || p == "..") return std::unexpected(EINVAL);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // For "/" there is no last component: the root's own descriptor comes back with an empty name,
  // and callers must test for that.
  if (parts.empty()) return std::pair<int, std::string>{fd, std::string()};
  // Stops before the last component: for the parts a, b, c it opens a, then b, and returns b's
  // descriptor with "c". Each step closes the folder before it, so one descriptor is held between
  // steps.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(e);
    fd = next;
  }
  // The descriptor is returned raw, and the caller must take ownership of it.
  return std::pair<int, std::string>{fd, parts.back()};
}

}  // namespace

std::expected<void, int> walkTree(const std::string& root, const std::function<WalkStep(const TreeEntry&)>& visit,
                                  const std::function<void(const std::string& path, int err)>& failed) {
  Descriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  // Trouble below this point reaches only `failed`; even a root that opens but cannot be listed
  // still counts as success here.
  walkFolder(fd.get(), root, "", visit, failed);
  return {};
}

std::expected<int, int> openDirectoryNoFollow(const std::string& absolutePath) {
  auto parent = openParentNoFollow(absolutePath);
  if (!parent) return std::unexpected(parent.error());
  Descriptor p(parent->first);
  if (parent->second.empty()) {
    // Released so that `p` does not close the descriptor now handed to the caller.
    int fd = p.release();
    return fd;
  }
  int fd = ::openat(p.get(), parent->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> openDirectoryThroughOwnLinks(const std::string& absolutePath) {
  auto walked = walkPath(absolutePath);
  if (!walked) return std::unexpected(walked.error().error);
  if (walked->file) return std::unexpected(ENOTDIR);
  // Opened from the descriptor the walk ended on, not by the path, so the links already judged are
  // not resolved a second time.
  const int fd = openHeldFolder(walked->folders.back().fd.get());
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

namespace {

using KeepAsk = std::function<std::optional<std::string>(const std::string&, const struct stat&, int)>;

// Adds to `out` and returns no error: each failure becomes an entry in `out.left` and the loop
// goes on to the next name.
void pruneInto(int fd, const std::string& path, const std::string& relative, const MountOf& mount,
               const KeepAsk& keep, Pruned& out) {
  auto names = listNames(fd);
  if (!names) {
    out.left.push_back({path, LeftEntry::Why::failed, {}, names.error()});
    return;
  }
  for (const auto& name : *names) {
    const std::string child = path + "/" + name;
    const std::string below = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry already gone counts neither as removed nor as left.
      if (errno != ENOENT) out.left.push_back({child, LeftEntry::Why::failed, {}, errno});
      continue;
    }
    // Tested before `keep`, which is therefore not asked about another user's entry. Such a folder
    // is not entered, so this user's files inside it stay too.
    if (st.st_uid != ::getuid()) {
      out.left.push_back({child, LeftEntry::Why::anotherUser, {}, 0});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (auto reason = keep(below, st, -1)) out.left.push_back({child, LeftEntry::Why::asked, *reason, 0});
      else if (::unlinkat(fd, name.c_str(), 0) == 0) ++out.removed;
      else if (errno != ENOENT) out.left.push_back({child, LeftEntry::Why::failed, {}, errno});
      continue;
    }
    Descriptor sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat again {};
    if (!sub.valid() || ::fstat(sub.get(), &again) != 0) {
      out.left.push_back({child, LeftEntry::Why::failed, {}, errno});
      continue;
    }
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      out.left.push_back({child, LeftEntry::Why::failed, {}, ESTALE});  // swapped while it was being looked at
      continue;
    }
    // Another mount, a bind mount of the same file system included, is
    // never entered: what is there is not in this folder.
    const auto subMount = mountOf(sub.get());
    // A folder whose mount cannot be determined is treated like one on another mount and left
    // alone.
    if (!subMount || !sameMount(*subMount, mount)) {
      out.left.push_back({child, LeftEntry::Why::anotherDisk, {}, 0});
      continue;
    }
    // `keep` gets the status read from the opened folder, and a descriptor it may use only during
    // the call, since `sub` still owns it.
    if (auto reason = keep(below, again, sub.get())) {
      out.left.push_back({child, LeftEntry::Why::asked, *reason, 0});
      continue;
    }
    // Tells whether the recursion left anything. If 2 entries were left before and 3 after, the
    // third explains why the folder cannot go; if still 2, a failed removal needs its own report.
    const std::size_t before = out.left.size();
    pruneInto(sub.get(), child, below, mount, keep, out);
    // A folder still holding what was left stays with it, unreported.
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) ++out.removed;
    else if (out.left.size() == before) out.left.push_back({child, LeftEntry::Why::failed, {}, errno});
  }
}

}  // namespace

Pruned pruneFolder(int folder, const std::string& path, const KeepAsk& keep) {
  Pruned out;
  const auto mount = mountOf(folder);
  if (!mount) {
    out.left.push_back({path, LeftEntry::Why::failed, {}, errno});
    return out;
  }
  pruneInto(folder, path, "", *mount, keep, out);
  return out;
}

std::expected<FileIdentity, int> directoryIdentity(const std::string& absolutePath) {
  auto fd = openDirectoryNoFollow(absolutePath);
  if (!fd) return std::unexpected(fd.error());
  Descriptor held(*fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return std::unexpected(errno);
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<void, std::string> removeTree(const std::string& absolutePath, std::optional<FileIdentity> expected) {
  auto parent = openParentNoFollow(absolutePath);
  if (!parent) return std::unexpected(describe(absolutePath, parent.error()));
  Descriptor p(parent->first);
  const std::string name = parent->second;
  // The root directory has no parent entry to unlink, so it is refused before anything is opened
  // for deletion.
  if (name.empty()) return std::unexpected(describe(absolutePath, EBUSY));
  Descriptor top(::openat(p.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return std::unexpected(describe(absolutePath, errno));
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return std::unexpected(describe(absolutePath, errno));
  // The identity is read from the open descriptor that is emptied below, so the folder checked and
  // the folder emptied are the same one whatever happens to its name.
  if (expected && (st.st_dev != expected->device || st.st_ino != expected->inode))
    return std::unexpected(absolutePath + ": it is no longer the folder that was checked");
  const auto topMount = mountOf(top.get());
  const auto parentMount = mountOf(p.get());
  if (!topMount || !parentMount) return std::unexpected(describe(absolutePath, errno));
  // A folder on a different mount than its parent is itself a mount point; it is refused here,
  // before any of its contents are deleted.
  if (!sameMount(*topMount, *parentMount)) return std::unexpected(absolutePath + ": " + anotherMount);
  if (auto r = emptyFolder(top.get(), absolutePath, *topMount); !r) return r;
  // The name must still lead to the folder just emptied.
  struct stat now {};
  if (::fstatat(p.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(describe(absolutePath, errno));
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::unexpected(absolutePath + ": it is no longer the folder that was checked");
  // Removes the name from the parent, which is why `p` is held throughout. This works only on an
  // empty folder, so something added meanwhile makes it fail and stay.
  if (::unlinkat(p.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(describe(absolutePath, errno));
  return {};
}

}  // namespace platform
