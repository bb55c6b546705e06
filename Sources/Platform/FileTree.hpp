// Walking and removing a folder's tree through descriptors, never following a
// symbolic link: a link is reported (and removed) as the link itself, and a
// folder that was swapped for a link while it was being looked at is refused
// rather than entered.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A folder's identity: what a later step checks it still has.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct TreeEntry {
  enum class Kind { directory, symlink, regular, other };
  std::string path;      // the root + "/" + relative
  std::string relative;  // the path below the root, "/"-separated
  Kind kind = Kind::other;
  std::int64_t size = 0;       // st_size
  std::int64_t allocated = 0;  // st_blocks × 512
  mode_t mode = 0;
};

// What the walk does after an entry: a directory is entered unless `skip`.
enum class WalkStep { enter, skip };

// Walks the tree below `root` (the root itself is not reported), depth first,
// the entries of each folder in ascending byte order of their names. An entry
// that cannot be examined, or a folder that cannot be opened or listed, is
// reported to `failed` with its path and errno, and the walk goes on. Fails
// (with errno) only when the root itself cannot be opened as a folder without
// following a link.
std::expected<void, int> walkTree(const std::string& root, const std::function<WalkStep(const TreeEntry&)>& visit,
                                  const std::function<void(const std::string& path, int err)>& failed);

// Opens an absolute path as a folder from "/" one component at a time, none of
// them a link (O_DIRECTORY|O_NOFOLLOW); the descriptor (O_RDONLY, close on
// exec) or errno. ELOOP or ENOTDIR when a component is a link.
std::expected<int, int> openDirectoryNoFollow(const std::string& absolutePath);

// Opens an absolute path as a folder through walkPath (PathWalk.hpp): a link
// met on the way is followed only when this user or root owns it: another
// user's link (one planted in a shared sticky folder) may lead anywhere,
// into this user's own files too. The descriptor (O_RDONLY, close on exec)
// or errno: EPERM for another user's link, ELOOP past 40 links, ENOTDIR
// where a file stands.
std::expected<int, int> openDirectoryThroughOwnLinks(const std::string& absolutePath);

// One entry a pruning left in place, and why.
struct LeftEntry {
  enum class Why { asked, anotherUser, anotherDisk, failed };
  std::string path;
  Why why = Why::failed;
  std::string reason;  // `asked`: the caller's words
  int error = 0;       // `failed`: errno
};

// What a pruning did: how many entries it deleted, and each one it left.
struct Pruned {
  std::int64_t removed = 0;
  std::vector<LeftEntry> left;
};

// Deletes what is inside the folder held by `folder` (which stays), depth
// first, links unlinked and never followed, and goes on past what it cannot
// delete. `keep` is asked about every entry before anything is done to it,
// with its path below the folder ("/"-separated), its status (not
// following a link) and, for a folder, its descriptor (else -1); an entry it
// gives a reason for stays whole. Left in place too, each reported once: an
// entry of another user's, a folder on another file system (the walk never
// crosses a mount point), and whatever could not be deleted; the folders
// holding them stay, unreported. Another mount is told by its mount id
// (mountOf), so a bind mount of the same file system is one too. `path`
// names the folder in the report.
Pruned pruneFolder(
    int folder, const std::string& path,
    const std::function<std::optional<std::string>(const std::string& relative, const struct stat& st, int folder)>&
        keep);

// The identity of the folder at an absolute path, opened as above.
std::expected<FileIdentity, int> directoryIdentity(const std::string& absolutePath);

// Deletes the folder at an absolute path and everything below it: opened as
// above, it must still have `expected` (when given); its contents go depth
// first with unlinkat, links unlinked and never followed, another mount
// (mountOf: a bind mount too) never entered; the folder itself last. Stops
// at the first failure: "<path>: <errno text>", or "<path>: another file
// system is mounted there"; what remains stays in place.
std::expected<void, std::string> removeTree(const std::string& absolutePath,
                                            std::optional<FileIdentity> expected = std::nullopt);

}  // namespace platform
