/*
 * Runs the library setup script as a child process under a deadline and turns its exit status, its
 * log and its journal into one final state. While the script runs, a detached watcher thread reads
 * the journal and reports progress through the caller's callback. Success rests on exit status 0
 * and a schema version line in the log; the journal mainly supplies progress and the reason for a
 * failure. A pid record stands while the run lasts, so that liveInitializer can recognise the
 * script from its pid, executable and start time. Separate readers draw the schema version from a
 * finished journal and from the migration file names.
 */
#include "library/LibraryInit.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvJSON.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvNames.hpp"
#include "TextFields.hpp"
#include "core/AppHome.hpp"
#include "postgres/PgText.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using procid::DeriveOrphan;
using procid::DerivePIDRecord;
using procid::ProcessProbe;

namespace helper {

using yorv::YorvLibraryPhase;
using yorv::YorvLibraryState;

namespace {

// How the journal reads at one moment: absent, unreadable, or its state.
std::optional<YorvLibraryState> journalState(const std::string& path) {
  // No journal gives nothing, which the watcher passes over. A journal that is there but
  // unreadable becomes an unknown state with a reason, so the two cases stay apart.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = platform::readFileBounded(path, AppHome::boundedReadCeiling);
  if (!bytes) return YorvLibraryState::unknown(path + " exists but could not be read");
  return LibraryInit::state(*bytes);
}

// The last characters of the script's log; empty when it cannot be read.
std::string logTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Four bytes per character at most: the window always holds the tail.
    const off_t window = static_cast<off_t>(LibraryInit::tailCharacters * 4 + 4);
    // Only the end of a large log is read. For a limit of 100 characters the window would be 404
    // bytes, which holds 100 characters even if each takes four bytes in UTF-8.
    off_t from = st.st_size > window ? st.st_size - window : 0;
    out.resize(static_cast<std::size_t>(st.st_size - from));
    std::size_t got = 0;
    while (got < out.size()) {
      // pread may return less than asked, so the loop goes on from what it has. If the file shrank
      // after the fstat, a return of 0 ends the loop and the buffer is cut to the bytes really
      // read.
      ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (from > 0)  // drop a character cut by the window
      while (!out.empty() && (static_cast<unsigned char>(out.front()) & 0xC0) == 0x80) out.erase(0, 1);
  }
  ::close(fd);
  return pgtext::suffixCharacters(out, LibraryInit::tailCharacters);
}

// The state shared by a run and its journal watcher; the watcher may outlive
// the run by one turn.
struct Watch {
  // Guards both flags. The one condition variable serves both directions: run sets stop to wake
  // the watcher, and the watcher sets finished to wake run.
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  bool finished = false;
};

}  // namespace

// ---------------------------------------------------------------- arguments

std::vector<std::string> LibraryInit::arguments(const Request& r) {
  // The two passwords go over as paths of files, so the secrets themselves do not appear in the
  // command line.
  return {r.script,
          "run",
          "--app-home",
          r.appHome,
          "--pg-host",
          r.host,
          "--pg-port",
          std::to_string(r.port),
          "--pg-superuser",
          r.superuser,
          "--pg-superuser-password-file",
          r.superuserPasswordFile,
          "--db-name",
          r.database,
          "--db-user",
          r.role,
          "--db-password-file",
          r.rolePasswordFile,
          "--migrations-dir",
          r.migrations,
          "--ephemeral-port",
          "--pg-socket-dir",
          r.socketDirectory,
          "--app-postmaster-pid",
          std::to_string(r.postmasterPID)};
}

// ---------------------------------------------------------------- run

