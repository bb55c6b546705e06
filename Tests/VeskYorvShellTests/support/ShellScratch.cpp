#include "support/ShellScratch.hpp"

#include "app/AppHomePath.hpp"

#include "Files.hpp"
#include "YorvNames.hpp"

#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <unistd.h>

namespace shelltest {

ScratchHome::ScratchHome() {
  char tmpl[] = "/tmp/yorv-shell-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                          "VESK_YORV_APP_HOME"}) {
    if (const char* v = std::getenv(var))
      saved_.emplace_back(var, v);
    else
      unset_.push_back(var);
    ::unsetenv(var);
  }
  ::setenv("HOME", home_.c_str(), 1);
  appHome_ = home_ + "/.local/share/" + yorv::YorvNames::bundleID();
  shell::AppHomePath::useRootForTesting(appHome_);
}

ScratchHome::~ScratchHome() {
  shell::AppHomePath::useRootForTesting(std::nullopt);
  removeTree(home_);
  for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  for (auto& k : unset_) ::unsetenv(k.c_str());
}

void removeTree(const std::string& path) {
  if (path.size() < 6) return;
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW*) -> int {
        if (flag == FTW_DP) {
          ::chmod(p, 0700);
          ::rmdir(p);
        } else {
          ::unlink(p);
        }
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string& path) {
  return platform::readFileBounded(path, 64u << 20).value_or(std::string());
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace shelltest
