/*
 * Resolves an absolute path name by name on held descriptors and, separately, tells which mount a
 * descriptor lies on. The walk keeps two stacks: the names still ahead, and the folders held so
 * far, the last of which is where the next name is looked up. A link puts its target's names on
 * the first stack; a folder goes on the second and is then judged; anything else ends the walk.
 */
#include "PathWalk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <utility>

namespace platform {

namespace {

// Links followed on one walk before it counts as a loop (as the kernel's).
constexpr int linkLimit = 40;

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

PathWalkStop failedAt(std::string at, int error) {
  return {PathWalkStop::Why::failed, error, std::move(at), {}};
}

// The target of the link held by an O_PATH descriptor, read through the
// descriptor itself, so it is the link that was examined.
std::optional<std::string> linkTarget(int link, const struct stat& st) {
  // The buffer is two bytes larger than the reported size, so a result that fills it may have been
  // cut and is refused. A size of 5 gives 7 bytes; a size of 0 gives 257.
  std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::vector<std::string> pathNames(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::expected<WalkedPath, PathWalkStop> walkPath(const std::string& path, const FolderJudge& judge) {
  if (path.empty() || path.front() != '/') return std::unexpected(failedAt(path, EINVAL));
  WalkedPath out;
  std::vector<std::string> ahead;  // the names still to walk, the next last
  // Pushed in reverse, so that the next name sits at the back: with c still ahead, a target x/y
  // leaves c, y, x, and x is taken first.
  const auto push = [&ahead](const std::string& names) {
    const auto pieces = pathNames(names);
    ahead.insert(ahead.end(), pieces.rbegin(), pieces.rend());
  };
  // Judges the folder just reached; it ends the path when nothing follows.
  const auto judged = [&]() -> std::optional<PathWalkStop> {
    if (!judge) return std::nullopt;
    // A trailing "." does not move the walk, so for /a/. the folder a is already judged as the
    // last.
    bool last = true;
    for (const auto& name : ahead)
      if (name != ".") last = false;
    if (auto reason = judge(out.folders.back(), last))
      return PathWalkStop{PathWalkStop::Why::judged, 0, out.folders.back().path, std::move(*reason)};
    return std::nullopt;
  };
  const auto atRoot = [&]() -> std::expected<void, PathWalkStop> {
    // An absolute link target starts the walk over: the folders held are dropped, and "/" is
    // opened and judged again.
    out.folders.clear();
    WalkedPlace root{Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.st) != 0) return std::unexpected(failedAt("/", errno));
    out.folders.push_back(std::move(root));
    if (auto stop = judged()) return std::unexpected(std::move(*stop));
    return {};
  };
  push(path);
  if (auto started = atRoot(); !started) return std::unexpected(started.error());
  int links = 0;
  while (!ahead.empty()) {
    const std::string name = std::move(ahead.back());
    ahead.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // The folder above one walked was walked before it.
      if (out.folders.size() > 1) out.folders.pop_back();
      continue;
    }
    const std::string at = joined(out.folders.back().path, name);
    // O_PATH with O_NOFOLLOW holds a link itself rather than what it points to, so the owner check
    // and the reading of the target concern the same link.
    WalkedPlace next{Descriptor(::openat(out.folders.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)),
                     {}, at};
    if (!next.fd.valid() || ::fstat(next.fd.get(), &next.st) != 0) return std::unexpected(failedAt(at, errno));
    if (S_ISLNK(next.st.st_mode)) {
      if (next.st.st_uid != ::getuid() && next.st.st_uid != 0)
        return std::unexpected(PathWalkStop{PathWalkStop::Why::anotherUsers, EPERM, at, {}});
      // The count runs over the whole walk, restarts included: the 40th link is followed, the 41st
      // stops it.
      if (++links > linkLimit) return std::unexpected(PathWalkStop{PathWalkStop::Why::tooManyLinks, ELOOP, at, {}});
      const auto target = linkTarget(next.fd.get(), next.st);
      if (!target) return std::unexpected(failedAt(at, errno != 0 ? errno : ENAMETOOLONG));
      if (target->empty()) return std::unexpected(failedAt(at, ENOENT));
      // Pushed before any restart, because judging "/" looks at the names ahead to tell whether
      // the path ends there. A relative target goes on from the folder holding the link, which is
      // still the last one held.
      push(*target);
      if (target->front() == '/')
        if (auto restarted = atRoot(); !restarted) return std::unexpected(restarted.error());
      continue;
    }
    if (S_ISDIR(next.st.st_mode)) {
      out.folders.push_back(std::move(next));
      if (auto stop = judged()) return std::unexpected(std::move(*stop));
      continue;
    }
    // Anything else ends the path, or stands where a folder is named.
    bool last = true;
    for (const auto& rest : ahead)
      if (rest != ".") last = false;
    if (!last) return std::unexpected(failedAt(at, ENOTDIR));
    out.file = std::move(next);
    return out;
  }
  // Reached when the names run out on a folder, so file stays empty.
  return out;
}

int openHeldFolder(int heldFolder) { return ::openat(heldFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::optional<MountOf> mountOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0) {
    MountOf out;
    out.device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    // The mask tells which fields the kernel filled in; without this bit the id stays empty.
    if ((sx.stx_mask & STATX_MNT_ID) != 0) out.id = sx.stx_mnt_id;
    return out;
  }
  // A kernel without statx at all: the device alone.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return MountOf{std::nullopt, st.st_dev};
}

bool sameMount(const MountOf& a, const MountOf& b) {
  // If either id is missing, both sides fall back to the device, since an id cannot be compared
  // with a device.
  if (a.id && b.id) return *a.id == *b.id;
  return a.device == b.device;
}

}  // namespace platform
