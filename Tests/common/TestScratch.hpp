// Scratch folders for every test program: a home of its own and an empty
// folder, each removed with everything in it at the end, and small file
// helpers. Making the scratch home a program's app home is each program's own
// test support (the helper's and the shell's).
#pragma once
#include <string>
#include <sys/stat.h>
#include <vector>

namespace testsupport {

// A folder whose every folder up to "/" is this user's or root's and closed
// to others, for homes a client tool may start in (none starts where
// another user could add to a folder above it, as anyone may to /tmp): for
// root /var/lib/yorv-tests (0711, so tests' other users reach their worlds),
// else the account's own home, or /tmp where that is no such folder.
const std::string& closedScratchParent();

// Creates a fresh folder in closedScratchParent(), points HOME at it and
// clears the XDG variables (so every user folder lies inside it); the app home
// "<home>/.local/share/<bundle id>" is named, not made. Everything is removed
// and restored on destruction.
class ScratchUserHome {
 public:
  ScratchUserHome();
  ~ScratchUserHome();
  ScratchUserHome(const ScratchUserHome&) = delete;
  ScratchUserHome& operator=(const ScratchUserHome&) = delete;

  const std::string& home() const { return home_; }
  const std::string& appHome() const { return appHome_; }

 private:
  std::string home_;
  std::string appHome_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> unset_;
};

// A fresh empty folder under /tmp (or `parent`), removed with everything in
// it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  explicit ScratchDir(const std::string& parent);
  ~ScratchDir();
  const std::string& path() const { return path_; }
  // The path of `rest` inside it.
  std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

 private:
  std::string path_;
};

void removeTree(const std::string& path);
void makeDirs(const std::string& path);  // mkdir -p, 0700
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
mode_t modeOf(const std::string& path);  // low twelve bits; 0 when missing
std::vector<std::string> listNames(const std::string& dir);

}  // namespace testsupport
