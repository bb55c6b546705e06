// Launching the managed library's PostgreSQL: creating the cluster or settling
// its password, clearing a postmaster an earlier helper run left behind,
// sizing and writing the managed settings, spawning the server, waiting until
// it accepts connections, checking that it listens on loopback only, and the
// records the next start reads. Runs on the runtime queue.
#pragma once
#include "postgres/PgSizing.hpp"
#include "ProcessIdentity.hpp"
#include "runtime/RuntimeCore.hpp"
#include "service/SuperuserQueries.hpp"

#include <functional>
#include <string>
#include <vector>

namespace helper {

// The waits of the launch that tests shorten.
struct PostgresTiming {
  double initdbTimeout = 180;
  double versionTimeout = 20;
  double readyPoll = 0.2;        // between pg_isready calls
  double readyCallTimeout = 10;  // one pg_isready call
  double listenCheckTimeout = 10;
  double sizeWalkDeadline = 5;
  int sizeWalkEntries = 200000;
  double queryTimeout = 5;       // the preload and sizing queries
  // An orphaned postmaster: SIGINT and its grace, SIGQUIT and its wait,
  // SIGKILL and its wait, then the last look.
  double orphanGrace = 20;
  double orphanQuitWait = 15;
  double orphanKillWait = 10;
  double orphanGoneWait = 10;
};

class PostgresLaunch {
 public:
  PostgresLaunch(RuntimeCore& core, SuperuserQueries& queries, PostgresTiming timing = {})
      : core_(core), queries_(queries), timing_(timing) {}

  // The whole launch: on success the server runs with its pid and port
  // recorded; on failure nothing it started is left running.
  YorvResult<> startPostgres(double deadline);
  // Settles what postmaster.pid says before a start: removes a stale lock,
  // stops this cluster's own orphan, refuses what it cannot prove.
  YorvResult<> reconcileStalePostmaster();
  // Stops a verified postmaster with SIGINT, SIGQUIT, SIGKILL, looking again
  // before each signal; signals the pid alone and never reaps it.
  YorvResult<> stopVerifiedPostmaster(std::int32_t pid, double grace,
                                      const std::function<procid::PostmasterPolicy::Action()>& look);
  // The version line of the payload's postgres, or "unknown". A line read
  // from the same program file (same inode, size and times) is answered
  // again without running it.
  std::string readPostgresVersion();
  // The readiness wait.
  WaitOutcome waitForPostgres(double timeout, const std::string& socketDirectory, std::int64_t port);

  struct ProbedPostmaster {
    std::uint64_t generation = 0;
    std::int32_t pid = 0;
    std::int64_t port = 0;
  };
  ProbedPostmaster probedPostmaster();

  PostgresTiming& timing() { return timing_; }

  // Where the server's loopback port comes from; unset, the kernel hands out
  // a free one. Tests set it to offer a port that is already taken.
  std::function<YorvResult<std::int64_t>()> choosePort;
  // Starts on a port another program took between its choice and the
  // server's bind, each on a fresh port, before the start fails.
  static constexpr int portRetries = 3;

  // Paths under the payload root and the app home.
  std::string program(const std::string& name) const;  // <resources>/pgsql/bin/<name>
  std::string extensionDirectory() const;             // <resources>/pgsql/lib/postgresql
  std::string dataDirectory() const;

 private:
  // The launch's steps, in the order startPostgres takes them.
  struct ClusterChoice {
    bool reused = false;       // an existing cluster, else a new one is made
    bool stampAbsent = false;  // no STAMP.json yet: a new cluster writes one first
  };
  struct ServerPlace {
    std::int64_t port = 0;
    std::string socket;  // the socket folder
  };
  // Reuses the cluster, or sets aside what an unfinished creation left, or
  // refuses a cluster that must be looked at.
  YorvResult<ClusterChoice> chooseCluster(const std::string& data);
  // A new cluster: stamped first, then created with a new password.
  YorvResult<> createCluster(const std::string& data, const std::string& version, bool stampAbsent);
  // An existing cluster: its recorded password, or the one an interrupted
  // creation left in run/.initpw.
  YorvResult<> adoptClusterPassword(const std::string& data);
  // A fresh loopback port and the socket folder, swept of dead sockets.
  YorvResult<ServerPlace> placeServer();
  // Writes the managed settings and spawns the server until it is ready; a
  // failure blamed on a preload module drops it from `preloads` into
  // `dropped` and tries again, and one on a taken port moves `place` to a
  // fresh port and tries again.
  YorvResult<> launchServer(double deadline, ServerPlace& place, const ChildEnvironment& env,
                            const PgSizing::Settings& settings, std::vector<std::string>& preloads,
                            std::vector<PgSizing::PreloadDrop>& dropped);
  // Stops the server and refuses unless it listens on loopback only.
  YorvResult<> requireLoopbackOnly(const ServerPlace& place, const ChildEnvironment& env);
  procid::PostmasterPolicy::Action look();
  void recordPreloads(const std::vector<PgSizing::PreloadDrop>& dropped, const std::vector<std::string>& absent);
  void recordSizing(const std::optional<PgSizing::Record>& previous, const PgSizing::Measurement& walk,
                    bool databaseBuilt);
  void recordMoveBaseline();

  RuntimeCore& core_;
  SuperuserQueries& queries_;
  PostgresTiming timing_;
  // The version line of the program file with this identity; kept across
  // helper runs in run/postgres-version.json, so that a start with the same
  // file runs no `postgres --version`.
  struct VersionSeen {
    std::string program, identity, line;
  };
  std::string versionRecordPath() const;
  std::optional<VersionSeen> recordedVersion() const;
  std::optional<VersionSeen> versionSeen_;  // runtime queue only
};

}  // namespace helper
