#include "Files.hpp"
#include "PathWalk.hpp"

#include "TextFields.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

ReadRefusal refusalOf(int err) {
  if (err == ENOENT) return ReadRefusal::missing;
  if (err == ENOTDIR) return ReadRefusal::notPlainFile;
  return ReadRefusal::unreadable;
}

}  // namespace

std::string_view describe(ReadRefusal refusal) {
  switch (refusal) {
    case ReadRefusal::missing: return "does not exist";
    case ReadRefusal::link: return "is a link";
    case ReadRefusal::notPlainFile: return "is not a plain file";
    case ReadRefusal::tooLarge: return "is too large";
    case ReadRefusal::unreadable: return "could not be read";
  }
  return "could not be read";
}

std::expected<PlainFile, ReadRefusal> PlainFile::open(int folder, const std::string& name, bool followLinks) {
  // O_NONBLOCK: a named pipe does not wait for a writer, a device does not
  // wait for its line; what was opened is then asked what it is. With
  // O_NOFOLLOW a link at the name fails with ELOOP.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  int fd = ::openat(folder, name.c_str(), flags);
  if (fd < 0) return std::unexpected(!followLinks && errno == ELOOP ? ReadRefusal::link : refusalOf(errno));
  PlainFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadRefusal::unreadable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadRefusal::notPlainFile);
  return file;
}

