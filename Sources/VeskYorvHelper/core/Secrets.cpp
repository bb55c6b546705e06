/*
 * Makes random tokens and keeps the database passwords as files in the run folder of the app home.
 * Writes go through AppHome::publish, whose replacing flag decides whether an existing file
 * survives: a new cluster's password must not replace one, while the other writers may.
 * Short-lived password files carry the process id in their name, and sweepStalePasswordFiles uses
 * it to tell this helper's files from those of earlier runs.
 */
#include "core/Secrets.hpp"

#include "core/AppHome.hpp"
#include "core/Log.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "Text.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace helper {

namespace {

// The order of the two passes matters: were colons escaped first, the backslashes added for them
// would be doubled as well. A field of a:b\c becomes a:b\\c after the first pass and a\:b\\c after
// the second.
std::string escapeField(std::string_view field) {
  std::string doubled;
  for (char c : field) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

// The whole file (symbolic links followed) as UTF-8 text, invalid sequences replaced.
YorvResult<std::string> readText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return yorvFail("could not read " + path + ": " + platform::errnoText(e), e);
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return yorvFail("could not read " + path + ": " + platform::errnoText(e), e);
    }
    // A read of 0 bytes is the end of the file, so an empty file yields an empty string and not an
    // error.
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return platform::decodeUTF8Lossy(bytes);
}

}  // namespace

std::string Secrets::randomToken(std::size_t bytes) { return platform::base64url(platform::randomBytes(bytes)); }

std::string Secrets::passwordFileLine(std::string_view host, long port, std::string_view database,
                                      std::string_view user, std::string_view password) {
  return escapeField(host) + ":" + std::to_string(port) + ":" + escapeField(database) + ":" + escapeField(user) +
         ":" + escapeField(password) + "\n";
}

std::string Secrets::runDirectory() { return AppHome::root() + "/run"; }
std::string Secrets::pgPasswordPath() { return runDirectory() + "/pg.pw"; }
std::string Secrets::rolePasswordPath() { return runDirectory() + "/role.pw"; }

YorvResult<std::string> Secrets::placePasswordFile(const std::string& line) {
  // The process id marks the file as this helper's for the sweep, and the eight random characters
  // keep password files in use at the same time apart.
  const std::string path =
      runDirectory() + "/.pgpass." + std::to_string(::getpid()) + "." + platform::uuidUpper().substr(0, 8);
  if (auto r = AppHome::publish(line, path, true); !r) return std::unexpected(r.error());
  return path;
}

void Secrets::removePasswordFile(const std::string& path) { ::unlink(path.c_str()); }

YorvResult<> Secrets::writeNewClusterPGPassword(std::string_view password) {
  const std::string path = pgPasswordPath();
  auto r = AppHome::publish(password, path, false);
  if (r) return {};
  // EEXIST comes from publishing without replacement. The code is passed on unchanged so that a
  // caller can tell a recorded password from a failed write.
  if (r.error().code == EEXIST)
    return yorvFail(r.error().message + " " + path +
                        " holds the password for a cluster this library created earlier, and replacing it would "
                        "leave that database unopenable.",
                    EEXIST);
  return yorvFail("the new cluster's superuser password was not recorded: " + r.error().message, r.error().code);
}

YorvResult<> Secrets::writePGPassword(std::string_view password) {
  return AppHome::publish(password, pgPasswordPath(), true);
}

YorvResult<std::string> Secrets::readPGPassword() { return readText(pgPasswordPath()); }

YorvResult<std::string> Secrets::ensureRolePassword() {
  const std::string path = rolePasswordPath();
  // An empty file counts as no password, so a new one is made.
  if (auto text = readText(path); text && !text->empty()) return *text;
  std::string fresh = randomToken(24);
  // The password is recorded before it is returned, so a caller does not receive one that failed
  // to be stored. The 24 random bytes give 32 characters.
  if (auto r = AppHome::publish(fresh, path, true); !r) return std::unexpected(r.error());
  return fresh;
}

int Secrets::sweepStalePasswordFiles() {
  const std::string run = runDirectory();
  DIR* d = ::opendir(run.c_str());
  if (!d) return 0;
  // Names are gathered before anything is unlinked, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(".pgpass.", 0) == 0) names.push_back(name);
  }
  ::closedir(d);
  // A file carrying this helper's own pid belongs to a client program that is
  // running right now.
  const std::string own = ".pgpass." + std::to_string(::getpid()) + ".";
  int removed = 0;
  for (const auto& name : names) {
    // The dot that ends the prefix matters: without it, process 12 would take files of process 123
    // for its own and leave them.
    if (name.rfind(own, 0) == 0) continue;
    if (::unlink((run + "/" + name).c_str()) == 0) {
      ++removed;
      Log::write("removed a stranded password file from a previous run: " + name);
    } else {
      Log::write("could not remove the stranded password file " + name + ": " + platform::errnoText(errno));
    }
  }
  return removed;
}

}  // namespace helper
