/*
 * Turns a path into file contents by walking from "/" one folder at a time through open
 * descriptors, then checking and reading the file through its own descriptor, so a rename midway
 * cannot swap what was checked for something else. Checks on the path's text come first, since
 * they need no disk access. The overload that follows links repeats the walk for each link, with
 * the link's target as the new path and the link folder as the new root. Both overloads end in
 * inspectAndRead, which judges the file actually opened.
 */
#include "MCPSafePath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "Files.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvSafeWrite.hpp"

namespace shell {

namespace {

using yorv::YorvDescriptor;

// Indexed by the enum's numeric value, so the order must match ConnectionScanCode exactly. A new
// code needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 18> kCodeNames = {
    "symlink_in_path", "unsupported_location", "cloud_placeholder", "over_size_cap", "not_regular_file",
    "unreadable", "invalid_json", "bad_shape", "cli_missing", "cli_failed", "cli_timeout", "cli_bad_output",
    "config_changed_during_scan", "outside_approved_roots", "cap_reached", "deadline_reached", "not_checked",
    "cli_unverified"};

// Splits at slashes and drops empty pieces: "/a//b/" gives "a" and "b", while "" and "/" give
// nothing. "." and ".." come through as ordinary pieces, so callers must deal with them.
std::vector<std::string> pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Network and FUSE file systems: their contents may not be on this computer.
bool isLocalFileSystem(const struct statfs& fs) {
  // A type not listed here counts as local.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x564CUL:      // NCP
      return false;
    default:
      return true;
  }
}

// Outcome of the folder walk: a valid fd on success, otherwise either a refusal or missing.
// Callers test those two before using fd.
struct DirectoryOpen {
  YorvDescriptor fd;
  std::optional<ConnectionScanCode> refusal;
  bool missing = false;
};

// Opens every folder of `directory` from "/" without following a link.
DirectoryOpen openDirectoryChain(const std::string& directory) {
  DirectoryOpen out;
  YorvDescriptor current(::open("/", O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    out.refusal = ConnectionScanCode::unreadable;
    return out;
  }
  for (const auto& component : pieces(directory)) {
    // O_NOFOLLOW covers only the last component of a path, which is why each folder is opened
    // separately, relative to the one before.
    int next = ::openat(current.get(), component.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved at once, because the fstatat below may overwrite errno.
      int err = errno;
      struct stat st {};
      // The open's error alone does not tell a link from a plain file in a folder's place, as
      // Linux can report ENOTDIR for both. Looking at the entry itself separates them, and a link
      // takes precedence over the error number.
      bool examined = ::fstatat(current.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (examined && S_ISLNK(st.st_mode)) out.refusal = ConnectionScanCode::symlinkInPath;
      else if (err == ENOENT) out.missing = true;
      else if (err == ENOTDIR) out.refusal = ConnectionScanCode::notRegularFile;
      else out.refusal = ConnectionScanCode::unreadable;
      return out;
    }
    // Closes the parent only after the child is open, so one folder descriptor is held between
    // steps however deep the path is.
    current.reset(next);
  }
  out.fd = std::move(current);
  return out;
}

// `boundary`: after a followed link, the folder the file must really lie in.
MCPSafePath::Outcome inspectAndRead(platform::PlainFile& file, std::int64_t cap, const std::string& home,
                                    bool viaSymlink = false, const std::string& boundary = "/") {
  // Everything below asks the descriptor, not the path, so the checks and the read concern the
  // same file. The cheap metadata checks run before any content is read.
  const int fd = file.descriptor();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ConnectionScanCode::unreadable;
  if (!S_ISREG(st.st_mode)) return ConnectionScanCode::notRegularFile;
  if (st.st_uid != ::geteuid()) return ConnectionScanCode::unreadable;
  // A file of exactly cap bytes is accepted. Passing this line also means cap is not negative,
  // which the cast to size_t below relies on.
  if (st.st_size < 0 || st.st_size > cap) return ConnectionScanCode::overSizeCap;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return ConnectionScanCode::unreadable;
  if (!isLocalFileSystem(fs)) return ConnectionScanCode::unsupportedLocation;
  auto real = MCPSafePath::realPath(fd);
  if (!real) return ConnectionScanCode::unreadable;
  if (MCPSafePath::isExternalOrCloud(*real, home)) return ConnectionScanCode::unsupportedLocation;
  // The link's target was compared with the boundary as text before opening; this repeats the test
  // with the path the system reports for the open file.
  if (viaSymlink && !MCPSafePath::isInside(*real, boundary)) return ConnectionScanCode::symlinkInPath;

  // The cap is passed again because the file may have grown since fstat, and a tooLarge answer
  // here gives the same code as the size check.
  auto data = file.read(static_cast<std::size_t>(cap));
  if (!data)
    return data.error() == platform::ReadRefusal::tooLarge ? ConnectionScanCode::overSizeCap
                                                          : ConnectionScanCode::unreadable;
  MCPSafePath::Opened opened;
  opened.data = std::move(*data);
  opened.viaSymlink = viaSymlink;
  opened.resolvedPath = *real;
  // Identity, size and times come from the fstat made before the read, so size can differ from
  // data.size() if the file changed in between.
  opened.device = static_cast<std::uint64_t>(st.st_dev);
  opened.inode = static_cast<std::uint64_t>(st.st_ino);
  opened.size = static_cast<std::int64_t>(st.st_size);
  opened.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  opened.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return opened;
}

// Needs a normalized path other than "/". "/a" gives "/" and "/a/b" gives "/a".
std::string parentOf(const std::string& normalized) {
  auto slash = normalized.rfind('/');
  return slash == 0 ? "/" : normalized.substr(0, slash);
}

}  // namespace

// No range check: the code must be one of the declared enumerators.
std::string_view rawValue(ConnectionScanCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

// Exact, case-sensitive search of the same table; an unknown name gives nothing.
std::optional<ConnectionScanCode> connectionScanCode(std::string_view raw) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == raw) return static_cast<ConnectionScanCode>(i);
  return std::nullopt;
}

