#include "passes/EmbedCommand.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "Text.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <utility>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace helper {

namespace {

double monotonic() { return platform::uptimeSeconds(); }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// What the two readers gather; shared with them, since a grandchild that
// keeps a pipe open may keep a reader alive after the call has returned.
struct Gathered {
  std::mutex lock;
  std::condition_variable changed;
  std::string out, err;
  int finished = 0;
};

// Reads one pipe to its end on a detached thread, then closes it.
void startReader(int fd, std::shared_ptr<Gathered> g, bool isErr) {
  std::thread([fd, g, isErr] {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard guard(g->lock);
      (isErr ? g->err : g->out).append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::lock_guard guard(g->lock);
    ++g->finished;
    g->changed.notify_all();
  }).detach();
}

void closeBoth(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

EmbedCommand::Outcome EmbedCommand::run(const std::string& executable, const std::vector<std::string>& arguments,
                                        const Spawn::Environment& environment,
                                        const std::optional<std::string>& stdinBytes, double timeout,
                                        double terminateGrace) {
  using platform::SpawnAction;
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {notStarted, "", "spawn failed: " + platform::errnoText(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeBoth(out);
    return {notStarted, "", "spawn failed: " + platform::errnoText(e)};
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    closeBoth(out);
    closeBoth(err);
    return {notStarted, "", "spawn failed: " + platform::errnoText(e)};
  }

  platform::SpawnRequest req;
  req.executable = executable;
  req.arguments.push_back(executable);
  req.arguments.insert(req.arguments.end(), arguments.begin(), arguments.end());
  std::vector<std::string> block;
  for (const auto& [k, v] : environment) block.push_back(k + "=" + v);
  req.environment = std::move(block);
  // Each source is duplicated above 2 first, so no step overwrites a later one's source.
  auto high = [](int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return d >= 0 ? d : fd;
  };
  int childIn = high(in[0]), childOut = high(out[1]), childErr = high(err[1]);
  req.actions.push_back(SpawnAction::duplicate(childIn, 0));
  req.actions.push_back(SpawnAction::duplicate(childOut, 1));
  req.actions.push_back(SpawnAction::duplicate(childErr, 2));
  auto spawned = platform::spawnProcess(req);
  for (auto [copy, original] : {std::pair{childIn, in[0]}, {childOut, out[1]}, {childErr, err[1]}}) {
    if (copy != original) ::close(copy);
    ::close(original);
  }
  if (!spawned) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {notStarted, "", "spawn failed: " + platform::errnoText(spawned.error())};
  }
  const pid_t pid = *spawned;

  auto gathered = std::make_shared<Gathered>();
  startReader(out[0], gathered, false);
  startReader(err[0], gathered, true);

  if (stdinBytes) {
    // A child that ends without reading its input gives EPIPE here: SIGPIPE
    // is held back on this thread and a pending one is taken away after.
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    platform::writeAll(in[1], *stdinBytes);
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ::close(in[1]);

  const double deadline = monotonic() + timeout;
  int status = 0;
  bool exited = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = r == pid;
      if (!exited) status = 0;
      break;
    }
    if (monotonic() >= deadline) break;
    sleepSeconds(0.02);
  }

  // Up to five seconds for both readers to meet the end of their pipes.
  auto waitForReaders = [&] {
    std::unique_lock guard(gathered->lock);
    gathered->changed.wait_for(guard, std::chrono::seconds(5), [&] { return gathered->finished == 2; });
  };

  if (!exited && monotonic() >= deadline) {
    ::kill(pid, SIGTERM);
    const double killAt = monotonic() + terminateGrace;
    bool ended = false;
    while (monotonic() < killAt) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      sleepSeconds(0.05);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    waitForReaders();
    long long whole = timeout >= 0 ? static_cast<long long>(timeout) : 0;
    return {timedOut, "", "timed out after " + std::to_string(whole) + "s"};
  }

  waitForReaders();
  std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  std::lock_guard guard(gathered->lock);
  return {code, platform::decodeUTF8Lossy(gathered->out), platform::decodeUTF8Lossy(gathered->err)};
}

}  // namespace helper
