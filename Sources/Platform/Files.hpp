// Small file helpers shared by every program. Writers that must be crash-safe
// use replaceFile (FileReplace.hpp), not these.
#pragma once
#include "Accounts.hpp"
#include "DescriptorWait.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <mutex>
#include <string_view>
#include <vector>

namespace platform {

// What a walk holds and where it stopped (PathWalk.hpp).
struct PathWalkStop;
struct WalkedPath;
struct WalkedPlace;

// Why a file was not read.
enum class ReadRefusal { missing, link, notPlainFile, tooLarge, unreadable };
// What a refusal says after the file's path in a sentence ("is a link").
std::string_view describe(ReadRefusal refusal);

// A plain file open for reading, closed with the value. Whatever else stands
// at the name (a named pipe, a device, a folder) is refused without being
// waited on, so a reader cannot hang on a file another process replaced.
class PlainFile {
 public:
  // `name` in the folder open at `folder`, or a path with AT_FDCWD. With
  // `followLinks` false a link at `name` is refused as a link.
  static std::expected<PlainFile, ReadRefusal> open(int folder, const std::string& name, bool followLinks);
  PlainFile(PlainFile&& other) noexcept;
  PlainFile& operator=(PlainFile&& other) noexcept;
  ~PlainFile();

  int descriptor() const { return fd_; }
  // From the current position to the end; too large past `limit` bytes.
  std::expected<std::string, ReadRefusal> read(std::size_t limit);

