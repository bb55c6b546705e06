#include "postgres/PgConf.hpp"

#include <gtest/gtest.h>

using helper::PgConf;
using helper::PgSizing;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find('\n', start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

PgConf::Resolver fakeResolver() {
  return [](const std::string& host) -> std::optional<std::vector<std::string>> {
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1", "::1"};
    if (host == "loop-only.test") return std::vector<std::string>{"127.0.1.1"};
    if (host == "db.example") return std::vector<std::string>{"10.0.0.5"};
    if (host == "mixed.test") return std::vector<std::string>{"127.0.0.1", "192.168.1.2"};
    if (host == "weird.test") return std::vector<std::string>{"fe80::1%eth0"};
    if (host == "empty.test") return std::vector<std::string>{};
    return std::nullopt;
  };
}

}  // namespace

TEST(PgConfManagedFile, NineteenLinesInOrder) {
  PgConf::ManagedInputs in;
  in.port = 54321;
  in.socketDirectory = "/home/ana/.local/share/Ana's app/run";
  in.extensionDirectory = "/opt/Ombrel Viraro.app/Contents/Resources/pgsql/lib/postgresql";
  in.settings = PgSizing::compute({8 * PgSizing::GiB, 0, 0, false});
  in.preloads = {"pg_prewarm", "pg_stat_statements"};

  const std::string expected =
      "# written by the Vesk yorv helper \u2014 regenerated on every start.\n"
      "# managed by Vesk Viraro \u2014 do not edit; it is rewritten at every start\n"
      "listen_addresses = '127.0.0.1'\n"
      "port = 54321\n"
      "unix_socket_directories = '/home/ana/.local/share/Ana''s app/run'\n"
      "unix_socket_permissions = 0700\n"
      "# This bundle's own extension directory, as it is *now*. See above.\n"
      "dynamic_library_path = '/opt/Ombrel Viraro.app/Contents/Resources/pgsql/lib/postgresql:$libdir'\n"
      "# Computed for this Mac and this library. An ALTER SYSTEM value wins:\n"
      "# PostgreSQL reads that file after this one.\n"
      "shared_buffers = 128MB\n"
      "effective_cache_size = 4096MB\n"
      "work_mem = 16MB\n"
      "maintenance_work_mem = 512MB\n"
      "autovacuum_work_mem = 256MB\n"
      "random_page_cost = 1.1\n"
      "max_wal_size = 1024MB\n"
      "wal_compression = lz4\n"
      "max_connections = 40\n"
      "# Stability and evidence (OPT O1). The same at every start.\n"
      "default_toast_compression = lz4\n"
      "checkpoint_timeout = 15min\n"
      "checkpoint_completion_target = 0.9\n"
      "track_io_timing = on\n"
      "log_lock_waits = on\n"
      "log_min_duration_statement = -1\n"
      "log_error_verbosity = terse\n"
      "log_min_messages = log\n"
      "shared_preload_libraries = 'pg_prewarm,pg_stat_statements'\n"
      "pg_prewarm.autoprewarm = on\n"
      "pg_stat_statements.max = 2000\n"
      "pg_stat_statements.track = top\n"
      "pg_stat_statements.track_utility = off\n"
      "pg_stat_statements.save = on\n"
      "logging_collector = off\n"
      "# A failing statement is not written out with its row text: the log\n"
      "# is 0600 in the app home, but it is kept, and the corpus belongs in\n"
      "# the database, not in a log (PARITY B8, Low). The error itself still is.\n"
      "log_min_error_statement = panic\n"
      "fsync = on\n";
  EXPECT_EQ(PgConf::managedFileText(in), expected);

  // Without preloads: the nine sizing lines and nine stability lines.
  in.preloads = {};
  auto lines = linesOf(PgConf::managedFileText(in));
  ASSERT_EQ(lines.back(), "");  // one line feed after the last line
  lines.pop_back();
  EXPECT_EQ(lines.size(), 10u + 9u + 1u + 9u + 6u);
  EXPECT_EQ(lines[28], "shared_preload_libraries = ''");
}

