/*
 * Bounds a log's size by shifting its older copies along and emptying the live file in place. The
 * order matters: the numbered names are freed first, then the copy is completed and closed, and
 * only then is the log cut to zero length. A step that fails ends the run with a text naming it,
 * and the log keeps its contents.
 */
#include "LogRotation.hpp"

#include "Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

LogRotation::Outcome LogRotation::rotateIfNeeded(const std::string& path) { return rotateBefore(path, 0); }

LogRotation::Outcome LogRotation::rotateBefore(const std::string& path, std::uint64_t adding) {
  struct stat st{};
  // lstat does not follow links, so a path that is a link, missing or not a regular file counts as
  // nothing to do.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::notNeeded();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With nothing to add, reaching the bound is enough; otherwise the sum must pass it. At 10485700
  // bytes, adding 60 gives exactly 10485760 and stays, adding 61 rotates. An empty log is left
  // alone however much is coming.
  if (adding == 0 ? size < bound : (size == 0 || size + adding <= bound)) return Outcome::notNeeded();

  const std::string one = path + ".1";
  const std::string two = path + ".2";
  auto present = [](const std::string& p) {
    struct stat s{};
    return ::lstat(p.c_str(), &s) == 0;
  };
  auto failure = [](const std::string& what, const std::string& p, int e) {
    return Outcome::failed(what + " " + p + ": " + errnoText(e));
  };

  if (present(two) && ::unlink(two.c_str()) != 0) return failure("could not remove", two, errno);
  if (present(one) && ::rename(one.c_str(), two.c_str()) != 0)
    return failure("could not move " + one + " to", two, errno);
  if (present(one) && ::unlink(one.c_str()) != 0) return failure("could not remove", one, errno);

  // Copy the log to "<path>.1".
  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return failure("could not copy", path, errno);
  // O_EXCL makes the open fail if the name was taken again after it was freed above.
  int dst = ::open(one.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dst < 0) {
    int e = errno;
    ::close(src);
    return failure("could not copy " + path + " to", one, e);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    int e = errno;
    if (n < 0) {
      ::close(src);
      ::close(dst);
      ::unlink(one.c_str());
      return failure("could not copy", path, e);
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(dst, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so EIO is reported for it.
      if (w <= 0) {
        int we = w < 0 ? errno : EIO;
        ::close(src);
        ::close(dst);
        ::unlink(one.c_str());
        return failure("could not copy " + path + " to", one, we);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  ::close(src);
  // The umask can only take bits from the mode given to open; this sets it exactly.
  if (::fchmod(dst, 0600) != 0) {
    int e = errno;
    ::close(dst);
    return Outcome::failed("could not make " + one + " owner-only: " + errnoText(e));
  }
  ::close(dst);

  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Outcome::failed("cannot open " + path + " to truncate: " + errnoText(errno));
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return Outcome::failed("cannot truncate " + path + ": " + errnoText(e));
  }
  ::close(fd);
  return Outcome::rotated();
}

}  // namespace platform
