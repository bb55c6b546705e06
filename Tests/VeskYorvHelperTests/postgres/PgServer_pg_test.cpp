// A real PostgreSQL 15 cluster started the way the helper starts it.
#include "postgres/PgConf.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::PgConf;
using helper::PgSizing;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Writes vesk-managed.conf and the include the way a start does.
void publishSettings(const pgtest::Cluster& c, int port) {
  PgConf::ManagedInputs in;
  in.port = port;
  in.socketDirectory = c.socketDirectory();
  in.extensionDirectory = c.extensionDirectory();
  in.settings = PgSizing::compute({2 * PgSizing::GiB, 0, 0, false});
  in.preloads = PgSizing::availablePreloads(c.extensionDirectory(), {"pg_prewarm", "pg_stat_statements"});
  pgtest::writeFile(c.dataDirectory() + "/vesk-managed.conf", PgConf::managedFileText(in));
  auto conf = pgtest::readFile(c.dataDirectory() + "/postgresql.conf");
  ASSERT_TRUE(conf);
  auto included = PgConf::withInclude(*conf);
  ASSERT_TRUE(included);
  pgtest::writeFile(c.dataDirectory() + "/postgresql.conf", *included);
}

}  // namespace

TEST(PgServer, CommandLineSettingsOutlastAlterSystem) {
  pgtest::requireUnprivileged();
  pgtest::ScratchDir scratch;
  pgtest::Cluster c(scratch);
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  ASSERT_NO_FATAL_FAILURE(publishSettings(c, 1));  // the command line's port wins
  ASSERT_NO_FATAL_FAILURE(c.start());

  auto listen = c.psql("SHOW listen_addresses");
  ASSERT_EQ(listen.status, 0) << listen.output;
  EXPECT_EQ(trimmed(listen.output), "127.0.0.1");
  EXPECT_EQ(PgConf::listenRefusal(listen.status, listen.output, c.dataDirectory()), std::nullopt);
  EXPECT_EQ(trimmed(c.psql("SHOW port").output), std::to_string(c.port()));
  EXPECT_EQ(trimmed(c.psql("SHOW unix_socket_permissions").output), "0700");
  // The managed file is read: its sizing and preloads are in force.
  EXPECT_EQ(trimmed(c.psql("SHOW shared_preload_libraries").output), "pg_prewarm,pg_stat_statements");
  EXPECT_EQ(trimmed(c.psql("SHOW max_connections").output), "40");
  EXPECT_EQ(trimmed(c.psql("SHOW wal_compression").output), "lz4");

  struct stat st{};
  ASSERT_EQ(::lstat((c.socketDirectory() + "/.s.PGSQL." + std::to_string(c.port())).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Someone widens the server with ALTER SYSTEM and it restarts.
  for (const char* sql : {"ALTER SYSTEM SET listen_addresses = '*'", "ALTER SYSTEM SET port = 5432",
                          "ALTER SYSTEM SET unix_socket_permissions = '0777'",
                          "ALTER SYSTEM SET unix_socket_directories = '/tmp'"}) {
    auto r = c.psql(sql);
    ASSERT_EQ(r.status, 0) << sql << ": " << r.output;
  }
  c.stop();
  ASSERT_NO_FATAL_FAILURE(c.start());

  listen = c.psql("SHOW listen_addresses");
  ASSERT_EQ(listen.status, 0) << listen.output;
  EXPECT_EQ(trimmed(listen.output), "127.0.0.1");
  EXPECT_EQ(PgConf::listenRefusal(listen.status, listen.output, c.dataDirectory()), std::nullopt);
  EXPECT_EQ(trimmed(c.psql("SELECT source FROM pg_settings WHERE name = 'listen_addresses'").output), "command line");
  EXPECT_EQ(trimmed(c.psql("SHOW unix_socket_permissions").output), "0700");
  EXPECT_EQ(trimmed(c.psql("SHOW unix_socket_directories").output), "\"" + c.socketDirectory() + "\"");
  ASSERT_EQ(::lstat((c.socketDirectory() + "/.s.PGSQL." + std::to_string(c.port())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // What the file asks for is what the refusal check refuses.
  auto asked = c.psql(
      "SELECT setting FROM pg_file_settings WHERE name = 'listen_addresses' AND sourcefile LIKE '%postgresql.auto.conf'");
  ASSERT_EQ(asked.status, 0) << asked.output;
  EXPECT_EQ(trimmed(asked.output), "*");
  EXPECT_EQ(PgConf::listenRefusal(asked.status, asked.output, c.dataDirectory()),
            "the database is set to listen on '*', not on this Mac alone, so it was stopped. Something ran ALTER "
            "SYSTEM SET listen_addresses. Remove that line from " +
                c.dataDirectory() + "/postgresql.auto.conf, then open Ombrel Viraro again.");
}

TEST(PgServer, VectorExtensionIsAvailable) {
  pgtest::requireUnprivileged();
  pgtest::ScratchDir scratch;
  pgtest::Cluster c(scratch);
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  ASSERT_NO_FATAL_FAILURE(publishSettings(c, 1));
  ASSERT_NO_FATAL_FAILURE(c.start());

  auto created = c.psql("CREATE EXTENSION vector");
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_EQ(trimmed(c.psql("SELECT ('[1]'::vector)::text").output), "[1]");
  auto version = c.psql("SELECT extversion FROM pg_extension WHERE extname = 'vector'");
  EXPECT_FALSE(trimmed(version.output).empty());
  auto table = c.psql("CREATE TABLE entries (embedding vector(3072))");
  ASSERT_EQ(table.status, 0) << table.output;
  EXPECT_EQ(trimmed(c.psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                           "WHERE attrelid = 'entries'::regclass AND attname = 'embedding'")
                        .output),
            "vector(3072)");
}