TEST(PgConfManagedFile, MarkerAndIncludeLine) {
  EXPECT_EQ(std::string(PgConf::marker), "managed by Vesk Viraro \u2014 do not edit; it is rewritten at every start");
  EXPECT_EQ(PgConf::includeLine(), "include_if_exists 'vesk-managed.conf'");
  EXPECT_EQ(PgConf::quoted("it's"), "'it''s'");
}

TEST(PgConfInclude, OnlyAnIncludeInForceCounts) {
  struct Case {
    const char* line;
    bool counts;
  };
  const Case cases[] = {
      {"include_if_exists 'vesk-managed.conf'", true},
      {"include_if_exists 'vesk-managed.conf'    # managed by Vesk Viraro \u2014 do not edit", true},
      {"  include_if_exists = 'vesk-managed.conf'", true},
      {"INCLUDE_IF_EXISTS 'vesk-managed.conf'", true},
      {"include 'vesk-managed.conf'", true},
      {"include_if_exists vesk-managed.conf", true},
      {"#include_if_exists 'vesk-managed.conf'", false},
      {"  # include_if_exists 'vesk-managed.conf'", false},
      {"port = 5432   # include_if_exists 'vesk-managed.conf'", false},
      {"include_if_exists 'other.conf'", false},
      {"include_if_exists 'vesk-managed.conf.bak'", false},
      {"include_dir 'vesk-managed.conf'", false},
      {"include_if_exists 'vesk-managed.conf' 'second'", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PgConf::hasInclude(std::string("max_connections = 100\n") + c.line + "\nwork_mem = 4MB\n"), c.counts)
        << c.line;
  }
}

TEST(PgConfInclude, BlockIsAppendedAfterALineFeed) {
  const std::string block =
      "\n# Added by Vesk Viraro. The app's own settings live in vesk-managed.conf;\n"
      "# this file and postgresql.auto.conf are left to you and to ALTER SYSTEM.\n"
      "include_if_exists 'vesk-managed.conf'    # managed by Vesk Viraro \u2014 do not edit; it is rewritten at every "
      "start\n";
  EXPECT_EQ(PgConf::withInclude("port = 5432"), "port = 5432" + block);
  EXPECT_EQ(PgConf::withInclude("port = 5432\n"), "port = 5432\n" + block);
  EXPECT_EQ(PgConf::withInclude(""), block);

  // A commented-out include includes nothing: the block is added.
  const std::string commented = "#include_if_exists 'vesk-managed.conf'\n";
  EXPECT_EQ(PgConf::withInclude(commented), commented + block);

  // Once added, the text is left alone.
  auto once = PgConf::withInclude("port = 5432\n");
  ASSERT_TRUE(once);
  EXPECT_FALSE(PgConf::withInclude(*once));
}

TEST(PgConfAutoConf, Keys) {
  EXPECT_EQ(PgConf::key("port = 5432"), "port");
  EXPECT_EQ(PgConf::key("port=5432"), "port");
  EXPECT_EQ(PgConf::key("\tlisten_addresses\t= '*'"), "listen_addresses");
  EXPECT_EQ(PgConf::key("#port = 5432"), "#port");
  EXPECT_EQ(PgConf::key("=port"), "port");
  EXPECT_EQ(PgConf::key(""), "");
  EXPECT_EQ(PgConf::key("==="), "");
}

