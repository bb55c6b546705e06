/*
 * Checks the parts of PgClient that need no server: finding the bundled programs, building
 * arguments and environment, and handling passwords. A connection becomes command-line arguments
 * plus PG variables; choosePassword picks the given password or a recorded one, and
 * withClientEnvironment stages it in a file under run/, calls the body once with the environment,
 * removes the file and hands back the body's result. The PgClientEnv tests need makeAppHome first,
 * because both the password file and the log go into folders it creates.
 */
#include "postgres/PgClient.hpp"
#include "PgTestSupport.hpp"
#include "support/Scratch.hpp"

#include "core/Log.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using helper::PgClient;
using yorv::YorvPostgresConnection;

namespace {

class PgClientEnv : public ::testing::Test {
 protected:
  testsupport::ScratchHome scratch;
  std::string run() { return scratch.appHome() + "/run"; }
  void makeAppHome(bool withRun = true) {
    // The list runs from parent to child because mkdir makes one level at a time, and its result
    // is not checked here.
    for (std::string p : {scratch.home() + "/.local", scratch.home() + "/.local/share", scratch.appHome(),
                          scratch.appHome() + "/logs"})
      ::mkdir(p.c_str(), 0700);
    // Left out on request, which gives the tests a home where the password file cannot be written.
    if (withRun) ::mkdir(run().c_str(), 0700);
  }
  std::vector<std::string> runEntries() {
    std::vector<std::string> out;
    for (auto& n : testsupport::listNames(run())) out.push_back(n);
    return out;
  }
};

// The port is not PostgreSQL's usual 5432, so a port lost on the way to the client would show.
const YorvPostgresConnection kConn{"db.example", 5433, "viraro", "reader"};

// A source that fails the test when called. It proves that a given password, even an empty one,
// settles the choice without looking up the recorded one.
PgClient::RecordedSource neverAsked() {
  return []() -> std::optional<PgClient::RecordedPassword> {
    ADD_FAILURE() << "the recorded password was consulted";
    return std::nullopt;
  };
}

}  // namespace

