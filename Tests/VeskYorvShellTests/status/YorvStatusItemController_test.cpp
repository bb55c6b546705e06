/*
 * Runs a YorvStatusItemController against a recording port and a hand-set time, and checks what it
 * draws, logs, posts and passes on. Models, poll outcomes, health readings and keep-awake states
 * go in; glyphs, menus, copied text and quits arrive at SicFakePort, the rest in SicWorld's lists.
 * Making the controller already draws once, so glyph and menu counts start from one. The two are
 * counted apart because an open menu holds back its rebuild while the icon moves on.
 */
#include "status/YorvStatusItemController.hpp"

#include "notify/YorvNotifier.hpp"
#include "status/YorvStatusOutcome.hpp"
#include "product/ProductName.hpp"

#include <gtest/gtest.h>

using namespace shell;

namespace {

// Keeps each call in order instead of drawing, so the length of a list tells a redraw from none.
struct SicFakePort : StatusItemPort {
  std::vector<std::pair<YorvGlyph, std::string>> glyphs;
  std::vector<std::vector<StatusMenuEntry>> menus;
  std::vector<std::string> copied;
  int quits = 0;
  void applyGlyph(YorvGlyph glyph, const std::string& description) override { glyphs.emplace_back(glyph, description); }
  void fillMenu(const std::vector<StatusMenuEntry>& entries) override { menus.push_back(entries); }
  void copyText(const std::string& text) override { copied.push_back(text); }
  void quit() override { ++quits; }
};

// The callbacks capture this and the port is passed by address, so a world has to stay where it
// was built. item is declared last and so released first, before the port and the lists its
// callbacks write to.
struct SicWorld {
  SicFakePort port;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> posted;
  std::vector<std::string> calls;
  // Moves only when a test changes it; the controller reads it through env.now, so the menu's 60
  // second limit can be tested without waiting.
  double now = 1000;
  std::shared_ptr<YorvStatusItemController> item;

  SicWorld() {
    YorvStatusItemController::Actions a;
    a.open = [this] { calls.push_back("open"); };
    a.openPath = [this](const std::string& p) { calls.push_back("openPath " + p); };
    a.start = [this] { calls.push_back("start"); };
    a.stop = [this] { calls.push_back("stop"); };
    a.settings = [this] { calls.push_back("settings"); };
    a.integrations = [this] { calls.push_back("integrations"); };
    a.refreshHealth = [this] { calls.push_back("refresh"); };
    a.selectSleep = [this](KeepAwakeMode m) { calls.push_back("sleep " + std::string(KeepAwakeModes::rawValue(m))); };
    a.setScreenOn = [this](bool on) { calls.push_back(on ? "screen on" : "screen off"); };
    a.checkForUpdates = [this] { calls.push_back("updates"); };
    a.storageSettings = [this] { calls.push_back("storage"); };
    YorvStatusItemController::Environment env;
    env.port = &port;
    env.log = [this](const std::string& line) { log.push_back(line); };
    env.notify = [this](const YorvNotificationEvent& e) {
      // std::get throws for any other kind of event, so only runtime failures can land in posted.
      const auto& failed = std::get<YorvNotificationEvent::RuntimeFailed>(e.kind);
      posted.emplace_back(failed.title, failed.body);
    };
    env.now = [this] { return now; };
    item = YorvStatusItemController::make("Vesk", std::move(a), std::nullopt, std::move(env));
  }

  // A status poll's model, as the app delegate hands it over.
  void set(const StatusItemModel& m) { item->show(m); }
};

StatusItemModel sicModel(YorvGlyph glyph, std::string line, std::optional<std::string> recovery = std::nullopt) {
  StatusItemModel m;
  m.glyph = glyph;
  m.stateLine = std::move(line);
  m.recovery = std::move(recovery);
  m.canStop = glyph == YorvGlyph::ready;
  return m;
}

// The header is the menu's first entry; at() throws on an empty menu instead of reading past its
// end.
std::string sicHeaderLine(const std::vector<StatusMenuEntry>& entries) { return entries.at(0).line; }

}  // namespace

