// The runtime against real PostgreSQL clusters, in process: the bundle's
// pgsql folder links to the system's programs, the ingest and web services
// are stand-ins on /bin/sleep (the staged test programs cannot read the build
// tree), and everything else is the helper's own code.
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "core/Spawn.hpp"
#include "library/VectorProbe.hpp"
#include "postgres/PgTestCluster.hpp"
#include "postgres/PgText.hpp"
#include "service/PostgresLaunch.hpp"
#include "service/RuntimeTesting.hpp"
#include "support/RoleNames.hpp"
#include "service/SuperuserQueries.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

using procid::ProcessProbe;

using namespace helper;
using namespace yorv;
namespace fs = std::filesystem;

namespace {


struct RuntimePg : ::testing::Test, testsupport::RuntimeFixture {
  std::string resources = scratch.appHome() + "/Resources";
  std::vector<pid_t> strays;

  void SetUp() override {
    pgtest::requireUnprivileged();
    pgtest::makeAppHome(scratch);
    for (auto d : {resources, resources + "/pgsql", resources + "/pgsql/bin", resources + "/pgsql/lib"})
      testsupport::makeDirs(d);
    for (const char* tool : {"initdb", "postgres", "psql", "pg_isready", "pg_dump"})
      fs::create_symlink(std::string(YORV_PG_BINDIR) + "/" + tool, resources + "/pgsql/bin/" + tool);
    // The migration files a later start weighs the library's stamp against.
    testsupport::makeDirs(resources + "/payload/migrations");
    testsupport::writeFile(resources + "/payload/migrations/036_entries.sql", "select 1;\n");
  }
  void TearDown() override {
    for (pid_t p : strays) {
      ::kill(p, SIGKILL);
      (void)Spawn::reap(p, 10);
    }
  }
  void linkExtensions() { fs::create_directory_symlink(YORV_PG_PKGLIBDIR, resources + "/pgsql/lib/postgresql"); }