PlainFile::PlainFile(PlainFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PlainFile& PlainFile::operator=(PlainFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PlainFile::~PlainFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, ReadRefusal> PlainFile::read(std::size_t limit) {
  // The bytes are counted, not the size the file reports: files of /proc and
  // /sys say 0 or 4096 whatever they hold.
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadRefusal::unreadable);
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > limit - out.size()) return std::unexpected(ReadRefusal::tooLarge);
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, ReadRefusal> readPlainFile(const std::string& path, std::size_t limit, bool followLinks) {
  auto file = PlainFile::open(AT_FDCWD, path, followLinks);
  if (!file) return std::unexpected(file.error());
  return file->read(limit);
}

std::optional<std::string> readFileBounded(const std::string& path, std::size_t limit, bool followLinks) {
  auto bytes = readPlainFile(path, limit, followLinks);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> realPath(const std::string& path) {
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) return std::nullopt;
  std::string s(p);
  std::free(p);
  return s;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(::strerror_r(err, buf, sizeof buf));
}

std::expected<void, std::string> makeDirectories(const std::string& path) {
  for (std::size_t i = 1;; ++i) {
    i = path.find('/', i);
    const std::string part = path.substr(0, i);
    const bool last = i == std::string::npos || path.find_first_not_of('/', i) == std::string::npos;
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0) {
      const int e = errno;
      if (e != EEXIST) return std::unexpected("cannot create " + part + ": " + errnoText(e));
      // The folder asked for must be one: a link there may lead anywhere.
      struct stat st {};
      if (last && (::lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return std::unexpected("cannot create " + part + ": " +
                               (S_ISLNK(st.st_mode) ? std::string("a link is in its place") : errnoText(ENOTDIR)));
    }
    if (last) return {};
  }
}

bool writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------- FolderWatch

namespace {

constexpr std::uint32_t folderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Watching by name: the folder's own end always, the arrival of entries
// only while a named one is missing; each named file by its own inode.
constexpr std::uint32_t folderSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t arrivalEvents = IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t fileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_DONT_FOLLOW;

}  // namespace

FolderWatch::FolderWatch(std::vector<std::string> folders, std::vector<std::string> names)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      folders_(std::move(folders)),
      names_(std::move(names)),
      watches_(folders_.size(), -1),
      arrival_(folders_.size(), false),
      files_(names_.empty() ? 0 : folders_.size(), std::vector<int>(names_.size(), -1)) {}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::forgetLocked(int& watch) {
  if (watch >= 0) ::inotify_rm_watch(fd_, watch);
  watch = -1;
}

bool FolderWatch::watchMissingLocked() {
  // A folder or file watched only now may have changed while it was not.
  bool added = false;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (names_.empty()) {
      if (watches_[i] >= 0) continue;
      watches_[i] = ::inotify_add_watch(fd_, folders_[i].c_str(), folderEvents);
      added = true;
      continue;
    }
    // The folder first, so that a file that comes while its own watch
    // fails is seen arriving.
    if (watches_[i] < 0) {
      watches_[i] = ::inotify_add_watch(fd_, folders_[i].c_str(), folderSelfEvents | arrivalEvents);
      arrival_[i] = true;
      added = true;
      if (watches_[i] < 0) continue;
    }
    bool missing = false;
    const auto watchFiles = [&] {
      missing = false;
      for (std::size_t j = 0; j < names_.size(); ++j) {
        if (files_[i][j] >= 0) continue;
        files_[i][j] = ::inotify_add_watch(fd_, (folders_[i] + "/" + names_[j]).c_str(), fileEvents);
        if (files_[i][j] >= 0) added = true;
        else missing = true;
      }
    };
    watchFiles();
    if (missing == arrival_[i]) continue;
    // The same folder's watch takes the new mask; one that answers with
    // another watch is another folder at the path, whose files are not
    // watched yet.
    const int again = ::inotify_add_watch(fd_, folders_[i].c_str(), folderSelfEvents | (missing ? arrivalEvents : 0));
    if (again != watches_[i]) {
      forgetLocked(watches_[i]);
      for (int& file : files_[i]) forgetLocked(file);
      watches_[i] = again >= 0 ? ::inotify_add_watch(fd_, folders_[i].c_str(), folderSelfEvents | arrivalEvents) : -1;
      arrival_[i] = true;
      added = true;
      continue;
    }
    arrival_[i] = missing;
    // A file that came before arrivals were watched is watched now.
    if (missing) watchFiles();
  }
  return added;
}

bool FolderWatch::namedLocked(std::string_view name) const {
  return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool FolderWatch::watchingAll() {
  std::lock_guard guard(lock_);
  if (fd_ < 0) return false;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (watches_[i] < 0) return false;
    // A named file not watched is seen arriving only while the folder's
    // watch takes arrivals.
    if (!names_.empty() && !arrival_[i] && std::ranges::find(files_[i], -1) != files_[i].end()) return false;
  }
  return true;
}

bool FolderWatch::drainLocked() {
  bool counts = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing (more) pending
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // A folder moved or removed is watched again by its path; an overflow
      // lost events, so every folder is watched afresh.
      const bool gone = event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF);
      if (event->mask & IN_Q_OVERFLOW) {
        counts = true;
        touchReadersLocked(nullptr);
        for (std::size_t i = 0; i < folders_.size(); ++i) {
          forgetLocked(watches_[i]);
          if (!names_.empty())
            for (int& file : files_[i]) forgetLocked(file);
        }
        continue;
      }
      // An event about an entry carries its name; one about the folder itself none.
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      for (std::size_t i = 0; i < folders_.size(); ++i) {
        if (watches_[i] == event->wd) {
          if (gone || name.empty() || namedLocked(name)) counts = true;
          if (gone || name.empty()) {
            touchReadersLocked(nullptr);
          } else if (!readers_.empty()) {
            const std::string path = folders_[i] + "/" + std::string(name);
            touchReadersLocked(&path);
          }
          if (gone) {
            forgetLocked(watches_[i]);
            // Files of a folder that went are not the files at the path.
            if (!names_.empty())
              for (int& file : files_[i]) forgetLocked(file);
          }
          break;
        }
        if (names_.empty()) continue;
        // A named file's own news all counts; one replaced (its link count
        // fell), moved or removed is watched again by its path.
        if (const auto file = std::ranges::find(files_[i], event->wd); file != files_[i].end()) {
          counts = true;
          if (gone || (event->mask & IN_ATTRIB)) forgetLocked(*file);
          break;
        }
      }
    }
  }
  return counts;
}

bool FolderWatch::changed() {
  std::lock_guard guard(lock_);
  if (fd_ < 0) return true;
  bool changed = first_ || pending_;
  first_ = pending_ = false;
  if (drainLocked()) changed = true;
  if (watchMissingLocked()) {
    touchReadersLocked(nullptr);
    return true;
  }
  return changed;
}

void FolderWatch::touchReadersLocked(const std::string* path) {
  for (auto& reader : readers_)
    if (!path || std::ranges::find(reader.paths, *path) != reader.paths.end()) reader.changed = true;
}

std::size_t FolderWatch::addReader(std::vector<std::string> paths) {
  std::lock_guard guard(lock_);
  readers_.push_back(Reader{std::move(paths), true});
  return readers_.size() - 1;
}

