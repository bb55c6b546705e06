/*
 * Runs the embedding job as a child process: checks that it may start, hands it its configuration
 * through a pipe, follows its report through a second pipe, and collects it at its end, at a
 * deadline, on a region change or with the runtime. The pipe to the job stays open after the
 * configuration, to carry acknowledgements and a new region. All paths share `embedState`: a pid
 * above 0 means a job is running, and `due` holds the time of the next try. Each ending closes the
 * channel, reaps the process group, clears the pid and settles the report, in that order. User
 * controls and region changes run on the runtime queue.
 */
#include "passes/RuntimeEmbedPass.hpp"
#include "Crypto.hpp"
#include "YorvJSON.hpp"

#include "core/AppHome.hpp"
#include "core/Spawn.hpp"
#include "passes/EmbedCommand.hpp"
#include "passes/EmbedConsent.hpp"
#include "passes/EmbedOperations.hpp"
#include "passes/PassFiles.hpp"
#include "passes/ProviderKeychain.hpp"
#include "passes/ProviderRegionChange.hpp"
#include "runtime/RuntimeCore.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"
#include "sources/WorkerConfig.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "YorvEmbedPolicy.hpp"
#include "YorvFormat.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace helper {

using yorv::YorvOp;
using yorv::YorvPhase;

namespace {

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  // Makes a second close harmless, and lets the other methods read -1 as "not open".
  fd = -1;
}

}  // namespace

// The negated id makes `kill` reach the whole process group, so the job has to lead a group of its
// own with its pid as the group id.
RuntimeEmbedPass::RuntimeEmbedPass(RuntimeCore& core, std::function<yorv::YorvLibraryMode()> mode,
                                   std::function<WorkerConnection()> connection)
    : signalGroup([](std::int32_t group, int signal) { ::kill(-group, signal); }),
      core_(core),
      mode_(std::move(mode)),
      connection_(std::move(connection)) {}

// Gives back the descriptors only; ending a running job is the work of `cancelEmbedPassLocked`.
RuntimeEmbedPass::~RuntimeEmbedPass() {
  closeFD(embedState.channel);
  closeFD(embedState.reportFD);
}

// ---------------------------------------------------------------- status

EmbedScheduleReport RuntimeEmbedPass::embedScheduleReport() {
  EmbedScheduleReport r;
  {
    // `recordEmbedPass` replaces `lastPass` under this same lock, so the copy cannot catch it half
    // written.
    std::lock_guard g(embedState.lock);
    r.lastPass = embedState.lastPass;
  }
  {
    std::lock_guard g(embedState.lock);
    r.skipReason = embedState.skipReason;
  }
  r.running = embedState.currentPID() > 0;
  // A pause setting that cannot be read leaves `paused` at its default, and the report is still
  // given.
  if (auto paused = embedPaused()) r.paused = *paused;
  return r;
}

std::expected<bool, std::string> RuntimeEmbedPass::embedPaused() {
  return EmbedPauseControl::paused(core_.appHome() + "/run");
}

// ---------------------------------------------------------------- start

yorv::Json RuntimeEmbedPass::configuration(const WorkerConnection& connection, const std::string& providerKey,
                                           yorv::YorvProviderRegion region,
                                           const std::optional<std::string>& consentKey,
                                           const std::optional<EmbedLedgerHead>& mark) {
  // The job gets the connection with an empty set of approved sources. The result carries secrets
  // in plain text, so the caller has to wipe them once it is serialized.
  yorv::Json config = WorkerConfig::build(connection, ApprovedSources{});
  config["openai_api_key"] = providerKey;
  config["provider_region"] = std::string(yorv::rawValue(region));
  // The optional fields are left out when there is nothing to send, not written as null.
  if (consentKey) config["consent_mac_key"] = EmbedConsentKey::hex(*consentKey);
  if (mark) config["ledger_head"] = mark->json();
  return config;
}

