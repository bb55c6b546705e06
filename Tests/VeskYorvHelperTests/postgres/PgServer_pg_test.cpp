// A real PostgreSQL 15 cluster set up and started the way the helper does it.
#include "core/AppHome.hpp"
#include "postgres/PgConf.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::PgConf;
using helper::PgSizing;

namespace {

// Strips newlines and blanks from the end only, so a blank at the front of an answer would still
// fail a comparison. psql ends its output with a line feed: "40\n" becomes "40".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// What a start does to the data directory before the server is spawned.
void prepareStart(const pgtest::Cluster& c) {
  // The port and socket folder are read from the cluster at this moment, so choosePort has to run
  // before this function, and this function again after a new port is chosen.
  PgConf::ManagedInputs in;
  in.port = c.port();
  in.socketDirectory = c.socketDirectory();
  in.extensionDirectory = c.extensionDirectory();
  // No earlier sizing record is offered and the clock is a fixed number, so the plan rests on this
  // machine's memory and the measured size of the data directory.
  auto plan = PgSizing::plan(PgSizing::physicalMemory(),
                             PgSizing::directoryBytes(c.dataDirectory(), 5.0, 200000, PgSizing::walk),
                             PgSizing::RecordRead::absent(), 1769850300);
  // A fatal assertion in a helper returns from the helper alone. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or the test would go on to start a half-prepared server.
  ASSERT_TRUE(plan.inputs) << plan.summary();
  in.settings = plan.settings;
  in.preloads = PgSizing::availablePreloads(c.extensionDirectory(), {"pg_prewarm", "pg_stat_statements"});
  ASSERT_TRUE(PgConf::ensureInclude(c.dataDirectory()));
  ASSERT_TRUE(PgConf::migrateAutoConf(c.dataDirectory()));
  // The include line is of the include_if_exists kind, which PostgreSQL passes over quietly when
  // the file is missing. A failed publish would therefore show up only later as wrong settings, so
  // it ends the preparation here.
  ASSERT_TRUE(helper::AppHome::publish(PgConf::managedFileText(in), c.dataDirectory() + "/vesk-managed.conf", true));
}

// Keeps a missing socket apart from one whose permission bits are all zero.
struct SocketMode {
  bool exists = false;
  mode_t mode = 0;
};
SocketMode socketOf(const pgtest::Cluster& c) {
  struct stat st{};
  // PostgreSQL names its socket after the port, so port 5433 gives .s.PGSQL.5433. lstat does not
  // follow links, so a symbolic link by that name counts as no socket.
  if (::lstat((c.socketDirectory() + "/.s.PGSQL." + std::to_string(c.port())).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return {};
  // The mask drops the file type bits, leaving a value that compares directly with 0700.
  return {true, static_cast<mode_t>(st.st_mode & 0777)};
}

}  // namespace

// Starts the same cluster twice, with ALTER SYSTEM widening it in between. The address, port and
// socket settings must come out the same kind both times, because the command line ranks above
// every configuration file in PostgreSQL.
TEST(PgServer, CommandLineSettingsOutlastAlterSystem) {
  ASSERT_NO_FATAL_FAILURE(pgtest::requireUnprivileged());
  testsupport::ScratchHome home;
  pgtest::makeAppHome(home);
  pgtest::Cluster c(home.appHome());
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  c.choosePort();
  ASSERT_NO_FATAL_FAILURE(prepareStart(c));
  ASSERT_NO_FATAL_FAILURE(c.start());

  auto listen = c.psql("SHOW listen_addresses");
  ASSERT_EQ(listen.status, 0) << listen.output;
  EXPECT_EQ(trimmed(listen.output), "127.0.0.1");
  // Feeds the server's real answer to the listen check. An empty optional means the server may
  // keep running.
  EXPECT_EQ(PgConf::listenRefusal(listen.status, listen.output, "", c.dataDirectory()), std::nullopt);
  EXPECT_EQ(trimmed(c.psql("SHOW port").output), std::to_string(c.port()));
  EXPECT_EQ(trimmed(c.psql("SHOW unix_socket_permissions").output), "0700");
  // The managed file is in force: its sizing and preloads.
  EXPECT_EQ(trimmed(c.psql("SHOW shared_preload_libraries").output), "pg_prewarm,pg_stat_statements");
  EXPECT_EQ(trimmed(c.psql("SHOW max_connections").output), "40");
  EXPECT_EQ(trimmed(c.psql("SHOW wal_compression").output), "lz4");
  EXPECT_EQ(trimmed(c.psql("SHOW log_min_error_statement").output), "panic");
  // pg_file_settings lists the entries of the configuration files with an error for those that
  // could not be applied. No rows means that the server accepted the generated lines.
  EXPECT_EQ(trimmed(c.psql("SELECT name || ': ' || error FROM pg_file_settings WHERE error IS NOT NULL").output), "");
  EXPECT_EQ(socketOf(c).exists, true);
  EXPECT_EQ(socketOf(c).mode, 0700u);

  // Someone widens the server with ALTER SYSTEM; the next start goes through
  // the same preparation and command line.
  for (const char* sql : {"ALTER SYSTEM SET listen_addresses = '*'", "ALTER SYSTEM SET port = 5432",
                          "ALTER SYSTEM SET unix_socket_permissions = '0777'",
                          "ALTER SYSTEM SET unix_socket_directories = '/tmp'"}) {
    // ALTER SYSTEM cannot run inside a transaction block, so the statements go one per psql call.
    // They are written to postgresql.auto.conf and take no effect in the running server, which
    // still answers on its old port and socket.
    auto r = c.psql(sql);
    ASSERT_EQ(r.status, 0) << sql << ": " << r.output;
  }
  c.stop();
  // From here c.port() means the new port, and the managed file still holds the old one until
  // prepareStart writes it again.
  c.choosePort();
  ASSERT_NO_FATAL_FAILURE(prepareStart(c));
  ASSERT_NO_FATAL_FAILURE(c.start());

  listen = c.psql("SHOW listen_addresses");
  ASSERT_EQ(listen.status, 0) << listen.output;
  EXPECT_EQ(trimmed(listen.output), "127.0.0.1");
  EXPECT_EQ(PgConf::listenRefusal(listen.status, listen.output, "", c.dataDirectory()), std::nullopt);
  // The right address alone could also come from a file. The source column shows that the command
  // line is what decided it.
  EXPECT_EQ(trimmed(c.psql("SELECT source FROM pg_settings WHERE name = 'listen_addresses'").output), "command line");
  EXPECT_EQ(trimmed(c.psql("SHOW port").output), std::to_string(c.port()));
  EXPECT_EQ(trimmed(c.psql("SHOW unix_socket_permissions").output), "0700");
  EXPECT_EQ(trimmed(c.psql("SHOW unix_socket_directories").output), c.socketDirectory());
  EXPECT_EQ(socketOf(c).mode, 0700u);

  // The user's ALTER SYSTEM lines stay in their file, and what they ask for
  // is what the listen check refuses.
  auto asked = c.psql(
      "SELECT setting FROM pg_file_settings WHERE name = 'listen_addresses' AND sourcefile LIKE '%postgresql.auto.conf'");
  ASSERT_EQ(asked.status, 0) << asked.output;
  // This view shows what the file says, whether or not it is in force, so it gives '*' while SHOW
  // gives 127.0.0.1. It also shows that the migration left the line alone: the socket folder set
  // above is /tmp, outside the app home.
  EXPECT_EQ(trimmed(asked.output), "*");
  EXPECT_EQ(PgConf::listenRefusal(asked.status, asked.output, "", c.dataDirectory()),
            "the database is set to listen on '*', not on this computer alone, so it was stopped. Something ran ALTER "
            "SYSTEM SET listen_addresses. Remove that line from " +
                c.dataDirectory() + "/postgresql.auto.conf, then open Ombrel Viraro again.");
}

TEST(PgServer, CommentedOutIncludeIsAddedAgain) {
  ASSERT_NO_FATAL_FAILURE(pgtest::requireUnprivileged());
  testsupport::ScratchHome home;
  pgtest::makeAppHome(home);
  pgtest::Cluster c(home.appHome());
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  const std::string conf = c.dataDirectory() + "/postgresql.conf";
  auto original = pgtest::readFile(conf);
  ASSERT_TRUE(original);
  // The appended line mentions the managed file but includes nothing. A plain text search would
  // take it for an include and leave the managed settings unread.
  pgtest::writeFile(conf, *original + "\n#include_if_exists 'vesk-managed.conf'\n");
  c.choosePort();
  ASSERT_NO_FATAL_FAILURE(prepareStart(c));
  ASSERT_NO_FATAL_FAILURE(c.start());
  // The managed file is read: its settings are in force.
  EXPECT_EQ(trimmed(c.psql("SHOW max_connections").output), "40");
  // The value 40 could in principle be set elsewhere, so the file it came from is checked as well.
  auto source = c.psql("SELECT sourcefile FROM pg_settings WHERE name = 'max_connections'");
  EXPECT_EQ(trimmed(source.output), c.dataDirectory() + "/vesk-managed.conf");
}

TEST(PgServer, VectorExtensionIsAvailable) {
  ASSERT_NO_FATAL_FAILURE(pgtest::requireUnprivileged());
  testsupport::ScratchHome home;
  pgtest::makeAppHome(home);
  pgtest::Cluster c(home.appHome());
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  c.choosePort();
  ASSERT_NO_FATAL_FAILURE(prepareStart(c));
  ASSERT_NO_FATAL_FAILURE(c.start());

  auto created = c.psql("CREATE EXTENSION vector");
  ASSERT_EQ(created.status, 0) << created.output;
  // Casting text to the type calls the extension's own input function, so this shows that its
  // library loads and runs, beyond being registered in the catalogue.
  EXPECT_EQ(trimmed(c.psql("SELECT ('[1]'::vector)::text").output), "[1]");
  auto version = c.psql("SELECT extversion FROM pg_extension WHERE extname = 'vector'");
  EXPECT_FALSE(trimmed(version.output).empty());
  auto table = c.psql("CREATE TABLE entries (embedding vector(3072))");
  ASSERT_EQ(table.status, 0) << table.output;
  // Reads the dimension back from the catalogue, where it is kept as the column's type modifier,
  // to show that 3072 was stored with the column.
  EXPECT_EQ(trimmed(c.psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                           "WHERE attrelid = 'entries'::regclass AND attname = 'embedding'")
                        .output),
            "vector(3072)");
}
