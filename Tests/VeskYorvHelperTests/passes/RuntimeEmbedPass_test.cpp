// The embedding pass on the runtime queue with the stand-in job: what it is
// handed, the acknowledgements of stored heads, how each ending is recorded,
// the deadline stop, and the region change's embedding side.
#include "passes/RuntimeEmbedPass.hpp"

#include "service/RuntimeTesting.hpp"

#include "passes/EmbedConsent.hpp"
#include "passes/EmbedRecords.hpp"
#include "core/KeychainStore.hpp"
#include "passes/KeychainTesting.hpp"
#include "passes/ProviderKeychain.hpp"
#include "support/StagedPayload.hpp"

#include "Process.hpp"
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

using namespace helper;
using testsupport::FaultyStore;

namespace {

constexpr const char* kPassKey = "sk-test-embedding-key-0123456789";

// `pass` belongs to the runtime `rt` and is valid as long as `rt` is. The tests drive it by hand,
// through the queue, with a made-up uptime but a real child process.
struct EmbedPassTest : ::testing::Test, testsupport::RuntimeFixture {
  testsupport::StagedPayload payload;
  std::shared_ptr<FaultyStore> store;
  // The runtime reads its uptime from here, so a test passes the 1800 s deadline by adding to it
  // instead of waiting.
  double up = 5000;
  std::shared_ptr<ServiceRuntime> rt;
  RuntimeEmbedPass* pass = nullptr;

  void SetUp() override {
    testsupport::makeDirs(scratch.appHome() + "/logs");
    store = std::make_shared<FaultyStore>(scratch.home() + "/keychain");
    KeychainStore::useForTesting(store);
    auto e = environment();
    e.uptime = [this] { return up; };
    e.resources = [this] { return payload.resources(); };
    rt = ServiceRuntime::assemble(std::move(e));
    pass = rt->family<RuntimeEmbedPass>();
    ASSERT_NE(pass, nullptr);
    pass->timing.channelGrace = 3;
    pass->timing.terminateGrace = 1;
    pass->timing.killGrace = 1;
  }
  void TearDown() override {
    // A test that failed midway may leave a job behind. The negative id kills its whole group,
    // grandchild included, and the reap collects the job while `pass` still exists.
    if (pass && pass->embedState.currentPID() > 0) {
      ::kill(-pass->embedState.currentPID(), SIGKILL);
      Spawn::reap(pass->embedState.currentPID(), 2);
    }
    // The runtime goes before the store is taken back, so anything it does while ending still
    // meets the test store.
    rt.reset();
    KeychainStore::useForTesting(nullptr);
  }