// Returns nothing: a caller learns the outcome from `currentPID()`, and on failure from the skip
// reason, as `controlLocked` does. Every early return sets that reason and first wipes the secrets
// and closes the pipes it holds by then.
void RuntimeEmbedPass::startEmbedPassLocked() {
  auto& s = embedState;
  // 1. An attempt that stops early is retried in ten minutes.
  s.due = core_.uptime() + retryAfter;

  // 2-3.
  const std::string home = core_.appHome();
  auto key = ProviderKeychain::read("openai", "embeddings");
  // Reduced to yes, no or an error, so the decision is made without handing the key on.
  std::expected<bool, std::string> keyStored =
      key ? std::expected<bool, std::string>(key->has_value()) : std::unexpected(key.error());
  struct stat st{};
  // Only the file's existence is looked at here, not what it says.
  const bool consent = ::stat((home + "/embed-consent.json").c_str(), &st) == 0;
  auto decision = EmbedSchedule::decide(keyStored, consent, EmbedSchedule::workInFlight(home));
  if (!decision.run) {
    if (key && *key) platform::wipeSecret(**key);
    s.setSkip(decision.reason);
    return;
  }
  // Relies on `decide` never saying run without a stored key; otherwise there would be no value to
  // take out.
  std::string providerKey = std::move(**key);

  // 4.
  auto region = ProviderKeychain::region();
  if (!region) {
    platform::wipeSecret(providerKey);
    s.setSkip("the keyring would not return the OpenAI region");
    return;
  }
  // The reason from an earlier attempt is cleared once key, consent and region are settled; the
  // steps below set their own.
  s.setSkip(std::nullopt);

  // 5.
  const std::string resources = core_.resources();
  const std::string program = resources + "/runtime/bin/python3";
  const std::string script = resources + "/payload/embed_job.py";

  // 6-7. SIGPIPE on the channel is held back on the writing thread instead
  // (writeChannel), as Linux has no per-descriptor switch for it.
  int config[2], report[2];
  // The job reads its configuration on descriptor 4 and writes its report on 6. Close-on-exec
  // keeps this process's own ends out of the job: if it inherited the writing end of its own
  // channel, closing ours would never give it an end of file.
  if (::pipe2(config, O_CLOEXEC) != 0) {
    platform::wipeSecret(providerKey);
    s.setSkip("pipe() failed: " + platform::errnoText(errno));
    return;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because the two closes may overwrite errno.
    const int e = errno;
    ::close(config[0]);
    ::close(config[1]);
    platform::wipeSecret(providerKey);
    s.setSkip("pipe() failed: " + platform::errnoText(e));
    return;
  }
  ::fcntl(report[0], F_SETFL, ::fcntl(report[0], F_GETFL) | O_NONBLOCK);
  // For failures up to the spawn, while all four ends still belong to this method.
  auto closeAll = [&] {
    for (int fd : {config[0], config[1], report[0], report[1]}) ::close(fd);
  };

  // 8-9.
  auto consentKey = EmbedConsentKey::read();
  // A consent key that cannot be read is treated like one that is not there: the job starts
  // without `consent_mac_key`. The ledger mark below is stricter, and a failed read of it stops
  // the start.
  std::optional<std::string> consentBytes = consentKey ? std::move(*consentKey) : std::nullopt;
  auto mark = EmbedLedgerHead::read();
  if (!mark) {
    closeAll();
    platform::wipeSecret(providerKey);
    if (consentBytes) platform::wipeSecret(*consentBytes);
    s.setSkip("the keyring would not return the ledger mark");
    return;
  }

  // 10.
  yorv::Json document = configuration(connection_(), providerKey, *region, consentBytes, *mark);
  // The document now has copies of its own, so these can go. Its copies are wiped in turn after
  // serializing, which leaves the secrets in the serialized text alone.
  platform::wipeSecret(providerKey);
  if (consentBytes) platform::wipeSecret(*consentBytes);
  auto serialized = yorv::dumpSecretJson(document, "\n");
  for (const char* secret : {"openai_api_key", "consent_mac_key", "pg_password"})
    if (auto it = document.find(secret); it != document.end() && it->is_string()) platform::wipeSecret(it->get_ref<std::string&>());
  if (!serialized) {
    closeAll();
    s.setSkip("the job's configuration could not be encoded");
    return;
  }
  std::string text = std::move(*serialized);

  // 11-12.
  const std::string out = home + "/run/embed.out", err = home + "/run/embed.stderr";
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  const auto environment = EmbedSpawnPlan::environment(core_.childEnvironment());

  // 13-14.
  auto spawned = Spawn::run(program, EmbedSpawnPlan::arguments(script), environment, std::nullopt,
                            {{4, config[0]}, {6, report[1]}}, out, err);
  if (!spawned) {
    closeAll();
    platform::wipeSecret(text);
    s.setSkip("the embedding job did not start: " + spawned.error().description());
    core_.log("embed pass did not start: " + logValue(spawned.error().description()));
    return;
  }

  // 15.
  ::close(config[0]);
  ::close(report[1]);
  // With this process's copy of the writing end closed, reading gives end of file once the job and
  // whatever it started have closed theirs.
  s.reportFD = report[0];
  s.report.clear();
  s.reportAcked = 0;
  // Kept open after the configuration is sent, since acknowledgements and a region change go the
  // same way.
  s.channel = config[1];
  // Written only after the spawn: a pipe holds a limited amount, and a longer text with no reader
  // at the other end would block here for good.
  writeChannel(text);
  platform::wipeSecret(text);
  s.setPID(spawned->pid);
  // No next start is planned while a job runs; `finishEmbedPassLocked` sets the time again when it
  // ends.
  s.due.reset();
  s.started = core_.uptime();
  core_.log("embed pass started: pid " + std::to_string(spawned->pid));
}

