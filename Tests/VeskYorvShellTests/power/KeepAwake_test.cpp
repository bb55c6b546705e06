/*
 * Checks the sleep setting at three levels: the pure decision from a mode and a power reading, the
 * JSON file that keeps the choice, and the controller that joins both to the system's assertions.
 * The controller tests drive two fakes they share with it, one for the battery and one that hands
 * out assertion ids and remembers which are still held. What gets compared is the state's line and
 * notes, the held assertions, the saved file and the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "../../PlatformTests/support/NamedPipe.hpp"
#include "power/KeepAwake.hpp"
#include "support/ShellWorld.hpp"

using namespace shell;
using Kind = PowerReading::Kind;

namespace {

TEST(KeepAwakePolicyTest, Decisions) {
  struct Row {
    KeepAwakeMode mode;
    PowerReading power;
    bool hold;
    std::string line;
  };
  // The floor is strict: with aboveFloor, 6% holds and 5% does not, while mains power holds even
  // at 1%. No battery holds but an unreadable one does not, so the two kinds must stay apart. With
  // never, even an unknown reading holds.
  const std::vector<Row> rows = {
      {KeepAwakeMode::never, {Kind::unknown, 0}, true, "Keeping this computer awake"},
      {KeepAwakeMode::normal, {Kind::onAC, 90}, false, "Sleeping normally"},
      {KeepAwakeMode::aboveFloor, {Kind::noBattery, 0}, true, "Keeping this computer awake \u2014 no battery"},
      {KeepAwakeMode::aboveFloor, {Kind::unknown, 0}, false, "Sleeping normally \u2014 could not read the battery"},
      {KeepAwakeMode::aboveFloor, {Kind::onAC, 1}, true, "Keeping this computer awake \u2014 plugged in"},
      {KeepAwakeMode::aboveFloor, {Kind::onBattery, 6}, true, "Keeping this computer awake \u2014 battery at 6%"},
      {KeepAwakeMode::aboveFloor, {Kind::onBattery, 5}, false, "Sleeping normally \u2014 battery at 5%"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(KeepAwakePolicy::decide(row.mode, row.power), (KeepAwakeState{row.hold, row.line}));
  }
  EXPECT_EQ(KeepAwakeModes::title(KeepAwakeMode::aboveFloor), "Never sleep above 5% battery");
}

TEST(KeepAwakePolicyTest, ReadingsFromThePowerService) {
  // The percentage is cut, not rounded: 2999 of 5000 is 59.98% and reads 59. Rounding would turn
  // 5.5% into 6 and keep the computer awake at the floor.
  EXPECT_EQ(KeepAwakePolicy::reading({{2, true, 2999, 5000}}, true, false), (PowerReading{Kind::onBattery, 59}));
  // The first entry has another leading number and the second a false flag, so both are passed
  // over; either would have read 100%. The third gives 10 of 40, which is 25.
  EXPECT_EQ(KeepAwakePolicy::reading({{1, true, 1, 1}, {2, false, 1, 1}, {2, true, 10, 40}}, false, false),
            (PowerReading{Kind::onAC, 25}));
  // A full charge of zero gives unknown instead of a division by zero. With no entries at all the
  // last argument decides: true gives unknown, false gives noBattery.
  EXPECT_EQ(KeepAwakePolicy::reading({{2, true, 10, 0}}, true, false), (PowerReading{Kind::unknown, 0}));
  EXPECT_EQ(KeepAwakePolicy::reading({}, false, true), (PowerReading{Kind::unknown, 0}));
  EXPECT_EQ(KeepAwakePolicy::reading({}, false, false), (PowerReading{Kind::noBattery, 0}));

  shelltest::ScratchFolder sys;
  sys.write("AC/type", "Mains\n");
  // A battery whose scope is Device belongs to a peripheral and must not count, or a desktop with
  // a wireless mouse would pass for a laptop. BAT0 has no scope file and counts; an absent folder
  // gives false.
  sys.write("hid-mouse/type", "Battery\n");
  sys.write("hid-mouse/scope", "Device\n");
  EXPECT_FALSE(KeepAwakePolicy::sysfsSystemBattery(sys.path()));
  sys.write("BAT0/type", "Battery\n");
  EXPECT_TRUE(KeepAwakePolicy::sysfsSystemBattery(sys.path()));
  EXPECT_FALSE(KeepAwakePolicy::sysfsSystemBattery(sys / "missing"));
}

TEST(KeepAwakeStoreTest, BothKeysOrTheWholeDefault) {
  const KeepAwakeSettings defaults{KeepAwakeMode::normal, true};
  EXPECT_EQ(KeepAwakeStore::decode(R"({"mode":"never","screen_on":false,"x":1})"),
            (KeepAwakeSettings{KeepAwakeMode::never, false}));
  EXPECT_EQ(KeepAwakeStore::decode(R"({"mode":"above-floor","screen_on":true})"),
            (KeepAwakeSettings{KeepAwakeMode::aboveFloor, true}));
  // One bad or absent key discards the good one too: {"mode":"never"} alone gives normal, not
  // never. The string "false" is no boolean. An extra key, such as x above, does no harm.
  for (const char* bad : {R"({"mode":"never"})", R"({"mode":"never","screen_on":"false"})",
                          R"({"mode":"sometimes","screen_on":false})", R"({"screen_on":false})", "[]", "nope"})
    EXPECT_EQ(KeepAwakeStore::decode(bad), defaults) << bad;
  EXPECT_EQ(KeepAwakeStore::encode({KeepAwakeMode::aboveFloor, false}),
            "{\n  \"mode\": \"above-floor\",\n  \"screen_on\": false\n}");
  shelltest::ScratchFolder root;
  EXPECT_EQ(KeepAwakeStore::load(root.path()), defaults);
  EXPECT_TRUE(KeepAwakeStore::forget(root.path()));
}

TEST(KeepAwakeStoreTest, ANamedPipeInPlaceOfTheFileLoadsTheDefaultAtOnceAndIsLogged) {
  shelltest::ShellWorld world;
  const std::string file = world.home / "state/keep-awake.json";
  std::filesystem::create_directories(world.home / "state");
  ASSERT_TRUE(testsupport::makeNamedPipe(file));
  // Both fields start unlike the default, so the comparison below fails if load never assigned its
  // result.
  KeepAwakeSettings loaded{KeepAwakeMode::never, false};
  // Opening a pipe for reading can block until someone writes, so the load runs under a time
  // limit.
  EXPECT_TRUE(testsupport::answersWithinASecond(file, [&] { loaded = KeepAwakeStore::load(world.home.path()); }));
  EXPECT_EQ(loaded, (KeepAwakeSettings{KeepAwakeMode::normal, true}));
  EXPECT_EQ(world.count("sleep setting: " + file + " is not a plain file; using the default setting"), 1u);
}

// Stands in for the battery. The callback carries no reading, so a test sets reading first and
// then calls changed, and only once watch has stored it: an empty std::function throws.
class FakePower : public PowerSource {
 public:
  PowerReading read() override { return reading; }
  bool watch(std::function<void()> changed) override {
    this->changed = std::move(changed);
    return watchable;
  }
  PowerReading reading{Kind::onAC, 100};
  bool watchable = true;
  std::function<void()> changed;
};

// Stands in for the system's assertion calls. created and released log each attempt, failed ones
// included; held has just the ids that were given and not yet let go.
class FakeAssertions : public PowerAssertions {
 public:
  std::expected<std::uint32_t, std::int32_t> create(const std::string& type, const std::string& name) override {
    created.push_back(type + " / " + name);
    if (refuse == type) return std::unexpected(std::int32_t{-5});
    held.insert(next);
    return next++;
  }
  std::int32_t release(std::uint32_t id) override {
    released.push_back(id);
    if (stuck.contains(id)) return 13;
    held.erase(id);
    return 0;
  }
  std::vector<std::string> created;
  std::vector<std::uint32_t> released;
  std::set<std::uint32_t> held, stuck;
  // Above 2147483647, the largest signed 32-bit value, so an id squeezed through a signed integer
  // would no longer match the number expected in the log.
  std::uint32_t next = 4000000000u;
  std::string refuse;
};

class KeepAwakeControllerTest : public ::testing::Test {
 protected:
  shelltest::ShellWorld world;
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeAssertions> assertions = std::make_shared<FakeAssertions>();
  std::vector<KeepAwakeState> reported;
  // Listener, watch, then evaluation: the first state must already know whether the battery is
  // watched. A test that needs watchable or refuse changed from the start sets it before this
  // call. learnWhatWorks is left out, which keeps its trial requests out of created.
  std::unique_ptr<KeepAwakeController> make() {
    auto c = std::make_unique<KeepAwakeController>(world.home.path(), power, assertions);
    c->onChange = [this](const KeepAwakeSettings&, const KeepAwakeState& s) { reported.push_back(s); };
    c->watchPower();
    c->reevaluate();
    return c;
  }
};

TEST_F(KeepAwakeControllerTest, TheDisplaySwitchTradesAssertions) {
  auto c = make();
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally"}));
  c->select(KeepAwakeMode::never);
  EXPECT_EQ(c->state(), (KeepAwakeState{true, "Keeping this computer awake"}));
  EXPECT_EQ(assertions->created, (std::vector<std::string>{
                                     "PreventUserIdleSystemSleep / Ombrel Viraro: Sleep setting is Never sleep",
                                     "PreventUserIdleDisplaySleep / Ombrel Viraro: Sleep setting is Never sleep"}));
  c->setScreenOn(false);
  // The switch gives back both assertions and asks for the system one again, rather than dropping
  // just the display's: 2 released, 2 + 1 created, 1 held.
  EXPECT_EQ(assertions->released.size(), 2u);
  EXPECT_EQ(assertions->created.size(), 3u);
  EXPECT_EQ(assertions->created.back(), "PreventUserIdleSystemSleep / Ombrel Viraro: Sleep setting is Never sleep");
  EXPECT_EQ(assertions->held.size(), 1u);
  c->setScreenOn(true);
  EXPECT_EQ(assertions->held.size(), 2u);
  EXPECT_EQ(world.home.read("state/keep-awake.json"), "{\n  \"mode\": \"never\",\n  \"screen_on\": true\n}");
}

TEST_F(KeepAwakeControllerTest, AFailedReleaseIsRetriedAndSaidPlainly) {
  auto c = make();
  c->select(KeepAwakeMode::never);
  // The ids given are 4000000000 for the system and 4000000001 for the display; next is now
  // 4000000002, so this sticks the display's.
  assertions->stuck = {assertions->next - 1};
  c->select(KeepAwakeMode::normal);
  // The state tells what is in force, not what was chosen: one assertion is still held, so hold
  // stays true although the mode is normal.
  EXPECT_EQ(c->state(), (KeepAwakeState{true, "Could not let this computer sleep \u2014 quit Ombrel Viraro to release it",
                                        {"Not in effect: this computer is still kept awake. Quit Ombrel Viraro to let "
                                         "it sleep."}}));
  EXPECT_EQ(world.count("sleep setting: assertion 4000000001 not released (13); will retry"), 1u);
  assertions->stuck.clear();
  // The reading is the same as before; the event alone brings the next evaluation, which tries the
  // release again.
  power->changed();
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally"}));
  EXPECT_TRUE(assertions->held.empty());
}

// A refused system assertion keeps nothing and says so; a refused display
// assertion costs only the screen: this computer is still kept awake, and
// the screen's switch says it cannot take effect.
TEST_F(KeepAwakeControllerTest, ARefusedAssertionIsSaidWhereItsChoiceIs) {
  assertions->refuse = "PreventUserIdleSystemSleep";
  auto c = make();
  c->select(KeepAwakeMode::never);
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Could not keep this computer awake", {KeepAwakeNotes::cannotStayAwake}}));
  EXPECT_TRUE(assertions->held.empty());
  EXPECT_EQ(world.count("sleep setting: PreventUserIdleSystemSleep assertion refused (-5)"), 1u);
  // Back to Sleep normally, the menu still says what Never sleep met.
  c->select(KeepAwakeMode::normal);
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally", {KeepAwakeNotes::cannotStayAwake}}));

  assertions->refuse = "PreventUserIdleDisplaySleep";
  c->select(KeepAwakeMode::never);
  // The system assertion now succeeds, which clears the earlier note; the display's refusal goes
  // into a member of its own.
  EXPECT_EQ(c->state(), (KeepAwakeState{true, "Keeping this computer awake", {}, KeepAwakeNotes::cannotKeepScreen}));
  EXPECT_EQ(assertions->held.size(), 1u);
  EXPECT_EQ(world.count("sleep setting: PreventUserIdleDisplaySleep assertion refused (-5)"), 1u);
}

// Before any choice, what the session gives is asked once, each assertion
// taken and let go at once, and what it refused is said from the start.
TEST_F(KeepAwakeControllerTest, WhatCannotTakeEffectIsSaidBeforeAnyChoice) {
  const struct Row {
    const char* name;
    const char* refused;
    KeepAwakeState state;
  } rows[] = {
      {"everything given", "", {false, "Sleeping normally"}},
      {"no system assertion", "PreventUserIdleSystemSleep",
       {false, "Sleeping normally", {KeepAwakeNotes::cannotStayAwake}}},
      {"no display assertion", "PreventUserIdleDisplaySleep",
       {false, "Sleeping normally", {}, KeepAwakeNotes::cannotKeepScreen}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    assertions = std::make_shared<FakeAssertions>();
    assertions->refuse = row.refused;
    auto c = std::make_unique<KeepAwakeController>(world.home.path(), power, assertions);
    c->watchPower();
    // Asked before the evaluation so that the first state already carries the notes. make() has no
    // such call, so the controller is built by hand here.
    c->learnWhatWorks();
    c->reevaluate();
    EXPECT_EQ(c->state(), row.state);
    // Two requests in every row: a refusal does not stop the other type from being tried, and the
    // evaluation asks for nothing more.
    EXPECT_EQ(assertions->created.size(), 2u);
    EXPECT_TRUE(assertions->held.empty()) << "an assertion asked about was kept";
  }
}

TEST_F(KeepAwakeControllerTest, BatteryChangesReevaluateAboveTheFloor) {
  power->reading = {Kind::onBattery, 6};
  auto c = make();
  c->select(KeepAwakeMode::aboveFloor);
  EXPECT_TRUE(c->state().hold);
  power->reading = {Kind::onBattery, 5};
  power->changed();
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally \u2014 battery at 5%"}));
  EXPECT_TRUE(assertions->held.empty());
  // Watched, but the battery cannot be read: the choice is not in effect.
  power->reading = {Kind::unknown, 0};
  power->changed();
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally \u2014 could not read the battery",
                                        {KeepAwakeNotes::unread}}));
  // Whatever is chosen, the menu says that above the floor cannot take
  // effect while the battery cannot be read.
  c->select(KeepAwakeMode::never);
  EXPECT_EQ(c->state(), (KeepAwakeState{true, "Keeping this computer awake", {KeepAwakeNotes::unread}}));
  power->reading = {Kind::onAC, 80};
  power->changed();
  EXPECT_EQ(c->state(), (KeepAwakeState{true, "Keeping this computer awake"}));
}

// Without a watch of the battery, above the floor cannot take effect: the
// menu says so from the start and after every choice, beside what the
// system refuses, whichever choice is checked.
TEST_F(KeepAwakeControllerTest, WithoutAWatchAboveTheFloorIsFlaggedWhateverIsChosen) {
  power->watchable = false;
  auto c = make();
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally", {KeepAwakeNotes::unwatched}}));
  c->select(KeepAwakeMode::aboveFloor);
  // The fake still reads plugged in at 100%, yet aboveFloor does not hold: without change events a
  // hold could outlast the charge it was based on.
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally \u2014 could not read the battery",
                                        {KeepAwakeNotes::unwatched}}));
  EXPECT_EQ(world.count("sleep setting: cannot watch the power source; \"above 5%\" will let this computer sleep"), 1u);
  c->select(KeepAwakeMode::normal);
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally", {KeepAwakeNotes::unwatched}}));
  c->select(KeepAwakeMode::never);
  EXPECT_EQ(c->state(), (KeepAwakeState{true, "Keeping this computer awake", {KeepAwakeNotes::unwatched}}));

  // A system that will not keep this computer awake either: one sentence
  // names both awake choices.
  c->select(KeepAwakeMode::normal);
  // Choosing normal first let go of what never had been holding, so the next never has to ask
  // again and meets the refusal.
  assertions->refuse = "PreventUserIdleSystemSleep";
  c->select(KeepAwakeMode::never);
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Could not keep this computer awake", {KeepAwakeNotes::cannotStayAwake}}));
  c->select(KeepAwakeMode::normal);
  EXPECT_EQ(c->state(), (KeepAwakeState{false, "Sleeping normally", {KeepAwakeNotes::cannotStayAwake}}));
}

TEST_F(KeepAwakeControllerTest, TheSameChoiceIsStillWrittenAndAFailedSaveIsShown) {
  auto c = make();
  c->select(KeepAwakeMode::normal);
  EXPECT_TRUE(std::filesystem::exists(world.home / "state/keep-awake.json"));
  std::filesystem::remove(world.home / "state/keep-awake.json");
  c->select(KeepAwakeMode::normal);
  EXPECT_TRUE(std::filesystem::exists(world.home / "state/keep-awake.json"));
  EXPECT_EQ(world.count("sleep setting: normal, screen on true"), 2u);

  // A folder in place of the file cannot be replaced.
  std::filesystem::remove(world.home / "state/keep-awake.json");
  // Writing x inside makes keep-awake.json a folder that is not empty, which a file cannot replace
  // and a plain remove cannot delete. The choice still takes effect for this run.
  world.home.write("state/keep-awake.json/x", "");
  c->select(KeepAwakeMode::never);
  EXPECT_EQ(c->state().line, "Keeping this computer awake (not saved; resets at quit)");
  EXPECT_EQ(world.count("could not write " + (world.home / "state/keep-awake.json") +
                        "; could not remove the old one either"),
            1u);
}

}  // namespace
