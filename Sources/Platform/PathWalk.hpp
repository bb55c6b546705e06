// The one walk of a path as the kernel resolves it, on descriptors: from "/"
// one name at a time, "." staying, ".." stepping back along the folders
// walked, a link followed only when this user or root owns it (another
// user's, planted in a shared sticky folder, may lead anywhere), at most 40
// links. Each folder is judged as it is held, so what is judged is what the
// caller then uses, with no moment between a path's check and its use.
#pragma once
#include "Descriptor.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One folder or file the walk holds: a descriptor opened with O_PATH (it
// reads nothing; reopen "." through it to list a folder), its status and
// the path it was reached by, links resolved.
struct WalkedPlace {
  Descriptor fd;
  struct stat st {};
  std::string path;
};

// Why a walk stopped short.
struct PathWalkStop {
  enum class Why {
    failed,        // `error`: ENOENT, ENOTDIR (a file where a folder is named), EINVAL (not a full path), ...
    anotherUsers,  // `at` is a link another user owns
    tooManyLinks,
    judged,        // the judge gave `reason` about the folder at `at`
  };
  Why why = Why::failed;
  int error = 0;
  std::string at;
  std::string reason;
};

// What a path leads to: the folders from "/" to it, each held ("/" first;
// the last is the path's own folder when it leads to one), and the file
// when it leads to something else.
struct WalkedPath {
  std::vector<WalkedPlace> folders;
  std::optional<WalkedPlace> file;
};

// Asked about every folder as the walk reaches it (`last`: the path ends
// there), "/" first; a reason stops the walk.
using FolderJudge = std::function<std::optional<std::string>(const WalkedPlace& folder, bool last)>;

// Walks the absolute path `path`. A link's folder is judged before the link
// is followed, as every folder passed through is.
std::expected<WalkedPath, PathWalkStop> walkPath(const std::string& path, const FolderJudge& judge = {});

// The names of a path in order, empty ones dropped ("/a//b/" is a, b).
std::vector<std::string> pathNames(const std::string& path);

// The folder held by an O_PATH descriptor, opened again for reading (to
// list it); -1 with errno on failure.
int openHeldFolder(int heldFolder);

// Which mount a file open at `fd` lies on: its mount id where the kernel
// tells it (statx STATX_MNT_ID, so a bind mount of the same file system is
// told apart), else its device.
struct MountOf {
  std::optional<std::uint64_t> id;
  dev_t device = 0;
};
std::optional<MountOf> mountOf(int fd);
// Whether two files lie on one mount: by mount id where both have one.
bool sameMount(const MountOf& a, const MountOf& b);

}  // namespace platform