LibraryInit::Outcome LibraryInit::run(const Request& rq, const Timing& timing) {
  const std::string logPath = rq.appHome + "/logs/library-init.log";
  const std::string journalPath = rq.appHome + "/init.json";
  ::unlink(logPath.c_str());

  // The old log was unlinked just before, so the tail and the version line read later come from
  // this run and not from an earlier one.
  auto started = Spawn::run(rq.python, arguments(rq), rq.environment, std::nullopt, {}, logPath, logPath);
  if (!started)
    return {YorvLibraryState::failed(std::nullopt,
                                     "could not start library setup: " + started.error().description()),
            {}};
  const pid_t pid = started->pid;

  {
    // The executable is recorded with its links resolved because liveInitializer asks for an exact
    // match with the path the probe reports. A start time that cannot be read stays 0.
    DerivePIDRecord record{pid, 0, platform::realPath(rq.python).value_or(rq.python)};
    if (auto t = ProcessProbe::system().startTime(pid)) record.startTime = *t;
    (void)writePIDFile(record, rq.appHome);
  }

  // The journal watcher reports progress until it is told to stop.
  auto watch = std::make_shared<Watch>();
  // The thread is detached and may outlive run, so it captures copies and a shared pointer; a
  // reference to the request or to a local would dangle.
  std::thread([watch, journalPath, onState = rq.onState, interval = timing.watchInterval] {
    for (;;) {
      {
        std::lock_guard g(watch->lock);
        if (watch->stop) break;
      }
      // A ready journal is not reported from here, because the script may still fail after writing
      // it; run decides that from the exit. The callback is called without the lock held, so a
      // slow one does not keep run from setting stop.
      if (auto s = journalState(journalPath); s && !s->isReady() && onState) onState(*s);
      std::unique_lock g(watch->lock);
      // Sleeps for the interval but wakes at once when stop is set. The predicate also covers a
      // stop set before the wait began.
      watch->changed.wait_for(g, std::chrono::duration<double>(interval), [&] { return watch->stop; });
      if (watch->stop) break;
    }
    std::lock_guard g(watch->lock);
    watch->finished = true;
    watch->changed.notify_all();
  }).detach();

  // Past the deadline the script's whole group is ended: SIGTERM, the grace,
  // SIGKILL.
  Outcome outcome;
  // The request holds a duration, while runToDeadline is given a moment on the uptime clock, so
  // the two are added here.
  const auto ran = platform::runToDeadline(
      pid, {.deadline = platform::uptimeSeconds() + rq.deadline, .grace = timing.stopGrace, .collectWithin = 5});
  auto journal = [&] { return journalState(journalPath); };

  // The journal is asked only for the phase the script had reached. A ready or unknown journal
  // names none, and the failure then carries no phase.
  if (ran.ending == platform::GroupRun::Ending::deadline) {
    std::optional<YorvLibraryPhase> phase;
    if (auto s = journal(); s && (s->kind() == YorvLibraryState::Kind::initializing ||
                                   s->kind() == YorvLibraryState::Kind::failed))
      phase = s->phase();
    const long long whole = static_cast<long long>(std::trunc(rq.deadline));
    outcome.finalState = YorvLibraryState::failed(
        phase, "deadline after " + std::to_string(whole) + " s: library setup did not finish, and was stopped");
  } else {
    auto s = journal();
    outcome.logTail = logTail(logPath);
    if (!ran.waitStatus) {
      // How the script ended is unknown, so nothing it wrote is believed.
      std::optional<YorvLibraryPhase> phase;
      if (s && (s->kind() == YorvLibraryState::Kind::initializing || s->kind() == YorvLibraryState::Kind::failed))
        phase = s->phase();
      outcome.finalState = YorvLibraryState::failed(
          phase, "could not learn how library_init.py ended (waitpid: " + platform::errnoText(ran.waitError) +
                     "), so this setup is not trusted");
    } else {
      // A script ended by a signal has no exit code and gets -1, which sends it down the failure
      // path with the non-zero exits.
      const int exit = WIFEXITED(*ran.waitStatus) ? WEXITSTATUS(*ran.waitStatus) : -1;
      if (exit != 0) {
        // The most precise reason wins: the journal's own failure with its phase, then the last
        // line of the log, then a plain sentence with the exit code.
        if (s && s->kind() == YorvLibraryState::Kind::failed) {
          outcome.finalState = *s;
        } else if (auto line = platform::lastLine(outcome.logTail)) {
          outcome.finalState = YorvLibraryState::failed(std::nullopt, *line);
        } else {
          outcome.finalState = YorvLibraryState::failed(
              std::nullopt, "library_init.py exited " + std::to_string(exit) + " and said nothing");
        }
      } else if (auto version = parseSchemaVersion(outcome.logTail)) {
        // The version is the one the script printed in this run. The journal read above is not
        // consulted, so its state cannot turn a clean exit without that line into a success.
        outcome.finalState = YorvLibraryState::ready(*version);
      } else {
        outcome.finalState = YorvLibraryState::failed(
            YorvLibraryPhase::verify,
            "setup finished but printed no schema_version line, so this library cannot be stamped");
      }
    }
  }
  // The deadline branch has not read the log yet, so its tail is filled in here; after the other
  // branch this is a second attempt when the first came back empty.
  if (outcome.logTail.empty()) outcome.logTail = logTail(logPath);

  {
    std::unique_lock g(watch->lock);
    // Setting stop and waiting for finished normally means no more progress callbacks arrive after
    // run returns. The wait is bounded by watcherGrace, so a callback that hangs cannot hold run
    // for good; the shared Watch then lives on until the thread ends.
    watch->stop = true;
    watch->changed.notify_all();
    watch->changed.wait_for(g, std::chrono::duration<double>(timing.watcherGrace), [&] { return watch->finished; });
  }
  ::unlink(pidFile(rq.appHome).c_str());
  return outcome;
}