TEST(PgConfAutoConf, SeparatesOnlyWhatNamesTheAppHome) {
  const std::string dataDir = "/home/ana/.local/share/net.ombrel.vesk.yorv/db";
  const std::string stock = PgConf::stockAutoConf;

  // A port line alone is the user's.
  const std::string userOnly = stock + "port = 5433\nlisten_addresses = '*'\n";
  auto kept = PgConf::withoutOurSettings(userOnly, dataDir);
  EXPECT_EQ(kept.kept, userOnly);
  EXPECT_TRUE(kept.removed.empty());

  // A socket folder in the app home marks the file as written by this app:
  // the fixed keys go with it, in file order.
  const std::string ours = stock +
                           "port=5433\n"
                           "#port = 1\n"
                           "unix_socket_directories = '/home/ana/.local/share/net.ombrel.vesk.yorv/run'\n"
                           "work_mem = '64MB'\n"
                           "dynamic_library_path = '/elsewhere:$libdir'\n"
                           "listen_addresses = '127.0.0.1'\n";
  auto sep = PgConf::withoutOurSettings(ours, dataDir);
  EXPECT_EQ(sep.removed, (std::vector<std::string>{"port", "unix_socket_directories", "listen_addresses"}));
  EXPECT_EQ(sep.kept, stock +
                          "#port = 1\n"
                          "work_mem = '64MB'\n"
                          "dynamic_library_path = '/elsewhere:$libdir'\n");

  // The library path counts the same way.
  auto lib = PgConf::withoutOurSettings(
      "dynamic_library_path = '/home/ana/.local/share/net.ombrel.vesk.yorv/x:$libdir'\nunix_socket_permissions = 0700",
      dataDir);
  EXPECT_EQ(lib.removed, (std::vector<std::string>{"dynamic_library_path", "unix_socket_permissions"}));
  EXPECT_EQ(lib.kept, "");
}

TEST(PgConfServer, CommandLineCarriesTheSecuritySettings) {
  EXPECT_EQ(PgConf::serverArguments("/d/db", 54321, "/d/run"),
            (std::vector<std::string>{"-D", "/d/db", "-c", "listen_addresses=127.0.0.1", "-c", "port=54321", "-c",
                                      "unix_socket_directories=/d/run", "-c", "unix_socket_permissions=0700"}));
  EXPECT_EQ(PgConf::serverArguments("/d/db", 1, "/home/ana/My App/run")[7],
            "unix_socket_directories=/home/ana/My App/run");
  // A comma, blanks at the ends or a double quote cannot turn one folder into
  // several or into another.
  EXPECT_EQ(PgConf::serverArguments("/d/db", 1, "/a, b/\"c\"")[7], "unix_socket_directories=\"/a, b/\"\"c\"\"\"");
  EXPECT_EQ(PgConf::serverArguments("/d/db", 1, "/a,b")[7], "unix_socket_directories=\"/a,b\"");
  EXPECT_EQ(PgConf::serverArguments("/d/db", 1, "/run ")[7], "unix_socket_directories=\"/run \"");
}

TEST(PgConfListen, LoopbackLiterals) {
  EXPECT_EQ(PgConf::loopbackLiteral("127.0.0.1"), true);
  EXPECT_EQ(PgConf::loopbackLiteral("127.255.0.9"), true);
  EXPECT_EQ(PgConf::loopbackLiteral("::1"), true);
  EXPECT_EQ(PgConf::loopbackLiteral("0:0:0:0:0:0:0:1"), true);
  EXPECT_EQ(PgConf::loopbackLiteral("0.0.0.0"), false);
  EXPECT_EQ(PgConf::loopbackLiteral("::"), false);
  EXPECT_EQ(PgConf::loopbackLiteral("::ffff:127.0.0.1"), false);
  EXPECT_EQ(PgConf::loopbackLiteral("10.1.2.3"), false);
  EXPECT_EQ(PgConf::loopbackLiteral("localhost"), std::nullopt);
  EXPECT_EQ(PgConf::loopbackLiteral(""), std::nullopt);
}

TEST(PgConfListen, LoopbackTable) {
  struct Case {
    const char* value;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"127.0.0.1,::1", true},
      {" 127.0.0.1 , ::1 ", true},
      {"127.0.0.1,", true},
      {"localhost", true},
      {"loop-only.test", true},
      {"localhost,127.0.0.1", true},
      {"*", false},
      {"127.0.0.1,*", false},
      {"0.0.0.0", false},
      {"::", false},
      {"192.168.1.20", false},
      {"10.0.0.5,127.0.0.1", false},
      {"", false},
      {",", false},
      {"127.0.0.1, ,::1", false},
      {"db.example", false},
      {"mixed.test", false},
      {"weird.test", false},
      {"empty.test", false},
      {"no-such-host.test", false},
      {"under_score", false},
      {"local host", false},
      {"h\u00f6st", false},
  };
  auto resolve = fakeResolver();
  for (const auto& c : cases) EXPECT_EQ(PgConf::isLoopbackListen(c.value, resolve), c.loopback) << c.value;
}