TEST(PgClient, RolesAndEndpoints) {
  EXPECT_STREQ(PgClient::Role::managedSuperuser, "veskyorv");
  EXPECT_STREQ(PgClient::Role::runtime, "vesk");
  // A socket endpoint passes its folder through -h as well; the client library takes a host that
  // starts with a slash as a socket directory.
  EXPECT_EQ(PgClient::Endpoint::socket("/home/ana/app/run", 5432).arguments(),
            (std::vector<std::string>{"-h", "/home/ana/app/run", "-p", "5432"}));
  EXPECT_EQ(PgClient::Endpoint::host("127.0.0.1", 5433).arguments(),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5433"}));
  EXPECT_EQ(PgClient::executableName(PgClient::Tool::psql), "psql");
  EXPECT_EQ(PgClient::executableName(PgClient::Tool::pgIsReady), "pg_isready");
  EXPECT_EQ(PgClient::executableName(PgClient::Tool::pgDump), "pg_dump");
}

TEST(PgClient, MissingClient) {
  pgtest::ScratchDir root;
  pgtest::makeDir(root / "bin", 0755);
  const std::string dump = root / "bin/pg_dump";
  EXPECT_EQ(PgClient::missingClient(PgClient::Tool::pgDump, root.path()),
            "the bundled pg_dump is missing from this app: " + dump);
  // The file now exists but has no execute bit, and the answer is the same as for a file that is
  // absent.
  pgtest::writeFile(dump, "#!/bin/sh\n", 0644);
  EXPECT_EQ(PgClient::missingClient(PgClient::Tool::pgDump, root.path()),
            "the bundled pg_dump is missing from this app: " + dump);
  ::chmod(dump.c_str(), 0755);
  EXPECT_EQ(PgClient::missingClient(PgClient::Tool::pgDump, root.path()), std::nullopt);
  // The bundle's programs are links to the system's.
  ASSERT_EQ(::symlink(YORV_PG_BINDIR "/psql", (root / "bin/psql").c_str()), 0);
  EXPECT_EQ(PgClient::missingClient(PgClient::Tool::psql, root.path()), std::nullopt);
  // A directory can carry execute bits too, so permission alone must not make it pass for a
  // program.
  pgtest::makeDir(root / "bin/pg_isready");
  EXPECT_TRUE(PgClient::missingClient(PgClient::Tool::pgIsReady, root.path()));
}

TEST(PgClient, RunArgumentsNeverCarryTheDatabase) {
  // As a -d argument this name would be expanded by the client library as a connection string and
  // could replace the host and sslmode. Taken from PGDATABASE it stays a plain name, so the
  // arguments carry only host, port and user ahead of the caller's own.
  YorvPostgresConnection c{"127.0.0.1", 5433, "postgres://evil.example/x?sslmode=disable", "reader"};
  EXPECT_EQ(PgClient::runArguments(c, {"-X", "-c", "SELECT 1"}),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5433", "-U", "reader", "-X", "-c", "SELECT 1"}));
  EXPECT_EQ(PgClient::environment(c),
            (PgClient::Environment{{"PGHOST", "127.0.0.1"},
                                   {"PGPORT", "5433"},
                                   {"PGDATABASE", "postgres://evil.example/x?sslmode=disable"},
                                   {"PGUSER", "reader"},
                                   {"PGCONNECT_TIMEOUT", "5"}}));
}

TEST(PgClient, RunOfAMissingProgramStartsNothing) {
  pgtest::ScratchDir root;
  auto r = PgClient::run(PgClient::Tool::pgIsReady, root.path(), kConn, {}, {}, 5);
  // A negative status cannot be confused with a program's exit code, which lies between 0 and 255.
  EXPECT_EQ(r.status, -3);
  EXPECT_EQ(r.output, "the app's own pg_isready is no longer at " + root.path() + "/bin/pg_isready");
}

// The order is: a given password, then the recorded one if its connection matches, then none.
// Matching takes all four fields; the connections in the loop differ from kConn in exactly one
// each (host, port, database, user), and each difference alone is enough to withhold the password.
TEST(PgClient, PasswordChoice) {
  auto recordedFor = [](YorvPostgresConnection c) -> PgClient::RecordedSource {
    return [c]() { return std::optional<PgClient::RecordedPassword>(PgClient::RecordedPassword{c, "s3cret"}); };
  };
  EXPECT_EQ(PgClient::choosePassword(kConn, "given", neverAsked()), "given");
  EXPECT_EQ(PgClient::choosePassword(kConn, "", neverAsked()), "");
  EXPECT_EQ(PgClient::choosePassword(kConn, std::nullopt, recordedFor(kConn)), "s3cret");
  EXPECT_EQ(PgClient::choosePassword(kConn, std::nullopt, {}), std::nullopt);
  EXPECT_EQ(PgClient::choosePassword(kConn, std::nullopt, [] { return std::optional<PgClient::RecordedPassword>(); }),
            std::nullopt);
  // The recorded password goes only to the connection it was recorded for.
  for (auto other : {YorvPostgresConnection{"attacker.example", 5433, "viraro", "reader"},
                     YorvPostgresConnection{"db.example", 5432, "viraro", "reader"},
                     YorvPostgresConnection{"db.example", 5433, "postgres", "reader"},
                     YorvPostgresConnection{"db.example", 5433, "viraro", "admin"}})
    EXPECT_EQ(PgClient::choosePassword(other, std::nullopt, recordedFor(kConn)), std::nullopt) << other.describedForLog();
}

TEST_F(PgClientEnv, NoPasswordMeansFiveVariablesAndNoFile) {
  makeAppHome();
  int calls = 0;
  auto seen = PgClient::withClientEnvironment(kConn, std::nullopt, {}, [&](const PgClient::Environment& env) {
    ++calls;
    return env;
  });
  EXPECT_EQ(calls, 1);
  // With no password the environment is the plain one, without PGPASSFILE. The body returned it,
  // so this also shows that the result is passed through.
  EXPECT_EQ(seen, PgClient::environment(kConn));
  EXPECT_TRUE(runEntries().empty());
}

TEST_F(PgClientEnv, PasswordFileLivesOnlyDuringTheBody) {
  makeAppHome();
  std::string path;
  auto status = PgClient::withClientEnvironment(kConn, "pa:ss", neverAsked(), [&](const PgClient::Environment& env) {
    EXPECT_EQ(env.size(), 6u);
    path = env.at("PGPASSFILE");
    EXPECT_EQ(path.rfind(run() + "/.pgpass." + std::to_string(::getpid()) + ".", 0), 0u) << path;
    // The client library ignores a password file that group or others can access, so a wider mode
    // would make the login fail.
    EXPECT_EQ(testsupport::modeOf(path), 0600u);
    // Colons separate the fields of this format, so the one in "pa:ss" is written as "pa\:ss";
    // unescaped, it would end the password at "pa".
    EXPECT_EQ(testsupport::readFile(path), "db.example:5433:viraro:reader:pa\\:ss\n");
    return 7;
  });
  EXPECT_EQ(status, 7);
  // Guards the next check, which would pass for an empty path even if the body had never set it.
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(testsupport::exists(path));
  EXPECT_TRUE(runEntries().empty());

  // An empty password is a password.
  PgClient::withClientEnvironment(kConn, "", neverAsked(), [&](const PgClient::Environment& env) {
    // The file is still written, and its line ends in an empty last field.
    EXPECT_EQ(testsupport::readFile(env.at("PGPASSFILE")), "db.example:5433:viraro:reader:\n");
    return 0;
  });
}

TEST_F(PgClientEnv, UnwritablePasswordFileIsLoggedAndSkipped) {
  makeAppHome(false);  // no run/ folder: the file cannot be published
  int calls = 0;
  auto env = PgClient::withClientEnvironment(kConn, "secret-text", {}, [&](const PgClient::Environment& e) {
    ++calls;
    return e;
  });
  EXPECT_EQ(calls, 1);
  // The failure does not stop the call: the body still runs once, with the five plain variables
  // and no PGPASSFILE.
  EXPECT_EQ(env, PgClient::environment(kConn));
  auto log = testsupport::readFile(scratch.appHome() + "/logs/helper.log");
  EXPECT_NE(log.find("could not stage a password file for reader@db.example:5433/viraro: "), std::string::npos) << log;
  // The log names the connection and the reason, but must not contain the password itself.
  EXPECT_EQ(log.find("secret-text"), std::string::npos);
}
