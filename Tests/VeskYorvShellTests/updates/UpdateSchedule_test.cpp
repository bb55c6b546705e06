/*
 * Tests when the app checks for updates without being asked, first on the schedule's own functions
 * and then on a whole controller. The settings live in state/updates.json under the app's home,
 * where the controller notes the time of its last check. A settable clock lets a day pass at once,
 * while each cycle still runs in the background and has to be waited for. The clock is shared by
 * the whole process, so it is put back after use.
 */
#include "updates/UpdateSchedule.hpp"
#include "updates/UpdaterController.hpp"

#include "clock/ShellClock.hpp"
#include "support/ShellWorld.hpp"
#include "../../PlatformTests/support/LoopbackHttpServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace shell;

TEST(UpdateScheduleTest, EnforceSwitchesChecksOffOnlyWhereNotAllowed) {
  struct Row {
    std::optional<std::string> file;  // state/updates.json before
    bool allowed;
    // Whether enforce had to switch checks off. It is false when they were off already or are
    // allowed.
    bool answer;
    // The setting as loaded afterwards, where nullopt means that none is stored. A value of the
    // wrong type or a file that isn't JSON counts as unset, so it is replaced with false where
    // checks aren't allowed.
    std::optional<bool> after;
  };
  const Row rows[] = {
      {std::nullopt, true, false, std::nullopt},
      {std::nullopt, false, true, false},
      {R"({"automaticChecks": true})", false, true, false},
      {R"({"automaticChecks": false})", false, false, false},
      {R"({"automaticChecks": "no"})", false, true, false},
      {R"({"automaticChecks": true})", true, false, true},
      {"not json", false, true, false},
  };
  for (const auto& r : rows) {
    shelltest::ScratchFolder root;
    if (r.file) root.write("state/updates.json", *r.file);
    EXPECT_EQ(UpdateSchedule::enforce(r.allowed, root.path()), r.answer) << r.file.value_or("(none)");
    EXPECT_EQ(UpdateSettings::load(root.path()).automaticChecks, r.after) << r.file.value_or("(none)");
  }
}

// Times are in seconds and a day is 86400. After a check at 1000 the next is due at 87400 but not
// at 87399. An unset automaticChecks counts as on, while false wins however long ago the last
// check was.
TEST(UpdateScheduleTest, ACheckIsDueAtStartAndThenADayAfterTheLast) {
  UpdateSettings s;
  EXPECT_TRUE(UpdateSchedule::due(s, 1000));
  s.lastCheckAt = 1000;
  EXPECT_FALSE(UpdateSchedule::due(s, 1000 + 86399));
  EXPECT_TRUE(UpdateSchedule::due(s, 1000 + 86400));
  s.automaticChecks = false;
  EXPECT_FALSE(UpdateSchedule::due(s, 1000 + 86400 * 10));
}

namespace {

// A controller on a bundle whose feed is a loopback server answering no items.
struct ScheduledWorld {
  explicit ScheduledWorld(const std::string& identifier) {
    // With no items a cycle ends once the feed is read, so one cycle makes one request and nothing
    // is downloaded.
    server.route("/feed.json", 200, R"({"items":[]})");
    UpdaterController::Environment e;
    platform::BundleInfo b;
    b.path = world.home.path() + "/Ombrel Viraro.app";
    b.identifier = identifier;
    b.version = "5";
    b.values[UpdateFeed::feedURLKey] = server.baseURL() + "/feed.json";
    b.values[UpdateFeed::publicKeyKey] = "ERERERERERERERERERERERERERERERERERERERERERE=";
    e.bundle = b;
    e.appHome = world.home.path();
    e.temporaryFolder = world.home.path();
    e.currentBuild = "5";
    UpdateEngine::Ports engine;
    engine.onMain = [](const Task& t) { t(); };
    controller = UpdaterController::make(e, {}, engine);
  }
  // Clears the fixed time, which would otherwise stay in force for later tests in the same
  // process.
  ~ScheduledWorld() { ShellClock::setNow({}); }
  // Looks at the schedule at `now`; whether a cycle read the feed.
  bool looksAt(double now) {
    ShellClock::setNow([now] { return now; });
    // Counted before the look, because a cycle may reach the server before lookAtSchedule returns.
    // The wait that follows lets it finish, so the comparison is exact both ways: a started cycle
    // read the feed and a skipped one did not.
    const auto before = server.requests().size();
    const bool started = controller->lookAtSchedule();
    while (controller->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(started, server.requests().size() > before);
    return started;
  }
  // The controller is declared last so that it is destroyed first, while the server and home
  // folder it uses still exist.
  shelltest::ShellWorld world;
  testsupport::LoopbackHttpServer server;
  std::unique_ptr<UpdaterController> controller;
};

}  // namespace

// The first look at 50000 is due because no check is on record. That time is stored, so 136399 is
// too early and 136400 is due. Three days on, nothing runs because checks were switched off.
TEST(UpdateScheduleTest, ScheduledChecksRunOnTheInjectedClock) {
  ScheduledWorld w("net.ombrel.vesk.yorv");
  ASSERT_NE(w.controller, nullptr);
  EXPECT_TRUE(w.controller->automaticallyChecksForUpdates());
  EXPECT_TRUE(w.looksAt(50000));
  EXPECT_EQ(UpdateSettings::load(w.world.home.path()).lastCheckAt, 50000);
  EXPECT_FALSE(w.looksAt(50000 + 86399));
  EXPECT_TRUE(w.looksAt(50000 + 86400));
  EXPECT_EQ(w.controller->lastOutcome()->kind, UpdateEngine::Outcome::Kind::upToDate);
  w.controller->setAutomaticallyChecksForUpdates(false);
  EXPECT_FALSE(w.looksAt(50000 + 86400 * 3));
}

// The identifier begins with the shipped one, so the match has to be on the whole text. Making the
// controller already switches scheduled checks off and logs it once. A check asked for by hand
// doesn't go through the schedule and still reads the feed.
TEST(UpdateScheduleTest, AnotherIdentifierGetsNoScheduledChecksButAPersonMayStillCheck) {
  ScheduledWorld w("net.ombrel.vesk.yorv.harness");
  ASSERT_NE(w.controller, nullptr);
  EXPECT_FALSE(w.controller->automaticallyChecksForUpdates());
  EXPECT_EQ(w.world.count("updates: scheduled checks switched off \u2014 this is not the shipped app"), 1u);
  EXPECT_FALSE(w.looksAt(50000));
  EXPECT_TRUE(w.controller->checkForUpdates());
  while (w.controller->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(w.server.requests().size(), 1u);
}

// The key is present, so the plain http address is the only ground for refusal. make then returns
// null and logs the reason once, so callers must expect to have no controller.
TEST(UpdaterControllerTest, NothingStartsWhenUpdatesAreUnavailable) {
  shelltest::ShellWorld world;
  UpdaterController::Environment e;
  platform::BundleInfo b;
  b.identifier = "net.ombrel.vesk.yorv";
  b.values[UpdateFeed::feedURLKey] = "http://updates.example/feed.json";
  b.values[UpdateFeed::publicKeyKey] = "ERERERERERERERERERERERERERERERERERERERERERE=";
  e.bundle = b;
  e.appHome = world.home.path();
  EXPECT_EQ(UpdaterController::make(e, {}, {}), nullptr);
  EXPECT_EQ(world.count("updates are off: the update feed http://updates.example/feed.json is neither https nor "
                        "loopback \u2014 refusing"),
            1u);
}
