/*
 * Starts a worker process that has no port, sends it its configuration as one JSON line and waits
 * until it reports that it is ready. startIngest gathers the approved sources and the database
 * connection; startPortlessWorker then makes two pipes, spawns the child, and calls deliver and
 * waitForReadyLine. The latter passes raw bytes through ReadyLines, which decodes them and splits
 * them into lines. Both waits also watch for a stop request, and an outcome other than ready ends
 * with the child stopped and both channels closed.
 */
#include "sources/WorkerLaunch.hpp"
#include "YorvJSON.hpp"

#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "core/Spawn.hpp"
#include "postgres/PgText.hpp"
#include "sources/IngestGate.hpp"

#include "YorvNames.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace helper {

using yorv::YorvRole;

namespace {

// The code point starting at `at` and its length in bytes; malformed bytes
// count as one replacement character of one byte.
std::pair<char32_t, std::size_t> codePoint(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {b, 1};
  // A lone continuation byte (0x80 to 0xBF) and a sequence that runs past the end both count as
  // one malformed byte, so callers resume at the next one.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || at + n > s.size()) return {0xFFFD, 1};
  // The mask drops the length bits of the lead byte, and each following byte adds six bits: E2 80
  // 94 gives 2, then 0x80, then 0x2014.
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto k = static_cast<unsigned char>(s[at + i]);
    if ((k & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (k & 0x3F);
  }
  return {c, n};
}

bool isLineEnd(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string firstCharacters(std::string_view s, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < s.size(); ++i) at += codePoint(s, at).second;
  return std::string(s.substr(0, at));
}

// Bytes as UTF-8 with malformed sequences replaced; an incomplete sequence at
// the end is handed back to wait for the next read.
std::string decodeReplacing(std::string_view bytes, std::string& heldOver) {
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[at]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // The tail is held over only while later bytes could still complete it: E2 80 at the end
    // waits, but E2 41 becomes a replacement character and an A at once.
    if (n > 1 && at + n > bytes.size()) {
      bool prefix = true;
      for (std::size_t i = at + 1; i < bytes.size(); ++i)
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) prefix = false;
      if (prefix) {
        heldOver.assign(bytes.substr(at));
        return out;
      }
    }
    auto [c, len] = codePoint(bytes, at);
    if (c == 0xFFFD && !(len == 3 && bytes.substr(at, 3) == "\xEF\xBF\xBD"))
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(at, len));
    at += len;
  }
  heldOver.clear();
  return out;
}

}  // namespace

bool ReadyLines::feed(std::string_view bytes, const std::function<void(const std::string&)>& stray) {
  // The bytes held over are joined in front in a separate string, since decodeReplacing overwrites
  // partial_ while it still reads its input.
  std::string joined = partial_ + std::string(bytes);
  buffer_ += decodeReplacing(joined, partial_);
  for (;;) {
    std::size_t at = 0;
    std::optional<std::pair<std::size_t, std::size_t>> end;  // where, how long
    while (at < buffer_.size()) {
      auto [c, n] = codePoint(buffer_, at);
      if (isLineEnd(c)) {
        std::size_t length = n;
        if (c == 0x0D && at + 1 < buffer_.size() && buffer_[at + 1] == '\n') length = 2;
        end = {at, length};
        break;
      }
      at += n;
    }
    if (!end) break;
    // A CR that ended the previous read and the LF that starts this one are one end.
    if (lastWasCR_ && end->first == 0 && buffer_[0] == '\n') {
      lastWasCR_ = false;
      buffer_.erase(0, 1);
      continue;
    }
    // Set only when the CR is the last byte so far, since its LF may come with the next read.
    // After x CR, a read of LF ready LF drops the first LF and returns true, and no blank line is
    // reported as stray in between.
    lastWasCR_ = buffer_[end->first] == '\r' && end->second == 1 && end->first + 1 == buffer_.size();
    const std::string line(
        platform::trimmed(std::string_view(buffer_).substr(0, end->first), platform::UnicodeTrim::blanks));
    buffer_.erase(0, end->first + end->second);
    if (line == "ready") {
      buffer_.clear();
      return true;
    }
    if (stray) stray(firstCharacters(line, strayShown));
  }
  if (!buffer_.empty()) lastWasCR_ = false;
  if (buffer_.size() > bufferLimit) buffer_.clear();
  return false;
}

std::string WorkerLaunch::sourcesLine(const ApprovedSources& sources) {
  auto shown = [](const std::optional<std::string>& path) { return path ? *path : std::string("\u2014"); };
  return "ingest sources: claude=" + shown(sources.claudeProjectsDir) + " codex=" + shown(sources.codexHome) +
         " claude_desktop=" + shown(sources.claudeDesktopDir) + " droid=" + shown(sources.droidSessionsDir) +
         " agy=" + shown(sources.agyHome);
}

WorkerConnection WorkerLaunch::managedConnection() {
  WorkerConnection c;
  c.appHome = core_.appHome();
  c.host = "127.0.0.1";
  c.user = yorv::YorvNames::managedRole;
  c.database = yorv::YorvNames::managedDatabase;
  c.passwordFile = core_.appHome() + "/run/role.pw";
  // The password in the state wins; role.pw is read only when that one is empty. If the file gives
  // nothing either, the password stays empty, and the path in passwordFile still goes out with the
  // connection.
  c.password = core_.withState([](LockedState& s) { return s.rolePassword; });
  if (c.password.empty())
    if (auto text = AppHome::boundedRead(c.passwordFile, 4096))
      c.password = std::string(platform::trimmed(*text, platform::asciiWhitespace));
  c.port = core_.port(YorvRole::postgres);
  return c;
}

