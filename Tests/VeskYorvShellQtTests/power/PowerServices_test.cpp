#include <gtest/gtest.h>

#include <algorithm>

#include <QDBusConnection>

#include "../../VeskYorvShellTests/support/ShellWorld.hpp"
#include "power/KeepAwake.hpp"
#include "status/StatusMenuPlan.hpp"
#include "qt/power/SessionPowerAssertions.hpp"
#include "qt/power/UPowerSource.hpp"
#include "support/QtTestSupport.hpp"

using namespace shell;

namespace {

const std::string kNeverName = "Ombrel Viraro|Ombrel Viraro: Sleep setting is Never sleep|block";

class PowerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    services.emplace(YORV_POWER_SERVICES, std::vector<std::string>{},
                     std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                              "DBUS_SESSION_BUS_ADDRESS=" + session.address()});
    ASSERT_TRUE(services->waitFor("ready"));
    auto system = bus.connection();
    ASSERT_TRUE(system.isConnected());
    controller = std::make_unique<KeepAwakeController>(
        world.home.path(), std::make_shared<qt::UPowerSource>(system, world.home / "no-sysfs"),
        std::make_shared<qt::SessionPowerAssertions>(system, session.connection()));
    controller->watchPower();
    controller->reevaluate();
  }
  void TearDown() override {
    controller.reset();
    if (services) services->stop();
  }
  bool lineIs(const std::string& line) {
    return shellqt::pumpUntil([&] { return controller->state().line == line; });
  }

  shelltest::ShellWorld world;
  shellqt::PrivateBus bus;      // stands in for the system bus
  shellqt::PrivateBus session;  // the session bus of this test
  std::optional<shellqt::ChildProgram> services;
  std::unique_ptr<KeepAwakeController> controller;
};

TEST_F(PowerServicesTest, NeverHoldsTheInhibitorAndACookieAndScreenOffKeepsOnlyTheInhibitor) {
  ASSERT_TRUE(controller->watching());
  controller->select(KeepAwakeMode::never);
  EXPECT_EQ(controller->state(), (KeepAwakeState{true, "Keeping this computer awake"}));
  EXPECT_EQ(services->waitFor("inhibit "), "inhibit sleep:idle|" + kNeverName);
  EXPECT_EQ(services->waitFor("screensaver inhibit "), "screensaver inhibit 101 Ombrel Viraro");

  controller->setScreenOn(false);
  // Both let go, then the system assertion alone again. The inhibitor's pipe
  // and the two buses are separate channels to the services, so its release
  // may be seen before or after either call; the screen saver's release is
  // answered before the inhibitor is asked for again.
  const auto seen = services->waitForEach({"released", "screensaver uninhibit", "inhibit "});
  ASSERT_EQ(seen.size(), 3u);
  const auto at = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) - seen.begin(); };
  EXPECT_LT(at("released 1"), 3);
  EXPECT_LT(at("screensaver uninhibit 101"), at("inhibit sleep:idle|" + kNeverName));
  EXPECT_LT(at("inhibit sleep:idle|" + kNeverName), 3);
  EXPECT_EQ(controller->assertions().size(), 1u);
  // The second inhibitor stays held.
  EXPECT_FALSE(services->waitFor("released", 0.3));
  EXPECT_FALSE(services->waitFor("screensaver inhibit", 0.1));
}

TEST_F(PowerServicesTest, BatteryChangesArriveThroughPropertiesChanged) {
  controller->select(KeepAwakeMode::aboveFloor);
  EXPECT_EQ(controller->state().line, "Keeping this computer awake \u2014 plugged in");
  services->send("on-battery true");
  EXPECT_TRUE(lineIs("Keeping this computer awake \u2014 battery at 50%"));
  services->send("battery 6 100");
  EXPECT_TRUE(lineIs("Keeping this computer awake \u2014 battery at 6%"));
  services->send("battery 5 100");
  EXPECT_TRUE(lineIs("Sleeping normally \u2014 battery at 5%"));
  EXPECT_FALSE(controller->state().hold);
  EXPECT_TRUE(services->waitFor("released"));
  services->send("battery 2999 5000");
  EXPECT_TRUE(lineIs("Keeping this computer awake \u2014 battery at 59%"));
}

// The sleep menu as the tray shows it for the controller's state: its
// disabled lines under the three choices.
std::vector<std::string> sleepNotes(const KeepAwakeController& controller) {
  std::vector<std::string> notes;
  StatusItemModel model;
  model.glyph = YorvGlyph::ready;
  for (const auto& entry : StatusMenuPlan::entries("Ombrel Viraro", model, HealthReading::checking(),
                                                   StatusMenuPlan::Sleep{controller.settings(), controller.state()},
                                                   std::nullopt))
    if (entry.kind == StatusMenuEntry::Kind::row && entry.row.title == "Sleep")
      for (const auto& child : entry.row.children)
        if (child.kind == StatusMenuEntry::Kind::text) notes.push_back(child.title);
  return notes;
}