TEST(YorvStatusItemControllerTest, TheFirstDrawingChecksAndAnUnchangedModelDrawsNothingMore) {
  SicWorld w;
  ASSERT_EQ(w.port.glyphs.size(), 1u);
  EXPECT_EQ(w.port.glyphs[0], std::pair(YorvGlyph::unknown, std::string("Vesk: Checking status\u2026")));
  ASSERT_EQ(w.port.menus.size(), 1u);
  EXPECT_EQ(sicHeaderLine(w.port.menus[0]), "Checking status\u2026");

  const auto ready = sicModel(YorvGlyph::ready, "Ready");
  w.set(ready);
  w.set(ready);
  // Even an explicit redraw is dropped when nothing differs from what is shown: both sets and this
  // call add one glyph and one menu in total.
  w.item->redraw();
  // Ready but no health reading yet: the unknown glyph, the model's line.
  ASSERT_EQ(w.port.glyphs.size(), 2u);
  EXPECT_EQ(w.port.glyphs[1], std::pair(YorvGlyph::unknown, std::string("Vesk: Ready")));
  EXPECT_EQ(w.port.menus.size(), 2u);

  w.item->showHealth(HealthReading::report("All good", {}));
  // The repeated report neither logs nor draws, so the log holds one line and each count rises by
  // one. The report has no lanes, hence the two zeros in that line.
  w.item->showHealth(HealthReading::report("All good", {}));
  EXPECT_EQ(w.log, (std::vector<std::string>{"tray: library health \u2014 All good (0 problem(s), 0 clear)"}));
  ASSERT_EQ(w.port.glyphs.size(), 3u);
  EXPECT_EQ(w.port.glyphs[2], std::pair(YorvGlyph::ready, std::string("Vesk: All good")));
  EXPECT_EQ(w.port.menus.size(), 3u);

  w.item->showHealth(HealthReading::unavailable("The library sent no answer."));
  w.item->showHealth(HealthReading::checking());
  EXPECT_EQ(w.log.at(1), "tray: library health unavailable \u2014 The library sent no answer.");
  EXPECT_EQ(w.log.at(2), "tray: library health \u2014 checking");
  // The fourth drawing comes from the unavailable reading. Its reason went to the log and is left
  // out of the description.
  EXPECT_EQ(w.port.glyphs.at(3).second, "Vesk: Can't check the library right now");

  // Not ready: the description is the spoken status.
  w.set(sicModel(YorvGlyph::working, "Starting your library\u2026", std::string("Wait a moment.")));
  EXPECT_EQ(w.port.glyphs.back(), std::pair(YorvGlyph::working, std::string("Vesk: Starting your library\u2026 Wait a moment.")));
}

TEST(YorvStatusItemControllerTest, AnOpenMenuIsNotRebuiltUntilItClosesOrAMinutePasses) {
  SicWorld w;
  w.item->menuOpened();
  w.set(sicModel(YorvGlyph::off, "Stopped"));
  EXPECT_EQ(w.port.menus.size(), 1u);
  // The icon follows at once; only the menu waits.
  EXPECT_EQ(w.port.glyphs.back().first, YorvGlyph::off);
  w.item->menuClosed();
  ASSERT_EQ(w.port.menus.size(), 2u);
  EXPECT_EQ(sicHeaderLine(w.port.menus[1]), "Stopped");
  // Nothing is left behind any more, so a second close rebuilds nothing.
  w.item->menuClosed();
  EXPECT_EQ(w.port.menus.size(), 2u);

  // A desktop that never reports the close: after 60 s the menu counts as
  // closed, and the next poll's model, the same as before, rebuilds the menu
  // left behind.
  w.item->menuOpened();
  // Opened at 1000, now 1060: exactly 60 seconds still counts as open, so the next two models
  // leave the menu alone. At 1060.5 the limit is passed and the menu is rebuilt.
  w.now += 60;
  w.set(sicModel(YorvGlyph::working, "Starting"));
  EXPECT_EQ(w.port.menus.size(), 2u);
  w.set(sicModel(YorvGlyph::working, "Starting"));
  EXPECT_EQ(w.port.menus.size(), 2u);
  w.now += 0.5;
  w.set(sicModel(YorvGlyph::working, "Starting"));
  ASSERT_EQ(w.port.menus.size(), 3u);
  EXPECT_EQ(sicHeaderLine(w.port.menus[2]), "Starting");
  w.set(sicModel(YorvGlyph::working, "Starting"));
  EXPECT_EQ(w.port.menus.size(), 3u);
  // Checking, Stopped and Starting: one glyph each, however often Starting was set and whatever
  // the menu did.
  EXPECT_EQ(w.port.glyphs.size(), 3u);
}

TEST(YorvStatusItemControllerTest, OneNotificationForEachPassageIntoFailure) {
  SicWorld w;
  const auto failed = sicModel(YorvGlyph::failed, "Your library stopped.", std::string("Open Vesk to see what to do."));
  // Three polls in the failed state post once. The ready model after them ends that failure, so
  // the next failed model counts as a new passage.
  w.set(failed);
  w.set(failed);
  w.set(failed);
  w.set(sicModel(YorvGlyph::ready, "Ready"));
  w.set(sicModel(YorvGlyph::failed, "Search stopped."));
  ASSERT_EQ(w.posted.size(), 2u);
  EXPECT_EQ(w.posted[0], std::pair(std::string("Your library stopped."), std::string("Open Vesk to see what to do.")));
  // This model has no recovery text, so the body falls back to the quit-and-reopen advice; the
  // first post used its model's recovery.
  EXPECT_EQ(w.posted[1], std::pair(std::string("Search stopped."), "Quit and reopen " + ProductName::visible() + "."));

  // The model's glyph counts, not the one drawn: a ready model with a red
  // health report draws degraded and posts nothing.
  SicWorld v;
  // The reading arrives before the model and is kept until a ready model comes to combine it with.
  v.item->showHealth(HealthReading::report("Bad", {HealthLane{"d", HealthStatus::red, "Disk", {}, {}, {}, {}, 0}}));
  v.set(sicModel(YorvGlyph::ready, "Ready"));
  EXPECT_EQ(v.port.glyphs.back().first, YorvGlyph::degraded);
  EXPECT_TRUE(v.posted.empty());
}

