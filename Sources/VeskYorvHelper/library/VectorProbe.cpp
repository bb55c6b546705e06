/*
 * Asks the running database through psql whether pgvector works and which cluster is answering,
 * and shows the result on the postgres lane. A probe's exit status and lines are parsed into a
 * usable, broken or unmeasured verdict, which the cluster proof can check against the journal. At
 * start the caller probes and applies the verdict directly; later a tick sends the probe to a
 * separate queue and brings the verdict back to the core's queue. A usable verdict is held and
 * spares further probes until the postmaster, the client file or a watched folder changes.
 */
#include "library/VectorProbe.hpp"

#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "postgres/PgClient.hpp"
#include "postgres/PgText.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

using yorv::YorvHealth;
using yorv::YorvLane;
using yorv::YorvRole;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char from non-ASCII text can have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> probeRealPath(const std::string& path) {
  char buffer[PATH_MAX];
  // realpath resolves links and needs an existing path, so nothing here means that the path no
  // longer leads anywhere.
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

VectorProbe::Verdict VectorProbe::parse(std::int32_t status, std::string_view output) {
  const std::vector<std::string> lines = pgtext::answerLines(output);
  std::string detail = lines.empty() ? "psql said nothing" : lines.back();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string l = lower(*it);
    if (l.find("error") != std::string::npos || l.find("fatal") != std::string::npos) {
      detail = *it;
      break;
    }
  }
  switch (status) {
    case 0:
      // The probe sends four queries and their answers are read by position: version, literal,
      // system identifier, data directory. The lines v, [1], 42 and /data give a usable verdict
      // with version v, identifier 42 and directory /data. Fewer than four lines prove nothing
      // about pgvector, hence unmeasured and not broken.
      if (lines.size() < 4)
        return Verdict::unmeasured("the vector probe answered in a shape this build cannot read (" +
                          std::to_string(lines.size()) + " line(s))");
      if (lines[1].find("[1]") == std::string::npos)
        return Verdict::broken("the vector type did not parse a literal back (psql said \"" + lines[1] + "\")");
      // The data directory must be an absolute path; anything else means that the lines are not
      // the expected answers, and the identity could not be compared.
      if (lines[3].empty() || lines[3][0] != '/')
        return Verdict::unmeasured("the vector probe did not return the cluster identity");
      return Verdict::usable(Answer{lines[0], lines[2], lines[3]});
    // A client that did not start, finish or answer tells nothing about the extension, so these
    // cases stay unmeasured and are shown as unknown, not as failed.
    case -1: return Verdict::unmeasured("the vector probe could not be started: " + detail);
    case -2: return Verdict::unmeasured("the vector probe did not finish in time: " + detail);
    case -3: return Verdict::broken(detail);
    case -4: return Verdict::unmeasured("the vector probe did not answer: " + detail);
    default: break;
  }
  // This search is case-sensitive, unlike the one for the detail. The line "psql: error:
  // connection refused" becomes the detail but matches neither tag, so the verdict is unmeasured;
  // a line with "ERROR:" makes it broken.
  for (const auto& l : lines)
    if (l.find("ERROR:") != std::string::npos || l.find("FATAL:") != std::string::npos) return Verdict::broken(detail);
  return Verdict::unmeasured("could not connect to the database: " + detail);
}

std::string VectorProbe::recovery(const std::string& reason, const std::optional<MoveEvidence>& evidence) {
  // A move is assumed only when the recorded client is gone and the recorded root no longer
  // resolves to itself. If the app went from /a to /b, /a/pgsql/bin/psql is missing and /a does
  // not resolve. A client missing from a root still in place gets one of the other texts. This
  // comes first because a moved app can also cause the file error tested next.
  if (evidence && !evidence->clientExistsNow &&
      (!evidence->rootResolvesNow || *evidence->rootResolvesNow != evidence->recordedRoot))
    return "The application was moved while it was running, so the database can no longer find its extension "
           "files. Quit the app and open it again from where it is now \u2014 nothing in your library is damaged, "
           "and nothing else needs doing.";
  if (reason.find("could not access file") != std::string::npos)
    return "The database could not load the pgvector extension from this app's own files. Quit and reopen the app; "
           "if it persists, reinstall it \u2014 the extension ships inside the app.";
  return "Semantic search needs the pgvector extension, and this database could not use it: " + reason +
         ". Quit and reopen the app; if it persists, reinstall it.";
}