bool FolderWatch::changed(std::size_t reader) {
  std::lock_guard guard(lock_);
  if (fd_ < 0 || reader >= readers_.size()) return true;
  // What this reader takes from the kernel stays news for `changed()`.
  if (drainLocked()) pending_ = true;
  if (watchMissingLocked()) {
    pending_ = true;
    touchReadersLocked(nullptr);
  }
  return std::exchange(readers_[reader].changed, false);
}

bool FolderWatch::wait() {
  if (fd_ < 0) return false;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    const auto woken = sleep_.sleep({&ready, 1});
    if (woken == DescriptorWait::Woken::failed) return false;
    std::lock_guard guard(lock_);
    // What the kernel holds is taken before a stop is heeded, so that a
    // change and an interrupt at once still leave the change for `changed`.
    if ((ready.revents & POLLIN) && drainLocked()) {
      pending_ = true;
      return true;
    }
    if (woken == DescriptorWait::Woken::stopped) return false;
  }
}

void FolderWatch::interrupt() { sleep_.stop(); }

namespace {

bool ownerIsUserOrRoot(const struct stat& st) { return st.st_uid == ::getuid() || st.st_uid == 0; }

}  // namespace

bool othersMayWrite(unsigned mode, gid_t group, const GroupMembers& groups) {
  if ((mode & S_IWOTH) != 0) return true;
  return (mode & S_IWGRP) != 0 && !groups.privateTo(group, ::getuid());
}