YorvResult<> WorkerLaunch::startIngest(double deadline) {
  auto verdict = IngestGate::evaluate(core_.appHome());
  auto* go = std::get_if<IngestGate::Go>(&verdict);
  if (!go) return yorvFail("waiting for source approval \u2014 refusing to start the ingest worker");
  const yorv::Json config = WorkerConfig::build(managedConnection(), go->sources);
  core_.log(sourcesLine(go->sources));
  const std::string root = core_.resources();
  // Descriptors 4 and 5 named here must match the ones startPortlessWorker maps into the child.
  return startPortlessWorker(YorvRole::ingest, deadline, root + "/runtime/bin/python3",
                             {root + "/payload/ingest_worker.py", "--config-fd", "4", "--ready-fd", "5"}, config);
}

std::optional<WaitOutcome> WorkerLaunch::deliver(RuntimeCore& core, int fd, std::string_view bytes, double deadline) {
  // A child that does not read would block a plain write once the pipe is full; without blocking,
  // the loop can still see a stop request and the deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const double until = core.uptime() + deadline;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (core.stopPending()) return WaitOutcome::abandoned();
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return WaitOutcome::exited();
    // The deadline is tested only after a write that took nothing. The poll then sleeps for at
    // most one interval, so a stop request is soon noticed.
    if (core.uptime() >= until) return WaitOutcome::timedOut();
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(core.timing().poll * 1000));
  }
  return std::nullopt;
}

YorvResult<> WorkerLaunch::startPortlessWorker(YorvRole role, double deadline, const std::string& executable,
                                               const std::vector<std::string>& arguments, const yorv::Json& config) {
  int configPipe[2];
  int readyPipe[2];
  if (::pipe(configPipe) != 0) return yorvFail(std::string("pipe() failed: ") + std::strerror(errno));
  if (::pipe(readyPipe) != 0) {
    const int saved = errno;
    ::close(configPipe[0]);
    ::close(configPipe[1]);
    return yorvFail(std::string("pipe() failed: ") + std::strerror(saved));
  }
  // Close-on-exec keeps these ends out of other programs. An end leaked into another child would
  // hold its pipe open and hide the end of file that tells one side the other has gone.
  for (int fd : {configPipe[0], configPipe[1], readyPipe[0], readyPipe[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto closeAll = [&] {
    for (int fd : {configPipe[0], configPipe[1], readyPipe[0], readyPipe[1]}) ::close(fd);
  };
  const std::string log = core_.logPath(role);
  logs_.rotateLog(role);
  auto text = yorv::dumpJson(config);
  if (!text) {
    closeAll();
    return yorvFail("the " + std::string(yorv::rawValue(role)) + " configuration could not be written as JSON");
  }
  *text += '\n';
  const ChildEnvironment environment = core_.childEnvironment();
  auto spawned = Spawn::run(executable, arguments, environment, std::nullopt, {{4, configPipe[0]}, {5, readyPipe[1]}},
                            log, log);
  if (!spawned) {
    closeAll();
    return std::unexpected(spawned.error());
  }
  // The PID is recorded before the wait, which uses it to see whether the child still runs. The
  // child's two ends are closed here because a write end left open in this process would keep read
  // from returning 0 when the worker exits.
  core_.setPID(role, spawned->pid);
  ::close(configPipe[0]);
  ::close(readyPipe[1]);
  auto& q = core_.queueState();
  // From here the queue state holds the two remaining ends, so closeAll no longer applies and a
  // failure closes them through these maps.
  q.workerChannels[role] = configPipe[1];
  q.workerReadyChannels[role] = readyPipe[0];

  std::optional<WaitOutcome> outcome = deliver(core_, configPipe[1], *text, deadline);
  if (!outcome) outcome = waitForReadyLine(role, readyPipe[0], deadline);
  if (outcome->kind == WaitOutcome::Kind::ready) {
    // A worker may write ready and exit at once. WNOHANG reaps it in that case, and clearing the
    // PID keeps the failure path from signalling a number the system may already have reused.
    const std::int32_t pid = core_.pid(role);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      core_.setPID(role, 0);
      outcome = WaitOutcome::exited();
    } else {
      return {};
    }
  }
  if (const std::int32_t pid = core_.pid(role); pid > 0) Spawn::stop(pid, core_.timing().graceFor(Plan::spec(role)));
  core_.setPID(role, 0);
  if (auto it = q.workerChannels.find(role); it != q.workerChannels.end()) {
    ::close(it->second);
    q.workerChannels.erase(it);
  }
  if (auto it = q.workerReadyChannels.find(role); it != q.workerReadyChannels.end()) {
    ::close(it->second);
    q.workerReadyChannels.erase(it);
  }
  return std::unexpected(outcome->error(role, deadline, log));
}

WaitOutcome WorkerLaunch::waitForReadyLine(YorvRole role, int fd, double timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const double until = core_.uptime() + timeout;
  const std::string name(yorv::rawValue(role));
  ReadyLines lines;
  char chunk[512];
  while (core_.uptime() < until) {
    if (core_.stopPending()) return WaitOutcome::abandoned();
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      const bool ready = lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)), [&](const std::string& line) {
        core_.log(name + " wrote " + line + " on its ready pipe, not \"ready\"");
      });
      if (ready) return WaitOutcome::ready();
      continue;
    }
    if (n == 0) return WaitOutcome::exited();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // An empty pipe does not prove that the worker lives, since a process it started may hold
      // the write end open; so its PID is checked as well.
      const std::int32_t pid = core_.pid(role);
      if (pid > 0 && core_.probe().running(pid)) {
        core_.waitReadable(fd, core_.timing().poll);
        continue;
      }
      return WaitOutcome::exited();
    }
    return WaitOutcome::exited();
  }
  return WaitOutcome::timedOut();
}

}  // namespace helper
