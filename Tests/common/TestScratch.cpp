/*
 * Makes and removes the tests' scratch folders and gives them small file helpers over POSIX calls.
 * Both scratch classes take their folder from makeTemp and hand it to removeTree when they end.
 * ScratchUserHome also changes the environment, which the whole process shares, so nested homes
 * must end in reverse order for the outer values to come back.
 */
#include "TestScratch.hpp"

#include "YorvNames.hpp"

#include "Files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

static std::string makeTemp(const std::string& parent = "/tmp") {
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  std::string tmpl = parent + "/yorv-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Root's home is closed to everyone else, while some tests run a program as
// another user inside a world of root's: root's scratch lies in a folder of
// its own that every user may pass through but only root may change.
static std::string rootsScratchParent() {
  const std::string folder = "/var/lib/yorv-tests";
  if (::mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST) return "";
  struct stat st{};
  // lstat doesn't follow a link, so a symlink under this name is refused. Mode 0755 passes; 0775 &
  // 022 leaves 020 and is refused.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return "";
  // The umask narrows mkdir's mode: under 077 the folder starts as 0700, which lacks the
  // pass-through bits for others.
  if ((st.st_mode & 0111) != 0111 && ::chmod(folder.c_str(), 0711) != 0) return "";
  return folder;
}

const std::string& closedScratchParent() {
  // Chosen once per process, at the first call.
  static const std::string parent = [] {
    auto closed = [](const std::string& folder) {
      // The empty string that rootsScratchParent gives on refusal fails here, and root then falls
      // through to its account's home.
      return folder.starts_with("/") && folder != "/" && ::access(folder.c_str(), W_OK) == 0 &&
             !platform::placeRefusal(folder);
    };
    if (::geteuid() == 0) {
      if (const std::string folder = rootsScratchParent(); closed(folder)) return folder;
    }
    // Anyone else's own home, from the password database (a test may have
    // pointed HOME elsewhere); /tmp where it is no such place.
    const passwd* account = ::getpwuid(::getuid());
    const std::string home = account && account->pw_dir ? account->pw_dir : "";
    if (closed(home)) return home;
    return std::string("/tmp");
  }();
  return parent;
}

ScratchUserHome::ScratchUserHome() {
  home_ = makeTemp(closedScratchParent());
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                          "VESK_YORV_APP_HOME"}) {
    // A variable set to an empty value is saved, not listed as unset, so the destructor can
    // restore the difference.
    if (const char* v = std::getenv(var))
      saved_.emplace_back(var, v);
    else
      unset_.push_back(var);
  }
  ::setenv("HOME", home_.c_str(), 1);
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                          "VESK_YORV_APP_HOME"})
    ::unsetenv(var);
  appHome_ = home_ + "/.local/share/" + yorv::YorvNames::bundleID();
}

ScratchUserHome::~ScratchUserHome() {
  removeTree(home_);
  for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  for (auto& k : unset_) ::unsetenv(k.c_str());
}

ScratchDir::ScratchDir() : path_(makeTemp()) {}
ScratchDir::ScratchDir(const std::string& parent) : path_(makeTemp(parent)) {}
ScratchDir::~ScratchDir() { removeTree(path_); }

void removeTree(const std::string& path) {
  // Guards against short paths: "" and "/tmp" are left alone, while "/tmp/a" has six characters
  // and is removed.
  if (path.size() < 6) return;
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int flag, struct FTW*) -> int {
        // FTW_DEPTH reports a folder after its contents, so rmdir finds it emptied. FTW_PHYS keeps
        // links unfollowed: the link goes, its target stays.
        if (flag == FTW_DP) {
          ::chmod(p, 0700);
          ::rmdir(p);
        } else {
          (void)st;
          ::unlink(p);
        }
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

void makeDirs(const std::string& path) {
  for (std::size_t i = 1;; ++i) {
    // For "/a/b" this makes "/a", then "/a/b". Starting at 1 skips the leading slash, and a folder
    // that already exists is passed over because mkdir's result is ignored.
    i = path.find('/', i);
    ::mkdir(path.substr(0, i).c_str(), 0700);
    if (i == std::string::npos) return;
  }
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // The umask cuts open's mode, and an existing file keeps its old one, hence the fchmod after
  // writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so each round resumes at off.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// A missing file reads as "", just like an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  // A dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that can't be opened lists as empty.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