namespace {

// A POSIX access ACL as the kernel hands it out: a little-endian version 2
// header, then entries of a tag, permission bits and an id.
constexpr const char* accessAclName = "system.posix_acl_access";
constexpr std::uint32_t aclVersion = 2;
constexpr std::uint16_t aclUserObj = 0x01, aclUser = 0x02, aclGroupObj = 0x04, aclGroup = 0x08, aclMask = 0x10,
                        aclOther = 0x20;
constexpr std::uint16_t aclWrite = 0x02;
constexpr std::size_t aclHeaderSize = 4, aclEntrySize = 8;
// Far above the entries one file can hold; a longer answer is not an ACL
// this rule can judge.
constexpr std::size_t aclLimit = 1 << 16;

std::uint32_t littleEndian(const unsigned char* at, int bytes) {
  std::uint32_t out = 0;
  for (int i = bytes - 1; i >= 0; --i) out = (out << 8) | at[i];
  return out;
}

// The access ACL of `path` (a link is not followed: it has none; with
// `follow`, the one link is, as /proc/self/fd/N leads to a held file):
// nothing when it has none or its file system keeps none, the raw entries
// when it has one, an error when it could not be read.
std::expected<std::optional<std::vector<unsigned char>>, int> accessAclOf(const std::string& path,
                                                                          bool follow = false) {
  std::vector<unsigned char> bytes(256);
  for (;;) {
    const ssize_t n = follow ? ::getxattr(path.c_str(), accessAclName, bytes.data(), bytes.size())
                             : ::lgetxattr(path.c_str(), accessAclName, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      return bytes;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    if (errno != ERANGE || bytes.size() >= aclLimit) return std::unexpected(errno);
    bytes.resize(bytes.size() * 4);
  }
}

// Whether another user may write through the entries of an access ACL.
// With an ACL the mode's group bits are its mask, the most any named entry
// and the owning group's entry grant; what each grants within it is its
// own: the owning group's entry is judged as the group bits are without an
// ACL, a named group the same way, and a named user other than this one
// and root writes as another. An entry this rule does not know, or bytes
// that are no ACL, count as another's write.
bool aclLetsOthersWrite(const std::vector<unsigned char>& acl, gid_t owningGroup, const GroupMembers& groups) {
  if (acl.size() < aclHeaderSize || (acl.size() - aclHeaderSize) % aclEntrySize != 0) return true;
  if (littleEndian(acl.data(), 4) != aclVersion) return true;
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  std::uint16_t mask = 0x07;  // without a mask entry nothing narrows the rest
  for (std::size_t at = aclHeaderSize; at < acl.size(); at += aclEntrySize) {
    const Entry e{static_cast<std::uint16_t>(littleEndian(&acl[at], 2)),
                  static_cast<std::uint16_t>(littleEndian(&acl[at + 2], 2)), littleEndian(&acl[at + 4], 4)};
    if (e.tag == aclMask) mask = e.perm;
    entries.push_back(e);
  }
  const uid_t me = ::getuid();
  for (const auto& e : entries) {
    const bool writes = (e.perm & mask & aclWrite) != 0;
    switch (e.tag) {
      case aclUserObj:  // the owner, this user or root
      case aclMask:
        break;
      case aclOther:
        if ((e.perm & aclWrite) != 0) return true;
        break;
      case aclUser:
        if (writes && e.id != me && e.id != 0) return true;
        break;
      case aclGroupObj:
        if (writes && !groups.privateTo(owningGroup, me)) return true;
        break;
      case aclGroup:
        if (writes && !groups.privateTo(static_cast<gid_t>(e.id), me)) return true;
        break;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace

namespace {

bool othersMayWriteThrough(const std::string& path, bool follow, const struct stat& st,
                           const GroupMembers& groups) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if (S_ISLNK(st.st_mode)) return false;  // a link's own mode grants nothing
  const auto acl = accessAclOf(path, follow);
  // An ACL that could not be read may grant anything.
  if (!acl) return true;
  if (!*acl) return othersMayWrite(st.st_mode, st.st_gid, groups);
  return aclLetsOthersWrite(**acl, st.st_gid, groups);
}

}  // namespace

bool othersMayWrite(const std::string& path, const struct stat& st, const GroupMembers& groups) {
  return othersMayWriteThrough(path, false, st, groups);
}

bool othersMayWrite(int fd, const struct stat& st, const GroupMembers& groups) {
  // The descriptor may be an O_PATH one, which reads no attribute itself:
  // its entry in /proc leads to the very file it holds.
  return othersMayWriteThrough("/proc/self/fd/" + std::to_string(fd), true, st, groups);
}

std::expected<WalkedPath, TrustRefusal> trustedWalk(const std::string& path, const GroupMembers& groups) {
  std::string openToOthers;
  auto walked = walkPath(path, [&](const WalkedPlace& folder, bool last) -> std::optional<std::string> {
    if (!ownerIsUserOrRoot(folder.st)) return "its folder " + folder.path + " belongs to another user";
    // A sticky folder keeps each entry its owner's (as /tmp): passing
    // through it is safe, ending in it is not.
    if ((last || (folder.st.st_mode & S_ISVTX) == 0) && othersMayWrite(folder.fd.get(), folder.st, groups)) {
      openToOthers = folder.path;
      return "others may change its folder " + folder.path;
    }
    return std::nullopt;
  });
  if (!walked) return std::unexpected(walkRefusal(walked.error(), std::move(openToOthers)));
  return std::move(*walked);
}

std::optional<TrustRefusal> trustRefusal(const std::string& path, const GroupMembers& groups) {
  auto walked = trustedWalk(path, groups);
  if (walked) return std::nullopt;
  return std::move(walked.error());
}

TrustRefusal walkRefusal(const PathWalkStop& stop, std::string openToOthers) {
  switch (stop.why) {
    case PathWalkStop::Why::judged: return {stop.reason, std::move(openToOthers)};
    case PathWalkStop::Why::anotherUsers: return {"it leads through " + stop.at + ", a link another user owns", {}};
    case PathWalkStop::Why::tooManyLinks: return {"it leads through too many links", {}};
    case PathWalkStop::Why::failed: break;
  }
  return {"its folder " + stop.at + " could not be examined", {}};
}

std::optional<TrustRefusal> placeRefusal(const WalkedPlace& folder, const GroupMembers& groups) {
  if (!ownerIsUserOrRoot(folder.st)) return TrustRefusal{"another user made " + folder.path, {}};
  if (!othersMayWrite(folder.fd.get(), folder.st, groups)) return std::nullopt;
  // Taking the write permission away from a folder all share (as /tmp)
  // would break it for everyone: no fix to offer there.
  const bool shared = (folder.st.st_mode & S_ISVTX) != 0;
  return TrustRefusal{"others may add to " + folder.path, shared ? std::string() : folder.path};
}

std::optional<TrustRefusal> placeRefusal(const std::string& path, const GroupMembers& groups) {
  auto walked = trustedWalk(path, groups);
  if (!walked) return std::move(walked.error());
  // Whatever climbs from the place meets every folder above it.
  for (auto it = walked->folders.rbegin(); it != walked->folders.rend(); ++it)
    if (auto refusal = placeRefusal(*it, groups)) return refusal;
  return std::nullopt;
}

}  // namespace platform