  std::shared_ptr<ServiceRuntime> runtime() {
    auto e = environment();
    e.resources = [this] { return resources; };
    auto rt = ServiceRuntime::assemble(e);
    // The sleepers stand in for the library: no setup, no gate, no supervisor.
    rt->core().slots().prepareManagedLibrary = nullptr;
    rt->core().slots().skipReason = nullptr;
    rt->core().slots().armSupervisor = nullptr;
    for (auto role : {in, web})
      rt->core().launchers()[role] = [core = &rt->core(), role](const ServiceSpec&) -> YorvResult<> {
        auto r = Spawn::run("/bin/sleep", {"60"}, {});
        if (!r) return std::unexpected(r.error());
        core->setPID(role, r->pid);
        if (role == web) core->setPort(role, 8123);
        return {};
      };
    return rt;
  }
  // psql as the superuser over the runtime's socket, on the maintenance database.
  pgtest::Captured psql(ServiceRuntime& rt, const std::string& sql) {
    auto socket = AppHome::pgSocketDirectory();
    EXPECT_TRUE(socket);
    return pgtest::runProgram(resources + "/pgsql/bin/psql",
                              {"-h", socket.value_or(""), "-p", std::to_string(rt.core().port(pg)), "-U",
                               YorvNames::managedSuperuser, "-d", "postgres", "-X", "-w", "-q", "-A", "-t", "-v",
                               "ON_ERROR_STOP=1", "-c", sql});
  }
  void makeLibraryDatabase(ServiceRuntime& rt) {
    auto r = psql(rt, std::string("CREATE DATABASE ") + YorvNames::managedDatabase);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static bool alive(pid_t pid) { return pid > 0 && ProcessProbe::system().running(pid); }
  std::string data() const { return YorvLibrary::managedDataDirectory(scratch.appHome()); }
  std::string home() const { return scratch.appHome(); }
};

TEST_F(RuntimePg, AnEmptyHomeStartsToReadyStopsCleanAndIsReusedNextTime) {
  linkExtensions();
  auto rt = runtime();
  auto started = rt->start();
  ASSERT_TRUE(started) << started.error() << "\n" << testsupport::readFile(home() + "/logs/postgres.log");
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  const pid_t first = rt->core().pid(pg);
  EXPECT_TRUE(alive(first));

  EXPECT_TRUE(testsupport::exists(home() + "/run/pg.pw"));
  EXPECT_FALSE(testsupport::exists(home() + "/run/.initpw"));
  auto stamp = YorvCoder::decode<YorvStamp>(testsupport::readFile(home() + "/STAMP.json"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->schemaVersion, 0);
  EXPECT_EQ(stamp->pgvectorVersion, "unknown");
  EXPECT_TRUE(saw("new cluster stamped at schema 0, pgvector unknown \u2014 nothing has run on it yet"));
  auto socket = AppHome::pgSocketDirectory();
  ASSERT_TRUE(socket);
  EXPECT_EQ(testsupport::modeOf(*socket), 0700u);
  auto listen = psql(*rt, "SHOW listen_addresses");
  EXPECT_EQ(listen.status, 0) << listen.output;
  EXPECT_EQ(platform::trimmed(listen.output, platform::asciiWhitespace), "127.0.0.1");
  EXPECT_TRUE(testsupport::exists(home() + "/run/pg-sizing.json"));
  // What was preloaded is read of the server's own database, which exists
  // before the library's does.
  EXPECT_TRUE(testsupport::exists(home() + "/run/pg-preload.json"));
  EXPECT_FALSE(sawPrefix("could not read what postgres preloaded: "));
  EXPECT_TRUE(sawPrefix("postgres generation 1: pid " + std::to_string(first)));
  EXPECT_EQ(rt->status("socket").postgres.reason, "the database is up, and pgvector has not been checked on it yet");

  // The library database, as the setup would make it.
  ASSERT_NO_FATAL_FAILURE(makeLibraryDatabase(*rt));

  rt->stop();
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(rt->phase(), YorvPhase::stopped);
  for (auto role : {pg, in, web}) EXPECT_EQ(rt->status("socket").services[static_cast<int>(role)].lane.reason, "stopped");

  // The second start reuses the cluster and measures the library's vector index.
  testsupport::writeFile(home() + "/run/pg-preload.json", "stale");
  ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  std::size_t initdbs = 0;
  for (auto& l : lines())
    if (l.starts_with("initdb into ")) ++initdbs;
  EXPECT_EQ(initdbs, 1u);
  EXPECT_FALSE(sawPrefix("could not measure the vector index"));
  auto preload = testsupport::readFile(home() + "/run/pg-preload.json");
  EXPECT_NE(preload.find("\"loaded\""), std::string::npos) << preload;
  EXPECT_NE(preload.find("pg_prewarm"), std::string::npos) << preload;
  EXPECT_TRUE(sawPrefix("postgres generation 2: pid "));
  rt->stop();
}

// Role settings that make the server speak at every connection of that
// role: one it cannot apply (a WARNING) and client_min_messages at debug5
// (its DEBUG notices, from the connection's own start on), which psql
// writes to standard error beside its answer. The listen check reads the
// answer alone, so the library keeps running, and what psql said is in the
// log.
TEST_F(RuntimePg, NoticesAndWarningsAtConnectionLeaveTheListenCheckSound) {
  linkExtensions();
  auto rt = runtime();
  ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  for (const char* setting : {"default_tablespace = 'yorv_no_such_space'", "client_min_messages = 'debug5'"}) {
    auto set = psql(*rt, std::string("ALTER ROLE ") + YorvNames::managedSuperuser + " SET " + setting);
    ASSERT_EQ(set.status, 0) << set.output;
  }
  auto said = psql(*rt, "SHOW listen_addresses");
  ASSERT_EQ(said.status, 0) << said.output;
  ASSERT_NE(said.output.find("WARNING:"), std::string::npos) << said.output;
  ASSERT_NE(said.output.find("DEBUG:"), std::string::npos) << said.output;
  rt->stop();

  auto again = rt->start();
  ASSERT_TRUE(again) << again.error() << "\n" << testsupport::readFile(home() + "/logs/postgres.log");
  EXPECT_EQ(rt->phase(), YorvPhase::ready);
  EXPECT_TRUE(alive(rt->core().pid(pg)));
  EXPECT_FALSE(sawPrefix("refusing to run this library's database: "));
  const std::string logged = "psql, asked which addresses the database listens on, wrote to standard error: ";
  bool both = false;
  for (const auto& l : lines())
    both = both || (l.starts_with(logged) &&
                    l.find("WARNING:  invalid value for parameter \"default_tablespace\"") != std::string::npos &&
                    l.find("DEBUG:  ") != std::string::npos);
  EXPECT_TRUE(both) << testing::PrintToString(lines());
  rt->stop();
}

// The same role settings, on the role every other question of the helper
// asks as: what psql writes to standard error beside its answer stays out of
// it. The vector probe, which reads its answer by line, finds the extension
// usable and the cluster it is asking; a superuser query answers exactly
// its rows; and a query that fails still says why.
TEST_F(RuntimePg, NoticesAndWarningsAtConnectionLeaveTheVectorProbeAndQueriesSound) {
  linkExtensions();
  auto rt = runtime();
  ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  ASSERT_NO_FATAL_FAILURE(makeLibraryDatabase(*rt));
  auto* queries = rt->family<SuperuserQueries>();
  ASSERT_NE(queries, nullptr);
  auto created = queries->superuserPsql("CREATE EXTENSION vector", 30);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 0) << created->output;
  for (const char* setting : {"default_tablespace = 'yorv_no_such_space'", "client_min_messages = 'debug5'"}) {
    auto set = psql(*rt, std::string("ALTER ROLE ") + YorvNames::managedSuperuser + " SET " + setting);
    ASSERT_EQ(set.status, 0) << set.output;
  }
  auto said = psql(*rt, "SELECT 1");
  ASSERT_NE(said.output.find("WARNING:"), std::string::npos) << said.output;

  const auto verdict = rt->family<VectorProbing>()->probeVector(30);
  EXPECT_EQ(verdict.kind, VectorProbe::Verdict::Kind::usable) << verdict.reason;
  EXPECT_FALSE(verdict.answer.version.empty());
  EXPECT_TRUE(YorvLibrary::sameDirectory(verdict.answer.dataDirectory, data())) << verdict.answer.dataDirectory;
  EXPECT_EQ(verdict.answer.systemIdentifier.find_first_not_of("0123456789"), std::string::npos)
      << verdict.answer.systemIdentifier;

  auto rows = queries->superuserPsql("SELECT 'one' UNION ALL SELECT 'two'", 30);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->status, 0);
  EXPECT_EQ(rows->output, "one\ntwo\n");
  const auto logged = testsupport::readFile(Log::path());
  const auto note = logged.find("psql answered, and wrote to standard error: ");
  ASSERT_NE(note, std::string::npos) << logged;
  EXPECT_NE(logged.find("WARNING:", note), std::string::npos) << logged;