std::optional<std::string> ClusterProof::refusal(const std::optional<LibraryInit::RecordedSchema>& recorded,
                                                 const VectorProbe::Verdict& verdict, bool journalRequired,
                                                 const std::string& journalPath) {
  // Without a journal there is nothing to compare, so the caller decides by journalRequired
  // whether that is a refusal.
  if (!recorded) {
    if (journalRequired) return noJournalRefusal(journalPath);
    return std::nullopt;
  }
  // Only a usable verdict carries an identity. The others pass here and are left for the caller to
  // reject.
  if (verdict.kind != VectorProbe::Verdict::Kind::usable) return std::nullopt;
  const auto& answer = verdict.answer;
  // Both parts must match. A file-level copy of a cluster keeps its system identifier, so only the
  // directory tells the copy from the original.
  if (recorded->systemIdentifier == answer.systemIdentifier &&
      yorv::YorvLibrary::sameDirectory(recorded->dataDirectory, answer.dataDirectory))
    return std::nullopt;
  return "the initialization journal names a different PostgreSQL cluster: it recorded system identifier " +
         recorded->systemIdentifier + " at " + recorded->dataDirectory + ", and the database that just answered is " +
         answer.systemIdentifier + " at " + answer.dataDirectory;
}

std::string ClusterProof::noJournalRefusal(const std::string& journalPath) {
  return "this app cannot tell which library this database is: " + journalPath +
         " could not be read, so there is nothing to check the cluster's identity against. It will not serve from a "
         "database it cannot recognise. Restore the library folder and the database together from the same backup, "
         "or remove the library and let the app build a new one.";
}

VectorProbing::~VectorProbing() { queue_.finish(); }

Spawn::Capture VectorProbing::runPsql(double timeout) {
  auto socketDirectory = AppHome::pgSocketDirectory();
  // The status -100 marks a failure before any client ran; probeVector passes its text on without
  // parsing it as psql output.
  if (!socketDirectory) return {-100, "the database socket directory could not be resolved"};
  const std::int64_t port = core_.port(YorvRole::postgres);
  ChildEnvironment environment = core_.childEnvironment();
  // libpq hands this option to the server, which ends any single statement after 5000
  // milliseconds. It is separate from the timeout given to the capture, which covers the whole
  // psql run.
  environment["PGOPTIONS"] = "-c statement_timeout=5000";
  const std::string psql = core_.resources() + "/pgsql/bin/psql";
  if (::access(psql.c_str(), X_OK) != 0) return {PgClient::clientMissing, "the app's own psql is no longer at " + psql};
  std::vector<std::string> arguments = PgClient::Endpoint::socket(*socketDirectory, port).arguments();
  // -X ignores the user's psqlrc, -tA prints bare values without headers or alignment, and -w
  // prevents a password prompt that nobody could answer. ON_ERROR_STOP ends the run at the first
  // failed query. The order of the queries is the order in which parse reads the lines, so change
  // both together.
  for (const char* a : {"-U", PgClient::Role::managedSuperuser, "-d", yorv::YorvNames::managedDatabase, "-X", "-tA",
                        "-w", "-v", "ON_ERROR_STOP=1", "-c",
                        "SELECT extversion FROM pg_extension WHERE extname = 'vector'", "-c",
                        "SELECT ('[1]'::vector)::text", "-c", "SELECT system_identifier FROM pg_control_system()",
                        "-c", "SHOW data_directory"})
    arguments.emplace_back(a);
  return PgClient::capture(psql, arguments, environment, timeout);
}

VectorProbe::Verdict VectorProbing::probeVector(double timeout) {
  // A runClient hook, when set, stands in for psql; its capture is judged by the same rules.
  const Spawn::Capture capture = runClient ? runClient(timeout) : runPsql(timeout);
  if (capture.status == -100) return VectorProbe::Verdict::unmeasured(capture.output);
  return VectorProbe::parse(capture.status, capture.output);
}

