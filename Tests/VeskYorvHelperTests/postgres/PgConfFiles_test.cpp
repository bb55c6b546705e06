/*
 * Checks how PgConf edits a cluster's settings files on disk. ensureInclude adds the app's include
 * to postgresql.conf once, and migrateAutoConf takes the app's own settings back out of
 * postgresql.auto.conf while leaving the user's alone. Both work on the data folder they are given
 * and report through helper.log, so the tests compare the file and the log before and after a
 * call, and each step starts from the state the one before it left.
 */
#include "postgres/PgConf.hpp"
#include "PgTestSupport.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using helper::PgConf;

namespace {

class PgConfFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string p : {scratch.home() + "/.local", scratch.home() + "/.local/share", scratch.appHome(),
                          scratch.appHome() + "/logs", dataDir()})
      ::mkdir(p.c_str(), 0700);
  }
  std::string dataDir() { return scratch.appHome() + "/db"; }
  // A log that does not exist yet reads as empty, so a before-and-after comparison works even when
  // nothing has been logged.
  std::string log() {
    auto l = pgtest::readFile(scratch.appHome() + "/logs/helper.log");
    return l.value_or("");
  }
  testsupport::ScratchHome scratch;
};

}  // namespace

TEST_F(PgConfFiles, EnsureIncludeAddsTheBlockOnce) {
  const std::string conf = dataDir() + "/postgresql.conf";
  auto missing = PgConf::ensureInclude(dataDir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description(), "cannot read " + conf + " to add the app's own settings include");

  // The include is present only as a comment, which must not count as having it; a plain text
  // search would find the name and wrongly leave the file alone.
  pgtest::writeFile(conf, "max_connections = 100\n#include_if_exists 'vesk-managed.conf'\n");
  ASSERT_TRUE(PgConf::ensureInclude(dataDir()));
  auto text = pgtest::readFile(conf);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *PgConf::withInclude("max_connections = 100\n#include_if_exists 'vesk-managed.conf'\n"));
  EXPECT_TRUE(PgConf::hasInclude(*text));
  EXPECT_EQ(testsupport::modeOf(conf), 0600u);
  EXPECT_NE(log().find("added the vesk-managed.conf include to postgresql.conf"), std::string::npos);

  // Present: the file is left byte for byte and nothing is logged.
  const std::string before = log();
  ASSERT_TRUE(PgConf::ensureInclude(dataDir()));
  EXPECT_EQ(pgtest::readFile(conf), text);
  EXPECT_EQ(log(), before);

  // Text that is not UTF-8 is not rewritten.
  pgtest::writeFile(conf, "port = 5432 # \xff\xfe\n");
  // The refusal is reported as a failure, not as success with nothing done.
  EXPECT_FALSE(PgConf::ensureInclude(dataDir()));
  EXPECT_EQ(pgtest::readFile(conf), "port = 5432 # \xff\xfe\n");
}

TEST_F(PgConfFiles, MigrateAutoConf) {
  const std::string autoConf = dataDir() + "/postgresql.auto.conf";
  ASSERT_TRUE(PgConf::migrateAutoConf(dataDir()));  // missing: nothing to do
  EXPECT_FALSE(testsupport::exists(autoConf));

  // A file this app wrote itself goes back to the stock text, user lines and all.
  pgtest::writeFile(autoConf, std::string(PgConf::stockAutoConf) + "# " + PgConf::marker +
                                  "\nport = 5999\nwork_mem = '1GB'\n");
  ASSERT_TRUE(PgConf::migrateAutoConf(dataDir()));
  EXPECT_EQ(pgtest::readFile(autoConf), std::string(PgConf::stockAutoConf));
  EXPECT_NE(log().find("moved this app's settings out of postgresql.auto.conf into vesk-managed.conf \u2014 that file "
                       "belongs to ALTER SYSTEM"),
            std::string::npos);

  // This file lacks the stock text at its top, but its header is enough to have it reset whole,
  // port line included.
  pgtest::writeFile(autoConf, "# written by the Vesk yorv helper\nport = 1\n");
  ASSERT_TRUE(PgConf::migrateAutoConf(dataDir()));
  EXPECT_EQ(pgtest::readFile(autoConf), std::string(PgConf::stockAutoConf));

  // The user's own settings stay as they are.
  const std::string user = std::string(PgConf::stockAutoConf) + "port = 5433\n";
  // A port line by itself is not taken as the app's. The next case depends on this.
  pgtest::writeFile(autoConf, user);
  std::string before = log();
  ASSERT_TRUE(PgConf::migrateAutoConf(dataDir()));
  EXPECT_EQ(pgtest::readFile(autoConf), user);
  EXPECT_EQ(log(), before);

  // Lines naming the app home go, and the log lists their keys in order.
  pgtest::writeFile(autoConf, user + "unix_socket_directories = '" + scratch.appHome() + "/run'\nwork_mem = '8MB'\n");
  ASSERT_TRUE(PgConf::migrateAutoConf(dataDir()));
  // The same port = 5433 line that was kept above is now removed, because another line in the file
  // names the app home. work_mem stays in both the file and the user's hands, so the log counts 2
  // settings and not 3.
  EXPECT_EQ(pgtest::readFile(autoConf), std::string(PgConf::stockAutoConf) + "work_mem = '8MB'\n");
  EXPECT_NE(log().find("took 2 setting(s) this app had written into postgresql.auto.conf back into vesk-managed.conf: "
                       "port, unix_socket_directories"),
            std::string::npos)
      << log();
}
