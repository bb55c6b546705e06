/*
 * Starts child processes, waits for them or ends them, captures their output, and opens listening
 * sockets on the loopback address. Spawn::run only starts a child and hands back its pid, so the
 * caller must later collect it, for which poll, reap and stop are there. The two capture functions
 * instead see the child through to its end or a deadline with platform::runToDeadline: capture
 * reads a pipe while it waits, and captureInOwnGroup starts its command through run with output
 * going to temporary files that it reads afterwards. Both report failures as a status with text,
 * not as a YorvResult.
 */
#include "core/Spawn.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvNames.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <limits>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace helper {

namespace {

double monotonic() { return platform::uptimeSeconds(); }

using ExitWatch = platform::ExitPause;

std::string secondsText(double timeout) {
  // The negated test also catches NaN, which a plain "less than 0" would let through to the
  // integer cast. Fractions are cut off, so 2.9 prints as 2.
  if (!(timeout >= 0)) timeout = 0;
  return std::to_string(static_cast<long long>(timeout));
}

// Reads a pipe to its end on a thread of its own and closes it, so that a
// grandchild that still holds the other end never meets a closed pipe.
void drainInBackground(int fd) {
  // The thread is detached and takes the descriptor by value, so it owns it from here on; the
  // caller must not read or close it again.
  std::thread([fd] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
  }).detach();
}

std::optional<std::string> readSpawnFile(const std::string& path) {
  return platform::readFileBounded(path, std::numeric_limits<std::size_t>::max(), /*followLinks=*/false);
}

std::vector<std::string> environmentBlock(const Spawn::Environment& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& [k, v] : environment) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

YorvResult<Spawn::Result> Spawn::run(const std::string& executable, const std::vector<std::string>& arguments,
                                     const Environment& environment,
                                     const std::optional<std::string>& workingDirectory,
                                     const std::map<int, int>& extraFDs,
                                     const std::optional<std::string>& stdoutPath,
                                     const std::optional<std::string>& stderrPath) {
  using platform::SpawnAction;
  platform::SpawnRequest req;
  req.executable = executable;
  // By convention the first argument is the program itself, so the caller's arguments start at
  // index 1.
  req.arguments.push_back(executable);
  req.arguments.insert(req.arguments.end(), arguments.begin(), arguments.end());
  req.environment = environmentBlock(environment);
  req.workingDirectory = workingDirectory;

  // Output files are appended to and not truncated, so earlier content stays when a child is
  // started again on the same path.
  const int outFlags = O_WRONLY | O_CREAT | O_APPEND;
  req.actions.push_back(SpawnAction::openFile(0, "/dev/null", O_RDONLY));
  if (stdoutPath)
    req.actions.push_back(SpawnAction::openFile(1, *stdoutPath, outFlags, 0600));
  else
    req.actions.push_back(SpawnAction::openFile(1, "/dev/null", O_WRONLY));
  // Without a path of its own, standard error becomes a copy of descriptor 1. The step for 1 must
  // therefore come first, or 2 would copy whatever 1 was before.
  if (stderrPath)
    req.actions.push_back(SpawnAction::openFile(2, *stderrPath, outFlags, 0600));
  else
    req.actions.push_back(SpawnAction::duplicate(1, 2));

  // A helper descriptor whose number is at or below the highest number the
  // child is given could be replaced by an earlier step (or is the very
  // number it maps onto, which dup2 would leave close-on-exec): hand the
  // child a fresh duplicate above them all instead.
  int highest = 2;
  // The map goes from child number to helper descriptor. Take {3: 5, 4: 3}: highest is 4, so
  // source 3 is duplicated to 5 or above while source 5 is used as it is. Without the duplicate,
  // the step that fills 3 from 5 would overwrite source 3 before the step for 4 could copy it.
  for (const auto& [child, source] : extraFDs) highest = std::max(highest, child);
  std::vector<int> temporaries;
  for (const auto& [child, source] : extraFDs) {
    int use = source;
    if (source <= highest) {
      // The duplicate is close-on-exec, so the child keeps the number it was mapped to and not
      // this extra one.
      int d = ::fcntl(source, F_DUPFD_CLOEXEC, highest + 1);
      if (d >= 0) {
        temporaries.push_back(d);
        use = d;
      }
    }
    req.actions.push_back(SpawnAction::duplicate(use, child));
  }

  auto pid = platform::spawnProcess(req);
  // The duplicates serve just the spawn; they are closed whether or not it succeeded, before the
  // result is looked at.
  for (int d : temporaries) ::close(d);
  if (!pid)
    return yorvFail("posix_spawn " + executable + " failed: " + platform::errnoText(pid.error()), pid.error());
  return Result{static_cast<std::int32_t>(*pid)};
}