// ---------------------------------------------------------------- while it runs

void RuntimeEmbedPass::writeChannel(std::string_view line) {
  // After `closeChannel` a write does nothing, so callers need not check first.
  if (embedState.channel < 0) return;
  // The job may be gone: the write fails quietly, and the SIGPIPE it raises
  // is held back on this thread and taken away.
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  (void)platform::writeAll(embedState.channel, line);
  const timespec none{0, 0};
  // With no wait time this takes a pending SIGPIPE if there is one and returns at once if not. It
  // has to come before the old mask is restored, or the signal would be delivered then.
  while (::sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void RuntimeEmbedPass::closeChannel() { closeFD(embedState.channel); }

void RuntimeEmbedPass::drainEmbedReport() {
  auto& s = embedState;
  if (s.reportFD < 0) return;
  char chunk[4096];
  for (;;) {
    // The descriptor does not block: -1 means nothing more for now and 0 means all writers have
    // closed. Both end the loop and leave the descriptor open, as `settleReportLocked` closes it.
    const ssize_t n = ::read(s.reportFD, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.report.append(chunk, static_cast<std::size_t>(n));
  }
}

void RuntimeEmbedPass::acknowledgeEmbedHeadsLocked() {
  auto& s = embedState;
  // Goes on from where the last call stopped, so a head already dealt with is not acknowledged
  // twice.
  auto fresh = EmbedReport::newHeads(s.report, s.reportAcked);
  s.reportAcked = fresh.next;
  if (fresh.heads.empty()) return;
  // The heads are stored before any is acknowledged, and also when the channel is closed and no
  // acknowledgement can be sent.
  auto mark = EmbedLedgerHead::record(fresh.heads, [this](const std::string& line) { core_.log(line); });
  if (s.channel < 0) return;
  for (const auto& head : fresh.heads) {
    // Only what the stored mark covers: a later head whose write failed is
    // never acknowledged.
    if (!mark || head.consentID != mark->consentID || !head.seq || !mark->seq) continue;
    // With a stored mark at 7, a head at 5 is acknowledged, one at 7 only when its mac is the
    // same, and one at 8 not at all.
    if (!(*head.seq < *mark->seq || (*head.seq == *mark->seq && head.mac == mark->mac))) continue;
    yorv::Json ack = yorv::Json::object();
    ack["consent_id"] = head.consentID;
    ack["seq"] = *head.seq;
    if (auto line = EmbedChannelMessage::line("ack", ack)) writeChannel(*line);
  }
}

// Called after the job has been reaped, so this last drain picks up what it wrote while ending.
// The heads come from the whole report, not just the new part, and none is acknowledged, since the
// channel is closed by then.
void RuntimeEmbedPass::settleReportLocked() {
  drainEmbedReport();
  closeFD(embedState.reportFD);
  auto outcome = EmbedReport::outcome(embedState.report);
  (void)EmbedLedgerHead::record(outcome.heads, [this](const std::string& line) { core_.log(line); });
}

// Goes from mild to hard: a wait in which the job can end by itself after its channel was closed,
// then SIGTERM if `terminate` is set, then SIGKILL to the group. The `false` passed to the waits
// leaves the job uncollected; the last call collects it.
void RuntimeEmbedPass::reapGroup(std::int32_t pid, bool terminate) {
  // The job is waited for without being collected: until it is, its id names
  // its own group and no other, so the signals below cannot reach a stranger.
  if (!Spawn::reap(pid, timing.channelGrace, false) && terminate) {
    signalGroup(pid, SIGTERM);
    (void)Spawn::reap(pid, timing.terminateGrace, false);
  }
  // Nothing the job started may go on calling the provider; a job that is not
  // this process's child any more is not signalled at all.
  if (Spawn::poll(pid, false).kind != Spawn::Poll::Kind::failed) signalGroup(pid, SIGKILL);
  (void)Spawn::reap(pid, timing.killGrace);
}

void RuntimeEmbedPass::appendLog() {
  const std::string home = core_.appHome();
  std::string text =
      PassFiles::utf8Text(home + "/run/embed.out") + PassFiles::utf8Text(home + "/run/embed.stderr");
  // O_NOFOLLOW refuses a symbolic link in the log's place; the output is then left out of the log
  // and the pass is recorded all the same.
  int fd = ::open((home + "/logs/embed.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)platform::writeAll(fd, text);
  ::close(fd);
}

// Meant to be called again and again: with no job it changes nothing, and with one inside its
// deadline it only reads the report and acknowledges heads. Once the job has ended or run too
// long, the same call closes the pass and plans the next try.
void RuntimeEmbedPass::finishEmbedPassLocked() {
  auto& s = embedState;
  // 1.
  drainEmbedReport();
  // Done before looking at whether the job has ended, so a job still running gets its answers on
  // each call.
  acknowledgeEmbedHeadsLocked();
  // 2.
  const std::int32_t pid = s.currentPID();
  if (pid <= 0) return;
  // Looked at without collecting it, so that what it left in its group can be
  // ended while its id still names that group alone.
  const auto ended = Spawn::poll(pid, false);

  // 3.
  if (ended.kind == Spawn::Poll::Kind::running) {
    // Up to and including the deadline the job goes on: with a start at 100 and a deadline of 60
    // it is stopped after 160, not at it.
    if (core_.uptime() - s.started <= timing.deadline) return;
    closeChannel();
    // A job past its deadline gets no SIGTERM: after the channel grace its group is killed.
    reapGroup(pid, false);
    s.setPID(0);
    s.due = core_.uptime() + retryAfter;
    settleReportLocked();
    recordEmbedPass("deadline", -2, "did not finish within " + std::to_string(static_cast<long long>(timing.deadline)) +
                                        "s");
    return;
  }

  // 4.
  if (ended.kind == Spawn::Poll::Kind::ended) {
    // Whatever the job left in its group ends with it, before it is collected.
    signalGroup(pid, SIGKILL);
    (void)Spawn::poll(pid);
  }
  s.setPID(0);
  s.due = core_.uptime() + retryAfter;
  closeChannel();
  settleReportLocked();
  // Taken only after settling, because the summary may be among the last bytes drained.
  auto outcome = EmbedReport::outcome(s.report);

  // 5.
  if (ended.kind == Spawn::Poll::Kind::failed) {
    // The job could not be collected, so there is no exit status to judge; -1 stands in its place,
    // with the wait's error as the detail.
    recordEmbedPass("uncollected", -1, ended.error);
    return;
  }
  // 6.
  appendLog();
  const std::int32_t code = ended.status;
  // A summary wins over the exit code: a job that reports one and exits with 3 is recorded by its
  // summary, not as locked.
  if (outcome.summary) {
    recordEmbedPass(outcome.summary->first, code, outcome.summary->second);
  } else if (code == 3) {
    recordEmbedPass("locked", 3, "A pass is already running.");
  } else {
    // With neither a summary nor a known code, the last line of the error output is the best
    // reason to show.
    const std::string err = PassFiles::utf8Text(core_.appHome() + "/run/embed.stderr");
    recordEmbedPass("failed", code,
                    "no summary line; exit " + std::to_string(code) + " " + platform::lastLine(err).value_or(""));
  }
}

void RuntimeEmbedPass::recordEmbedPass(std::string_view state, int status, std::string_view detail) {
  auto pass = yorv::YorvEmbedPass::make(std::string(state), status, yorv::iso8601(core_.now()), std::string(detail));
  {
    std::lock_guard g(embedState.lock);
    embedState.lastPass = std::move(pass);
  }
  // The detail is the job's own text: escaped, so it cannot forge a line.
  core_.log("embed pass: exit " + std::to_string(status) + " " + logValue(detail));
}

// ---------------------------------------------------------------- run controls

std::expected<std::optional<std::string>, std::string> RuntimeEmbedPass::embedControl(YorvOp op) {
  // Already on the queue the work is done directly; waiting there for the queue's own next turn
  // would never end.
  if (core_.queue().isCurrent()) return controlLocked(op);
  return core_.queue().syncResult([&] { return controlLocked(op); });
}

std::expected<std::optional<std::string>, std::string> RuntimeEmbedPass::controlLocked(YorvOp op) {
  using Note = std::optional<std::string>;
  auto& s = embedState;
  // Without a mode function the library counts as managed; in any other mode every control is
  // refused.
  const yorv::YorvLibraryMode mode = mode_ ? mode_() : yorv::YorvLibraryMode::managed;
  if (mode != yorv::YorvLibraryMode::managed) return std::unexpected(std::string(readOnly));
  const double now = core_.uptime();

  if (op == YorvOp::embedRunNow) {
    switch (core_.phase()) {
      case YorvPhase::idle:
      case YorvPhase::starting:
        return Note("The library is starting. Wait for it to open, then click Refresh.");
      case YorvPhase::stopping:
        return Note("The library is stopping. When it stops, quit and reopen the app to run again.");
      case YorvPhase::stopped:
        return std::unexpected(std::string("The library is stopped. Quit and reopen the app, then click Refresh."));
      case YorvPhase::failed:
        return std::unexpected(std::string("The library could not start. Open logs, then quit and reopen the app."));
      case YorvPhase::heldForUpdate:
        return Note("The app is updating. Wait for it to reopen, then click Refresh.");
      case YorvPhase::ready:
        break;
    }
    const auto libraryMode = core_.withState([](LockedState& st) { return st.libraryMode; });
    // Even when ready, a run needs the derive role in the active plan; without it, or with a stop
    // pending, the library is taken to be stopping.
    bool derivePlanned = false;
    for (const auto& spec : Plan::active(libraryMode))
      if (spec.role == yorv::YorvRole::derive) derivePlanned = true;
    if (!derivePlanned || core_.stopPending())
      return Note("The library is stopping. Wait for it to stop, then quit and reopen the app.");
    // The running and paused checks come before the one-minute limit, so a click refused by them
    // does not start a new minute.
    if (s.currentPID() > 0) return Note(yorv::YorvEmbedCopy::passText("locked"));
    auto paused = embedPaused();
    if (!paused) return std::unexpected(paused.error());
    if (*paused) return Note("Paused. Click Resume before Run now.");
    if (s.lastRunAsked && now - *s.lastRunAsked < yorv::YorvEmbedRunPolicy::minimumInterval)
      return Note("Wait one minute between runs, then click Run now.");
    // Set before the attempt, so a try that fails to start counts toward the limit as well.
    s.lastRunAsked = now;
    startEmbedPassLocked();
    // The start reports nothing itself; a pid above 0 is the proof that a job is running.
    if (s.currentPID() > 0) return Note("A pass is running under the budget you confirmed. Click Refresh to check progress.");
    std::optional<std::string> reason;
    {
      std::lock_guard g(s.lock);
      reason = s.skipReason;
    }
    return Note(reason.value_or("No pass started. Click Refresh to check again."));
  }

  if (op == YorvOp::embedPause) {
    // A running pass is left to finish.
    auto published = AppHome::publish("paused\n", core_.appHome() + "/run/" + EmbedPauseControl::fileName, true);
    if (!published) return std::unexpected(published.error().description());
    return Note(yorv::YorvEmbedCopy::pauseNote);
  }

  if (op == YorvOp::embedResume) {
    const std::string folder = core_.appHome() + "/run";
    // A pause file that is already gone is fine, so Resume can be clicked twice.
    if (::unlink((folder + "/" + EmbedPauseControl::fileName).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(std::string("The pause setting could not be removed. Open logs, then click Resume again."));
    // The file is already removed, so a failed sync is logged and does not turn Resume into an
    // error.
    if (auto synced = EmbedPauseControl::sync(folder); !synced)
      core_.log("embed Resume took effect; directory sync failed: " + synced.error());
    // With a pass still running the schedule is left alone; its end sets the next time.
    if (s.currentPID() == 0) {
      const double due = yorv::YorvEmbedRunPolicy::resumeDue(now, s.lastRunAsked);
      s.due = due;
      // The planned start counts as the last run asked for, so a Run now less than the minimum
      // interval after it is refused.
      s.lastRunAsked = due;
    }
    s.setSkip(std::nullopt);
    return Note("Resumed under the budget you confirmed. Click Refresh to check progress.");
  }

  return std::unexpected(std::string("This is not a search control."));
}

// ---------------------------------------------------------------- cancelling

void RuntimeEmbedPass::cancelEmbedPassLocked() {
  auto& s = embedState;
  s.due.reset();
  const std::int32_t pid = s.currentPID();
  if (pid <= 0) {
    // No job is left to reap, but a report descriptor may still be open.
    closeFD(s.reportFD);
    return;
  }
  closeChannel();
  reapGroup(pid, true);
  s.setPID(0);
  settleReportLocked();
  core_.log("embed pass stopped with the runtime");
}

// ---------------------------------------------------------------- region change

bool RuntimeEmbedPass::stopEmbedPassForRegionLocked(yorv::YorvProviderRegion region) {
  auto& s = embedState;
  const std::int32_t pid = s.currentPID();
  // False means there was nothing to stop, and the region change then records no stopped pass.
  if (pid <= 0) return false;
  if (s.channel >= 0) {
    yorv::Json body = yorv::Json::object();
    body["region"] = std::string(yorv::rawValue(region));
    // Has to go out before the channel closes: the message tells the job why, and the end of file
    // that follows tells it to expect nothing more.
    if (auto line = EmbedChannelMessage::line("region", body)) writeChannel(*line);
    closeChannel();
  }
  reapGroup(pid, true);
  s.setPID(0);
  settleReportLocked();
  // Unlike a cancel, a new try is planned, and it will read the region afresh.
  s.due = core_.uptime() + retryAfter;
  return true;
}

std::expected<yorv::YorvProviderStatus, std::string> RuntimeEmbedPass::changeRegion(yorv::YorvProviderRegion to,
                                                                                    const Runtime::RegionSetter& set) {
  auto body = [&] {
    ProviderRegionChange::EmbeddingSide side;
    // Looks at the batches anew on each call. `ProviderRegionChange::run` asks twice, before and
    // after stopping the job, and the second time has to see a batch sent in between.
    side.batchRefusal = [this] { return EmbedBatches::regionRefusal(EmbedBatches::open(core_.appHome())); };
    side.stopPass = [this](yorv::YorvProviderRegion r) { return stopEmbedPassForRegionLocked(r); };
    side.recordPass = [this](std::string_view state, int status, std::string_view detail) {
      recordEmbedPass(state, status, detail);
    };
    return ProviderRegionChange::run(to, set, side);
  };
  // As in `embedControl`, work already on the queue runs directly. The whole change is one turn of
  // the queue, so no other queued work comes between stopping the job and storing the region.
  if (core_.queue().isCurrent()) return body();
  return core_.queue().syncResult(body);
}

}  // namespace helper
