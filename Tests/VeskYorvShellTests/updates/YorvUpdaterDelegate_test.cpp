#include "updates/YorvUpdaterDelegate.hpp"

#include "support/ShellWorld.hpp"

#include <gtest/gtest.h>

using namespace shell;

namespace {

// The delegate with a scripted seam, a manual background executor and
// recorded outputs.
struct DelegateWorld {
  explicit DelegateWorld(std::vector<UpdateSeam::Outcome> stops = {}) : stopAnswers(std::move(stops)) {
    YorvUpdaterDelegate::Ports p;
    p.stop = [this](const std::string& reason) {
      reasons.push_back(reason);
      auto answer = stopAnswers.empty() ? UpdateSeam::Outcome("runtime held and the helper exited (postgres=ready)")
                                        : stopAnswers.front();
      if (!stopAnswers.empty()) stopAnswers.erase(stopAnswers.begin());
      return answer;
    };
    p.release = [this] {
      ++releases;
      return UpdateSeam::Outcome("released");
    };
    p.background = background;
    p.announce = [this](const std::string& v) { announced.push_back(v); };
    p.presentAlert = [this](const std::string& title, const std::string& text) { alerts.push_back(title + "|" + text); };
    p.launch = [this] { return launch; };
    p.standardError = [this](const std::string& text) { stderrText += text; };
    delegate = std::make_unique<YorvUpdaterDelegate>(p);
  }

  shelltest::ShellWorld world;
  std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
  std::vector<UpdateSeam::Outcome> stopAnswers;
  std::vector<std::string> reasons, announced, alerts;
  std::string stderrText;
  int releases = 0;
  FatalNotice::Launch launch{{"/opt/Ombrel Viraro.app/Contents/MacOS/VeskYorvShell"}, false, true, false};
  std::unique_ptr<YorvUpdaterDelegate> delegate;
};

}  // namespace

TEST(YorvUpdaterDelegateTest, TheSameVersionFoundTwiceIsAnnouncedOnce) {
  DelegateWorld w;
  w.delegate->didFindValidUpdate("1.4", "9");
  w.delegate->didFindValidUpdate("1.4", "9");
  EXPECT_EQ(w.announced, std::vector<std::string>{"1.4"});
  EXPECT_EQ(w.world.count("update: 1.4 (build 9) is ready to install"), 2u);
  EXPECT_EQ(w.world.count("update: 1.4 was already announced \u2014 no second notification"), 1u);
}

TEST(YorvUpdaterDelegateTest, InstallAndRelaunchInOneCycleHoldOnceAndASuccessfulCycleKeepsTheHold) {
  DelegateWorld w;
  w.delegate->willInstallUpdate("1.4", "9");
  w.delegate->willRelaunchApplication();
  EXPECT_EQ(w.reasons, std::vector<std::string>{"an update to build 9"});
  EXPECT_TRUE(w.delegate->shouldRelaunchApplication());
  w.delegate->didFinishUpdateCycle(std::nullopt);
  w.background->runPending();
  EXPECT_EQ(w.releases, 0);
  EXPECT_FALSE(w.delegate->gate().latch.prepared);
  EXPECT_EQ(w.world.count("update: installing 1.4 (build 9)"), 1u);
  EXPECT_EQ(w.world.count("update: runtime held and the helper exited (postgres=ready)"), 1u);
  EXPECT_EQ(w.world.count("update: cycle finished"), 1u);
  // A relaunch callback alone holds for the relaunch.
  w.delegate->willRelaunchApplication();
  EXPECT_EQ(w.reasons.back(), "a relaunch into the new build");
}

TEST(YorvUpdaterDelegateTest, AFailedHoldRefusesTheRelaunchWithAnAlertOnlyForAnOrdinaryLaunch) {
  const std::string failure = "the helper refused to stop: a backup is running";
  struct Row {
    const char* what;
    FatalNotice::Launch launch;
    bool alert;
  };
  const std::string exe = "/opt/Ombrel Viraro.app/Contents/MacOS/VeskYorvShell";
  const Row rows[] = {
      {"ordinary", {{exe}, false, true, false}, true},
      {"terminal", {{exe}, true, true, false}, false},
      {"-- argument", {{exe, "--verbose"}, false, true, false}, false},
      {"outside the bundle", {{exe}, false, false, false}, false},
      {"app-home override", {{exe}, false, true, true}, false},
  };
  for (const auto& r : rows) {
    DelegateWorld w({std::unexpected(failure)});
    w.launch = r.launch;
    w.delegate->willInstallUpdate("1.4", "9");
    EXPECT_EQ(w.delegate->gate().seamFailed, failure);
    EXPECT_FALSE(w.delegate->shouldRelaunchApplication()) << r.what;
    const std::string refusal = UpdateRelaunchNotice::refusal(failure);
    EXPECT_EQ(w.stderrText, refusal + "\n") << r.what;
    EXPECT_EQ(w.alerts.size(), r.alert ? 1u : 0u) << r.what;
    if (r.alert) {
      EXPECT_EQ(w.alerts[0], UpdateRelaunchNotice::title() + "|" + refusal);
    }
    EXPECT_EQ(w.world.count("update: THE RUNTIME WAS NOT STOPPED \u2014 " + failure), 1u) << r.what;
    EXPECT_EQ(w.world.count("update: refusing the automatic relaunch \u2014 " + failure), 1u) << r.what;
  }
}

TEST(YorvUpdaterDelegateTest, AnAbortedCycleReleasesInTheBackgroundAndTheNextCycleHoldsAgain) {
  DelegateWorld w({std::unexpected(std::string("the helper could not be stopped: the helper did not reply within 60s"))});
  w.delegate->willInstallUpdate("1.4", "9");
  w.delegate->didAbortWithError("the download failed");
  EXPECT_EQ(w.releases, 0);  // not on the calling queue
  EXPECT_EQ(w.background->runPending(), 1u);
  EXPECT_EQ(w.releases, 1);
  EXPECT_EQ(w.world.count("update: aborted \u2014 the download failed"), 1u);
  EXPECT_EQ(w.world.count("update: clearing the seam refusal at abort \u2014 the next attempt stops the runtime again"),
            1u);
  EXPECT_FALSE(w.delegate->gate().seamFailed);
  w.delegate->didFinishUpdateCycle(std::string("the download failed"));
  EXPECT_EQ(w.background->runPending(), 1u);
  EXPECT_EQ(w.world.count("update: cycle finished with an error \u2014 the download failed"), 1u);
  // The refusal was cleared at the abort: the cycle end has nothing to clear.
  EXPECT_EQ(w.world.count("update: clearing the seam refusal at cycle end \u2014 the next attempt stops the runtime again"),
            0u);

  w.delegate->willInstallUpdate("1.4", "9");
  EXPECT_EQ(w.reasons.size(), 2u);
  EXPECT_FALSE(w.delegate->gate().seamFailed);
  EXPECT_TRUE(w.delegate->shouldRelaunchApplication());
}
