// The library operations answered by the built helper over its socket, in a
// helper that runs no services: the report, a probe and an attach of an
// installation that does not answer, setup, retry, progress, facts, export
// and the update review.
#include "e2e/ServedHelper.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace e2e;

namespace {

int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct LibraryE2E : ServedHelper {
  // The copied bundle reaches PostgreSQL's client programs as the built one
  // does, and carries a migration file, so that a restart can weigh the
  // stamp the first start left behind.
  void SetUp() override {
    fs::create_directories(world.bundle() + "/Contents/Resources/payload/migrations");
    std::ofstream(world.bundle() + "/Contents/Resources/payload/migrations/036_entries.sql") << "select 1;\n";
    serve({"pgsql"});
  }
};

}  // namespace

TEST_F(LibraryE2E, TheLibraryOperationsAnswerWithoutServices) {
  using yorv::YorvOp;
  auto status = ask(yorv::YorvRequest(YorvOp::libraryStatus));
  ASSERT_TRUE(status.ok) << status.error.value_or("");
  ASSERT_TRUE(status.library);
  EXPECT_FALSE(status.library->recorded);
  EXPECT_EQ(status.library->mode, yorv::YorvLibraryMode::managed);
  EXPECT_EQ(status.library->protection, "policy");

  auto bare = ask(yorv::YorvRequest(YorvOp::libraryProbe, std::string("secret")));
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.error, "library.probe needs a library \u2014 a corpus root and the host, port, database and user of "
                        "its PostgreSQL. The app guesses none of them.");

  const std::string corpus = world.home() + "/vesk-memory";
  fs::create_directories(corpus);
  std::ofstream(corpus + "/context.jsonl") << "{}\n";
  yorv::YorvLibraryProposal proposal{corpus, {"127.0.0.1", closedLoopbackPort(), "vesk_viraro", "vesk"}, std::nullopt};
  const std::string reason = "no PostgreSQL answered at " + proposal.postgres.describedForLog();
  for (auto op : {YorvOp::libraryProbe, YorvOp::libraryAttach}) {
    auto refused = ask(yorv::YorvRequest(op, std::string("secret"), proposal));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, reason);
    ASSERT_TRUE(refused.library);
    EXPECT_EQ(refused.library->refusal, reason);
    EXPECT_TRUE(refused.library->detected) << "the default installation in the home folder is proposed";
  }
  EXPECT_FALSE(fs::exists(world.appHome() + "/library.json"));
  EXPECT_FALSE(fs::exists(world.appHome() + "/run/existing-pg.pw"));

  for (auto op : {YorvOp::librarySetup, YorvOp::libraryRetry}) {
    auto setup = ask(yorv::YorvRequest(op));
    EXPECT_FALSE(setup.ok);
    // The restart fails: as root initdb refuses to run; as another user the
    // database comes up but this build carries no ingest worker.
    const bool root = ::geteuid() == 0;
    const std::string expected =
        root ? "initdb failed: " : "ingest cannot start: this build does not carry it yet";
    EXPECT_TRUE(setup.error && setup.error->starts_with(expected)) << setup.error.value_or("");
    EXPECT_TRUE(setup.status && setup.libraryState);
  }
  auto progress = ask(yorv::YorvRequest(YorvOp::libraryProgress));
  EXPECT_TRUE(progress.ok);
  EXPECT_EQ(progress.libraryState, yorv::YorvLibraryState::uninitialized());

  yorv::YorvRequest startFacts(YorvOp::libraryFacts);
  startFacts.factsScope = "start";
  auto facts = ask(startFacts);
  ASSERT_TRUE(facts.ok && facts.libraryFacts);
  EXPECT_EQ(facts.libraryFacts->appHome, world.appHome());
  EXPECT_TRUE(facts.libraryFacts->sizes.empty());
  auto full = ask(yorv::YorvRequest(YorvOp::libraryFacts));
  ASSERT_TRUE(full.libraryFacts);
  EXPECT_FALSE(full.libraryFacts->sizes.empty());

  // The start resolved the managed library but its database did not come up,
  // so the Library page's copy and update are refused for that reason.
  auto exported = ask(yorv::YorvRequest(YorvOp::libraryExport));
  EXPECT_FALSE(exported.ok);
  EXPECT_EQ(exported.error, "The library's database is not running, so there is nothing to copy from. Start Ombrel "
                            "Viraro's services, then try again.");
  auto migrate = ask(yorv::YorvRequest(YorvOp::libraryMigrate));
  EXPECT_FALSE(migrate.ok);
  EXPECT_EQ(migrate.error, "Your library is not open right now, so its updates cannot be read. Try again once Ombrel "
                           "Viraro is open.");

  const std::string log = readAll(world.helperLog());
  for (const std::string& line :
       {"library.probe refused: " + reason, "library.attach refused: " + reason,
        std::string("library.setup requested over socket"), std::string("library.retry requested over socket"),
        std::string("library.export requested over socket"), std::string("library.export refused: The library's database is not running"),
        std::string("library.migrate dry run requested over socket"), std::string("library.migrate refused: Your library is not open right now")})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}
