/*
 * Brings up the library's own PostgreSQL server: reuses a cluster or builds one, clears away a
 * postmaster left by an earlier run, writes the settings, launches the server and waits until it
 * accepts connections. startPostgres runs the steps in order and hands on what each one finds;
 * launchServer is the step that repeats, on a fresh port or with one preload module fewer. The
 * server's pid and port are kept in the core, where the wait loop and probedPostmaster read them.
 * A start succeeds once the loopback check has passed; a record that cannot be written afterwards
 * is logged and does not undo it.
 */
#include "service/PostgresLaunch.hpp"

#include "Files.hpp"
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvFormat.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"
#include "YorvPostgresDiagnosis.hpp"
#include "YorvStampPolicy.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "core/Secrets.hpp"
#include "core/Spawn.hpp"
#include "library/LibraryFacts.hpp"
#include "postgres/ManagedCluster.hpp"
#include "postgres/PgClient.hpp"
#include "postgres/PgConf.hpp"
#include "postgres/PgText.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using procid::PostmasterIdentity;
using procid::PostmasterPolicy;
using procid::ProcessProbe;
using procid::ProcessState;

namespace helper {

using yorv::YorvNames;
using yorv::YorvRole;

namespace {

// How much of what psql wrote to standard error during the listen check
// goes to the log.
constexpr std::size_t listenErrorsLogged = 1000;

// Gives one row with the loaded modules and the postmaster's start time. The time is moved to UTC
// before it is formatted because the closing Z is literal text in the pattern: without the
// conversion a local time would be labelled as UTC.
constexpr const char* preloadQuery =
    "SET statement_timeout = '3s';\n"
    "SELECT current_setting('shared_preload_libraries'),\n"
    "       to_char(pg_postmaster_start_time() AT TIME ZONE 'UTC',\n"
    "               'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";

// Gives one field: the index name, the separator chr(31) and its size in bytes, or 'none'. The MRL
// index is preferred, but it counts only while entries.embedding is 3072 wide. With both indexes
// valid on a vector(1024) column, the answer is therefore idx_entries_embedding_hnsw. to_regclass
// yields null for a missing name, so an absent table or index gives 'none' and not an error. The
// two timeouts bound how long another session's lock can hold up the start.
constexpr const char* vectorIndexQuery =
    "SET lock_timeout = '1s';\n"
    "SET statement_timeout = '3s';\n"
    "SELECT COALESCE((\n"
    "  SELECT c.relname || chr(31) || pg_relation_size(c.oid)\n"
    "    FROM (VALUES (1, 'idx_entries_mrl_hnsw'), (2, 'idx_entries_embedding_hnsw'))\n"
    "         AS v(rank, name)\n"
    "    JOIN pg_class c ON c.oid = to_regclass('public.' || v.name)\n"
    "    JOIN pg_index i ON i.indexrelid = c.oid\n"
    "                   AND i.indrelid = to_regclass('public.entries')\n"
    "   WHERE i.indisvalid AND i.indisready\n"
    "     AND (v.name <> 'idx_entries_mrl_hnsw'\n"
    "          OR (SELECT format_type(a.atttypid, a.atttypmod) FROM pg_attribute a\n"
    "               WHERE a.attrelid = to_regclass('public.entries')\n"
    "                 AND a.attname = 'embedding' AND NOT a.attisdropped)\n"
    "             IN ('vector(3072)', 'halfvec(3072)'))\n"
    "   ORDER BY v.rank LIMIT 1), 'none')";

// look() and the check before each spawn both pass this to PostmasterIdentity::verify, so the two
// judge postmaster.pid alike.
constexpr double postmasterTolerance = 10;
constexpr std::size_t initdbOutputKept = 600;

// Any kind of file counts, folders included. stat follows links, so a dangling link reads as
// absent, and so does a path this process may not look at.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The regular-file test matters because a folder with its search bit set also passes access(X_OK).
bool launchableProgram(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What tells one program file from another at the same path: empty when it
// cannot be looked at.
std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Overwriting a file in place with content of the same length keeps device, inode and size, so
  // the times are needed too. The change time moves even when a copy tool sets the modification
  // time back.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string lastCharacters(const std::string& text, std::size_t n) { return pgtext::suffixCharacters(text, n); }

// A postmaster killed with -9 leaves its socket and the socket's lock file
// behind, and every start takes a fresh port, so no later server would clear
// them. Removes each pair whose lock names a process that is gone.
void sweepDeadSockets(const std::string& directory, const ProcessProbe& probe,
                      const std::function<void(const std::string&)>& log) {
  // Names are gathered first and files removed afterwards, so the folder is not altered while
  // readdir walks it. A folder that cannot be opened gives an empty list and nothing is removed.
  std::vector<std::string> locks;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (auto* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      constexpr std::string_view head = ".s.PGSQL.", tail = ".lock";
      // The length test keeps the subtraction below from wrapping. ".s.PGSQL.lock" has 13
      // characters and passes both the head and the tail test because they overlap, yet head and
      // tail together need 14.
      if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) continue;
      // ".s.PGSQL.5433.lock" gives "5433"; a name with anything but digits here is left alone.
      const auto port = name.substr(head.size(), name.size() - head.size() - tail.size());
      if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        locks.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const auto& lock : locks) {
    const std::string path = directory + "/" + lock;
    auto text = AppHome::boundedRead(path, 4096);
    if (!text) continue;
    const std::string first = text->substr(0, text->find('\n'));
    char* end = nullptr;
    const long pid = std::strtol(first.c_str(), &end, 10);
    // When in doubt the pair stays: an empty first line, text after the number or a pid out of
    // range all skip it. A number too big for long comes back from strtol as LONG_MAX and fails
    // the INT32_MAX test. A pid that now belongs to some other running process also keeps its
    // files.
    if (first.empty() || *end != '\0' || pid < 1 || pid > INT32_MAX || probe.running(static_cast<std::int32_t>(pid)))
      continue;
    // Drops the 5 characters of ".lock", so ".s.PGSQL.5433.lock" leads to the socket
    // ".s.PGSQL.5433".
    const std::string socket = path.substr(0, path.size() - 5);
    ::unlink(socket.c_str());
    ::unlink(path.c_str());
    log("removed " + socket + " and its lock file: the postmaster that made them (pid " + std::to_string(pid) +
        ") is gone");
  }
}

// initdb writes a new cluster here and it is renamed into place once initdb
// has finished, so the data directory never holds a half-made cluster.
std::string stagingFolder(const std::string& data) { return data + ".initdb"; }

// A cluster whose initdb was cut short (killed, a power cut): its PG_VERSION
// is written long before global/pg_control. Builds that ran initdb in place
// left such folders behind.
bool unfinishedCluster(const std::string& data) {
  return fileExists(data + "/PG_VERSION") && !fileExists(data + "/global/pg_control");
}

// Moves an unfinished cluster out of the way, beside it, under a name that
// says what it is; it is never deleted, in case it holds something after all.
YorvResult<> setAside(const std::string& folder, double now, const std::function<void(const std::string&)>& log) {
  std::string stamp = yorv::iso8601(now);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::string aside = folder + ".unfinished-" + stamp;
  // A second folder set aside under the same stamp gets "-2", the next "-3". Without this, rename
  // would fail on a folder that holds something, or silently replace an empty one.
  for (int n = 2; fileExists(aside); ++n) aside = folder + ".unfinished-" + stamp + "-" + std::to_string(n);
  if (::rename(folder.c_str(), aside.c_str()) != 0)
    return yorvFail("the unfinished PostgreSQL cluster at " + folder + " could not be set aside: " +
                    platform::errnoText(errno));
  log("the PostgreSQL cluster at " + folder + " was left unfinished (initdb never completed) \u2014 set aside as " +
      aside + "; initdb runs again");
  return {};
}

}  // namespace

std::string PostgresLaunch::program(const std::string& name) const { return core_.resources() + "/pgsql/bin/" + name; }

std::string PostgresLaunch::extensionDirectory() const { return core_.resources() + "/pgsql/lib/postgresql"; }

std::string PostgresLaunch::dataDirectory() const { return yorv::YorvLibrary::managedDataDirectory(core_.appHome()); }

std::string PostgresLaunch::versionRecordPath() const { return core_.appHome() + "/run/postgres-version.json"; }

// A record that is missing, unreadable, not an object or short of one of the three strings counts
// as no record. The cost is one more run of "postgres --version".
std::optional<PostgresLaunch::VersionSeen> PostgresLaunch::recordedVersion() const {
  auto bytes = AppHome::boundedRead(versionRecordPath(), 4096);
  if (!bytes) return std::nullopt;
  auto parsed = yorv::parseJson(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  VersionSeen seen;
  for (auto [key, field] : {std::pair{"program", &seen.program}, {"identity", &seen.identity}, {"line", &seen.line}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return seen;
}

// Answers from memory or from the record on disk while the program's path and file identity are
// unchanged, and otherwise runs the program. An empty identity, from a file that cannot be looked
// at, matches nothing and is not stored.
std::string PostgresLaunch::readPostgresVersion() {
  const std::string postgres = program("postgres");
  const std::string identity = fileIdentity(postgres);
  // Known in this run, or recorded by an earlier one for the same file.
  if (!versionSeen_ && !identity.empty()) versionSeen_ = recordedVersion();
  if (versionSeen_ && !identity.empty() && versionSeen_->program == postgres && versionSeen_->identity == identity)
    return versionSeen_->line;
  auto c = Spawn::capture(postgres, {"--version"}, std::nullopt, timing_.versionTimeout);
  if (c.status != 0) {
    // The caller gets "unknown" for this start, but it is not remembered, so the next call runs
    // the program again.
    versionSeen_.reset();
    return "unknown";
  }
  std::string line(platform::trimmed(c.output, platform::asciiWhitespace));
  // The identity is taken before the run and again after it. If the file was replaced in between,
  // the line may describe either program, so it is returned but not kept.
  if (identity.empty() || identity != fileIdentity(postgres)) {
    versionSeen_.reset();
    return line;
  }
  versionSeen_ = VersionSeen{postgres, identity, line};
  yorv::Json record = {{"program", postgres}, {"identity", identity}, {"line", line}};
  // Failing to write costs little: this run still has versionSeen_, and a later one asks the
  // program again.
  if (auto text = yorv::dumpJson(record))
    if (auto written = AppHome::publish(*text, versionRecordPath(), true); !written)
      core_.log("run/postgres-version.json could not be written: " + written.error().description());
  return line;
}

// Reads postmaster.pid anew at each call. reconcileStalePostmaster acts on one answer, and
// stopVerifiedPostmaster asks again before each signal.
PostmasterPolicy::Action PostgresLaunch::look() {
  const std::string data = dataDirectory();
  return PostmasterPolicy::action(PostmasterIdentity::verify(data + "/postmaster.pid", data, program("postgres"),
                                                             static_cast<std::int64_t>(postmasterTolerance),
                                                             core_.probe()));
}

// Goes from SIGINT (fast shutdown) to SIGQUIT (immediate, leaving crash recovery to the next
// start) to SIGKILL, with a wait after each. Success means the process is gone, including when it
// was gone already. The test for a pid below 1 must come first, since kill takes 0 and negative
// numbers as process groups.
YorvResult<> PostgresLaunch::stopVerifiedPostmaster(std::int32_t pid, double grace,
                                                    const std::function<PostmasterPolicy::Action()>& lookAgain) {
  if (pid < 1 || !core_.probe().running(pid)) return {};
  using Kind = PostmasterPolicy::Action::Kind;
  // A pid can pass to another process once its owner ends, so the answer must still be "stop this
  // orphan" and name the same pid. Any other answer ends the escalation without a further signal.
  auto confirms = [&] {
    auto a = lookAgain();
    return a.kind == Kind::stopOrphan && a.pid == pid;
  };
  const std::string p = std::to_string(pid);
  if (!confirms()) return yorvFail("pid " + p + " no longer verifies as our postmaster \u2014 refusing to signal it");
  ::kill(pid, SIGINT);
  if (ProcessState::waitUntilGone(pid, grace, core_.probe())) return {};
  if (!confirms()) return yorvFail("pid " + p + " no longer verifies as our postmaster \u2014 refusing to SIGQUIT it");
  core_.log("orphaned postmaster pid " + p + " outlived its " + yorv::wholeSeconds(grace) +
            "s fast-shutdown grace \u2014 immediate shutdown (SIGQUIT)");
  ::kill(pid, SIGQUIT);
  if (ProcessState::waitUntilGone(pid, timing_.orphanQuitWait, core_.probe())) return {};
  if (!confirms()) return yorvFail("pid " + p + " no longer verifies as our postmaster \u2014 refusing to SIGKILL it");
  ::kill(pid, SIGKILL);
  if (ProcessState::waitUntilGone(pid, timing_.orphanKillWait, core_.probe())) return {};
  return yorvFail("SIGKILL did not remove the orphaned postmaster at pid " + p);
}

YorvResult<> PostgresLaunch::reconcileStalePostmaster() {
  using Kind = PostmasterPolicy::Action::Kind;
  const auto action = look();
  // Only a refusal or an orphan that will not stop fails the start; a stale lock file or no
  // finding at all lets it go on.
  switch (action.kind) {
    case Kind::refuse:
      return yorvFail(action.sentence);
    case Kind::removeStaleLock:
      core_.log("postmaster.pid names pid " + std::to_string(action.pid) +
                ", which is gone \u2014 removing the stale lock file");
      // A file that cannot be removed is verified again before the spawn.
      ::unlink((dataDirectory() + "/postmaster.pid").c_str());
      return {};
    case Kind::stopOrphan: {
      core_.log("adopting an orphaned postmaster (pid " + std::to_string(action.pid) +
                ") from a previous run and stopping it");
      if (auto stopped = stopVerifiedPostmaster(action.pid, timing_.orphanGrace, [this] { return look(); }); !stopped)
        return stopped;
      if (!ProcessState::waitUntilGone(action.pid, timing_.orphanGoneWait, core_.probe()))
        return yorvFail("could not stop the orphaned postmaster at pid " + std::to_string(action.pid));
      return {};
    }
    case Kind::nothing:
      return {};
  }
  return {};
}

// Polls until the server accepts connections, its process is gone, a stop is asked for or the time
// is up. `timeout` is a span counted from this call and not a point in time. A round begun just
// before the end still finishes, so the wait can overrun by one pg_isready call and one pause.
WaitOutcome PostgresLaunch::waitForPostgres(double timeout, const std::string& socketDirectory, std::int64_t port) {
  const double deadline = core_.uptime() + timeout;
  // Written as a negated "less than" so that a timeout that is not a number ends the wait too, as
  // zero or less does.
  if (!(core_.uptime() < deadline)) return WaitOutcome::timedOut();
  const std::string isReady = program("pg_isready");
  for (;;) {
    if (core_.stopPending()) return WaitOutcome::abandoned();
    // Read again each round: a pid cleared in the core elsewhere ends the wait as exited.
    const std::int32_t pid = core_.pid(YorvRole::postgres);
    if (pid < 1 || !core_.probe().running(pid)) return WaitOutcome::exited();
    // Without a launchable pg_isready nothing can report the server ready, and the loop runs on
    // until one of the other outcomes.
    if (launchableProgram(isReady)) {
      std::vector<std::string> args{"-U", YorvNames::managedSuperuser, "-d", "postgres"};
      for (auto& a : PgClient::Endpoint::socket(socketDirectory, port).arguments()) args.push_back(a);
      // pg_isready exits with 0 only when the server accepts connections; a server still starting
      // up or recovering gives another status and is asked again.
      if (Spawn::captureInOwnGroup(isReady, args, {}, timing_.readyCallTimeout).status == 0) return WaitOutcome::ready();
    }
    core_.sleep(timing_.readyPoll);
    if (!(core_.uptime() < deadline)) return WaitOutcome::timedOut();
  }
}

// The order matters: the cluster and its password must exist before a server can open them, and an
// old postmaster must be gone before the data directory is measured and launched on. `deadline` is
// a span, and launchServer grants it in full to each launch attempt, so a start with retries can
// take several times as long.
YorvResult<> PostgresLaunch::startPostgres(double deadline) {
  const std::string data = dataDirectory();

  // 1. Create, reuse or refuse.
  const auto choice = chooseCluster(data);
  if (!choice) return std::unexpected(choice.error());

  // 2. The server's version; pgvector is unproven on every new postmaster.
  const std::string version = readPostgresVersion();
  core_.withState([](LockedState& s) { s.pgvectorVersionSeen = yorv::YorvStamp::unknownVector; });

  // 3-4. The cluster and its password.
  if (auto r = choice->reused ? adoptClusterPassword(data) : createCluster(data, version, choice->stampAbsent); !r)
    return r;

  // 5. A postmaster an earlier run left behind.
  if (auto settled = reconcileStalePostmaster(); !settled) return settled;

  // 6-7. A fresh loopback port and the socket folder.
  auto place = placeServer();
  if (!place) return std::unexpected(place.error());

  // 8. Sizing.
  const std::string sizingPath = core_.appHome() + "/run/pg-sizing.json";
  // Read once and used twice: for this start's plan, and as the earlier record that recordSizing
  // compares with.
  const auto record = PgSizing::readRecord(sizingPath);
  // Bounded both in time and in number of entries, so a very large data directory cannot hold up
  // the start for long. The same measurement goes into the next start's record.
  const auto walk = PgSizing::directoryBytes(data, timing_.sizeWalkDeadline, timing_.sizeWalkEntries,
                                             [](const std::string& d, double end, int cap, const auto& cancelled) {
                                               return PgSizing::walk(d, end, cap, cancelled);
                                             });
  const auto plan = PgSizing::plan(PgSizing::physicalMemory(), walk, record, core_.now());
  core_.log(plan.summary());

  // 9. Preloads.
  std::vector<std::string> candidates(std::begin(PgSizing::wantedPreloads), std::end(PgSizing::wantedPreloads));
  // PostgreSQL does not start when a module named in shared_preload_libraries cannot be loaded, so
  // modules with no file in the bundle are left out beforehand and listed in `absent`.
  std::vector<std::string> preloads = PgSizing::availablePreloads(extensionDirectory(), candidates);
  std::vector<std::string> absent;
  for (auto& c : candidates)
    if (std::find(preloads.begin(), preloads.end(), c) == preloads.end()) absent.push_back(c);
  if (!absent.empty())
    core_.log("postgres starts without " + pgtext::join(absent, ", ") + ": not in this bundle's extension directory");

  // 10-12. The launch, once more without each preload module it fails on.
  const auto env = core_.childEnvironment();
  // launchServer changes three of its arguments: `preloads` loses each module blamed for a
  // failure, `dropped` gains it, and `*place` ends up with the port the server really uses. The
  // steps below must read them after the call.
  std::vector<PgSizing::PreloadDrop> dropped;
  if (auto launched = launchServer(deadline, *place, env, plan.settings, preloads, dropped); !launched)
    return launched;

  // 14-15. The server must listen on loopback only.
  if (auto loopback = requireLoopbackOnly(*place, env); !loopback) return loopback;

  // 16. What the next start reads.
  recordPreloads(dropped, absent);
  // A record that was not valid counts as none, so recordSizing writes a new one.
  std::optional<PgSizing::Record> previous;
  if (record.kind == PgSizing::RecordRead::Kind::valid) previous = record.record;
  // `reused` stands in for "the library's database exists": a cluster created in this start has no
  // index to measure yet.
  recordSizing(previous, walk, choice->reused);
  core_.withState([&](LockedState& s) { s.pgVersionSeen = version; });
  recordMoveBaseline();
  // Raised only after the loopback check, so a failed start leaves the number as it was. Raising
  // and reading happen in one withState call, which makes the logged number this start's own.
  const std::uint64_t generation = core_.withState([](LockedState& s) { return ++s.postgresGeneration; });
  core_.log("postgres generation " + std::to_string(generation) + ": pid " +
            std::to_string(core_.pid(YorvRole::postgres)) + " on port " + std::to_string(place->port));
  return {};
}

// Decides between using the cluster, building one and refusing. Folders are moved only after the
// decision to build, so a refusal leaves the disk as it was found.
YorvResult<PostgresLaunch::ClusterChoice> PostgresLaunch::chooseCluster(const std::string& data) {
  const std::string home = core_.appHome();
  // An unfinished cluster counts as absent when nothing says a database ever
  // ran here; otherwise it is left as it is for the person to look at.
  const auto recordedState = core_.withState([](LockedState& s) { return s.libraryState; });
  const auto stampRead = AppHome::readStampResultAt(home);
  const bool unfinished = unfinishedCluster(data);
  const auto migration = yorv::YorvMigrationLock::inFlight(home, [](const std::string& p) { return fileExists(p); });
  const bool passwordFile = fileExists(Secrets::pgPasswordPath());
  // An unfinished cluster is presented as absent. If that is refused, the question is put again as
  // though the cluster were whole. When that would be accepted, neither a migration nor the stamp
  // was the obstacle, but signs of an earlier database, and the person is told of the incomplete
  // cluster instead of getting the general sentence.
  const auto decision = ManagedCluster::decide(fileExists(data + "/PG_VERSION") && !unfinished, recordedState,
                                               migration, passwordFile, stampRead, data);
  if (decision.kind == ManagedCluster::Decision::Kind::refuse) {
    // Evidence that a database ran here, not a migration or the stamp.
    const bool evidence =
        unfinished && ManagedCluster::decide(true, recordedState, migration, passwordFile, stampRead, data).kind !=
                          ManagedCluster::Decision::Kind::refuse;
    const std::string sentence =
        evidence ? "this library's PostgreSQL cluster at " + data +
                         " is incomplete (it has no global/pg_control), yet this library has had a database, so "
                         "the app will not set it aside and build a new empty one. Restore db/ and run/ together "
                         "from the same backup before starting the app against this library."
                   : decision.sentence;
    core_.log("refusing to start this library's database: " + sentence);
    return yorvFail(sentence);
  }
  const bool reused = decision.kind == ManagedCluster::Decision::Kind::useExisting;
  if (!reused) {
    const auto log = [this](const std::string& line) { core_.log(line); };
    // initdb will not write into a folder that already holds files, so what an interrupted run
    // left in staging has to go first.
    if (fileExists(stagingFolder(data)))
      if (auto r = setAside(stagingFolder(data), core_.now(), log); !r) return std::unexpected(r.error());
    // createCluster renames the new cluster to this path, which fails while a folder with files is
    // there.
    if (unfinished)
      if (auto r = setAside(data, core_.now(), log); !r) return std::unexpected(r.error());
  }
  // Only a stamp that is truly absent is written by createCluster; a stamp that exists but could
  // not be read is left in place.
  return ClusterChoice{reused, stampRead.kind == AppHome::StampRead::Kind::absent};
}

// The order lets an interrupted creation be picked up. The password is in run/.initpw before
// initdb runs, and it stays there until run/pg.pw is written. If the process ends between the
// rename and that write, the next start finds a whole cluster and adoptClusterPassword takes the
// password from run/.initpw.
YorvResult<> PostgresLaunch::createCluster(const std::string& data, const std::string& version, bool stampAbsent) {
  const std::string home = core_.appHome();
  const std::string initpw = home + "/run/.initpw";
  // Stamped first, then created with its password.
  if (stampAbsent) {
    yorv::YorvStamp stamp;
    stamp.appBuild = core_.environment().helperBuild;
    stamp.schemaVersion = 0;
    stamp.postgresVersion = version;
    stamp.pgvectorVersion = yorv::YorvStamp::unknownVector;
    stamp.createdAt = yorv::iso8601(core_.now());
    if (auto w = AppHome::publish(yorv::YorvCoder::encode(stamp), home + "/STAMP.json", true); !w)
      return std::unexpected(w.error());
    core_.log("new cluster stamped at schema 0, pgvector unknown \u2014 nothing has run on it yet");
  }
  core_.log("initdb into " + data);
  const std::string password = Secrets::randomToken(24);
  core_.queueState().pgPassword = password;
  if (auto w = AppHome::publish(password, initpw, true); !w) return std::unexpected(w.error());
  const std::string staging = stagingFolder(data);
  // The password goes through a file because arguments show in the process list. The access rules
  // initdb writes trust the local socket and ask for the password over TCP. The C locale sorts by
  // bytes, so text indexes do not depend on the system's collation data, which can change with an
  // update.
  auto initdb = Spawn::capture(program("initdb"),
                               {"-D", staging, "-U", YorvNames::managedSuperuser, "-E", "UTF8", "--locale=C",
                                "--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile=" + initpw},
                               std::nullopt, timing_.initdbTimeout);
  // The data directory is still untouched here. Anything left in staging is set aside by
  // chooseCluster at the next start.
  if (initdb.status != 0) return yorvFail("initdb failed: " + lastCharacters(initdb.output, initdbOutputKept));
  // An empty data directory is replaced; one with anything in it is not.
  if (::rename(staging.c_str(), data.c_str()) != 0)
    return yorvFail("the new PostgreSQL cluster could not be moved from " + staging + " to " + data + ": " +
                    platform::errnoText(errno));
  // run/.initpw is removed only after this succeeds, so the finished cluster's password is on disk
  // in at least one place throughout.
  if (auto w = Secrets::writeNewClusterPGPassword(password); !w) return std::unexpected(w.error());
  ::unlink(initpw.c_str());
  return {};
}

YorvResult<> PostgresLaunch::adoptClusterPassword(const std::string& data) {
  // Its recorded password, or the one an interrupted creation left in
  // run/.initpw.
  const std::string initpw = core_.appHome() + "/run/.initpw";
  std::string password;
  // A password file that cannot be read and an empty one are treated alike: both lead to
  // run/.initpw.
  auto recorded = Secrets::readPGPassword();
  if (recorded && !recorded->empty()) {
    password = *recorded;
  } else {
    auto pending = AppHome::boundedRead(initpw, AppHome::boundedReadCeiling);
    if (!pending || pending->empty())
      return yorvFail("this library has a PostgreSQL cluster at " + data +
                      " and no password file for it (neither run/pg.pw nor run/.initpw). The app cannot open a "
                      "database whose password it does not have, and will not invent one. Restore run/pg.pw from "
                      "a backup, or remove the library and let the app build a new one.");
    password = *pending;
    // Written to its lasting place before run/.initpw is removed; the other order could lose the
    // only copy if the process ended in between.
    if (auto w = Secrets::writePGPassword(password); !w) return std::unexpected(w.error());
    ::unlink(initpw.c_str());
    core_.log("adopted run/.initpw as this cluster's password \u2014 a previous start was interrupted between "
              "initdb and writing it");
  }
  core_.queueState().pgPassword = password;
  return {};
}

YorvResult<PostgresLaunch::ServerPlace> PostgresLaunch::placeServer() {
  // The port is free when it is chosen; the server binds it later, and
  // another program may take it in between (launchServer moves on then).
  std::int64_t port = 0;
  // When choosePort is set it takes the place of the system's choice, and its failure is passed on
  // without falling back.
  if (choosePort) {
    auto chosen = choosePort();
    if (!chosen) return std::unexpected(chosen.error());
    port = *chosen;
  } else {
    // Binding a listener is how a free port is found. It is closed at once because the server has
    // to bind that port itself.
    auto listener = Net::boundLoopbackListener(1, 0);
    if (!listener) return std::unexpected(listener.error());
    ::close(listener->fd);
    port = listener->port;
  }
  // The core has the port before any server listens on it; a retry that calls placeServer again
  // replaces it.
  core_.setPort(YorvRole::postgres, port);
  auto socket = AppHome::pgSocketDirectory();
  if (!socket) return std::unexpected(socket.error());
  sweepDeadSockets(*socket, core_.probe(), [this](const std::string& line) { core_.log(line); });
  return ServerPlace{port, *socket};
}

// Launches until the server is ready or a failure has no remedy left. Two failures have one: a
// port taken meanwhile, and a preload module that will not load. Before each return with a failure
// after a spawn, the process has been sent through Spawn::stop and its pid cleared from the core.
YorvResult<> PostgresLaunch::launchServer(double deadline, ServerPlace& place, const ChildEnvironment& env,
                                          const PgSizing::Settings& settings, std::vector<std::string>& preloads,
                                          std::vector<PgSizing::PreloadDrop>& dropped) {
  const std::string data = dataDirectory();
  const std::string logPath = core_.logPath(YorvRole::postgres);
  const double stopGrace = core_.timing().graceFor(Plan::spec(YorvRole::postgres));
  // One retry for each module that could be dropped. With two modules and no port trouble there
  // are at most three launches; each port retry adds one more and is counted apart.
  std::size_t retries = preloads.size();
  int portsLeft = portRetries;
  for (;;) {
    // 10. One launch attempt.
    PgConf::ManagedInputs inputs;
    // The settings file is written again in each round, since the port or the list of modules may
    // have changed since the last one.
    inputs.port = static_cast<int>(place.port);
    inputs.socketDirectory = place.socket;
    inputs.extensionDirectory = extensionDirectory();
    inputs.settings = settings;
    inputs.preloads = preloads;
    if (auto r = PgConf::ensureInclude(data); !r) return r;
    if (auto r = PgConf::migrateAutoConf(data); !r) return r;
    if (auto w = AppHome::publish(PgConf::managedFileText(inputs), data + "/" + PgConf::managedFileName, true); !w)
      return std::unexpected(w.error());
    // Verified again right before the spawn: time has passed since reconcileStalePostmaster, and
    // in a later round the file may come from the attempt just stopped.
    const auto start = PostmasterPolicy::decideStart(
        PostmasterIdentity::verify(data + "/postmaster.pid", data, program("postgres"),
                                   static_cast<std::int64_t>(postmasterTolerance), core_.probe()),
        data);
    if (start.kind == PostmasterPolicy::StartAction::Kind::refuse) return yorvFail(start.sentence);
    LibraryFacts::markStart(logPath, core_.now());
    auto spawned = Spawn::run(program("postgres"),
                              PgConf::serverArguments(data, static_cast<int>(place.port), place.socket), env,
                              std::nullopt, {}, logPath, logPath);
    if (!spawned) return std::unexpected(spawned.error());
    // Must come before the wait, which reads the pid from the core and would take 0 for a server
    // that has exited.
    core_.setPID(YorvRole::postgres, spawned->pid);
    const WaitOutcome outcome = waitForPostgres(deadline, place.socket, place.port);
    if (outcome.kind == WaitOutcome::Kind::ready) return {};

    // 11. The attempt failed: stop what it started.
    const std::int32_t pid = core_.pid(YorvRole::postgres);
    // Read back from the core, the pid may have been cleared meanwhile; then there is nothing to
    // stop and the attempt counts as reaped.
    const bool reaped = pid > 0 ? Spawn::stop(pid, stopGrace) : true;
    core_.setPID(YorvRole::postgres, 0);

    // The log is searched for a cause only when the server ended by itself and is gone. A timeout
    // or a requested stop has no `tail`, so it is blamed neither on the port nor on a module and
    // is returned as an error.
    const bool ended = outcome.kind == WaitOutcome::Kind::exited && reaped && !(pid >= 1 && core_.probe().running(pid));
    std::optional<std::string> tail;
    if (ended)
      if (auto read = yorv::YorvPostgresLog::readTail(logPath)) tail = std::move(*read);

    // 12. Its port taken by another program since it was chosen: once more
    // on a fresh one.
    if (tail && portsLeft > 0)
      if (auto failure = yorv::YorvPostgresLog::classify(*tail, std::nullopt, logPath);
          failure && failure->cause == yorv::YorvPGStartCause::port) {
        // This path goes round again before `retries` is touched, so losing a port does not use up
        // a module's retry.
        --portsLeft;
        const std::int64_t taken = place.port;
        auto fresh = placeServer();
        if (!fresh) return std::unexpected(fresh.error());
        place = *fresh;
        core_.log("postgres could not listen on port " + std::to_string(taken) +
                  ": another program took it after it was chosen; starting it again on port " +
                  std::to_string(place.port) + " (see " + logPath + ")");
        continue;
      }

    // 13. Blamed on a preload module: once more without it.
    std::optional<std::string> blamed;
    // Taken before the count goes down. With one module, the first failure sees 1 and may drop it;
    // the second sees 0 and returns the error.
    const bool budget = retries >= 1;
    if (retries > 0) --retries;
    if (tail && budget) blamed = PgSizing::failedPreload(yorv::YorvPostgresLog::lastStart(*tail), preloads);
    if (!blamed) return std::unexpected(outcome.error(YorvRole::postgres, deadline, logPath));
    // The next round's settings file leaves this module out, while `dropped` keeps it for
    // recordPreloads.
    std::erase(preloads, *blamed);
    dropped.push_back({*blamed, PgSizing::dropReason});
    core_.log("postgres could not load " + *blamed + " and stopped; starting it again without " + *blamed +
              " \u2014 the pg_preload lane reports it (see " + logPath + ")");
  }
}

// Asks the running server which addresses it listens on instead of relying on the file written for
// it, because other settings may override that file. On a refusal the server is stopped and its
// pid cleared before the error is returned.
YorvResult<> PostgresLaunch::requireLoopbackOnly(const ServerPlace& place, const ChildEnvironment& env) {
  Spawn::Capture listen;
  const std::string psql = program("psql");
  if (launchableProgram(psql)) {
    std::vector<std::string> args{"-U", PgClient::Role::managedSuperuser, "-d", "postgres"};
    for (auto& a : PgClient::Endpoint::socket(place.socket, place.port).arguments()) args.push_back(a);
    // These switches leave only the bare value on standard output: no personal psqlrc, no headers,
    // no alignment. -w makes psql fail instead of waiting for a password nobody can type.
    for (const char* a : {"-X", "-w", "-q", "-A", "-t", "-c", "SHOW listen_addresses"}) args.emplace_back(a);
    // Its answer is its standard output alone: a note of psql's own or a
    // notice the server sends at connection goes to standard error.
    listen = Spawn::captureInOwnGroup(psql, args, env, timing_.listenCheckTimeout, {}, Spawn::Timing(),
                                      Spawn::ErrorStream::apart);
    if (const auto said = platform::trimmed(listen.errors, platform::asciiWhitespace); !said.empty())
      core_.log("psql, asked which addresses the database listens on, wrote to standard error: " +
                pgtext::prefixCharacters(said, listenErrorsLogged));
  } else {
    // A missing psql is put in the form of an ordinary answer with its own status, so
    // listenRefusal judges this case as well.
    listen = {PgClient::clientMissing, "the app's own psql is no longer at " + psql, {}};
  }
  const auto refusal = PgConf::listenRefusal(listen.status, listen.output, listen.errors, dataDirectory());
  if (!refusal) return {};
  const std::int32_t pid = core_.pid(YorvRole::postgres);
  if (pid > 0) Spawn::stop(pid, core_.timing().graceFor(Plan::spec(YorvRole::postgres)));
  core_.setPID(YorvRole::postgres, 0);
  core_.log("refusing to run this library's database: " + *refusal);
  // Only a missing psql marks the lane as damaged with reinstalling as the way out; other refusals
  // travel in the returned error alone.
  if (listen.status == PgClient::clientMissing) {
    yorv::YorvLane lane = RuntimeCore::plainLane(yorv::YorvHealth::failed, yorv::YorvCopy::Attach::damaged);
    lane.recovery = yorv::YorvCopy::Attach::reinstall;
    lane.detail = *refusal;
    core_.setLane(YorvRole::postgres, lane);
  }
  return yorvFail(*refusal);
}

// Records what the server says it loaded, along with the modules dropped or absent. If the answer
// cannot be read or the record cannot be written, the old file is removed, so that an earlier
// start's record does not pass for this one's. Neither case fails the start.
void PostgresLaunch::recordPreloads(const std::vector<PgSizing::PreloadDrop>& dropped,
                                    const std::vector<std::string>& absent) {
  const std::string path = core_.appHome() + "/run/pg-preload.json";
  // Asked of the server's own database: the library's is not made until the
  // library's setup runs, after this, on a first start.
  auto answer = queries_.superuserPsql(preloadQuery, timing_.queryTimeout, "postgres");
  std::expected<PgSizing::PreloadRecord, std::string> made =
      answer ? PgSizing::preloadRecord(answer->status, answer->output, dropped, absent, core_.now())
             : std::unexpected(std::string("the database is not reachable"));
  if (!made) {
    ::unlink(path.c_str());
    core_.log("could not read what postgres preloaded: " + made.error());
    return;
  }
  if (auto w = PgSizing::writePreloadRecord(*made, path); !w) {
    ::unlink(path.c_str());
    core_.log("could not record what postgres preloaded: " + w.error().description());
  }
}

void PostgresLaunch::recordSizing(const std::optional<PgSizing::Record>& previous, const PgSizing::Measurement& walk,
                                  bool databaseBuilt) {
  // Stays at none for a new cluster, whose library database does not exist yet; asking there would
  // only log a failure.
  PgSizing::VectorProbe probe = PgSizing::VectorProbe::none();
  if (databaseBuilt) {
    auto answer = queries_.superuserPsql(vectorIndexQuery, timing_.queryTimeout);
    probe = answer ? PgSizing::parseVectorProbe(answer->status, answer->output)
                   : PgSizing::VectorProbe::failed("the database is not reachable");
    // A failed probe is still handed to nextRecord together with the earlier record, so the
    // measured directory size is not thrown away here.
    if (probe.kind == PgSizing::VectorProbe::Kind::failed)
      core_.log("could not measure the vector index for the next start's PostgreSQL settings: " + probe.reason);
  }
  auto next = PgSizing::nextRecord(previous, probe, walk, core_.now());
  // An unchanged record is not written again; with no valid earlier one, the new record is always
  // written.
  if (previous && next == *previous) return;
  if (auto w = PgSizing::writeRecord(next, core_.appHome() + "/run/pg-sizing.json"); !w)
    core_.log("could not record the library's size for the next start's PostgreSQL settings: " +
              w.error().description());
}

void PostgresLaunch::recordMoveBaseline() {
  const std::string client = program("psql");
  const std::string root = core_.resources();
  // Given a null buffer, realpath allocates the result, which is freed below. It returns null when
  // the path cannot be resolved; the root is then stored as given, and free accepts the null.
  char* real = ::realpath(root.c_str(), nullptr);
  const std::string resolved = real ? std::string(real) : root;
  std::free(real);
  // Both values are set in one withState call, so a reader there does not see the client path of
  // one start beside the payload root of another.
  core_.withState([&](LockedState& s) {
    s.recordedClientPath = client;
    s.recordedPayloadRoot = resolved;
  });
}

// The generation is read first, and startPostgres raises it last, after the new pid and port are
// set. A copy taken while a restart is under way therefore carries the older number and can be
// told from one taken after it.
PostgresLaunch::ProbedPostmaster PostgresLaunch::probedPostmaster() {
  ProbedPostmaster p;
  p.generation = core_.withState([](LockedState& s) { return s.postgresGeneration; });
  p.pid = core_.pid(YorvRole::postgres);
  p.port = core_.port(YorvRole::postgres);
  return p;
}

}  // namespace helper