  auto failed = queries->superuserPsql("SELECT * FROM yorv_no_such_table", 30);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->status, 0);
  EXPECT_NE(failed->output.find("ERROR:  relation \"yorv_no_such_table\" does not exist"), std::string::npos)
      << failed->output;
  rt->stop();
}

TEST_F(RuntimePg, ARuntimeDroppedWithoutStopLeavesAnOrphanTheNextOneReplaces) {
  linkExtensions();
  pid_t orphan = 0;
  {
    auto rt = runtime();
    ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
    orphan = rt->core().pid(pg);
    strays.push_back(orphan);
    strays.push_back(rt->core().pid(in));
    strays.push_back(rt->core().pid(web));
  }
  ASSERT_TRUE(alive(orphan)) << "dropping the runtime stops no child";
  auto next = runtime();
  ASSERT_TRUE(next->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  EXPECT_TRUE(saw("adopting an orphaned postmaster (pid " + std::to_string(orphan) +
                  ") from a previous run and stopping it"));
  EXPECT_FALSE(alive(orphan));
  EXPECT_NE(next->core().pid(pg), orphan);
  EXPECT_TRUE(alive(next->core().pid(pg)));
  next->stop();
}

TEST_F(RuntimePg, APreloadModuleTheServerCannotLoadIsDroppedAndRecorded) {
  // A test extension folder with both modules; the library is set up once.
  const std::string ext = resources + "/pgsql/lib/postgresql";
  testsupport::makeDirs(ext);
  for (const char* so : {"pg_prewarm.so", "pg_stat_statements.so"})
    fs::copy_file(std::string(YORV_PG_PKGLIBDIR) + "/" + so, ext + "/" + so);
  auto rt = runtime();
  ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  ASSERT_NO_FATAL_FAILURE(makeLibraryDatabase(*rt));
  rt->stop();

  // Then pg_stat_statements.so is damaged.
  testsupport::writeFile(ext + "/pg_stat_statements.so", "not a shared object", 0755);
  ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  EXPECT_TRUE(saw("postgres could not load pg_stat_statements and stopped; starting it again without "
                  "pg_stat_statements \u2014 the pg_preload lane reports it (see " +
                  home() + "/logs/postgres.log)"));
  const auto conf = testsupport::readFile(data() + "/vesk-managed.conf");
  EXPECT_NE(conf.find("shared_preload_libraries = 'pg_prewarm'"), std::string::npos) << conf;
  const auto record = testsupport::readFile(home() + "/run/pg-preload.json");
  EXPECT_NE(record.find("\"module\": \"pg_stat_statements\""), std::string::npos) << record;
  EXPECT_NE(record.find(PgSizing::dropReason), std::string::npos) << record;
  rt->stop();
}

// The port is free when it is chosen and taken by the server later; another
// program may bind it in between. Such a start moves to a fresh port, a few
// times, and then fails with nothing left running.
TEST_F(RuntimePg, APortTakenBeforeTheServerBindsItIsLeftForAFreshOne) {
  linkExtensions();
  auto held = Net::boundLoopbackListener(4, 0);
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_EQ(::fcntl(held->fd, F_SETFD, FD_CLOEXEC), 0);  // the servers started here do not hold it
  struct Case {
    const char* name;
    int takenOffers;  // how many choices in a row offer the held port
    bool starts;
  };
  for (const Case c : {Case{"taken once", 1, true},
                       Case{"taken every time", 1 + PostgresLaunch::portRetries, false}}) {
    SCOPED_TRACE(c.name);
    auto rt = runtime();
    auto* launch = rt->family<PostgresLaunch>();
    ASSERT_NE(launch, nullptr);
    int offers = 0;
    launch->choosePort = [&]() -> YorvResult<std::int64_t> {
      if (offers++ < c.takenOffers) return held->port;
      auto free = Net::boundLoopbackListener(1, 0);
      if (!free) return std::unexpected(free.error());
      ::close(free->fd);
      return free->port;
    };
    const std::size_t before = lines().size();
    auto started = rt->start();
    std::vector<std::string> moved;
    auto all = lines();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
      if (it->starts_with("postgres could not listen on port " + std::to_string(held->port) + ": ")) moved.push_back(*it);
    EXPECT_EQ(offers, c.takenOffers + (c.starts ? 1 : 0));
    if (c.starts) {
      ASSERT_TRUE(started) << started.error() << "\n" << testsupport::readFile(home() + "/logs/postgres.log");
      EXPECT_EQ(moved.size(), 1u);
      const auto port = rt->core().port(pg);
      EXPECT_NE(port, held->port);
      ASSERT_FALSE(moved.empty());
      EXPECT_NE(moved.front().find("starting it again on port " + std::to_string(port) + " "), std::string::npos)
          << moved.front();
      auto answer = psql(*rt, "SELECT 1");
      EXPECT_EQ(answer.status, 0) << answer.output;
      rt->stop();
    } else {
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().find("postgres exited before it answered"), std::string::npos) << started.error();
      EXPECT_EQ(moved.size(), static_cast<std::size_t>(PostgresLaunch::portRetries));
      EXPECT_EQ(rt->core().pid(pg), 0);
      EXPECT_FALSE(testsupport::exists(data() + "/postmaster.pid"));
    }
  }
  ::close(held->fd);
}

