/*
 * Drives the watcher from a new reading to a settled delivery without real threads, clock or
 * notifications. Updating a store queues work on two executors that a test drains by hand; the
 * watcher reads the record file, applies the rules, saves, and posts through a fake that keeps the
 * completion. The test then calls that completion and drains again before it looks at the record.
 * The clock and the stores are shared by the whole process, so they have to be reset after use.
 */
#include <gtest/gtest.h>
#include "YorvJSON.hpp"

#include <filesystem>

#include "YorvFormat.hpp"
#include "clock/ShellClock.hpp"
#include "connections/AgentCredentials.hpp"
#include "connections/ConnectionFaultWatcher.hpp"
#include "support/ShellWorld.hpp"

using namespace shell;
using yorv::Json;

namespace {

constexpr double kWatchStart = 1'800'000'000;

// Keeps the completions instead of calling them, so a test can look at the state between post and
// outcome and then choose the outcome. An event of another kind makes std::get throw.
class FakePoster : public ConnectionFaultPoster {
 public:
  bool deliveryAllowed() const override { return true; }
  void postIfAlreadyAuthorized(const YorvNotificationEvent& event,
                               std::function<void(YorvDeliveryOutcome)> completion) override {
    posted.push_back(std::get<YorvNotificationEvent::ConnectionFault>(event.kind));
    completions.push_back(std::move(completion));
  }
  std::vector<YorvNotificationEvent::ConnectionFault> posted;
  std::vector<std::function<void(YorvDeliveryOutcome)>> completions;
};

class WatcherTest : public ::testing::Test {
 protected:
  // The machine key file must be there before the first evaluation, because without a key the
  // rules observe nothing. The clock function reads the member now through this, so the destructor
  // has to take it out again.
  WatcherTest() {
    ShellClock::setNow([this] { return now; });
    world.home.write(".machine_key", "0f8fad5b-d9cb-469f-a165-70867728950e\n");
    watcher = ConnectionFaultWatcher::make(world.home.path(), poster, io);
    noticeChanges = LocalNotifications::center().addObserver(std::string(AgentConnectionNoticeFile::didChange),
                                                             [this] { ++noticePosts; });
  }
  ~WatcherTest() override {
    LocalNotifications::center().removeObserver(noticeChanges);
    // The store outlives the fixture; a reading left behind would be seen by the next test.
    AgentConnectionsStore::update(std::nullopt);
    ShellClock::setNow(nullptr);
  }

  // A codex fault reading at a generation, `hours` of scan time after kStart.
  void reading(std::int64_t gen, double hours) {
    AgentConnectionsReading r;
    r.scanGen = gen;
    r.scannedAt = yorv::iso8601(kWatchStart + hours * 3600);
    r.clients["codex"] = {"codex", faultState, AgentConnectionSeverity::fault, 7, {}, {}, {}};
    // The clock moves before the update, so work started by the update already sees a time 60
    // seconds after the scan.
    now = kWatchStart + hours * 3600 + 60;
    AgentConnectionsStore::update(r);
  }
  // Work on one executor can queue more on the other, so both are drained in turn until neither
  // has anything left.
  void run() {
    while (world.main->pending() || io->pending()) {
      io->runPending();
      world.main->runPending();
    }
  }
  // Parses the file itself, so a test sees only what was really saved.
  Json record() { return Json::parse(world.home.read("state/connection-notice.json")); }
  // Readings that make the rules choose codex.
  void ripen() {
    // Scans at hours 0 and 12 stay within the 16-hour pause limit but span only 12 hours. The post
    // comes when the caller adds reading(3, 24), which completes the 24 hours.
    reading(1, 0);
    run();
    reading(2, 12);
    run();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the watcher before the
  // executor, the poster and this world.
  shelltest::ShellWorld world;
  std::string faultState = "fault_config";  // the state of the readings' codex fault
  double now = kWatchStart;
  std::shared_ptr<FakePoster> poster = std::make_shared<FakePoster>();
  std::shared_ptr<ManualExecutor> io = std::make_shared<ManualExecutor>();
  std::shared_ptr<ConnectionFaultWatcher> watcher;
  LocalNotifications::Token noticeChanges = 0;
  int noticePosts = 0;
};

TEST_F(WatcherTest, TwoEvaluationsOfOneFaultPostOnce) {
  watcher->start();
  // The second start, and the explicit evaluate below on top of the store update, must not lead to
  // a second post.
  watcher->start();
  ripen();
  reading(3, 24);
  watcher->evaluate();
  run();
  ASSERT_EQ(poster->posted.size(), 1u);
  EXPECT_EQ(poster->posted[0].key, "codex");
  EXPECT_EQ(poster->posted[0].title, "An agent connection isn't working");
  EXPECT_EQ(poster->posted[0].body, "Codex can't use your memory. Open Settings \u203A Integrations to check it.");
  // The key stays in flight from the post until the outcome has been handled.
  EXPECT_TRUE(watcher->inFlight().contains("codex:fault_config"));

  poster->completions[0](YorvDeliveryOutcome::delivered);
  run();
  EXPECT_TRUE(watcher->inFlight().empty());
  EXPECT_EQ(record()["last_client_notified_at"]["codex"], yorv::iso8601(now));
  // Three scans were observed but the change notice came once, so it is not raised for each scan.
  EXPECT_EQ(noticePosts, 1);
}

// Codex's entry without a credential (the helper holds none for it) is a
// fault like any other: with the notify switch on it is announced once it
// held across scans a day apart, and never with the switch off; the record
// observes it either way.
TEST_F(WatcherTest, AnEntryWithoutACredentialIsAnnouncedOnceConfirmedAndOnlyWithTheSwitchOn) {
  faultState = "fault_unregistered_entry";
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "switch on" : "switch off");
    // Overwriting the file drops the observations and the delivery time of the first pass. With
    // that time still there, the seven-day cooling would silence the second pass whatever the
    // switch says.
    world.home.write("state/connection-notice.json", notify ? "{}" : R"({"notify": false})");
    poster->posted.clear();
    watcher->start();
    // The second pass uses generations 11 to 13, so its readings are not repeats of the first.
    reading(notify ? 1 : 11, 0);
    run();
    reading(notify ? 2 : 12, 12);
    run();
    EXPECT_TRUE(poster->posted.empty()) << "not yet confirmed";
    reading(notify ? 3 : 13, 24);
    run();
    EXPECT_TRUE(record()["observed"].contains("codex:fault_unregistered_entry")) << record().dump();
    if (!notify) {
      EXPECT_TRUE(poster->posted.empty());
      continue;
    }
    ASSERT_EQ(poster->posted.size(), 1u);
    EXPECT_EQ(poster->posted[0].key, "codex");
    EXPECT_EQ(poster->posted[0].body, "Codex can't use your memory. Open Settings \u203A Integrations to check it.");
    // Only posted is cleared between passes, not completions. Index 0 fits because the pass that
    // posts runs first.
    poster->completions[0](YorvDeliveryOutcome::delivered);
    run();
    EXPECT_TRUE(watcher->inFlight().empty());
  }
}