 private:
  explicit PlainFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole of the plain file at `path` when it holds at most `limit` bytes,
// or why not.
std::expected<std::string, ReadRefusal> readPlainFile(const std::string& path, std::size_t limit, bool followLinks);
// The same without the reason: nothing for anything but such a file. Readers
// of files this system writes refuse a link; readers of system and bundle
// files may follow one.
std::optional<std::string> readFileBounded(const std::string& path, std::size_t limit, bool followLinks = true);

// readlink with a dynamic buffer.
std::optional<std::string> readLink(const std::string& path);

// Why another user could change what a path leads to.
struct TrustRefusal {
  // A clause for a sentence: "others may change its folder /x".
  std::string reason;
  // The folder or file whose write permission for group or others is the
  // cause, when taking that permission away (chmod go-w) ends the refusal;
  // empty when it does not (another user's folder or link, a path that
  // could not be examined).
  std::string openToOthers;
  bool operator==(const TrustRefusal&) const = default;
};

// Whether anyone but this user (and root) may write a file or folder of
// this mode and group: everyone when others may; the group's members when
// the group may, unless the group is this user's private one (the user
// private groups of Debian and Ubuntu, whose umask 002 leaves what the
// person makes group-writable).
bool othersMayWrite(unsigned mode, gid_t group, const GroupMembers& groups);
// The same for the file or folder at `path` whose status (lstat) is `st`,
// read through its access ACL where it has one: there the mode's group bits
// are only the ACL's mask, so each entry is judged by what it grants within
// the mask (the owning group's entry and a named group by the rule above, a
// named user other than this one and root as another's write). An ACL that
// cannot be read or judged counts as another's write.
bool othersMayWrite(const std::string& path, const struct stat& st, const GroupMembers& groups);
// The same for the file held at `fd` (an O_PATH descriptor will do).
bool othersMayWrite(int fd, const struct stat& st, const GroupMembers& groups);

// Why what `path` leads to is not this user's alone, or nothing when it is:
// walked from the root the way the kernel resolves it, following every link
// on the way, every folder passed through belongs to this user or root and is
// open to others (othersMayWrite) only with the sticky bit, which keeps an
// entry its owner's (as /tmp); every link belongs to this user or root (in a
// sticky folder another user could own one and point it anywhere); a path
// that ends in a folder ends in one closed to others. A path that ends in a
// file says nothing of the file itself.
std::optional<TrustRefusal> trustRefusal(const std::string& path,
                                         const GroupMembers& groups = GroupMembers::system());
// The walk trustRefusal makes (walkPath's, with that judgement of each
// folder), holding what the path leads to, or its refusal.
std::expected<WalkedPath, TrustRefusal> trustedWalk(const std::string& path,
                                                    const GroupMembers& groups = GroupMembers::system());
// A stopped walk in a refusal's words; `openToOthers` for a judged one.
TrustRefusal walkRefusal(const PathWalkStop& stop, std::string openToOthers = {});

// Why another user could have put something in a folder, or change it:
// another user made it, or it is open to others (othersMayWrite), sticky
// or not (in a sticky folder anyone may add an entry of their own). Its
// fix is offered only for a folder without the sticky bit.
std::optional<TrustRefusal> placeRefusal(const WalkedPlace& folder,
                                         const GroupMembers& groups = GroupMembers::system());
// The place rule for what climbs from `path` (a program looking in each
// folder above where it starts for its settings, modules or project):
// trustRefusal's walk, then every folder from the root to the one the path
// leads to (that holds it, for a file) passes placeRefusal. The nearest
// one that does not is named.
std::optional<TrustRefusal> placeRefusal(const std::string& path,
                                         const GroupMembers& groups = GroupMembers::system());

// realpath with a dynamic buffer.
std::optional<std::string> realPath(const std::string& path);

// mkdir -p: every folder it creates gets mode 0700; folders that exist are
// left as they are. The last folder is refused when something other than a
// folder, a link included, is in its place.
std::expected<void, std::string> makeDirectories(const std::string& path);
// Writes all of `bytes` to `fd`, retrying after interruptions; false when a
// write failed or wrote nothing.
bool writeAll(int fd, std::string_view bytes);

// "errno text" for messages, never throwing.
std::string errnoText(int err);

// Tells whether anything in a few folders may have changed since it was last
// asked, so a reader can keep what it parsed from files there until then.
// Built on inotify: every create, write, removal, rename or attribute change
// of an entry counts; given `names`, only those of entries so named (a file
// published by a rename into place counts when it lands under its name), and
// the kernel reports no other entry's news at all while every named file is
// there: each is watched by its own inode (again by its path once it was
// replaced or removed), and the folder only for its own end, or, while a
// named file is missing, for entries arriving. A folder that cannot be
// watched (not there yet, or replaced) counts as changed at every call until
// it can be watched again.
class FolderWatch {
 public:
  explicit FolderWatch(std::vector<std::string> folders, std::vector<std::string> names = {});
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // True when something may have changed since the previous call (always
  // true at the first). Safe from several threads.
  bool changed();
  // A reader of some entries of the watched folders ("<folder>/<name>"), so
  // that several readers share one watch (a watch given no `names`): its
  // `changed(reader)` is true when the kernel named one of its entries, or
  // reported a folder replaced, removed or watched again, since that reader
  // last asked (always at its first ask). News of other entries is no change
  // for it. Safe from several threads.
  std::size_t addReader(std::vector<std::string> paths);
  bool changed(std::size_t reader);
  // Sleeps until the kernel reports a change that counts (with `names`,
  // news of other entries is taken and slept through), then gives true and
  // keeps it for the next `changed`; false once `interrupt` was called, and
  // at once when there is no watch. For a thread of its own: only a folder
  // watched already is waited on.
  bool wait();
  // Ends every `wait`, now and later. Any thread.
  void interrupt();
  // Whether every folder is watched now, without asking the kernel: while
  // one is not, only asking `changed` can tell that it has come.
  bool watchingAll();

 private:
  // Watches every folder not watched yet; true when there was one.
  bool watchMissingLocked();
  // Takes what the kernel holds; true when some of it counts.
  bool drainLocked();
  bool namedLocked(std::string_view name) const;
  // Removes a watch and marks it not watched.
  void forgetLocked(int& watch);
  void touchReadersLocked(const std::string* path);  // null: every reader

  std::mutex lock_;
  int fd_ = -1;
  DescriptorWait sleep_;  // stopped once interrupted
  std::vector<std::string> folders_;
  std::vector<std::string> names_;
  std::vector<int> watches_;  // per folder; -1 while not watched
  // With names: whether each folder's watch takes arrivals, and each named
  // file's watch per folder (-1 while not watched).
  std::vector<bool> arrival_;
  std::vector<std::vector<int>> files_;
  struct Reader {
    std::vector<std::string> paths;
    bool changed = true;
  };
  std::vector<Reader> readers_;
  bool first_ = true;
  bool pending_ = false;  // a change `wait` saw, for the next `changed`
};

}  // namespace platform
