// The client run against a real server over TCP with password authentication.
#include "postgres/PgClient.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

using helper::PgClient;
using yorv::YorvPostgresConnection;

namespace {

// -w forbids a password prompt, so a login without a password fails instead of waiting for input.
// -X skips the user's psqlrc, and -q, -A and -t strip the decoration, so the output is the bare
// name and a newline.
const std::vector<std::string> kQuery = {"-X", "-w", "-q", "-A", "-t", "-c", "SELECT current_database()"};

// The client runs inside the callback because the password file named in the environment is gone
// once withClientEnvironment returns.
helper::Spawn::Capture query(const pgtest::Cluster& c, const YorvPostgresConnection& conn,
                             const std::optional<std::string>& password, const PgClient::RecordedSource& recorded = {}) {
  return PgClient::withClientEnvironment(conn, password, recorded, [&](const PgClient::Environment& env) {
    return PgClient::run(PgClient::Tool::psql, c.clientRoot(), conn, kQuery, env, 20);
  });
}

}  // namespace

TEST(PgClientLive, PasswordFileAndDatabaseName) {
  // The server's initdb refuses to run as root. The wrapper is needed because a fatal failure
  // inside a called function returns only from that function, and the test would otherwise carry
  // on.
  ASSERT_NO_FATAL_FAILURE(pgtest::requireUnprivileged());
  testsupport::ScratchHome home;
  pgtest::makeAppHome(home);
  pgtest::Cluster c(home.appHome());
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  ASSERT_NO_FATAL_FAILURE(c.start());
  const YorvPostgresConnection conn{"127.0.0.1", c.port(), "postgres", pgtest::Cluster::superuser};

  ASSERT_EQ(PgClient::missingClient(PgClient::Tool::psql, c.clientRoot()), std::nullopt);
  // pg_isready only asks whether the server accepts connections, so it succeeds with no password
  // from either source.
  auto ready = PgClient::withClientEnvironment(conn, std::nullopt, {}, [&](const PgClient::Environment& env) {
    return PgClient::run(PgClient::Tool::pgIsReady, c.clientRoot(), conn, {}, env, 20);
  });
  EXPECT_EQ(ready.status, 0) << ready.output;

  auto ok = query(c, conn, pgtest::Cluster::password);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(ok.output, "postgres\n");

  auto none = query(c, conn, std::nullopt);
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.output.find("no password supplied"), std::string::npos) << none.output;

  // Unlike nullopt, an empty string is a given password, and the login must still fail.
  auto wrong = query(c, conn, "");
  EXPECT_NE(wrong.status, 0) << wrong.output;

  // The recorded password is used for the recorded connection only.
  auto recordedFor = [](YorvPostgresConnection at) -> PgClient::RecordedSource {
    return [at] { return std::optional(PgClient::RecordedPassword{at, pgtest::Cluster::password}); };
  };
  EXPECT_EQ(query(c, conn, std::nullopt, recordedFor(conn)).status, 0);
  YorvPostgresConnection viaName = conn;
  viaName.host = "localhost";
  auto elsewhere = query(c, viaName, std::nullopt, recordedFor(conn));
  EXPECT_NE(elsewhere.status, 0);
  EXPECT_NE(elsewhere.output.find("no password supplied"), std::string::npos) << elsewhere.output;

  // A database name that reads like connection settings stays a name: the
  // client still talks to this server and asks it for that database.
  for (const std::string name : {"postgres://127.0.0.1:1/postgres?sslmode=disable", "host=/nonexistent dbname=postgres",
                                 "postgresql:///postgres?passfile=/dev/null"}) {
    YorvPostgresConnection odd = conn;
    odd.database = name;
    auto r = query(c, odd, pgtest::Cluster::password);
    EXPECT_NE(r.status, 0) << name;
    // The message must quote the whole name. Had the client taken the first name as a connection
    // string, it would have tried port 1 and never reached this server to be told that the
    // database is missing.
    EXPECT_NE(r.output.find("database \"" + name + "\" does not exist"), std::string::npos) << r.output;
  }
  // Every password file is gone again.
  for (const auto& name : testsupport::listNames(home.appHome() + "/run"))
    EXPECT_EQ(name.rfind(".pgpass.", 0), std::string::npos) << name;
}
