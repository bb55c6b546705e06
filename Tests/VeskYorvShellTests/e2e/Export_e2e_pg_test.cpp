// The built VeskYorvShell exporting a real library, a stopped PostgreSQL
// cluster with a row in it, while the real helper holds it; PostgreSQL then
// starts on the copy and finds the row.
#include "HelperProcess.hpp"
#include "support/ShellScratch.hpp"
#include "PgCluster.hpp"

#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

using namespace e2e;
using shelltest::lines;

TEST(ExportEndToEndPg, TheCopyOfAStoppedLibraryHoldsItsRowsAndNamesWhatItSkipped) {
  pgtest::requireUnprivileged();
  World world("net.ombrel.vesk.yorv.exporting");
  detail::copyWithTail(builtBundle() + "/Contents/MacOS/VeskYorvShell", world.shell(), "");

  // The library: a cluster with a row, stopped, and the folders an export leaves out.
  const std::string root = world.root() + "/library";
  fs::create_directories(root);
  {
    pgtest::ScratchCluster cluster(root);
    ASSERT_NO_FATAL_FAILURE(cluster.initdb());
    ASSERT_NO_FATAL_FAILURE(cluster.start());
    auto made = cluster.psql("CREATE TABLE memory (note text); INSERT INTO memory VALUES ('written before');");
    ASSERT_EQ(made.status, 0) << made.output;
    cluster.stop();
  }
  for (const char* d : {"rollback/db", "models", "run"}) fs::create_directories(root + "/" + d);
  std::ofstream(root + "/rollback/db/PG_VERSION") << "15\n";
  std::ofstream(root + "/models/model.bin") << "weights";
  std::ofstream(root + "/run/helper.lock") << "";
  std::ofstream(root + "/.hidden") << "kept";
  fs::create_symlink("db/PG_VERSION", root + "/version");

  fs::create_directories(world.appHome());
  yorv::YorvLibraryConfig config;
  config.managedRoot = root;
  config.recordedAt = "2026-12-12T22:51:38Z";
  std::ofstream(world.appHome() + "/library.json") << yorv::YorvCoder::encode(config);

  RunningHelper helper;
  const auto failed = helper.start(world);
  ASSERT_FALSE(failed) << *failed;

  // Once the helper has exited for the hold, nothing starts it again: its
  // socket goes, and the release after the copy finds no helper.
  std::thread watcher([&] {
    waitFor(helper.pid, 240);
    helper.pid = -1;
    helper.closeSocket();
    ::unlink(world.socketPath().c_str());
  });
  const std::string dest = world.root() + "/exports";
  fs::create_directories(dest);
  auto exported = run({world.shell(), "--export-library", dest}, world.environment(false), 300);
  watcher.join();
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err << readAll(world.helperLog());
  auto out = lines(exported.out);
  ASSERT_EQ(out.size(), 3u) << exported.out;
  EXPECT_EQ(out[1], "library      " + root + "  (from " + world.appHome() + "/library.json)");
  ASSERT_TRUE(out[2].starts_with("exported     " + dest + "/vesk-yorv-export-")) << out[2];
  const std::string copy = out[2].substr(13);

  auto manifest = lines(readAll(copy + "/EXPORT.txt"));
  ASSERT_EQ(manifest.size(), 14u) << readAll(copy + "/EXPORT.txt");
  EXPECT_EQ(manifest[2], "source      " + root);
  EXPECT_EQ(manifest[6], "derived     skipped by default");
  EXPECT_EQ(manifest[8],
            "skipped     models/ (the downloaded language model, fetched again on first use \u2014 --include-derived "
            "takes it), rollback/ (a full clone of db/, reproducible \u2014 --include-derived takes it), run/ "
            "(control socket and locks)");
  EXPECT_EQ(fs::read_symlink(copy + "/version"), "db/PG_VERSION");
  EXPECT_EQ(readAll(copy + "/.hidden"), "kept");
  for (const char* gone : {"run", "rollback", "models"}) EXPECT_FALSE(fs::exists(copy + "/" + gone)) << gone;
  EXPECT_TRUE(fs::is_symlink(copy + "/Resources/pgsql/bin/postgres"));

  // PostgreSQL on the copy: the harness lays out its own programs' links.
  fs::remove_all(copy + "/Resources");
  pgtest::ScratchCluster onCopy(copy);
  ASSERT_NO_FATAL_FAILURE(onCopy.start());
  auto row = onCopy.psql("SELECT note FROM memory;");
  EXPECT_EQ(row.status, 0) << row.output;
  EXPECT_EQ(row.output, "written before\n");
  onCopy.stop();
}
