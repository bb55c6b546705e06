/*
 * Walks from the app home to a directory one component at a time, then replaces or removes a
 * single file in it. Publishing and removing both check the file name first and then go through
 * openDirectory, which vets the root and each component before it goes deeper. The file calls that
 * follow take the resulting descriptor and not a path, so they act on the directory that was
 * checked even if it is renamed meanwhile. The sync functions stand apart from this and work on a
 * path or an open descriptor.
 */
#include "YorvSafeWrite.hpp"

#include "FileReplace.hpp"
#include "Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yorv {

namespace {

// O_NOFOLLOW covers just the last part of a path, which is why components are opened singly, each
// relative to its parent.
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

std::string reason(int err) { return platform::errnoText(err); }

// Why a directory may not be used, or nothing when it may.
std::optional<std::string> refusal(int fd, const std::string& label) {
  // Examines the open descriptor, so the answer concerns the very directory used later and not
  // whatever its name points to by then.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return label + " could not be examined";
  if (!S_ISDIR(st.st_mode)) return label + " is not a directory";
  if (st.st_uid != ::getuid()) return label + " belongs to another user";
  // 022 is the write bit for group and for others: mode 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (st.st_mode & 022) return label + " is writable by other users";
  return std::nullopt;
}

int openDirectoryAt(int parent, const std::string& name) {
  int fd;
  // A signal can interrupt the open, which is then repeated; after other failures errno is left
  // for the caller to read.
  do {
    fd = ::openat(parent, name.c_str(), kDirectoryFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool YorvSafeWrite::isOneComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::expected<YorvDescriptor, std::string> YorvSafeWrite::openDirectory(const std::string& root,
                                                                          const std::vector<std::string>& components,
                                                                          bool create) {
  YorvDescriptor current(openDirectoryAt(AT_FDCWD, root));
  if (!current.valid())
    return std::unexpected("the app home could not be opened as a directory (" + reason(errno) + ")");
  if (auto r = refusal(current.get(), "the app home")) return std::unexpected(*r);

  for (const auto& component : components) {
    if (!isOneComponent(component)) return std::unexpected("refused a directory name that is not one component");
    int fd = openDirectoryAt(current.get(), component);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && err == ENOENT && create) {
      // EEXIST means that something else made the entry since the failed open. That is fine,
      // because it is opened and checked below like any other.
      if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(component + " could not be created (" + reason(errno) + ")");
      fd = openDirectoryAt(current.get(), component);
      err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
      // With kDirectoryFlags, a link or a plain file under this name makes the open fail with one
      // of these codes.
      if (err == ELOOP || err == ENOTDIR) return std::unexpected(component + " in the app home is a link or not a directory");
      return std::unexpected(component + " in the app home " + reason(err));
    }
    // Moves on to the child before checking it, so the check and the next open both use the new
    // descriptor.
    current.reset(fd);
    if (auto r = refusal(current.get(), component)) return std::unexpected(*r);
  }
  return current;
}

std::expected<void, std::string> YorvSafeWrite::publish(std::string_view data, const std::string& root,
                                                        const std::vector<std::string>& components,
                                                        const std::string& name, std::uint16_t mode) {
  // Comes before openDirectory so that a bad name is refused without creating directories.
  if (!isOneComponent(name)) return std::unexpected("refused a file name that is not one component");
  auto dir = openDirectory(root, components, true);
  if (!dir) return std::unexpected(dir.error());

  struct stat st{};
  // Without following links, a link shows up as a link and is refused here too. A name that does
  // not exist fails the call and passes on to be created.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(name + " is not a regular file; it was left alone");

  auto written = platform::replaceFile(dir->get(), name, data, {.mode = mode});
  if (written) return {};
  if (written.error().step == platform::ReplaceFailure::Step::stage)
    return std::unexpected(name + " could not be staged (" + reason(written.error().error) + ")");
  return std::unexpected(name + " could not be written (" + reason(written.error().error) + ")");
}

std::expected<void, std::string> YorvSafeWrite::remove(const std::string& root,
                                                       const std::vector<std::string>& components,
                                                       const std::string& name) {
  // The same one-component rule as publish, so a name cannot reach outside
  // the directory that was checked.
  if (!isOneComponent(name)) return std::unexpected("refused a file name that is not one component");
  // Nothing is created just to remove a file, so a missing directory is an error here although a
  // missing file is not.
  auto dir = openDirectory(root, components, false);
  if (!dir) return std::unexpected(dir.error());
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(name + " could not be removed (" + reason(errno) + ")");
  return {};
}

std::optional<std::string> YorvDurable::sync(const std::string& path, const std::function<int(int)>& syncCall) {
  // Read-only access is enough for fsync, and a folder cannot be opened for writing.
  YorvDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return path + " could not be opened to sync: " + reason(errno);
  return sync(fd.get(), path, syncCall);
}

std::optional<std::string> YorvDurable::sync(int fd, const std::string& path, const std::function<int(int)>& syncCall) {
  // An empty syncCall selects fsync. A supplied one should set errno when it fails, since the
  // sentence below takes its reason from there.
  int rc = syncCall ? syncCall(fd) : ::fsync(fd);
  if (rc != 0) return path + " did not reach the disk: " + reason(errno);
  return std::nullopt;
}

}  // namespace yorv
