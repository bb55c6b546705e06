// A runtime assembled the way the helper assembles it, on a scratch app home,
// with a log the test reads, a settable wall clock and short stop graces.
#pragma once
#include "YorvJSON.hpp"
#include "runtime/maintenance/MaintenanceLog.hpp"
#include "service/ServiceRuntime.hpp"
#include "support/Scratch.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Waits until the process ignores signal `sig`, read from its SigIgn mask,
// so that a test does not signal it before it got there; the 30 seconds are
// a hang guard for a slow start under the sanitizers.
inline bool waitIgnoring(int pid, int sig) {
  for (int i = 0; i < 6000; ++i) {
    std::string status;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::string(line).starts_with("SigIgn:")) status = line + 7;
      std::fclose(f);
    }
    if (!status.empty() && (std::stoull(status, nullptr, 16) >> (sig - 1)) & 1) return true;
    ::usleep(5000);
  }
  return false;
}

// The records of the app home's maintenance log, a line that does not parse
// left out.
inline std::vector<yorv::Json> maintenanceRecords(const std::string& appHome) {
  std::vector<yorv::Json> out;
  std::istringstream in(readFile(helper::MaintenanceLog::path(appHome)));
  for (std::string line; std::getline(in, line);)
    if (auto j = yorv::parseJson(line)) out.push_back(*j);
  return out;
}

struct RuntimeFixture {
  ScratchHome scratch;
  std::mutex logLock;
  std::vector<std::string> logged;
  double wallNow = 1800000000;

  RuntimeFixture() { std::filesystem::create_directories(scratch.appHome() + "/run"); }

  helper::RuntimeEnvironment environment(std::string build = "17") {
    auto e = helper::RuntimeEnvironment::system(scratch.appHome(), std::move(build), "/Apps/Ombrel Viraro.app");
    e.pid = 4242;
    e.now = [this] { return wallNow; };
    e.log = [this](const std::string& line) {
      std::lock_guard g(logLock);
      logged.push_back(line);
    };
    e.resources = [this] { return scratch.appHome() + "/no-bundle/Contents/Resources"; };
    e.timing.lifelineWait = 2;
    e.timing.immediateShutdownReap = 1;
    e.timing.poll = 0.01;
    // Ticks run only when a test drives them; the watch has tests of its own.
    e.tickOnChildExit = false;
    return e;
  }
  std::shared_ptr<helper::ServiceRuntime> make(std::string build = "17") {
    return helper::ServiceRuntime::assemble(environment(std::move(build)));
  }

  std::vector<std::string> lines() {
    std::lock_guard g(logLock);
    return logged;
  }
  bool saw(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool sawPrefix(const std::string& prefix) {
    for (auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::string lastLine() {
    auto all = lines();
    return all.empty() ? std::string() : all.back();
  }
  std::string holdFile() const { return scratch.appHome() + "/run/update-hold.json"; }
};

}  // namespace testsupport