TEST_F(WatcherTest, AnUnreadableRecordIsLoggedOnceUntilItIsReadableAgain) {
  watcher->start();
  // This text is not valid JSON, while the [] used later is valid but not an object; both count as
  // unreadable.
  world.home.write("state/connection-notice.json", "[not an object]");
  for (int gen = 1; gen <= 3; ++gen) {
    reading(gen, gen);
    run();
  }
  const std::string line = "agent connection notice: the record cannot be read; no notification until it can";
  EXPECT_EQ(world.count(line), 1u);
  EXPECT_EQ(world.home.read("state/connection-notice.json"), "[not an object]");
  // A missing file counts as readable, so the evaluation of generation 4 ends the silent period
  // and the next bad content is logged again.
  std::filesystem::remove(world.home / "state/connection-notice.json");
  reading(4, 4);
  run();
  world.home.write("state/connection-notice.json", "[]");
  reading(5, 5);
  run();
  EXPECT_EQ(world.count(line), 2u);
}

TEST_F(WatcherTest, AWriteFailurePostsNothing) {
  watcher->start();
  ripen();
  // The record stays readable, but a folder others may write is refused for writing.
  std::filesystem::permissions(world.home / "state", std::filesystem::perms::all);
  // This scan would complete the 24 hours and post. The record is saved first, so the failed save
  // stops the post.
  reading(3, 24);
  run();
  EXPECT_TRUE(poster->posted.empty());
  bool logged = false;
  // Only the fixed start and end of the line are compared, which leaves the reason in the middle
  // free to vary.
  for (const auto& l : world.logLines())
    logged |= l.starts_with("agent connection notice: ") && l.ends_with("; nothing posted");
  EXPECT_TRUE(logged);
  // No completion will arrive for this fault, so it must not stay marked as in flight.
  EXPECT_TRUE(watcher->inFlight().empty());
}

TEST_F(WatcherTest, NotDeterminedThenGrantedAnnouncesAgain) {
  watcher->start();
  ripen();
  reading(3, 24);
  run();
  ASSERT_EQ(poster->posted.size(), 1u);
  poster->completions[0](YorvDeliveryOutcome::notDetermined);
  run();
  EXPECT_EQ(record()["undelivered"]["codex"]["why"], "not_determined");
  EXPECT_EQ(noticePosts, 1);

  // The grant removes the not_determined entry and evaluates again without a new reading. The
  // second post is possible at once because only a delivery starts the cooling time.
  watcher->permissionAnswered(true);
  run();
  EXPECT_EQ(noticePosts, 2);
  EXPECT_FALSE(record()["undelivered"].contains("codex"));
  EXPECT_EQ(poster->posted.size(), 2u);
}

