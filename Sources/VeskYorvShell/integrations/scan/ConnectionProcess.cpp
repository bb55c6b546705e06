/*
 * Starts a child with its two outputs on pipes, drains them against a deadline, then ends and
 * reaps its process group and turns the outcome into one status. The order in execute is fixed:
 * start, first drain, wait, last drain if needed, close, status. Both drains feed the same two
 * strings, so the limits count across them. run narrows the result for callers that need no
 * standard error, and runner binds a grace and fixed caps into a callable.
 */
#include "ConnectionProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "Process.hpp"
#include "integrations/MCPPipeDrain.hpp"
#include "System.hpp"

namespace shell {

namespace {

// Resets the variable to -1, so a second call on it does nothing and cannot close a number the
// system has since given to another file.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ConnectionProcess::Finished ConnectionProcess::execute(const Request& request) {
  Finished out;
  auto refuse = [&](int err) {
    out.status = notStartedStatus;
    out.launchFailed = true;
    out.launchError = err;
    return out;
  };
  // Checked before there is a pipe to close. An empty argv or a relative program such as "git"
  // gives ENOENT.
  if (request.argv.empty() || !request.argv.front().starts_with("/")) return refuse(ENOENT);

  std::array<int, 2> outPipe{-1, -1}, errPipe{-1, -1};
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) return refuse(errno);
  if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    // errno is saved first, because close may overwrite it.
    int err = errno;
    closeIfOpen(outPipe[0]);
    closeIfOpen(outPipe[1]);
    return refuse(err);
  }

  platform::SpawnRequest spawn;
  spawn.executable = request.argv.front();
  spawn.arguments = request.argv;
  if (request.environment) {
    std::vector<std::string> env;
    for (const auto& [name, value] : *request.environment) env.push_back(name + "=" + value);
    spawn.environment = std::move(env);
  }
  spawn.workingDirectory = request.cwd;
  spawn.actions = {platform::SpawnAction::openFile(0, "/dev/null", O_RDONLY),
                   platform::SpawnAction::duplicate(outPipe[1], 1),
                   platform::SpawnAction::duplicate(errPipe[1], 2)};
  auto started = platform::spawnProcess(spawn);
  // The parent's copies of the write ends must go, or the pipes would never reach end of file
  // while the shell itself held them open.
  closeIfOpen(outPipe[1]);
  closeIfOpen(errPipe[1]);
  if (!started || *started <= 0) {
    closeIfOpen(outPipe[0]);
    closeIfOpen(errPipe[0]);
    // A start that reports success with a process number of 0 or less carries no errno, so
    // launchError is 0.
    return refuse(started ? 0 : started.error());
  }
  const pid_t pid = *started;

  std::vector<int> fds{outPipe[0], errPipe[0]};
  const std::vector<std::optional<std::size_t>> caps{request.stdoutCap, request.stderrCap};
  auto overCap = [&](const std::string& bytes, std::size_t i) { return caps[i] && bytes.size() > *caps[i]; };

  const double grace = std::max(request.grace, 0.0);
  const double deadline = platform::uptimeSeconds() + std::max(request.timeout, 0.0);
  enum class Ending { normal, timeOut, overflow } ending = Ending::normal;

  auto first =
      MCPPipeDrain::read(fds, deadline, SIZE_MAX, caps, [&] { return !platform::processGoneOrZombie(pid); }, request.keepBytes);
  out.stdout = std::move(first.data[0]);
  out.stderr = std::move(first.data[1]);
  if (overCap(out.stdout, 0) || overCap(out.stderr, 1)) ending = Ending::overflow;
  // Past the deadline (at once after an overflow) the group is ended; after a
  // plain exit too, as whatever the child left in it would keep the pipes open.
  const auto ran = platform::runToDeadline(
      pid, {.deadline = ending == Ending::normal ? deadline : 0, .grace = grace, .endGroupAfterExit = true});
  // An overflow keeps its ending although its group is ended through the deadline too, so timedOut
  // and overflowed are never both set.
  if (ran.ending == platform::GroupRun::Ending::deadline && ending == Ending::normal) ending = Ending::timeOut;
  const int waited = ran.waitStatus.value_or(0);
  // An exit with code 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137. A time-out or
  // an overflow replaces this value further down.
  const std::int32_t status = !ran.waitStatus   ? waitFailedStatus
                              : WIFEXITED(waited) ? WEXITSTATUS(waited)
                              : WIFSIGNALED(waited) ? 128 + WTERMSIG(waited)
                                                    : 0;

  if (!first.ended && ending != Ending::overflow) {
    const double now = platform::uptimeSeconds();
    const double lastDrain = request.lastDrain < 0 ? grace : request.lastDrain;
    // With drainPastDeadline at 0, a run already past its deadline gets no last drain. Example:
    // now 12, lastDrain 0.5 and deadline 12.2 give 12.2.
    const double until = std::min(now + lastDrain, deadline + std::max(request.drainPastDeadline, 0.0));
    if (until > now) {
      std::vector<std::optional<std::size_t>> rest = caps;
      std::array<const std::string*, 2> held{&out.stdout, &out.stderr};
      // What is already held counts against the cap: 16384 with 10000 bytes held leaves 6384, and
      // a stream already at its cap leaves 0.
      for (std::size_t i = 0; i < 2; ++i)
        if (rest[i]) rest[i] = *rest[i] > held[i]->size() ? *rest[i] - held[i]->size() : 0;
      auto last = MCPPipeDrain::read(fds, until, SIZE_MAX, rest, nullptr, request.keepBytes);
      // Fills only the room left under keepBytes; the min keeps the unsigned subtraction from
      // wrapping when the string is already longer.
      for (auto [held, more] : {std::pair{&out.stdout, &last.data[0]}, std::pair{&out.stderr, &last.data[1]}})
        held->append(*more, 0, request.keepBytes - std::min(request.keepBytes, held->size()));
      if (overCap(out.stdout, 0) || overCap(out.stderr, 1)) ending = Ending::overflow;
    }
  }
  closeIfOpen(fds[0]);
  closeIfOpen(fds[1]);
  switch (ending) {
    case Ending::timeOut:
      out.status = timedOutStatus;
      out.timedOut = true;
      break;
    case Ending::overflow:
      out.status = overflowStatus;
      out.overflowed = true;
      break;
    case Ending::normal:
      out.status = status;
      if (!ran.waitStatus) {
        out.waitFailed = true;
        out.waitError = ran.waitError;
      }
      break;
  }
  return out;
}

ConnectionCLIResult ConnectionProcess::run(const std::vector<std::string>& argv, const Environment& environment,
                                           const std::string& cwd, double timeout, double grace,
                                           std::size_t stdoutCap, std::size_t stderrCap) {
  Request request{argv, environment, cwd, timeout, grace, stdoutCap, stderrCap};
  auto finished = execute(request);
  return ConnectionCLIResult{finished.status, std::move(finished.stdout), finished.timedOut, finished.overflowed,
                             finished.launchFailed, finished.waitFailed};
}

ConnectionProcess::Runner ConnectionProcess::runner(double grace) {
  // The callable holds its own copy of grace, so it may outlive this call.
  return [grace](const std::vector<std::string>& argv, const Environment& environment, const std::string& cwd,
                 double timeout) { return run(argv, environment, cwd, timeout, grace, 1048576, 16384); };
}

}  // namespace shell
