// The built VeskYorvShell run from a world's bundle, offscreen: its
// environment, a handle that stops it, and the files a test puts in place
// before it starts.
#pragma once
#include "e2e/HelperProcess.hpp"

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct RunningShell {
  pid_t pid = -1;
  ~RunningShell() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (waitFor(pid, 30) < 0) ::kill(pid, SIGKILL);
    pid = -1;
  }
};

// The world's user environment with the web engine offscreen; with a port,
// the engine's DevTools endpoint listens there on loopback.
inline std::vector<std::string> offscreenShellEnvironment(const World& world, std::optional<int> devtools = {}) {
  auto env = world.environment(false);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu");
  if (devtools) env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(*devtools));
  return env;
}

inline void writeTextFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace e2e