TEST_F(RuntimePg, TheRoleCheckPassesAndFailsOnAReplacedPasswordPaintingTheWebLane) {
  linkExtensions();
  auto rt = runtime();
  ASSERT_TRUE(rt->start()) << testsupport::readFile(home() + "/logs/postgres.log");
  ASSERT_NO_FATAL_FAILURE(makeLibraryDatabase(*rt));
  auto role = psql(*rt, std::string("CREATE ROLE ") + YorvNames::managedRole + " LOGIN PASSWORD 'first-secret'");
  ASSERT_EQ(role.status, 0) << role.output;
  auto* queries = rt->family<SuperuserQueries>();
  auto check = [&](const std::string& rolePassword) {
    testsupport::writeFile(home() + "/run/role.pw", rolePassword);
    rt->core().withState([&](LockedState& s) { s.rolePassword = rolePassword; });
    return rt->core().queue().syncResult([&] { return queries->verifyRuntimeRoleAuthentication(); });
  };
  ASSERT_TRUE(check("first-secret"));
  EXPECT_TRUE(saw(std::string(YorvNames::managedRole) + " authenticated over loopback and read from " +
                  YorvNames::managedDatabase));

  auto refused = check("replaced-secret");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("runtime role cannot authenticate: ")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("FATAL:"), std::string::npos) << refused.error().message;
  auto lane = rt->status("socket").web;
  EXPECT_EQ(lane.health, YorvHealth::failed);
  EXPECT_EQ(lane.reason, refused.error().message);
  EXPECT_EQ(lane.recovery, RoleAuth::recovery());
  // No password file of the check is left behind.
  for (auto& name : testsupport::listNames(home() + "/run")) EXPECT_FALSE(name.starts_with(".pgpass.")) << name;
  rt->stop();
}

}  // namespace
