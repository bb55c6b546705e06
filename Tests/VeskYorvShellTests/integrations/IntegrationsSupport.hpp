// What the integration tests share: environment variables and the working
// folder set for one test, and a scratch home whose app home is the shell's
// for that test.
#pragma once
#include "TestScratch.hpp"
#include "integrations/MCPClientPaths.hpp"
#include "product/AppHomePath.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  // An absent value unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The process's working folder is `folder` until the end of the scope: the
// folder the app was started from.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& folder)
      : saved_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), moved_(::chdir(folder.c_str()) == 0) {}
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;
  ~ScopedWorkingFolder() {
    if (saved_ >= 0) {
      (void)::fchdir(saved_);
      ::close(saved_);
    }
  }
  bool moved() const { return saved_ >= 0 && moved_; }

 private:
  int saved_;
  bool moved_;
};

// No child of this process is left, reaped or not.
inline bool noChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// A scratch home (HOME and the XDG folders inside it) whose app home exists
// and is the shell's app home until the test ends.
class ShellScratchHome : public ScratchUserHome {
 public:
  ShellScratchHome() {
    makeDirs(appHome());
    shell::AppHomePath::useRootForTesting(appHome());
  }
  ~ShellScratchHome() { shell::AppHomePath::useRootForTesting(std::nullopt); }
};

// The reason of a tool check's refusal, as a sentence names it.
inline std::optional<std::string> reasonOf(const std::optional<platform::TrustRefusal>& refusal) {
  if (!refusal) return std::nullopt;
  return refusal->reason;
}

// "<path> (<reason>)" for each candidate a lookup passed over.
inline std::vector<std::string> textsOf(const std::vector<shell::MCPClientPaths::PassedOver>& passed) {
  std::vector<std::string> out;
  for (const auto& p : passed) out.push_back(p.text());
  return out;
}

}  // namespace testsupport
