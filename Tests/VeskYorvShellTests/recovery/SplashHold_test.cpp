// Whether a status answer is a normal start, which keeps the splash up.
#include "recovery/SplashHold.hpp"

#include "product/ShellBuild.hpp"
#include "recovery/RecoveryStatus.hpp"

#include "YorvResponse.hpp"

#include <gtest/gtest.h>

using namespace shell;
using namespace recoverytest;
using yorv::YorvHealth;
using yorv::YorvLibraryMode;
using yorv::YorvPhase;
using yorv::YorvRole;

namespace {

// A status with nothing wrong in it, so that each test below can spoil a single thing and know
// what caused the answer.
yorv::YorvStatus readyStatus(const std::string& build) {
  auto s = status(YorvPhase::ready, YorvLibraryMode::managed,
                  {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::web, YorvHealth::ready)});
  s.helperBuild = build;
  return s;
}

TEST(SplashHold, ANormalStartIsOnItsWayToTheLibraryPage) {
  EXPECT_TRUE(SplashHold::isNormalStart(readyStatus("42"), true));
  // With false as the second argument, even a fully ready status is not a normal start.
  EXPECT_FALSE(SplashHold::isNormalStart(readyStatus("42"), false));
  // The phase decides by itself here: both services still read ready.
  for (auto phase : {YorvPhase::stopping, YorvPhase::stopped, YorvPhase::failed, YorvPhase::heldForUpdate}) {
    auto s = readyStatus("42");
    s.phase = phase;
    EXPECT_FALSE(SplashHold::isNormalStart(s, true));
  }
  auto starting = status(YorvPhase::starting, YorvLibraryMode::managed,
                         {service(YorvRole::postgres, YorvHealth::starting)});
  EXPECT_TRUE(SplashHold::isNormalStart(starting, true));
  auto failedLane = status(YorvPhase::ready, YorvLibraryMode::managed,
                           {service(YorvRole::postgres, YorvHealth::ready), service(YorvRole::web, YorvHealth::failed)});
  failedLane.services[1].lane.nextTry = yorv::YorvDate{1};  // retrying, so not trouble yet
  // A planned next try does not excuse the failed lane; the start no longer counts as normal.
  EXPECT_FALSE(SplashHold::isNormalStart(failedLane, true));
  // A ready phase without any services is not enough to go by.
  auto noServices = status(YorvPhase::ready, YorvLibraryMode::managed, {});
  EXPECT_FALSE(SplashHold::isNormalStart(noServices, true));

  // This overload takes the whole answer and works out the build match itself. A helper build of
  // "unknown" passes whatever number this shell has.
  yorv::YorvResponse reply;
  reply.ok = true;
  reply.status = readyStatus("unknown");
  EXPECT_TRUE(SplashHold::isNormalStart(std::expected<yorv::YorvResponse, std::string>(reply)));
  reply.status->helperBuild = "not-this-build-0";
  // The expected value is computed because a shell whose own number is "unknown" accepts any
  // helper build, while a numbered one refuses this text.
  EXPECT_EQ(SplashHold::isNormalStart(std::expected<yorv::YorvResponse, std::string>(reply)),
            ShellBuild::number() == "unknown");
  // An answer that is not ok is refused although its status would pass, and so is an error in
  // place of an answer.
  reply.ok = false;
  reply.status = readyStatus("unknown");
  EXPECT_FALSE(SplashHold::isNormalStart(std::expected<yorv::YorvResponse, std::string>(reply)));
  EXPECT_FALSE(SplashHold::isNormalStart(std::unexpected(std::string("The helper did not answer."))));
}

}  // namespace
