// Recognising a live postmaster as this cluster's own, and a stale
// postmaster.pid, against a real PostgreSQL server.
#include "core/Spawn.hpp"
#include "ProcessIdentity.hpp"
#include "postgres/PgTestCluster.hpp"

#include "Bundle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using procid::PostmasterIdentity;
using procid::PostmasterPolicy;
using procid::ProcessProbe;
using procid::ProcessState;
using Verdict = PostmasterIdentity::Verdict;

namespace {

// postmaster.pid with its start time (line 3) replaced.
std::string withStartTime(const std::string& text, std::int64_t start) {
  auto first = text.find('\n');
  auto second = text.find('\n', first + 1);
  auto third = text.find('\n', second + 1);
  return text.substr(0, second + 1) + std::to_string(start) + text.substr(third);
}

}  // namespace

TEST(PostmasterIdentityLive, RunningServerIsOursAndAStaleFileIsGone) {
  ASSERT_NO_FATAL_FAILURE(pgtest::requireUnprivileged());
  testsupport::ScratchHome home;
  pgtest::makeAppHome(home);
  pgtest::Cluster c(home.appHome());
  ASSERT_NO_FATAL_FAILURE(c.initdb());
  ASSERT_NO_FATAL_FAILURE(c.start());
  const std::string postgres = c.program("postgres");  // the bundle's link
  const std::string dataDir = c.dataDirectory();

  auto live = PostmasterIdentity::verify(c.postmasterPidFile(), dataDir, postgres, PostmasterIdentity::tolerance);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, Verdict::ours(c.pid()));
  EXPECT_EQ(PostmasterIdentity::executablePath(c.pid()), YORV_PG_BINDIR "/postgres");
  EXPECT_EQ(PostmasterPolicy::decideStart(live, dataDir).kind, PostmasterPolicy::StartAction::Kind::refuse);
  EXPECT_EQ(PostmasterPolicy::action(live), (PostmasterPolicy::Action{PostmasterPolicy::Action::Kind::stopOrphan,
                                                                       c.pid(), {}}));

  // The tolerance against the kernel's start time of the live process.
  auto text = pgtest::readFile(c.postmasterPidFile());
  ASSERT_TRUE(text);
  auto started = ProcessProbe::system().startTime(c.pid());
  ASSERT_TRUE(started);
  for (std::int64_t delta : {-10, 10})
    EXPECT_EQ(PostmasterIdentity::verifyText(withStartTime(*text, *started + delta), dataDir, postgres, 10,
                                             ProcessProbe::system()),
              Verdict::ours(c.pid()))
        << delta;
  for (std::int64_t delta : {-11, 11}) {
    auto reused = PostmasterIdentity::verifyText(withStartTime(*text, *started + delta), dataDir, postgres, 10,
                                                 ProcessProbe::system());
    ASSERT_FALSE(reused) << delta;
    EXPECT_NE(reused.error().find("started 11s away from what postmaster.pid records"), std::string::npos)
        << reused.error();
  }

  // A pid file naming a live process that is not this bundle's postgres.
  const std::string me = std::to_string(::getpid());
  auto other = PostmasterIdentity::verifyText(me + "\n" + dataDir + "\n" + std::to_string(*started) + "\n", dataDir,
                                              postgres, 10, ProcessProbe::system());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "pid " + me + " runs " + platform::selfExecutablePath() + ", not " +
                               std::string(YORV_PG_BINDIR) + "/postgres \u2014 refusing to signal it");

  // The postmaster dies and leaves its lock file behind.
  const pid_t old = c.pid();
  c.crash();
  EXPECT_TRUE(ProcessState::waitUntilGone(old, 0));
  ASSERT_TRUE(pgtest::readFile(c.postmasterPidFile()));
  auto stale = PostmasterIdentity::verify(c.postmasterPidFile(), dataDir, postgres, PostmasterIdentity::tolerance);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(*stale, Verdict::gone(old));
  EXPECT_EQ(PostmasterPolicy::action(stale).kind, PostmasterPolicy::Action::Kind::removeStaleLock);
  EXPECT_EQ(PostmasterPolicy::decideStart(stale, dataDir).kind, PostmasterPolicy::StartAction::Kind::start);

  // Once the stale file is removed the cluster starts again.
  ASSERT_EQ(::unlink(c.postmasterPidFile().c_str()), 0);
  EXPECT_EQ(PostmasterIdentity::verify(c.postmasterPidFile(), dataDir, postgres, 10), Verdict::absent());
  c.choosePort();
  ASSERT_NO_FATAL_FAILURE(c.start());
  EXPECT_EQ(PostmasterIdentity::verify(c.postmasterPidFile(), dataDir, postgres, 10), Verdict::ours(c.pid()));

  // A fast shutdown ends the server within the wait.
  const pid_t running = c.pid();
  ::kill(running, SIGINT);
  EXPECT_TRUE(ProcessState::waitUntilGone(running, 30));
  c.stop();
}