  // Sets up what a start asks for, in the order it asks: a key, the consent file and a readable
  // ledger mark. The mark at 4 is the base for the head numbers in the tests: 3 is already
  // covered, 5 has to be stored.
  void turnedOn(std::optional<EmbedLedgerHead> mark = EmbedLedgerHead{"c1", 4, "mac-4"}) {
    ASSERT_TRUE(ProviderKeychain::store(kPassKey, "openai", "embeddings"));
    testsupport::writeFile(scratch.appHome() + "/embed-consent.json", "{}");
    if (mark) {
      ASSERT_TRUE(EmbedLedgerHead::write(*mark));
    }
  }
  // `member` is pasted in as it stands, so it must be a complete JSON value. The file stays in
  // place for later starts until it is written again.
  void steer(const std::string& member) {
    testsupport::StagedPayload::steer(scratch.appHome(), "{\"embed_job\":" + member + "}");
  }
  void onQueue(const std::function<void()>& f) { rt->core().queue().sync(f); }
  // The Locked methods are run on the runtime queue. sync returns after the call is done, so a
  // test can look at the state right after.
  void start() { onQueue([this] { pass->startEmbedPassLocked(); }); }
  void tick() { onQueue([this] { pass->finishEmbedPassLocked(); }); }
  // Ticks until `done` holds (about ten seconds at most).
  bool tickUntil(const std::function<bool()>& done) {
    // At least one tick comes before the first look. `up` stands still meanwhile, so a slow job
    // does not run into the deadline.
    for (int i = 0; i < 1000; ++i) {
      tick();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool collected() {
    return tickUntil([this] { return pass->embedState.currentPID() == 0; });
  }
  // Copied under the state's lock, which guards it against the runtime queue. Empty means no pass
  // has been recorded.
  std::optional<yorv::YorvEmbedPass> lastPass() {
    std::lock_guard g(pass->embedState.lock);
    return pass->embedState.lastPass;
  }
  std::optional<std::string> skip() {
    std::lock_guard g(pass->embedState.lock);
    return pass->embedState.skipReason;
  }
  void expectIdle() {
    EXPECT_EQ(pass->embedState.currentPID(), 0);
    EXPECT_EQ(pass->embedState.channel, -1);
    EXPECT_EQ(pass->embedState.reportFD, -1);
  }
  std::string out() { return testsupport::readFile(scratch.appHome() + "/run/embed.out"); }
  std::string embedLog() { return testsupport::readFile(scratch.appHome() + "/logs/embed.log"); }
};

TEST_F(EmbedPassTest, AnAttemptWithoutKeyOrConsentSpawnsNothingAndTriesAgainInTenMinutes) {
  start();
  // The key is asked for before the consent: both are missing here, and the key is the one
  // reported.
  EXPECT_EQ(skip(), "no OpenAI key is stored");
  EXPECT_EQ(pass->embedState.due, up + 600);
  expectIdle();
  ASSERT_TRUE(ProviderKeychain::store(kPassKey, "openai", "embeddings"));
  // Moving on by one second tells the two due times apart: 5600 after the first attempt, 5601
  // after this one.
  up += 1;
  start();
  EXPECT_EQ(skip(), "semantic indexing has not been turned on");
  EXPECT_EQ(pass->embedState.due, up + 600);
  // A ledger mark that does not read stops the attempt before any spawn.
  testsupport::writeFile(scratch.appHome() + "/embed-consent.json", "{}");
  store->fail(FaultyStore::Op::copy, "embed.ledger-head", -25308);
  start();
  EXPECT_EQ(skip(), "the keyring would not return the ledger mark");
  expectIdle();
}

TEST_F(EmbedPassTest, StoredHeadsAreAcknowledgedOnceTheirLinesAreCompleteAndTheDeadlineStopsTheGroup) {
  turnedOn();
  ASSERT_TRUE(EmbedConsentKey::replace());
  // The heads come out of order and the partial line has no newline. From the mark at 4, heads 5
  // and 7 move it up, while 3 must not pull it back.
  steer(R"({"heads":[5,3,7],"partial":"head {\"consent_id\":\"c1\",\"seq\":9,","stay":true,"grandchild":true})");
  start();
  ASSERT_GT(pass->embedState.currentPID(), 0) << skip().value_or("");
  EXPECT_EQ(skip(), std::nullopt);
  EXPECT_EQ(pass->embedState.due, std::nullopt);

  // 5 is stored, 3 is older, 7 is stored: all three are covered by the mark
  // and acknowledged; the unfinished line is not read.
  ASSERT_TRUE(tickUntil([this] { return out().find("seq=7") != std::string::npos; })) << out();
  EXPECT_EQ(out(), "ack consent_id=c1 seq=5\nack consent_id=c1 seq=3\nack consent_id=c1 seq=7\n");
  EXPECT_EQ(EmbedLedgerHead::read().value(), (EmbedLedgerHead{"c1", 7, "mac-7"}));
  tick();
  EXPECT_EQ(out().find("seq=9"), std::string::npos);

  // The job was handed its key, region, consent key and mark, and nothing
  // of them in its environment.
  auto grandchild = yorv::parseJson(testsupport::readFile(scratch.appHome() + "/run/embed-grandchild.pid"));
  ASSERT_TRUE(grandchild);
  const pid_t gpid = (*grandchild)["pid"].get<int>();
  // The grandchild inherits the job's environment, so its entry in /proc shows what the job was
  // started with.
  const std::string environ = testsupport::readFile("/proc/" + std::to_string(gpid) + "/environ");
  EXPECT_EQ(environ.find(kPassKey), std::string::npos);

  // Past 1800 s the channel is closed, the job and its group end, and the
  // heads it reported stay recorded.
  up += 1801;
  // This one tick does the whole stop. With `up` at 6801 the next attempt is due at 7401.
  tick();
  expectIdle();
  auto recorded = lastPass();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->state, "deadline");
  EXPECT_EQ(recorded->exitCode, -2);
  EXPECT_EQ(recorded->detail, "did not finish within 1800s");
  EXPECT_EQ(pass->embedState.due, up + 600);
  EXPECT_EQ(EmbedLedgerHead::read().value(), (EmbedLedgerHead{"c1", 7, "mac-7"}));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = platform::processGoneOrZombie(gpid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(saw("embed pass: exit -2 did not finish within 1800s"));
  for (const auto& line : lines()) EXPECT_EQ(line.find(kPassKey), std::string::npos) << line;
}

TEST_F(EmbedPassTest, TheGroupIsSignalledOnlyWhileTheJobIsNotYetCollected) {
  turnedOn();
  // Once the job is collected its id may lead another process group; a group
  // signal must therefore come while it is running or ended but uncollected.
  struct Sent {
    int signal;
    bool uncollected;
  };
  std::vector<Sent> sent;  // written on the runtime queue, read between its calls
  // The replacement has to send the signal as well as note it, or the group would live on.
  pass->signalGroup = [&](std::int32_t group, int signal) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child for the pass to collect, and WNOHANG makes the call return 0
    // for a running one too. After collection waitid fails, as there is no such child, and the
    // flag is false.
    const bool uncollected = ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    sent.push_back({signal, uncollected});
    ::kill(-group, signal);
  };
  const std::string grandchildFile = scratch.appHome() + "/run/embed-grandchild.pid";
  struct Row {
    const char* name;
    const char* steer;
    bool deadline;
  };
  const Row rows[] = {
      {"the job ends on its own", R"({"grandchild":true,"summary":{"state":"done","written_rows":1}})", false},
      {"the job is stopped at its deadline", R"({"grandchild":true,"stay":true})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    // The file of the row before would end the wait below at once, with an old process id.
    std::filesystem::remove(grandchildFile);
    steer(row.steer);
    start();
    ASSERT_GT(pass->embedState.currentPID(), 0) << skip().value_or("");
    ASSERT_TRUE(tickUntil([&] { return testsupport::exists(grandchildFile); }));
    if (row.deadline) {
      up += 1801;
      tick();
    } else {
      ASSERT_TRUE(collected());
    }
    expectIdle();
    auto grandchild = yorv::parseJson(testsupport::readFile(grandchildFile));
    ASSERT_TRUE(grandchild && grandchild->contains("pid"));
    const pid_t gpid = (*grandchild)["pid"].get<int>();
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = platform::processGoneOrZombie(gpid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "what the job left in its group ends with it";
    ASSERT_FALSE(sent.empty());
    // A job that ends by itself gets the same final SIGKILL for its group, since the grandchild is
    // still in it.
    EXPECT_EQ(sent.back().signal, SIGKILL);
    for (const auto& s : sent) EXPECT_TRUE(s.uncollected) << "signal " << s.signal << " after the job was collected";
  }
}

TEST_F(EmbedPassTest, AHeadWhoseWriteFailsIsNeverAcknowledged) {
  turnedOn();
  // Reading the mark still works and gives 4. Head 3 needs no write and is acknowledged; head 5
  // needs one, which is refused, so its line must be missing from the log.
  store->fail(FaultyStore::Op::replace, "embed.ledger-head", -25293);
  steer(R"({"heads":[3,5],"linger":1.5,"summary":{"state":"done","written_rows":2}})");
  start();
  ASSERT_GT(pass->embedState.currentPID(), 0) << skip().value_or("");
  ASSERT_TRUE(collected());
  expectIdle();
  EXPECT_NE(embedLog().find("ack consent_id=c1 seq=3\n"), std::string::npos) << embedLog();
  EXPECT_EQ(embedLog().find("seq=5"), std::string::npos) << embedLog();
  EXPECT_TRUE(saw("embed ledger mark not stored: the keyring refused the ledger mark: the keyring failed (status -25293)"));
  EXPECT_EQ(lastPass()->state, "done");
  EXPECT_EQ(lastPass()->detail, "state=done written_rows=2");
  EXPECT_EQ(testsupport::modeOf(scratch.appHome() + "/logs/embed.log"), 0600);
}

TEST_F(EmbedPassTest, EachEndingIsRecordedByTheOutcomeTable) {
  turnedOn();
  struct Row {
    const char* steer;
    bool holdLock, kill;
    const char* state;
    int code;
    const char* detail;
  };
  // Exit code 3 does not settle the state: without a summary and with the lock held it is locked,
  // with a summary it takes the summary's state, idle. A job ended by a signal counts as 128 plus
  // the signal, so SIGKILL, 9, gives 137.
  const Row rows[] = {
      {R"({"summary":null})", true, false, "locked", 3, "A pass is already running."},
      {R"({"exit":3})", false, false, "idle", 3, "state=idle"},
      {R"({"exit":1,"summary":null})", false, false, "failed", 1, "no summary line; exit 1 "},
      {R"({"stay":true,"summary":null})", false, true, "failed", 137, "no summary line; exit 137 "},
  };
  for (const auto& row : rows) {
    steer(row.steer);
    int lock = -1;
    if (row.holdLock) {
      // O_CLOEXEC keeps the job from inheriting this descriptor, which could hold the lock beyond
      // the close below.
      lock = ::open((scratch.appHome() + "/.embed-job.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    // A direct start does not look at `due`: the second row starts at 5000 though the first has
    // set 5600.
    start();
    const pid_t pid = pass->embedState.currentPID();
    ASSERT_GT(pid, 0) << row.state;
    if (row.kill) ::kill(pid, SIGKILL);
    ASSERT_TRUE(collected()) << row.state;
    // Released after the job is collected; any earlier and the job might get the lock and run.
    if (lock >= 0) ::close(lock);
    expectIdle();
    auto recorded = lastPass();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->state, row.state);
    EXPECT_EQ(recorded->exitCode, row.code) << row.state;
    EXPECT_EQ(recorded->detail, row.detail);
    EXPECT_EQ(recorded->at, yorv::iso8601(wallNow));
    EXPECT_EQ(pass->embedState.due, up + 600);
  }
  EXPECT_NE(embedLog().find("another embedding pass holds the lock"), std::string::npos);
}

TEST_F(EmbedPassTest, CancellingStopsARunningJobKeepsItsHeadsAndRecordsNoPass) {
  turnedOn();
  steer(R"({"heads":[5],"stay":true,"ignore_term":true})");
  start();
  const pid_t pid = pass->embedState.currentPID();
  ASSERT_GT(pid, 0);
  // Until the job has set SIGTERM to be ignored, that signal would end it early and the step up to
  // SIGKILL would go untested.
  ASSERT_TRUE(testsupport::waitIgnoring(pid, SIGTERM));
  onQueue([this] { pass->cancelEmbedPassLocked(); });
  expectIdle();
  EXPECT_TRUE(platform::processGoneOrZombie(pid));
  // Unlike the other endings, a cancel sets no next attempt, since the runtime itself is stopping.
  EXPECT_EQ(pass->embedState.due, std::nullopt);
  EXPECT_EQ(lastPass(), std::nullopt);
  // This test does not tick, so the stop itself has to read what the job has reported.
  EXPECT_EQ(EmbedLedgerHead::read().value(), (EmbedLedgerHead{"c1", 5, "mac-5"}));
  EXPECT_TRUE(saw("embed pass stopped with the runtime"));
  // With nothing running it only forgets the due time.
  pass->embedState.due = up;
  onQueue([this] { pass->cancelEmbedPassLocked(); });
  EXPECT_EQ(pass->embedState.due, std::nullopt);
}

TEST_F(EmbedPassTest, ARegionChangeRefusesOpenBatchesAndStopsARunningPass) {
  turnedOn();
  auto set = [](const char* region) {
    return [region] { return ProviderKeychain::setRegion(std::string(region)); };
  };
  steer(R"({"stay":true})");
  start();
  const pid_t first = pass->embedState.currentPID();
  ASSERT_GT(first, 0);

  // The region stored already: rewritten, the pass left alone.
  ASSERT_TRUE(rt->changeRegion(yorv::YorvProviderRegion::global, set("global")));
  // An unset region reads as global, so this was no change; the same process id shows the pass was
  // neither stopped nor restarted.
  EXPECT_EQ(pass->embedState.currentPID(), first);

  // An open batch refuses before anything is stopped.
  testsupport::makeDirs(EmbedBatches::folder(scratch.appHome()));
  testsupport::writeFile(EmbedBatches::folder(scratch.appHome()) + "/b1.json",
                         R"({"status":"submitting","file_id":"file-1"})");
  auto refused = rt->changeRegion(yorv::YorvProviderRegion::eu, set("eu"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("1 batch is still at OpenAI's current region")) << refused.error();
  EXPECT_EQ(pass->embedState.currentPID(), first);

  // Once it is done, the running pass gets the region line and stops.
  testsupport::writeFile(EmbedBatches::folder(scratch.appHome()) + "/b1.json", R"({"status":"done"})");
  auto changed = rt->changeRegion(yorv::YorvProviderRegion::eu, set("eu"));
  ASSERT_TRUE(changed) << changed.error();
  // No tick is needed: the stop is complete when changeRegion returns.
  expectIdle();
  EXPECT_EQ(ProviderKeychain::region().value(), yorv::YorvProviderRegion::eu);
  EXPECT_NE(out().find("region eu\n"), std::string::npos) << out();
  EXPECT_EQ(lastPass()->state, "region_changed");
  EXPECT_EQ(lastPass()->exitCode, -3);
  EXPECT_EQ(lastPass()->detail, "stopped: the OpenAI region changed in Settings");
  EXPECT_EQ(pass->embedState.due, up + 600);

  // A setter that fails records nothing; the pass stays stopped.
  {
    // Emptied so that a record made by the failed change below would show.
    std::lock_guard g(pass->embedState.lock);
    pass->embedState.lastPass.reset();
  }
  start();
  ASSERT_GT(pass->embedState.currentPID(), 0);
  // This setter leaves the keychain alone, which is why eu is still the region afterwards. The
  // batch is done, so both checks pass and the stop is reached before the setter fails.
  auto failed = rt->changeRegion(yorv::YorvProviderRegion::us, [] {
    return std::expected<yorv::YorvProviderStatus, std::string>(std::unexpected(std::string("setter refused")));
  });
  EXPECT_EQ(failed.error(), "setter refused");
  expectIdle();
  EXPECT_EQ(lastPass(), std::nullopt);
  EXPECT_EQ(ProviderKeychain::region().value(), yorv::YorvProviderRegion::eu);
}

}  // namespace