// ---------------------------------------------------------------- journal

YorvLibraryState LibraryInit::state(std::string_view data) {
  // The phases are judged in enum order and in two passes. A failure in any phase wins, even if an
  // earlier phase is unfinished; after that the first phase not marked done is the current one.
  // Only when all are done is the schema version looked at.
  auto parsed = yorv::parseJson(data);
  auto notJournal = [&] {
    return YorvLibraryState::unknown("init.json is " + std::to_string(data.size()) +
                                     " bytes and is not an init journal");
  };
  if (!parsed || !parsed->is_object() || parsed->empty()) return notJournal();
  auto phases = parsed->find("phases");
  if (phases == parsed->end() || !phases->is_object()) return notJournal();

  // A phase that is missing or is not an object reads as an empty entry, which is neither failed
  // nor done. A journal that has not reached a phase yet therefore counts as still initializing.
  auto entry = [&](YorvLibraryPhase p) -> yorv::Json {
    auto it = phases->find(std::string(yorv::rawValue(p)));
    if (it == phases->end() || !it->is_object()) return yorv::Json::object();
    return *it;
  };
  auto stateOf = [](const yorv::Json& e) -> std::optional<std::string> {
    auto it = e.find("state");
    if (it == e.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  for (auto p : yorv::allCases<YorvLibraryPhase>()) {
    auto e = entry(p);
    if (stateOf(e) == "failed") {
      auto d = e.find("detail");
      std::string reason = d != e.end() && d->is_string() ? d->get<std::string>() : "no reason was recorded";
      return YorvLibraryState::failed(p, std::move(reason));
    }
  }
  for (auto p : yorv::allCases<YorvLibraryPhase>())
    if (stateOf(entry(p)) != "done") return YorvLibraryState::initializing(p);

  auto sv = parsed->find("schema_version");
  // Putting the prefix in front lets the log line's parser apply the same rule here: "042" gives
  // 42, while "42" or a JSON number gives no version and ends in the failure below.
  if (sv != parsed->end() && sv->is_string())
    if (auto n = parseSchemaVersion("schema_version=" + sv->get<std::string>())) return YorvLibraryState::ready(*n);
  return YorvLibraryState::failed(YorvLibraryPhase::verify,
                                  "every phase finished but the journal records no usable schema version, so this "
                                  "library cannot be stamped");
}

// The last line with the prefix decides, even when it is malformed: "schema_version=012" followed
// by "schema_version=12" gives nothing, because the second has two digits and clears the 12 found
// before.
std::optional<std::int64_t> LibraryInit::parseSchemaVersion(std::string_view text) {
  constexpr std::string_view prefix = "schema_version=";
  std::optional<std::int64_t> found;
  bool any = false;
  for (const auto& raw : pgtext::split(text, '\n')) {
    std::string line(platform::trimmed(raw, platform::UnicodeTrim::blanks));
    if (!pgtext::startsWith(line, prefix)) continue;
    any = true;
    std::string_view rest = std::string_view(line).substr(prefix.size());
    bool digits = rest.size() == 3;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    found = digits ? std::optional<std::int64_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'))
                   : std::nullopt;
  }
  return any ? found : std::nullopt;
}

// ---------------------------------------------------------------- recorded schema

std::optional<LibraryInit::RecordedSchema> LibraryInit::recordedSchemaVersion(const std::string& home) {
  // Accepts a journal only if it describes this home's own managed library and its setup finished.
  // Any doubt gives nothing rather than a partial record. A link in place of the journal is not
  // followed.
  auto bytes = platform::readFileBounded(home + "/init.json", 1048576, /*followLinks=*/false);
  if (!bytes) return std::nullopt;

  auto j = yorv::parseJson(*bytes);
  if (!j || !j->is_object() || j->empty()) return std::nullopt;
  // A journal without a version field is accepted. If the field is there it must be the integer 1,
  // so the text "1" and the number 1.0 are both refused.
  if (auto v = j->find("version"); v != j->end() && !(v->is_number_integer() && v->get<std::int64_t>() == 1))
    return std::nullopt;
  auto t = j->find("target");
  // Six members here, together with the six names checked next, mean exactly those keys and no
  // others. It also makes the later lookups with at() certain to find their key.
  if (t == j->end() || !t->is_object() || t->size() != 6) return std::nullopt;
  for (const char* key : {"host", "port", "db_name", "db_user", "system_identifier", "data_directory"})
    if (!t->contains(key)) return std::nullopt;
  const auto& target = *t;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto& v = target.at(key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  // A value that is not a string comes back as nothing, which compares unequal to the expected
  // text and is refused without a check of its own.
  if (text("host") != "127.0.0.1") return std::nullopt;
  if (text("db_name") != yorv::YorvNames::managedDatabase) return std::nullopt;
  if (text("db_user") != yorv::YorvNames::managedRole) return std::nullopt;
  auto identifier = text("system_identifier");
  if (!identifier || identifier->empty()) return std::nullopt;
  auto dataDirectory = text("data_directory");
  // Ties the journal to the data folder of the home it was read from, so one that names another
  // home's folder is refused.
  if (!dataDirectory || !yorv::YorvLibrary::sameDirectory(*dataDirectory, home + "/db")) return std::nullopt;
  const auto& port = target.at("port");
  // Either the word "ephemeral" or a real port number from 1 to 65535; a number written as text is
  // refused.
  bool portOK = (port.is_string() && port.get<std::string>() == "ephemeral") ||
                (port.is_number_integer() && port.get<std::int64_t>() >= 1 && port.get<std::int64_t>() <= 65535);
  if (!portOK) return std::nullopt;
  // The target fields say which library is meant, but not whether its setup ended well; that is
  // left to the same phase rules that run uses for its journal.
  auto s = state(*bytes);
  if (!s.isReady() || !s.schemaVersion()) return std::nullopt;
  return RecordedSchema{*s.schemaVersion(), *identifier, *dataDirectory};
}

// The highest number at the front of a migration's name is the answer. With "007_a.sql" and
// "012_b.sql" it is 12, while "12_c.sql" is skipped because its third character is no digit. A
// folder that cannot be opened, or holds no such file, gives nothing rather than 0.
std::optional<std::int64_t> LibraryInit::understoodSchemaVersion(const std::string& migrations) {
  DIR* d = ::opendir(migrations.c_str());
  if (!d) return std::nullopt;
  std::optional<std::int64_t> best;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!pgtext::endsWith(name, ".sql") || name.size() < 3) continue;
    // The casts matter: isdigit is undefined for a negative char, which a non-ASCII file name can
    // contain.
    if (!(std::isdigit(static_cast<unsigned char>(name[0])) && std::isdigit(static_cast<unsigned char>(name[1])) &&
          std::isdigit(static_cast<unsigned char>(name[2]))))
      continue;
    std::int64_t v = (name[0] - '0') * 100 + (name[1] - '0') * 10 + (name[2] - '0');
    if (!best || v > *best) best = v;
  }
  ::closedir(d);
  return best;
}

// ---------------------------------------------------------------- pid record

std::string LibraryInit::pidFile(const std::string& appHome) { return appHome + "/run/init.pid"; }

YorvResult<> LibraryInit::writePIDFile(const DerivePIDRecord& record, const std::string& appHome) {
  return AppHome::publish(record.serialized(), pidFile(appHome), true);
}

// A pid alone proves little, since the system reuses it once a process has ended. The process must
// be running, have the recorded executable and have started at about the recorded time; if any of
// these cannot be read, no initializer is reported.
std::optional<std::int32_t> LibraryInit::liveInitializer(const std::string& appHome, const ProcessProbe& probe) {
  auto text = platform::readFileBounded(pidFile(appHome), 65536);
  if (!text) return std::nullopt;
  auto record = DerivePIDRecord::parse(*text);
  if (!record) return std::nullopt;
  if (!probe.running(record->pid)) return std::nullopt;
  auto executable = probe.executable(record->pid);
  auto started = probe.startTime(record->pid);
  if (!executable || !started || *executable != record->executable) return std::nullopt;
  // The gap is taken as larger minus smaller, so a start read slightly before or slightly after
  // the recorded one is treated alike. A gap equal to the tolerance still matches.
  const std::int64_t d = *started > record->startTime ? *started - record->startTime : record->startTime - *started;
  if (d > DeriveOrphan::tolerance) return std::nullopt;
  return record->pid;
}

}  // namespace helper