namespace {

// waitpid without waiting, which may leave an ended child uncollected: the
// pid with its status when it ended, 0 while it runs, -1 with errno.
pid_t lookAt(pid_t pid, bool collect, std::int32_t& code) {
  if (collect) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A death by signal is coded as 128 plus the signal number, so SIGKILL (9) gives 137, as
    // shells report it.
    if (r == pid) code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return r;
  }
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable, so a later call can still collect its status. With
  // WNOHANG the call also returns 0 when nothing has ended, which is why si_pid is zeroed
  // beforehand and compared below.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  if (info.si_pid != pid) return 0;
  code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return pid;
}

}  // namespace

// With collect set, the status can be taken once: the kernel then forgets the child, and a further
// poll of the same pid reports failed. Without it, an ended child can be polled again with the
// same answer.
Spawn::Poll Spawn::poll(pid_t pid, bool collect) {
  std::int32_t code = 0;
  pid_t r;
  do r = lookAt(pid, collect, code);
  while (r < 0 && errno == EINTR);
  if (r == 0) return {};
  if (r < 0) return {Poll::Kind::failed, 0, platform::errnoText(errno)};
  return {Poll::Kind::ended, code, {}};
}

bool Spawn::reap(pid_t pid, double within, bool collect) {
  // waitpid reads 0 and negative numbers as process groups or any child, so such values are turned
  // away as nothing to wait for.
  if (pid < 1) return true;
  const double deadline = monotonic() + within;
  std::optional<ExitWatch> watch;
  for (;;) {
    std::int32_t code = 0;
    const pid_t r = lookAt(pid, collect, code);
    if (r == pid) return true;
    // ECHILD means there is no such child left to collect, for example because it was collected
    // elsewhere, and that counts as done.
    if (r < 0 && errno == ECHILD) return true;
    if (r < 0 && errno == EINTR) continue;
    // The deadline is checked after the look, so even a wait of 0 seconds notices a child that has
    // already ended.
    if (monotonic() >= deadline) return false;
    // The watch is set up once the first look has found the child still running, which spares that
    // cost for a child that is already gone.
    if (!watch) watch.emplace(pid);
    watch->pause(0.02);
  }
}

bool Spawn::stop(pid_t pid, double grace) {
  // kill with 0 would signal the helper's own process group, and with -1 nearly every process it
  // may signal, so neither may reach the calls below.
  if (pid <= 0) return true;
  ExitWatch watch(pid);
  ::kill(pid, SIGTERM);
  const double deadline = monotonic() + grace;
  bool gone = false;
  while (monotonic() < deadline) {
    if (platform::processGoneOrZombie(pid)) {
      gone = true;
      break;
    }
    watch.pause(0.05);
  }
  // The second check covers a child that ended after the loop's last look, and a grace of 0, where
  // the loop body does not run at all.
  if (!gone && !platform::processGoneOrZombie(pid)) ::kill(pid, SIGKILL);
  // Ending a child is not enough, since it stays a zombie until collected. The result is false if
  // that has not happened within 2 seconds.
  return reap(pid, 2);
}