TEST(YorvStatusItemControllerTest, EachCommandReachesItsAction) {
  SicWorld w;
  using C = StatusMenuCommand;
  using K = C::Kind;
  // Before any keep-awake state: "Keep screen on" asks for off.
  w.item->perform(C::of(K::screenOn));
  // The second field is the present screen setting and the command asks for its opposite: false
  // here gives "screen on", true below gives "screen off".
  w.item->showSleep({KeepAwakeMode::never, false}, {true, "Keeping awake"});
  w.item->perform(C::of(K::screenOn));
  w.item->showSleep({KeepAwakeMode::never, true}, {true, "Keeping awake"});
  w.item->perform(C::of(K::screenOn));
  for (auto command : {C::openPath("/today"), C::sleep(KeepAwakeMode::aboveFloor), C::of(K::open), C::of(K::start),
                       C::of(K::stop), C::of(K::settings), C::of(K::updates), C::of(K::refresh),
                       C::of(K::storageSettings), C::of(K::integrations)})
    w.item->perform(command);
  // The whole list is compared, so a command that reached a second action, or arrived out of
  // order, would fail here too.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"screen off", "screen on", "screen off", "openPath /today",
                                               "sleep above-floor", "open", "start", "stop", "settings", "updates",
                                               "refresh", "storage", "integrations"}));
  // Copying and quitting go to the port and not through Actions, so they are checked in its
  // records.
  w.item->perform(C::copy("df -h"));
  w.item->perform(C::of(K::quit));
  EXPECT_EQ(w.port.copied, std::vector<std::string>{"df -h"});
  EXPECT_EQ(w.port.quits, 1);
}

TEST(YorvStatusItemControllerTest, AnUnchangedKeepAwakeStateRedrawsNothing) {
  SicWorld w;
  w.item->showSleep({KeepAwakeMode::normal, true}, {false, "Sleeping normally"});
  // Counted after the first state, so the check does not depend on how many menus that one drew.
  const auto menus = w.port.menus.size();
  w.item->showSleep({KeepAwakeMode::normal, true}, {false, "Sleeping normally"});
  EXPECT_EQ(w.port.menus.size(), menus);
  w.item->showSleep({KeepAwakeMode::never, true}, {true, "Keeping awake"});
  EXPECT_EQ(w.port.menus.size(), menus + 1);
}

// Each poll hands over its outcome; one that makes the model already shown
// draws nothing, though it still brings in a menu left behind while open.
TEST(YorvStatusItemControllerTest, APollsOutcomeIsDrawnOnlyWhenItsModelChanges) {
  SicWorld w;
  // Checking makes the same model the controller drew when it was made, so both counts stay at
  // one.
  w.item->show(YorvStatusOutcome{YorvStatusOutcome::Checking{}});
  EXPECT_EQ(w.port.glyphs.size(), 1u);
  EXPECT_EQ(w.port.menus.size(), 1u);

  w.item->menuOpened();
  w.item->show(YorvStatusOutcome{YorvStatusOutcome::Unreachable{"timed out"}});
  ASSERT_EQ(w.port.glyphs.size(), 2u);
  EXPECT_EQ(w.port.glyphs[1].second, "Vesk: " + ProductName::visible() + " isn't responding. Quit and reopen " +
                                         ProductName::visible() + ".");
  EXPECT_EQ(w.port.menus.size(), 1u);
  w.item->show(YorvStatusOutcome{YorvStatusOutcome::Unreachable{"timed out"}});
  EXPECT_EQ(w.port.menus.size(), 1u);
  // 61 seconds is past the limit, so the next poll takes the menu as closed although no close was
  // reported.
  w.now += 61;
  // Another reason the model does not show: the same model, the menu now rebuilt.
  w.item->show(YorvStatusOutcome{YorvStatusOutcome::Unreachable{"refused"}});
  ASSERT_EQ(w.port.menus.size(), 2u);
  // The header's line is the state line alone, without the recovery text that the glyph's
  // description joins to it.
  EXPECT_EQ(sicHeaderLine(w.port.menus[1]), ProductName::visible() + " isn't responding.");
  w.item->show(YorvStatusOutcome{YorvStatusOutcome::Unreachable{"refused"}});
  EXPECT_EQ(w.port.menus.size(), 2u);
  EXPECT_EQ(w.port.glyphs.size(), 2u);
  // An unreachable helper is not a failed model, so repeated polls of it post nothing.
  EXPECT_TRUE(w.posted.empty());
}