std::string MCPSafePath::normalize(std::string_view path) {
  std::string out;
  for (const auto& piece : pieces(path)) out += "/" + piece;
  return out.empty() ? "/" : out;
}

// The slash added to the folder keeps siblings apart: "/home/ab" is not inside "/home/a". "/" is
// handled first because adding a slash would make "//", which no normalized path starts with. ".."
// is not resolved, so callers must exclude it beforehand.
bool MCPSafePath::isInside(std::string_view path, std::string_view folder) {
  auto p = normalize(path), f = normalize(folder);
  return f == "/" || p == f || p.starts_with(f + "/");
}

// Compares text only, so it also works for paths that do not exist. "/media/usb/x" matches,
// "/mediathek" does not.
bool MCPSafePath::isExternalOrCloud(std::string_view path, std::string_view home) {
  auto p = normalize(path);
  auto h = normalize(home);
  for (std::string_view volumes : {"/Volumes", "/media", "/run/media"})
    if (p == volumes || p.starts_with(std::string(volumes) + "/")) return true;
  return isInside(p, h + "/Library/Mobile Documents") || isInside(p, h + "/Library/CloudStorage");
}

std::string MCPSafePath::defaultHome() { return platform::homeDirectory(); }

// Reads the kernel's link for the descriptor. Objects without a path, such as pipes, have link
// text that does not start with "/" and give nothing.
std::optional<std::string> MCPSafePath::realPath(int fd) {
  auto target = platform::readLink("/proc/self/fd/" + std::to_string(fd));
  if (!target || !target->starts_with("/")) return std::nullopt;
  return normalize(*target);
}

MCPSafePath::Outcome MCPSafePath::openRegularFile(const std::string& path, const std::string& root, std::int64_t cap,
                                                  const std::string& home) {
  // Relative paths must be refused before normalize, which would turn "a/b" into "/a/b".
  if (!path.starts_with("/") || !root.starts_with("/")) return ConnectionScanCode::unsupportedLocation;
  // normalize keeps dot pieces, so "/root/../etc/x" would pass the text comparison with "/root".
  for (const auto& piece : pieces(path))
    if (piece == "." || piece == "..") return ConnectionScanCode::unsupportedLocation;
  const std::string current = normalize(path);
  const std::string top = normalize(root);
  // Refusing the root itself also rules out "/", so the file name cut out below is never empty.
  if (current == top || !isInside(current, top)) return ConnectionScanCode::unsupportedLocation;

  auto slash = current.rfind('/');
  const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
  const std::string name = current.substr(slash + 1);
  auto chain = openDirectoryChain(parent);
  if (chain.refusal) return *chain.refusal;
  if (chain.missing) return Missing{};

  auto file = platform::PlainFile::open(chain.fd.get(), name, false);
  if (!file) {
    switch (file.error()) {
      case platform::ReadRefusal::missing: return Missing{};
      case platform::ReadRefusal::link: return ConnectionScanCode::symlinkInPath;
      case platform::ReadRefusal::notPlainFile: return ConnectionScanCode::notRegularFile;
      case platform::ReadRefusal::tooLarge:
      case platform::ReadRefusal::unreadable: break;
    }
    return ConnectionScanCode::unreadable;
  }
  chain.fd.reset();
  return inspectAndRead(*file, cap, home);
}

