/*
 * Runs the fake helper as a real child process and exchanges files with it in one folder: the
 * script goes in, request and value logs come back. The constructor lays out the scratch folders
 * and starts the child. A restart or the destructor kills and reaps the current child, so an
 * object has at most one.
 */
#include "support/FakeHelper.hpp"

#include "ChosenPid.hpp"
#include "IpcTransport.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace shelltest {

namespace fs = std::filesystem;

// XDG_RUNTIME_DIR changes for the whole test process and must be set before the fork for the child
// to inherit it.
FakeHelper::FakeHelper(const std::string& script, bool start) {
  folder_ = home_.home() + "/fake";
  const std::string runtime = home_.home() + "/rt";
  fs::create_directories(folder_);
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  id_ = "net.ombrel.vesk.yorv.fake";
  const std::string macos = home_.home() + "/Fake.app/Contents/MacOS";
  fs::create_directories(macos);
  helper_ = macos + "/vesk-yorv-helper";
  fs::copy_file(YORV_TEST_FAKE_HELPER, helper_);
  setScript(script);
  if (start) restart();
}

bool FakeHelper::restartNumbered(pid_t pid) {
  // The wait matters as much as the kill: until an ended child is reaped, its pid stays taken and
  // cannot be given to the new one.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string socket = home_.home() + "/rt/" + id_ + ".helper";
  fs::remove(folder_ + "/requests.log.before");
  // Set aside so that a non-empty requests.log can only come from the new child; it is put back
  // once the start is seen.
  if (fs::exists(folder_ + "/requests.log")) fs::rename(folder_ + "/requests.log", folder_ + "/requests.log.before");
  auto run = [&] {
    ::execl(helper_.c_str(), helper_.c_str(), socket.c_str(), folder_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  };
  if (pid > 0) {
    pid_ = testsupport::forkNumbered(pid, run);
    // Without the right to choose a pid, the old log goes back and no child is left running.
    if (pid_ < 0 && errno == EPERM) {
      if (fs::exists(folder_ + "/requests.log.before"))
        fs::rename(folder_ + "/requests.log.before", folder_ + "/requests.log");
      return false;
    }
  } else {
    pid_ = ::fork();
    if (pid_ == 0) run();
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Up to 1000 waits of 5 ms, so at least 5 seconds before giving up.
  for (int i = 0; i < 1000 && requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (requests().empty()) throw std::runtime_error("the fake helper did not start");
  fs::remove(folder_ + "/requests.log");
  if (fs::exists(folder_ + "/requests.log.before")) fs::rename(folder_ + "/requests.log.before", folder_ + "/requests.log");
  return true;
}

FakeHelper::~FakeHelper() {
  // pid_ is -1 when no child was started, and kill with -1 would signal every process this one may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

shell::HelperClient::Target FakeHelper::target() const { return {helper_, id_ + ".helper", id_}; }

void FakeHelper::setScript(const std::string& script) const { std::ofstream(folder_ + "/script.json") << script; }

std::vector<std::string> FakeHelper::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(folder_ + "/requests.log"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> FakeHelper::values() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(folder_ + "/values.log"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string FakeHelper::logText() const { return readFile(home_.appHome() + "/logs/shell.log"); }

}  // namespace shelltest
