// The Library page's requests through the built helper's socket, on a managed
// library whose PostgreSQL the helper started: the facts, a young statement
// the helper will not end, and export copies, one alone and two asked at once.
#include "Crypto.hpp"
#include "YorvCoder.hpp"
#include "YorvRequest.hpp"
#include "e2e/ServedHelper.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>

using namespace e2e;
using yorv::YorvOp;
using yorv::YorvRequest;

namespace {

struct LibraryE2EPg : ServedHelper {
  pid_t sleeper = -1;

  void SetUp() override { pgtest::requireUnprivileged(); }
  void TearDown() override {
    if (sleeper > 0) {
      ::kill(sleeper, SIGKILL);
      waitFor(sleeper, 10);
    }
    ServedHelper::TearDown();
  }

  // A shell command run with the command-line environment the helper
  // publishes while the library is ready (the runtime role over loopback).
  std::vector<std::string> withLibrary(const std::string& command) {
    return {"/bin/sh", "-c",
            ". '" + world.appHome() + "/run/env.sh' && exec '" + world.bundle() +
                "/Contents/Resources/pgsql/bin/psql' -X " + command};
  }
  // An exported copy is whole: its digest and size are those reported, and
  // pg_restore reads its table of contents.
  void expectWhole(const yorv::YorvLibraryExport& copy) {
    const std::string bytes = readAll(copy.stagedPath);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), copy.bytes);
    EXPECT_EQ(platform::sha256Hex(bytes), copy.sha256);
    auto listed = pgtest::runProgram(std::string(YORV_PG_BINDIR) + "/pg_restore", {"--list", copy.stagedPath});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("TABLE public entries"), std::string::npos) << listed.output;
    EXPECT_FALSE(fs::exists(copy.stagedPath + ".partial"));
  }
};

TEST_F(LibraryE2EPg, FactsAYoungStatementAndExportCopies) {
  serve({"pgsql", "runtime", "payload"});
  awaitLog("runtime ready:", 0, 180);

  // The facts of a library that started.
  auto facts = ask(YorvRequest(YorvOp::libraryFacts));
  ASSERT_TRUE(facts.ok) << facts.error.value_or("");
  ASSERT_TRUE(facts.libraryFacts);
  EXPECT_EQ(facts.libraryFacts->postgresStartNote, "the last start reached ready");
  EXPECT_FALSE(facts.libraryFacts->postgresStart);
  bool database = false;
  for (const auto& size : facts.libraryFacts->sizes)
    if (size.name == "Database") database = size.bytes.value_or(0) > 0;
  EXPECT_TRUE(database);

  // A statement that has run for seconds, not minutes, is left alone, even
  // when the page confirms, and nothing is recorded.
  sleeper = start(withLibrary("-c 'select pg_sleep(3600)'"), world.environment(false), -1,
                  world.root() + "/sleeper.out", world.root() + "/sleeper.err");
  yorv::YorvEndQueryRequest backend;
  for (int i = 0; i < 200 && backend.pid == 0; ++i) {
    auto row = run(withLibrary("-At -c \"select pid || ' ' || extract(epoch from backend_start)::float8 from "
                               "pg_stat_activity where query = 'select pg_sleep(3600)'\""),
                   world.environment(false));
    if (std::sscanf(row.out.c_str(), "%d %lf", &backend.pid, &backend.backendStart) != 2) backend.pid = 0;
    if (backend.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(backend.pid, 0) << readAll(world.root() + "/sleeper.err");
  backend.confirm = true;
  YorvRequest end(YorvOp::libraryEndQuery);
  end.endQuery = backend;
  auto young = ask(end);
  ASSERT_TRUE(young.ok) << young.error.value_or("");
  ASSERT_TRUE(young.endQuery);
  EXPECT_EQ(young.endQuery->state, yorv::YorvEndQuery::State::gone);
  EXPECT_EQ(young.endQuery->pid, backend.pid);
  EXPECT_FALSE(fs::exists(world.appHome() + "/maintenance.jsonl"));
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0);  // its statement still runs

  // One export copy.
  auto exported = ask(YorvRequest(YorvOp::libraryExport));
  ASSERT_TRUE(exported.ok) << exported.error.value_or("");
  ASSERT_TRUE(exported.libraryExport);
  expectWhole(*exported.libraryExport);

  // Two asked at once: two whole copies under two names.
  yorv::YorvResponse both[2];
  std::thread other([&] { both[1] = ask(YorvRequest(YorvOp::libraryExport)); });
  both[0] = ask(YorvRequest(YorvOp::libraryExport));
  other.join();
  for (const auto& r : both) {
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_TRUE(r.libraryExport);
    expectWhole(*r.libraryExport);
  }
  EXPECT_NE(both[0].libraryExport->stagedPath, both[1].libraryExport->stagedPath);
  EXPECT_NE(both[0].libraryExport->stagedPath, exported.libraryExport->stagedPath);
  EXPECT_NE(both[1].libraryExport->stagedPath, exported.libraryExport->stagedPath);
}

}  // namespace