TEST(PgConfListen, SystemResolverKnowsLocalhost) {
  auto addresses = PgConf::resolveHost("localhost");
  ASSERT_TRUE(addresses);
  EXPECT_FALSE(addresses->empty());
  EXPECT_TRUE(PgConf::isLoopbackListen("localhost", PgConf::resolveHost));
  EXPECT_FALSE(PgConf::resolveHost("no-such-host.invalid"));
}

TEST(PgConfListen, RefusalSentences) {
  const std::string dataDir = "/home/ana/.local/share/net.ombrel.vesk.yorv/db";
  auto resolve = fakeResolver();
  EXPECT_EQ(PgConf::listenRefusal(0, "127.0.0.1\n", "", dataDir, resolve), std::nullopt);
  EXPECT_EQ(PgConf::listenRefusal(0, "  localhost \n\n", "", dataDir, resolve), std::nullopt);

  EXPECT_EQ(PgConf::listenRefusal(-2, "", "", dataDir, resolve),
            "could not ask the database which addresses it listens on (psql exited -2: ), so it was stopped. Quit "
            "Ombrel Viraro and open it again.");
  EXPECT_EQ(PgConf::listenRefusal(2, "", "psql: error: connection refused\n", dataDir, resolve),
            "could not ask the database which addresses it listens on (psql exited 2: psql: error: connection "
            "refused), so it was stopped. Quit Ombrel Viraro and open it again.");
  // Standard error is never the answer: a notice or a warning beside a
  // sound answer leaves it sound, and beside a wide one names only that.
  EXPECT_EQ(PgConf::listenRefusal(0, "127.0.0.1\n", "WARNING:  invalid value for parameter \"default_tablespace\"\n",
                                  dataDir, resolve),
            std::nullopt);
  EXPECT_EQ(PgConf::listenRefusal(0, "*\n", "NOTICE:  hello\n", dataDir, resolve),
            PgConf::listenRefusal(0, "*\n", "", dataDir, resolve));
  // A failed psql's tail holds what it said on either stream, its errors
  // last.
  EXPECT_EQ(PgConf::listenRefusal(2, "partial\n", "psql: error: gone\n", dataDir, resolve),
            "could not ask the database which addresses it listens on (psql exited 2: partial\npsql: error: gone), so "
            "it was stopped. Quit Ombrel Viraro and open it again.");
  EXPECT_EQ(PgConf::listenRefusal(0, "*\n", "", dataDir, resolve),
            "the database is set to listen on '*', not on this computer alone, so it was stopped. Something ran ALTER "
            "SYSTEM SET listen_addresses. Remove that line from " +
                dataDir + "/postgresql.auto.conf, then open Ombrel Viraro again.");

  // Long answers are cut by characters, never inside one.
  std::string longOutput;
  for (int i = 0; i < 300; ++i) longOutput += "\u00e9";
  auto failed = PgConf::listenRefusal(1, "", longOutput, dataDir, resolve);
  ASSERT_TRUE(failed);
  std::string tail;
  for (int i = 0; i < 200; ++i) tail += "\u00e9";
  EXPECT_NE(failed->find("(psql exited 1: " + tail + ")"), std::string::npos);
  auto wide = PgConf::listenRefusal(0, longOutput, "", dataDir, resolve);
  ASSERT_TRUE(wide);
  std::string head;
  for (int i = 0; i < 120; ++i) head += "\u00e9";
  EXPECT_NE(wide->find("listen on '" + head + "', not on"), std::string::npos);
}