// Resolves by text alone. With base "/home/u/.config", the target "../dot/x.json" drops ".config"
// and gives "/home/u/dot/x.json". An absolute target ignores base, and ".." at the top stays at
// "/".
std::optional<std::string> MCPSafePath::joinLink(std::string_view base, std::string_view target) {
  std::vector<std::string> out = target.starts_with("/") ? std::vector<std::string>{} : pieces(base);
  bool afterName = false;
  for (const auto& piece : pieces(target)) {
    if (piece == ".") continue;
    if (piece == "..") {
      // A ".." after a name of the target depends on what that name is.
      if (afterName) return std::nullopt;
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(piece);
    afterName = true;
  }
  std::string joined;
  for (const auto& piece : out) joined += "/" + piece;
  return joined.empty() ? "/" : joined;
}

// Answers by path and leaves nothing open, so the result describes the folder only at the time of
// the call.
std::optional<ConnectionScanCode> MCPSafePath::localDirectoryRefusal(const std::string& directory,
                                                                     const std::string& home) {
  // Normalizing also removes a trailing slash, which would make lstat follow a link instead of
  // reporting it.
  const std::string folder = normalize(directory);
  if (isExternalOrCloud(folder, home)) return ConnectionScanCode::unsupportedLocation;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return ConnectionScanCode::unreadable;
  if (S_ISLNK(st.st_mode)) return ConnectionScanCode::symlinkInPath;
  if (!S_ISDIR(st.st_mode)) return ConnectionScanCode::notRegularFile;
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return ConnectionScanCode::unreadable;
  if (!isLocalFileSystem(fs)) return ConnectionScanCode::unsupportedLocation;
  // lstat saw only the last component. A link higher up shows here as a real path that differs
  // from the one given.
  auto real = platform::realPath(folder);
  if (!real) return ConnectionScanCode::unreadable;
  if (normalize(*real) != folder) return ConnectionScanCode::symlinkInPath;
  return std::nullopt;
}

MCPSafePath::Outcome MCPSafePath::openRegularFile(const std::string& path, const std::string& root, std::int64_t cap,
                                                  bool allowHomeSymlinks,
                                                  const std::optional<std::string>& linksWithin,
                                                  const std::string& home) {
  if (!allowHomeSymlinks) return openRegularFile(path, root, cap, home);
  if (!path.starts_with("/") || !root.starts_with("/")) return ConnectionScanCode::unsupportedLocation;
  for (const auto& piece : pieces(path))
    if (piece == "." || piece == "..") return ConnectionScanCode::unsupportedLocation;
  // Applies only to link targets; the path first given is still held to root.
  const std::string boundary = normalize(linksWithin.value_or(home));
  std::string current = normalize(path);
  std::string top = normalize(root);
  if (current == top) return ConnectionScanCode::unsupportedLocation;

  constexpr int kMostLinks = 8;
  int followed = 0;
  for (;;) {
    // Once a link was followed, a failure to find the file is reported as symlinkInPath, so a
    // dangling link is not mistaken for an absent file.
    const bool via = followed > 0;
    if (!isInside(current, top) || current == top)
      return via ? ConnectionScanCode::symlinkInPath : ConnectionScanCode::unsupportedLocation;
    const std::string parent = parentOf(current);
    const std::string name = current.substr(current.rfind('/') + 1);
    auto chain = openDirectoryChain(parent);
    if (chain.refusal) return *chain.refusal;
    if (chain.missing) return via ? Outcome{ConnectionScanCode::symlinkInPath} : Outcome{Missing{}};
    // A relative target is resolved against the folder's real location, falling back to the path
    // walked when the system reports none.
    const std::string folder = realPath(chain.fd.get()).value_or(parent);

    auto file = platform::PlainFile::open(chain.fd.get(), name, false);
    if (file) {
      chain.fd.reset();
      return inspectAndRead(*file, cap, home, via, boundary);
    }
    switch (file.error()) {
      case platform::ReadRefusal::missing:
        return via ? Outcome{ConnectionScanCode::symlinkInPath} : Outcome{Missing{}};
      case platform::ReadRefusal::notPlainFile: return ConnectionScanCode::notRegularFile;
      case platform::ReadRefusal::link: break;
      case platform::ReadRefusal::tooLarge:
      case platform::ReadRefusal::unreadable: return ConnectionScanCode::unreadable;
    }
    // The entry is examined again because it may have been replaced since the open reported a
    // link.
    struct stat st {};
    if (::fstatat(chain.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return ConnectionScanCode::unreadable;
    // A link at the file: the user's own, within the count, leading strictly
    // inside the link folder and nowhere external.
    if (st.st_uid != ::geteuid() || followed >= kMostLinks) return ConnectionScanCode::symlinkInPath;
    // Going through the descriptor's /proc entry reads the link in the folder already opened, even
    // if that folder was renamed meanwhile.
    auto content = platform::readLink("/proc/self/fd/" + std::to_string(chain.fd.get()) + "/" + name);
    if (!content || content->empty()) return ConnectionScanCode::symlinkInPath;
    auto next = joinLink(folder, platform::decodeUTF8Lossy(*content));
    if (!next) return ConnectionScanCode::symlinkInPath;
    const std::string target = normalize(*next);
    if (isExternalOrCloud(target, home)) return ConnectionScanCode::unsupportedLocation;
    if (!isInside(target, boundary) || target == boundary) return ConnectionScanCode::symlinkInPath;
    ++followed;
    // The next turn walks the target from "/" again, so links among its folders are refused too,
    // and a target that is itself a link is handled the same way.
    current = target;
    top = boundary;
  }
}

}  // namespace shell
