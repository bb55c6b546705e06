/*
 * Drives UpdateSeam through the two steps that stop the helper before the bundle may be replaced,
 * and through the release of the hold afterwards. Each test scripts the replies of a FakeHelper,
 * connects a HelperClient to it with no service manager, and checks the sentence that comes back,
 * the requests that arrived or the log. The order is the point: "shutdown" goes out only after
 * "prepare.update" has come back as held, and "update.release" goes out only for the purpose the
 * same seam still has in flight.
 */
#include "helperclient/UpdateSeam.hpp"
#include "support/FakeHelper.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace shell;
using shelltest::FakeHelper;
using yorv::YorvHoldPurpose;

namespace {

// One second for each bound lets the rows with a surviving helper fail quickly. The shutdown value
// also shows up in a message expected below, "no reply on its socket within 1s".
UpdateSeam::Timings shortTimings() {
  UpdateSeam::Timings t;
  t.shutdown = 1.0;
  t.watch = 1.0;
  return t;
}

// The first reply for tests that must get past "prepare.update": this phase is what lets the seam
// go on to "shutdown". It is spliced into the JSON list in front of the reply to "shutdown".
const char* held = R"({"ok": true, "phase": "held-for-update"})";

}  // namespace

TEST(UpdateSeamTest, ARuntimeThatIsNotHeldFailsAndShutdownIsNotSent) {
  UpdateSeam seam;
  FakeHelper fake(R"([{"ok": true, "phase": "ready"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  auto r = seam.stopForReplacement(client, "an update", YorvHoldPurpose::update);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "the runtime is ready after prepare.update \u2014 it was not held, so nothing may replace the bundle yet");
  // An ok reply is not enough: the phase "ready" stops the sequence after this one request.
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"prepare.update"});
  // The purpose stays in flight although the stop failed, so a later release for it is still sent
  // to the helper.
  EXPECT_EQ(seam.inFlight(), YorvHoldPurpose::update);
}

TEST(UpdateSeamTest, RefusalsAndTransportFailuresGiveTheirSentences) {
  UpdateSeam seam;
  // One reply for each of the three calls below, in order. The second says ok but carries no
  // phase, and that too reads as a refusal, with "no reason given". The third is stopped by the
  // version check, so it gets the "could not be stopped" sentence instead.
  FakeHelper fake(R"([{"ok": false, "error": "a backup is running"}, {"ok": true}, {"v": 8, "ok": true}])");
  HelperClient client(HelperClient::noManager, fake.target());
  EXPECT_EQ(seam.stopForReplacement(client, "an export", YorvHoldPurpose::exportLibrary).error(),
            "the helper refused to stop: a backup is running");
  EXPECT_EQ(seam.stopForReplacement(client, "an export", YorvHoldPurpose::exportLibrary).error(),
            "the helper refused to stop: no reason given");
  EXPECT_EQ(seam.stopForReplacement(client, "an export", YorvHoldPurpose::exportLibrary).error(),
            "the helper could not be stopped: " + yorv::YorvWire::incompatible(8));
}

TEST(UpdateSeamTest, AHelperThatDiesBeforeAnsweringShutdownCountsAsExited) {
  UpdateSeam seam;
  // The fake ends on the second request without replying. The client then reports an unreachable
  // helper, which the seam turns into success, keeping the client's sentence in the parentheses.
  FakeHelper fake(std::string("[") + held + R"(, {"exit": true}])");
  HelperClient client(HelperClient::noManager, fake.target());
  auto start = std::chrono::steady_clock::now();
  auto r = seam.stopForReplacement(client, "an update", YorvHoldPurpose::update);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "runtime held; the helper exited without answering (cannot reach the helper on its socket; no user "
                "service manager runs, and this app starts the helper itself)");
  // These are the default timings, so the bound shows that the seam returns soon after the exit.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_NE(fake.logText().find("update seam: runtime held for an update (postgres=starting); helper build 7 pid " +
                                std::to_string(fake.pid()) + "\n"),
            std::string::npos);
}

TEST(UpdateSeamTest, AHelperThatStaysAliveFailsNamingItsPidWhetherItAnsweredOrNot) {
  UpdateSeam seam(shortTimings());
  struct Row {
    std::string shutdownStep;
    std::string named;  // what the failure names in its parentheses
  };
  // The 5 s delay outlasts the 1 s shutdown bound, so the first row gets no answer at all. The
  // other two are answered, one agreeing and one refusing, yet all three must fail because the
  // process still runs.
  const Row rows[] = {
      {R"({"delay": 5})", "no reply on its socket within 1s"},
      {R"({"ok": true})", "the helper answered but is still running"},
      {R"({"ok": false, "error": "not now"})", "not now"},
  };
  // The seam is shared by the rows while the fake is new for each: a purpose left in flight by one
  // row does not keep the next stop from starting.
  for (const auto& r : rows) {
    FakeHelper fake(std::string("[") + held + ", " + r.shutdownStep + "]");
    HelperClient client(HelperClient::noManager, fake.target());
    auto result = seam.stopForReplacement(client, "an update", YorvHoldPurpose::update);
    ASSERT_FALSE(result.has_value()) << r.shutdownStep;
    EXPECT_EQ(result.error(), "the helper (pid " + std::to_string(fake.pid()) +
                                  ") did not confirm its exit and is still running (" + r.named +
                                  "), so nothing may replace the bundle yet");
    EXPECT_EQ(fake.requests(), (std::vector<std::string>{"prepare.update", "shutdown"}));
  }
}

TEST(UpdateSeamTest, OnlyTheHoldThisProcessPlacedIsReleasedAndOnlyOnce) {
  UpdateSeam seam;
  FakeHelper fake(R"([{"ok": true, "phase": "ready"}, {"ok": false, "error": "another shell holds it"}])");
  HelperClient client(HelperClient::noManager, fake.target());
  // This stop fails, since "ready" is not held, but it still leaves the export purpose in flight,
  // which the release below needs.
  seam.stopForReplacement(client, "an export", YorvHoldPurpose::exportLibrary);
  // A purpose other than the one in flight counts as released without a request, as the unchanged
  // list shows.
  EXPECT_TRUE(seam.release(client, YorvHoldPurpose::update).has_value());
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"prepare.update"});
  auto released = seam.release(client, YorvHoldPurpose::exportLibrary);
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error(), "another shell holds it");
  EXPECT_NE(fake.logText().find("hold for export: released, ok=false (another shell holds it)\n"), std::string::npos);
  // Even a refused release clears the purpose. The next call therefore succeeds without sending
  // anything, and the list ends with a single "update.release".
  EXPECT_FALSE(seam.inFlight().has_value());
  EXPECT_TRUE(seam.release(client, YorvHoldPurpose::exportLibrary).has_value());
  EXPECT_EQ(fake.requests(), (std::vector<std::string>{"prepare.update", "update.release"}));
}
