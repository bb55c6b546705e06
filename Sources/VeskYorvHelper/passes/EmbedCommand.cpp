#include "passes/EmbedCommand.hpp"

#include "core/Spawn.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "Crypto.hpp"
#include "Text.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvJSON.hpp"

#include <algorithm>
#include <atomic>
#include <poll.h>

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

// Writes the input on a thread of its own, so the caller's time-out runs
// while a child that does not read keeps the pipe full. SIGPIPE is held back
// on that thread (a pending one is taken away), and the pipe is non-blocking
// so that finish() can end a write nobody will ever read.
class Writer {
 public:
  Writer(int fd, std::optional<std::string> bytes) : fd_(fd), bytes_(std::move(bytes)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { work(); });
  }
  ~Writer() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (bytes_) platform::wipeSecret(*bytes_);
  }

 private:
  void work() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    std::size_t done = 0;
    const std::size_t size = bytes_ ? bytes_->size() : 0;
    while (done < size && !stop_.load()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::write(fd_, bytes_->data() + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // EPIPE or another error: the child sees whatever arrived
    }
    ::close(fd_);
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
    }
  }

  int fd_;
  std::optional<std::string> bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<Writer> startWriter(int fd, const std::optional<std::string>& bytes) {
  return std::make_unique<Writer>(fd, bytes);
}

}  // namespace

namespace {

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

  // The time-out counts from here: a child that never reads its input must
  // not hold the caller beyond it.
  const double deadline = monotonic() + timeout;
  auto writer = startWriter(in[1], stdinBytes);

  // Past the deadline the child's whole group ends (what it started too).
  const auto ran = platform::runToDeadline(pid, {.deadline = deadline, .grace = terminateGrace});

  // Up to five seconds for both readers to meet the end of their pipes.
  auto waitForReaders = [&] {
    std::unique_lock guard(gathered->lock);
    gathered->changed.wait_for(guard, std::chrono::seconds(5), [&] { return gathered->finished == 2; });
  };

  if (ran.ending == platform::GroupRun::Ending::deadline) {
    writer->finish();
    waitForReaders();
    long long whole = timeout >= 0 ? static_cast<long long>(timeout) : 0;
    return {timedOut, "", "timed out after " + std::to_string(whole) + "s"};
  }

  writer->finish();
  waitForReaders();
  // Without its wait status nothing says how the child ended: never a success.
  if (!ran.waitStatus)
    return {notCollected, "", "its exit status could not be read: " + platform::errnoText(ran.waitError)};
  const int status = *ran.waitStatus;
  std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  std::lock_guard guard(gathered->lock);
  Outcome outcome{code, platform::decodeUTF8Lossy(gathered->out), platform::decodeUTF8Lossy(gathered->err)};
  // What a command prints may be a key (the recovery key is): the caller's
  // copy is the only one kept.
  platform::wipeSecret(gathered->out);
  return outcome;
}

std::string EmbedCommand::secretsLine(const std::optional<std::string>& consentKey,
                                      const std::optional<EmbedLedgerHead>& ledgerHead,
                                      const std::optional<yorv::YorvProviderRegion>& region) {
  yorv::Json line = yorv::Json::object();
  if (consentKey)
    line["consent_mac_key"] =
        platform::hexLower(reinterpret_cast<const std::uint8_t*>(consentKey->data()), consentKey->size());
  if (ledgerHead) line["ledger_head"] = ledgerHead->json();
  if (region) line["provider_region"] = std::string(yorv::rawValue(*region));
  auto text = yorv::dumpSecretJson(line, "\n");
  if (auto it = line.find("consent_mac_key"); it != line.end()) platform::wipeSecret(it->get_ref<std::string&>());
  return text ? std::move(*text) : std::string("{}\n");
}

std::string EmbedCommand::refusal(const Outcome& outcome, std::string_view command) {
  std::string sentence;
  switch (outcome.status) {
    case 2: sentence = "the library's database is not answering"; break;
    case 3: sentence = "another embedding step is running \u2014 try again in a moment"; break;
    case 7: sentence = "the tokenizer file is missing from this build, so nothing can be counted"; break;
    case 10: sentence = "this library's embedding profile does not match; spending is halted"; break;
    case 14: sentence = std::string("Click Refresh first. ") + yorv::YorvEmbedCopy::attemptsUnreadable; break;
    case 65: sentence = "the estimate is out of date or was changed \u2014 estimate again"; break;
    case 78: sentence = "this library is not one the app manages"; break;
    case timedOut: sentence = "the job did not finish in time"; break;
    default:
      sentence = "embed_job.py " + std::string(command) + " exited " + std::to_string(outcome.status);
  }
  if (auto detail = platform::lastLine(outcome.stderrText)) sentence += " (" + *detail + ")";
  return sentence;
}

}  // namespace helper
