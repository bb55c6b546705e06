// The prompting stand-in Secret Service of the tests
// (support_programs/prompting_secret_service.py), run on the session bus of
// the process that makes it.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The test holds the stand-in's standard input (a line "answer" answers the
// open prompt) and reads its events from a file in `folder`.
class PromptingSecretService {
 public:
  // `options` are the stand-in's own ("--keep", a file, ...).
  explicit PromptingSecretService(const std::string& folder, const std::vector<std::string>& options = {})
      : events_(folder + "/events") {
    const std::string script =
        std::string(YORV_SOURCE_DIR) + "/Tests/PlatformTests/support_programs/prompting_secret_service.py";
    std::vector<std::string> words{"python3", script};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Emptied before the stand-in starts, so that no event of an earlier
    // stand-in in the same folder is taken for one of this one's.
    const int out = ::open(events_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("the events file could not be made");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ::close(out);
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::dup2(ends[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(ends[0]);
    input_ = ends[1];
  }
  ~PromptingSecretService() {
    ::close(input_);
    end(SIGTERM);
  }
  // Stops (SIGSTOP) or resumes (SIGCONT) the stand-in: a keyring that is
  // there but does not answer.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Ends the stand-in at once, as a daemon that crashes ends, and waits for it.
  void end(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for an event line; a guard against one that never comes.
  bool saw(const std::string& line) const {
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(events_);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void answer() const { (void)!::write(input_, "answer\n", 7); }
  // The default collection is gone again: the next write asks anew.
  void forget() const { (void)!::write(input_, "forget\n", 7); }
  std::string events() const {
    std::ifstream in(events_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string events_;
  pid_t pid_ = -1;
  int input_ = -1;
};


}  // namespace testsupport