// logind refuses the inhibitor: Never sleep is not in effect, and the Sleep
// menu says so under the choices until a later choice takes effect.
TEST_F(PowerServicesTest, ARefusedInhibitorIsSaidInTheSleepMenu) {
  services->send("refuse-inhibit true");
  ASSERT_TRUE(services->waitFor("refuse-inhibit true"));
  controller->select(KeepAwakeMode::never);
  EXPECT_TRUE(services->waitFor("inhibit refused"));
  EXPECT_EQ(controller->state(),
            (KeepAwakeState{false, "Could not keep this computer awake", {KeepAwakeNotes::cannotStayAwake}}));
  EXPECT_TRUE(controller->assertions().empty());
  EXPECT_EQ(sleepNotes(*controller), (std::vector<std::string>{"Never sleep and Never sleep above 5% battery cannot take",
                                                               "effect here: the system would not keep this computer",
                                                               "awake."}));
  EXPECT_EQ(world.count("sleep setting: PreventUserIdleSystemSleep assertion refused (-1)"), 1u);

  services->send("refuse-inhibit false");
  ASSERT_TRUE(services->waitFor("refuse-inhibit false"));
  controller->select(KeepAwakeMode::never);
  EXPECT_EQ(controller->state(), (KeepAwakeState{true, "Keeping this computer awake"}));
  EXPECT_EQ(services->waitFor("inhibit "), "inhibit sleep:idle|" + kNeverName);
  EXPECT_TRUE(sleepNotes(*controller).empty());
}

// The services refuse both assertions from the start: before any choice the
// Sleep menu says that Never sleep cannot take effect here, and that the
// screen cannot be kept on, and what was asked was let go at once.
TEST_F(PowerServicesTest, WhatTheServicesRefuseIsSaidBeforeAnyChoice) {
  const auto refuse = [&](bool refused) {
    for (const std::string verb : {"refuse-inhibit", "refuse-screensaver"}) {
      const std::string line = verb + (refused ? " true" : " false");
      services->send(line);
      ASSERT_TRUE(services->waitFor(line));
    }
  };
  // A controller started as the app starts it.
  const auto started = [&] {
    auto fresh = std::make_unique<KeepAwakeController>(
        world.home.path(), std::make_shared<qt::UPowerSource>(bus.connection(), world.home / "no-sysfs"),
        std::make_shared<qt::SessionPowerAssertions>(bus.connection(), session.connection()));
    fresh->watchPower();
    fresh->learnWhatWorks();
    fresh->reevaluate();
    return fresh;
  };

  refuse(true);
  const auto refused = started();
  EXPECT_TRUE(services->waitFor("inhibit refused"));
  EXPECT_TRUE(services->waitFor("screensaver refused"));
  EXPECT_EQ(refused->settings().mode, KeepAwakeMode::normal);
  EXPECT_TRUE(refused->settings().screenOn);
  EXPECT_EQ(sleepNotes(*refused),
            (std::vector<std::string>{"Never sleep and Never sleep above 5% battery cannot take",
                                      "effect here: the system would not keep this computer", "awake.",
                                      "Not in effect here: no screen saver of this session",
                                      "would keep the screen on, so it sleeps and locks as", "usual."}));

  // Once the services give both, a fresh start says nothing, and nothing
  // asked about at the start is still held.
  refuse(false);
  const auto given = started();
  const auto seen = services->waitForEach({"inhibit ", "released", "screensaver inhibit", "screensaver uninhibit"});
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(sleepNotes(*given).empty());
}

TEST(PowerWithoutSystemBusTest, KeepAwakeSaysItIsUnavailable) {
  shelltest::ShellWorld world;
  shellqt::PrivateBus session;
  auto none = QDBusConnection::connectToBus(QString("unix:path=/nonexistent/yorv-bus"), "yorv-no-system-bus");
  ASSERT_FALSE(none.isConnected());
  KeepAwakeController controller(world.home.path(), std::make_shared<qt::UPowerSource>(none),
                                 std::make_shared<qt::SessionPowerAssertions>(none, session.connection()));
  controller.watchPower();
  controller.reevaluate();
  EXPECT_EQ(world.count("sleep setting: cannot watch the power source; \"above 5%\" will let this computer sleep"), 1u);
  // Before any choice, the menu says that above the floor cannot take effect.
  const std::vector<std::string> unwatched{"Never sleep above 5% battery cannot take effect here:",
                                           "the battery cannot be watched, so this computer sleeps", "as usual."};
  EXPECT_EQ(sleepNotes(controller), unwatched);
  controller.select(KeepAwakeMode::aboveFloor);
  EXPECT_EQ(controller.state().line, "Sleeping normally \u2014 could not read the battery");
  EXPECT_EQ(sleepNotes(controller), unwatched);
  controller.select(KeepAwakeMode::never);
  EXPECT_EQ(controller.state(),
            (KeepAwakeState{false, "Could not keep this computer awake", {KeepAwakeNotes::cannotStayAwake}}));
  EXPECT_EQ(world.count("sleep setting: PreventUserIdleSystemSleep assertion refused (-1)"), 1u);
  QDBusConnection::disconnectFromBus("yorv-no-system-bus");
}

}  // namespace