TEST_F(WatcherTest, AnOutcomeForAnUnreadableRecordIsLoggedAndNotSaved) {
  watcher->start();
  ripen();
  reading(3, 24);
  run();
  ASSERT_EQ(poster->posted.size(), 1u);
  // The file is spoiled between post and outcome, which shows that the outcome is applied to the
  // file as it is then, not to an earlier copy.
  world.home.write("state/connection-notice.json", "garbage");
  poster->completions[0](YorvDeliveryOutcome::requestFailed);
  run();
  EXPECT_EQ(world.count("agent connection notice: codex requestFailed; the record cannot be read, so it is not saved"), 1u);
  EXPECT_EQ(world.home.read("state/connection-notice.json"), "garbage");
}

TEST_F(WatcherTest, TheSwitchIsWrittenOnTheRecordsQueue) {
  // The outer optional tells whether the callback ran, the inner expected whether the write
  // succeeded.
  std::optional<std::expected<void, std::string>> result;
  watcher->setNotifyEnabled(false, [&](auto r) { result = r; });
  // One queued task and no file yet: the write waits its turn on the same executor as the other
  // work on the record.
  EXPECT_EQ(io->pending(), 1u);
  EXPECT_FALSE(std::filesystem::exists(world.home / "state/connection-notice.json"));
  run();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(record(), (Json{{"notify", false}}));
  watcher->start();
  // With the switch off the rules still observe, and nothing is announced.
  ripen();
  reading(3, 24);
  run();
  EXPECT_TRUE(poster->posted.empty());
  // Saving the observations keeps the switch that was stored before them.
  EXPECT_EQ(record()["notify"], false);
  EXPECT_EQ(record()["observed"]["codex:fault_config"]["scan_gens"], Json::array({1, 2, 3}));
}

}  // namespace

// A credential the helper reports unusable is told at once, once for each
// time it becomes so, and only while the notice switch is on.
TEST_F(WatcherTest, ACredentialTheHelperFindsGoneIsToldOncePerChangeWhileTheSwitchIsOn) {
  // Builds a status in which an absent credential value means registered, and a value such as
  // missing means not registered.
  auto client = [](std::string name, std::optional<std::string> credential, std::optional<std::string> lastConnect = {}) {
    yorv::YorvMCPClientStatus s;
    s.client = std::move(name);
    s.registered = !credential;
    s.credential = std::move(credential);
    s.lastConnect = std::move(lastConnect);
    return s;
  };
  watcher->start();
  AgentCredentialStore::update({client("claude-code", "missing"), client("codex", std::nullopt)});
  run();
  ASSERT_EQ(poster->posted.size(), 1u);
  // The suffix keeps this apart from a connection fault, whose key is the bare client name.
  EXPECT_EQ(poster->posted[0].key, "claude-code.credential");
  EXPECT_EQ(poster->posted[0].title, "Claude Code \u2014 not connected");
  // The words of the client's row and of the tray's.
  EXPECT_EQ(poster->posted[0].body,
            "Claude Code's credential is gone from the keyring; Ombrel Viraro refuses it until you connect Claude Code "
            "again.");
  EXPECT_EQ(poster->posted[0].body, AgentCredentialStore::lanes({client("claude-code", "missing")}).front().reason);

  // Still missing, whatever else changed: not told again.
  AgentCredentialStore::update({client("claude-code", "missing", "2026-12-14T08:00:00Z"), client("codex", std::nullopt)});
  run();
  EXPECT_EQ(poster->posted.size(), 1u);
  // Connected again, then lost again: told again.
  AgentCredentialStore::update({client("claude-code", std::nullopt), client("codex", std::nullopt)});
  // Drained before the next update, so the watcher sees the recovered state between the two
  // losses.
  run();
  AgentCredentialStore::update({client("claude-code", "missing"), client("codex", std::nullopt)});
  run();
  EXPECT_EQ(poster->posted.size(), 2u);

  // With the switch off, a new loss is only logged.
  bool saved = false;
  watcher->setNotifyEnabled(false, [&](std::expected<void, std::string> r) { saved = r.has_value(); });
  run();
  ASSERT_TRUE(saved);
  // Codex is the new loss here; claude-code was missing already, so the single log line names
  // codex.
  AgentCredentialStore::update({client("claude-code", "missing"), client("codex", "missing")});
  run();
  EXPECT_EQ(poster->posted.size(), 2u);
  EXPECT_EQ(world.count("agent credential notice: codex missing, not told (notices are off)"), 1u);
  // The fixture's destructor clears the connections store but not this one, so the test does it
  // itself.
  AgentCredentialStore::update({});
}
