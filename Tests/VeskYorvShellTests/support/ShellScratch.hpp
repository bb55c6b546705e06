// Test scaffolding: a scratch home folder that the shell's code uses as the
// user's home, with the app home below it.
#pragma once
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace shelltest {

// Creates a fresh folder under /tmp, points HOME at it, clears the XDG
// variables and makes "<home>/.local/share/<bundle id>" the shell's app home
// (not created). Everything is removed and restored on destruction.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::string& home() const { return home_; }
  const std::string& appHome() const { return appHome_; }

 private:
  std::string home_;
  std::string appHome_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> unset_;
};

void removeTree(const std::string& path);
std::string readFile(const std::string& path);  // empty when missing
bool exists(const std::string& path);           // lstat succeeds
mode_t modeOf(const std::string& path);         // low twelve bits; 0 when missing

}  // namespace shelltest