std::optional<VectorProbe::MoveEvidence> VectorProbing::moveEvidence() {
  auto [client, root] = core_.withState([](LockedState& s) { return std::pair{s.recordedClientPath, s.recordedPayloadRoot}; });
  // Both paths are needed to tell a move. If either was not recorded there is no evidence, and the
  // recovery text is chosen from the reason alone.
  if (!client || !root) return std::nullopt;
  return VectorProbe::MoveEvidence{*client, *root, ::access(client->c_str(), X_OK) == 0, probeRealPath(*root)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> VectorProbing::clientIdentity() const {
  // The client recorded when postgres started: after a move of the app it
  // is no longer there, whatever the payload root says now.
  const auto recorded = core_.withState([](LockedState& s) { return s.recordedClientPath; });
  const std::string client = recorded.value_or(core_.resources() + "/pgsql/bin/psql");
  struct stat st {};
  if (::stat(client.c_str(), &st) != 0) return std::nullopt;
  // Device and inode identify the file itself, so a client replaced by another file at the same
  // path counts as changed.
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

std::vector<std::string> VectorProbing::serverExtensionFolders() const {
  const std::string pgConfig = core_.resources() + "/pgsql/bin/pg_config";
  if (::access(pgConfig.c_str(), X_OK) != 0) return {};
  const auto answer = Spawn::capture(pgConfig, {"--sharedir", "--pkglibdir"}, core_.childEnvironment(), 5);
  const std::vector<std::string> lines = pgtext::answerLines(answer.output);
  // Exactly two absolute paths are accepted, in the order of the two options. Any other answer
  // gives an empty list, which narrows the watch but does not fail the probe.
  if (answer.status != 0 || lines.size() != 2 || !lines[0].starts_with("/") || !lines[1].starts_with("/")) {
    core_.log("the vector probe watches only the payload's folders: pg_config did not name the server's (" +
              (lines.empty() ? "exit " + std::to_string(answer.status) : lines.back()) + ")");
    return {};
  }
  return {lines[0] + "/extension", lines[1]};
}

bool VectorProbing::filesChanged() {
  if (!filesWatch_) {
    // The payload root, its PostgreSQL folder, the programs (the client and
    // the server's links), the module folder the payload links to and the
    // folders the server itself loads extensions from (the system's, when
    // the payload does not ship pgvector). Only folders there now: one that
    // is missing would count as changed at every ask.
    const std::string root = core_.resources();
    std::vector<std::string> candidates{root, root + "/pgsql", root + "/pgsql/bin", root + "/pgsql/lib/postgresql"};
    for (auto& folder : serverExtensionFolders()) candidates.push_back(std::move(folder));
    std::vector<std::string> folders;
    for (const std::string& folder : candidates) {
      struct stat st {};
      // The same folder can be named by both the payload and pg_config, so repeated paths are left
      // out. The list is settled when the watch is created; a folder that appears afterwards is
      // not added to it.
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          std::ranges::find(folders, folder) == folders.end())
        folders.push_back(folder);
    }
    filesWatch_ = std::make_unique<platform::FolderWatch>(std::move(folders));
  }
  return filesWatch_->changed();
}

bool VectorProbing::applyVectorVerdict(const VectorProbe::Verdict& verdict, const std::string& source) {
  const double now = core_.uptime();
  // The time is noted for every verdict, good or bad, so a failing database is also asked again
  // only after the cadence has passed.
  core_.withState([&](LockedState& s) { s.lastVectorProbe = now; });
  // A usable verdict holds while the postmaster and the client's file are
  // the ones it was given with; any other is asked again on the cadence.
  if (verdict.kind == VectorProbe::Verdict::Kind::usable)
    held_ = Held{probedPostmaster(), clientIdentity()};
  else
    held_.reset();
  if (verdict.kind != VectorProbe::Verdict::Kind::usable) {
    const bool broken = verdict.kind == VectorProbe::Verdict::Kind::broken;
    // The flag records that this probe coloured the lane, so the next usable verdict knows that it
    // has to restore it. The version is reset as well, so an older answer does not stay in the
    // state.
    core_.withState([](LockedState& s) {
      s.pgvectorVersionSeen = yorv::YorvStamp::unknownVector;
      s.vectorLanePainted = true;
    });
    const std::string reason =
        (broken ? "pgvector is not usable: " : "pgvector could not be checked: ") + verdict.reason;
    YorvLane lane;
    lane.health = broken ? YorvHealth::failed : YorvHealth::unknown;
    lane.reason = reason;
    lane.pid = core_.pid(YorvRole::postgres);
    lane.port = core_.port(YorvRole::postgres);
    // The advice is built from the verdict's bare reason, because the text of the lane already has
    // a prefix in front of it.
    lane.recovery = VectorProbe::recovery(verdict.reason, moveEvidence());
    lane.restarts = core_.restarts(YorvRole::postgres);
    core_.setLane(YorvRole::postgres, lane);
    core_.log(reason + " [" + source + "]");
    return false;
  }
  const std::string version = verdict.answer.version;
  // The lane is left alone if it is ready and was not coloured by a failed probe. Otherwise the
  // flag is cleared and the lane is set to ready below. Test and change share one withState call,
  // so the state cannot shift between them.
  const bool quiet = core_.withState([&](LockedState& s) {
    s.pgvectorVersionSeen = version;
    auto it = s.lanes.find(YorvRole::postgres);
    if (!s.vectorLanePainted && it != s.lanes.end() && it->second.health == YorvHealth::ready) return true;
    s.vectorLanePainted = false;
    return false;
  });
  if (quiet) {
    // Only the start is logged in the quiet case; otherwise each successful tick would add the
    // same line.
    if (source == "start") core_.log("pgvector " + version + " answered a live query");
    return true;
  }
  core_.log("pgvector " + version + " answered a live query \u2014 postgres lane green again");
  core_.setLane(YorvRole::postgres, core_.readyLane(YorvRole::postgres));
  return true;
}

ProbedTarget VectorProbing::probedPostmaster() {
  const std::uint64_t generation = core_.withState([](LockedState& s) { return s.postgresGeneration; });
  const std::int32_t pid = core_.pid(YorvRole::postgres);
  // Generation, pid and port travel together, so a pid that the system has reused is not enough to
  // pass for the same postmaster.
  return ProbedTarget{generation, pid, core_.port(YorvRole::postgres)};
}

std::optional<double> VectorProbing::nextProbeLocked() {
  const auto [mode, last, inFlight] = core_.withState([](LockedState& s) {
    return std::tuple{s.libraryMode, s.lastVectorProbe, s.vectorProbeInFlight};
  });
  if (mode != yorv::YorvLibraryMode::managed || inFlight) return std::nullopt;
  if (!core_.queueState().supervised.contains(YorvRole::postgres) || core_.pid(YorvRole::postgres) < 1)
    return std::nullopt;
  // Only the postmaster is compared here; changes to the client file and the folders are looked
  // for in the tick itself.
  if (held_ && held_->target == probedPostmaster()) return std::nullopt;
  // The result is the time left until the next probe, and zero or less means due now. With a last
  // probe at 100, a cadence of 30 and an uptime of 110 it is 20; without an earlier probe it is 0.
  return last ? *last + tickCadence - core_.uptime() : 0.0;
}

void VectorProbing::probeVectorIfDueLocked() {
  const double now = core_.uptime();
  const auto [mode, last, inFlight] = core_.withState([](LockedState& s) {
    return std::tuple{s.libraryMode, s.lastVectorProbe, s.vectorProbeInFlight};
  });
  // Asked at every tick, so that a change is not left for later.
  if (filesChanged()) held_.reset();
  if (mode != yorv::YorvLibraryMode::managed || inFlight) return;
  if (last && now - *last < tickCadence) return;
  if (!core_.queueState().supervised.contains(YorvRole::postgres) || core_.pid(YorvRole::postgres) < 1) return;
  const ProbedTarget snapshot = probedPostmaster();
  // The verdict cannot have changed while nothing it depends on did.
  if (held_ && held_->target == snapshot && held_->client == clientIdentity()) return;
  // The flag is set before the job is queued, so ticks that come while psql is still running do
  // not start a second probe.
  core_.withState([](LockedState& s) { s.vectorProbeInFlight = true; });
  std::weak_ptr<VectorProbing> weak = weak_from_this();
  // psql can block until its timeout, so it runs on this object's own queue. The verdict is handed
  // back to the core's queue, where it is applied. Both jobs hold weak pointers, so a waiting job
  // does not keep the object alive.
  queue_.async([weak, snapshot] {
    auto self = weak.lock();
    if (!self) return;
    const VectorProbe::Verdict verdict = self->probeVector(tickTimeout);
    self->core_.queue().async([weak, snapshot, verdict] {
      auto me = weak.lock();
      if (!me) return;
      RuntimeCore& core = me->core_;
      // The flag is cleared before the checks that may return early; left set, it would stop all
      // later probes.
      core.withState([](LockedState& s) { s.vectorProbeInFlight = false; });
      const yorv::YorvPhase phase = core.phase();
      // The phase and the supervision are checked again because they may have changed while psql
      // ran; a late verdict must not colour the lane of a postgres that is being stopped.
      if (phase != yorv::YorvPhase::ready && phase != yorv::YorvPhase::starting) return;
      if (!core.queueState().supervised.contains(YorvRole::postgres) || core.pid(YorvRole::postgres) < 1) return;
      const ProbedTarget running = me->probedPostmaster();
      // A verdict applies only to the postmaster it was asked of. If generation 3 was probed and
      // generation 4 is running now, it is dropped. Since dropping does not update the time of the
      // last probe, the new postmaster need not wait another full cadence.
      if (running == snapshot) {
        me->applyVectorVerdict(verdict, "tick");
        return;
      }
      core.log("dropping a vector verdict for postgres generation " + std::to_string(snapshot.generation) + " (pid " +
               std::to_string(snapshot.pid) + ", port " + std::to_string(snapshot.port) +
               "): the running postmaster is now generation " + std::to_string(running.generation) + " (pid " +
               std::to_string(running.pid) + ", port " + std::to_string(running.port) + ")");
    });
  });
}

}  // namespace helper