Spawn::Capture Spawn::capture(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::optional<Environment>& environment, double timeout,
                              const Timing& timing) {
  using platform::SpawnAction;
  int fds[2];
  // Close-on-exec keeps other children started meanwhile from inheriting the write end, which
  // would hold back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {startFailed, "spawn failed: " + platform::errnoText(errno)};
  int readEnd = fds[0];
  int writeEnd = fds[1];
  // If 0 and 1 were free, the pipe would take them as read end and write end. A copy from 3
  // upwards is out of reach of the steps that set up the child's 0, 1 and 2.
  if (writeEnd <= 2) {  // our own standard descriptors were closed
    int d = ::fcntl(writeEnd, F_DUPFD_CLOEXEC, 3);
    if (d >= 0) {
      ::close(writeEnd);
      writeEnd = d;
    }
  }

  platform::SpawnRequest req;
  req.executable = executable;
  req.arguments.push_back(executable);
  req.arguments.insert(req.arguments.end(), arguments.begin(), arguments.end());
  if (environment) req.environment = environmentBlock(*environment);
  req.actions.push_back(SpawnAction::openFile(0, "/dev/null", O_RDONLY));
  req.actions.push_back(SpawnAction::duplicate(writeEnd, 1));
  req.actions.push_back(SpawnAction::duplicate(writeEnd, 2));
  auto spawned = platform::spawnProcess(req);
  ::close(writeEnd);
  if (!spawned) {
    ::close(readEnd);
    return {startFailed, "spawn failed: " + platform::errnoText(spawned.error())};
  }
  // The helper's own write end is closed by now; while it stayed open, the read end could not meet
  // the end of the pipe.
  const pid_t pid = *spawned;
  const ExitWatch watch(pid);

  std::string buffer;
  bool eof = false;
  // Takes at most one chunk per call. A poll that times out or is interrupted leaves eof as it
  // was, so the caller simply tries again.
  auto readSome = [&](int waitMs) {
    pollfd p{readEnd, POLLIN, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r <= 0) return;
    char chunk[65536];
    ssize_t n = ::read(readEnd, chunk, sizeof chunk);
    if (n > 0)
      buffer.append(chunk, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      eof = true;  // end of file, or a read error ends the reader too
  };

  // A time-out ends the whole group (whatever the command started too):
  // SIGTERM, then SIGKILL; what was read is dropped. Until then the pipe is
  // read between looks at the child.
  const auto ran = platform::runToDeadline(
      pid, {.deadline = monotonic() + timeout, .grace = timing.terminateGrace, .meanwhile = [&](double seconds) {
              // After the end of file a poll on the pipe would return at once and make this a busy
              // loop, so the wait moves to the exit watch. The extra millisecond keeps a pause
              // under 1 ms from being cut to 0.
              if (eof)
                watch.pause(seconds);
              else
                readSome(static_cast<int>(seconds * 1000) + 1);
            }});
  if (ran.ending == platform::GroupRun::Ending::deadline) {
    // A process that left the group may still hold the write end, so an unfinished pipe is drained
    // in the background and not closed.
    if (eof)
      ::close(readEnd);
    else
      drainInBackground(readEnd);
    return {timedOut, "timed out after " + secondsText(timeout) + "s: " + executable};
  }
  const bool waitFailed = !ran.waitStatus;
  const int status = ran.waitStatus.value_or(0);

  // The child has exited: give the reader a few seconds to meet the end of the pipe.
  const double readerDeadline = monotonic() + timing.readerGrace;
  while (!eof) {
    double left = readerDeadline - monotonic();
    if (left <= 0) break;
    // Each wait is capped at about 50 ms and shortened near the deadline: with 0.01 s left it is
    // 11 ms.
    readSome(static_cast<int>(std::min(left * 1000.0, 50.0)) + 1);
  }
  std::string output = platform::decodeUTF8Lossy(buffer);
  if (eof)
    ::close(readEnd);
  else {
    // The child is gone but something it started still has the pipe open. What was read so far is
    // returned with a note, and later output is discarded.
    drainInBackground(readEnd);
    output += "\n[output truncated: something still holds this pipe open]";
  }
  if (waitFailed) return {startFailed, output};
  // Here a death by signal gives the bare signal number, 9 for SIGKILL, unlike lookAt, which gives
  // 137.
  std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  return {code, output};
}

Spawn::Capture Spawn::captureInOwnGroup(const std::string& executable, const std::vector<std::string>& arguments,
                                        const Environment& environment, double timeout,
                                        const std::function<bool()>& cancel, const Timing& timing,
                                        ErrorStream errorStream) {
  auto tmp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID());
  if (!tmp) return {startFailed, "spawn failed: the private temporary folder for the output cannot be made"};
  const std::string stem = *tmp + "/vesk-yorv-client-" + std::to_string(::getpid()) + "-" +
                           platform::uuidUpper().substr(0, 8);
  // Each file this made goes when it returns.
  struct Files {
    // The files are unlinked when the function returns, after the result has been built, so the
    // output is read before its file goes.
    std::vector<std::string> made;
    ~Files() {
      for (const auto& p : made) ::unlink(p.c_str());
    }
  } files;
  const auto make = [&](const std::string& path) -> std::optional<std::string> {
    // O_EXCL and O_NOFOLLOW make the open fail if the name exists, even as a symbolic link, so
    // output is not sent into somebody else's file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "spawn failed: could not create " + path + ": " + platform::errnoText(errno);
    ::close(fd);
    // A path is listed once its file has been created, so a failed creation does not lead to the
    // removal of a file that was already there.
    files.made.push_back(path);
    return std::nullopt;
  };
  const std::string path = stem + ".out";
  if (auto failed = make(path)) return {startFailed, *failed};
  // With a shared path, run opens the same file separately for 1 and 2. Both opens append, so
  // neither stream overwrites the other.
  std::string errorPath = path;
  if (errorStream == ErrorStream::apart) {
    errorPath = stem + ".err";
    if (auto failed = make(errorPath)) return {startFailed, *failed};
  }
  auto outputText = [&] { return platform::decodeUTF8Lossy(readSpawnFile(path).value_or("")); };
  const auto captured = [&](std::int32_t status, std::string output) {
    Capture out{status, std::move(output), {}};
    if (errorPath != path) out.errors = platform::decodeUTF8Lossy(readSpawnFile(errorPath).value_or(""));
    return out;
  };

  auto started = run(executable, arguments, environment, std::nullopt, {}, path, errorPath);
  if (!started) return {startFailed, "spawn failed: " + started.error().message};
  const pid_t pid = started->pid;

  // A time-out or a cancel ends the whole group: SIGTERM, then SIGKILL for
  // whatever is left of it.
  const auto ran = platform::runToDeadline(
      pid, {.deadline = monotonic() + timeout, .grace = timing.terminateGrace, .cancel = cancel,
            .collectWithin = timing.groupReapGrace});
  using Ending = platform::GroupRun::Ending;
  switch (ran.ending) {
    case Ending::exited: {
      const int status = ran.waitStatus.value_or(0);
      // Without a wait status the exit code is unknown, so the 0 filled in above must not be
      // reported as success.
      if (!ran.waitStatus) return captured(startFailed, outputText());
      if (WIFSIGNALED(status))
        return captured(killedBySignal, outputText() + "\nkilled by signal " + std::to_string(WTERMSIG(status)));
      return captured(WEXITSTATUS(status), outputText());
    }
    case Ending::waitFailed: return captured(startFailed, outputText());
    case Ending::deadline:
      // Unlike capture, this keeps what the command had written before the deadline and puts it
      // after the message; a cancel does the same.
      return captured(timedOut, "timed out after " + secondsText(timeout) + "s: " + executable + "\n" + outputText());
    case Ending::cancelled: break;
  }
  return captured(cancelled, "cancelled: " + executable + "\n" + outputText());
}

YorvResult<Net::Listener> Net::boundLoopbackListener(int backlog, long port) {
  // The range check must come before the cast to 16 bits below, which would turn 65536 into 0.
  // Port 0 is allowed and lets the system pick a free port.
  if (port < 0 || port > 65535) return yorvFail("port " + std::to_string(port) + " is not a port");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return yorvFail("socket() failed: " + platform::errnoText(errno), errno);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the cause is saved before it.
    int e = errno;
    ::close(fd);
    return yorvFail("bind(127.0.0.1:" + std::to_string(port) + ") failed: " + platform::errnoText(e), e);
  }
  if (::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return yorvFail("listen() failed: " + platform::errnoText(e), e);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Asking the socket for its address yields the real port even when 0 was requested.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return yorvFail("getsockname() failed");
  }
  int flags = ::fcntl(fd, F_GETFD);
  // Close-on-exec is dropped once setup has succeeded, so the listener survives an exec into a
  // child. The caller owns the descriptor and must close it.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  return Listener{fd, ntohs(bound.sin_port)};
}

}  // namespace helper
