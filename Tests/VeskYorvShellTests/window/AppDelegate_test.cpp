// The delegate's order and wiring on fakes: the keep-awake state reaches the
// tray before the window begins, a failure notifies once however long it
// lasts, the outbox is read at every outcome, and quitting asks the helper to
// stop through the window's client with a 30-second wait. Beside the window's
// tests: the delegate begins a window, which takes the process's one splash.
#include "app/AppDelegate.hpp"

#include "FakeWindowPorts.hpp"
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "notify/YorvNotifier.hpp"
#include "product/ProductName.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace shell;
using namespace windowtest;

namespace {

// A fixed power source: each read answers AC at 100 percent, and watch reports success but drops
// the callback, so no power change can arrive during a test.
struct AdtPower : PowerSource {
  PowerReading read() override { return {PowerReading::Kind::onAC, 100}; }
  bool watch(std::function<void()>) override { return true; }
};

// Ids are the length of the list after the push, so the first is 1, the next 2, and none is 0.
// Release leaves the list alone: a non-empty created means an assertion was taken at some point,
// not that it is still held.
struct AdtAssertions : PowerAssertions {
  std::vector<std::string> created;
  std::expected<std::uint32_t, std::int32_t> create(const std::string& type, const std::string&) override {
    created.push_back(type);
    return static_cast<std::uint32_t>(created.size());
  }
  std::int32_t release(std::uint32_t) override { return 0; }
};

// Each fill is appended, so menus.back() is what the tray shows now and the earlier entries are
// its history. The other calls do nothing.
struct AdtTray : StatusItemPort {
  std::vector<std::vector<StatusMenuEntry>> menus;
  void applyGlyph(YorvGlyph, const std::string&) override {}
  void fillMenu(const std::vector<StatusMenuEntry>& entries) override { menus.push_back(entries); }
  void copyText(const std::string&) override {}
  void quit() override {}
};

// The kind is tested before the title, so only entries that are rows have their title compared,
// and the match is exact.
bool adtHasRow(const std::vector<StatusMenuEntry>& entries, const std::string& title) {
  return std::ranges::any_of(entries, [&](const StatusMenuEntry& e) {
    return e.kind == StatusMenuEntry::Kind::row && e.row.title == title;
  });
}

// One log serves the delegate, the window and the fake ports, which lets a test compare the order
// of events across them. Requests are kept apart instead: sent holds what went through the
// delegate's own port, windowSent what went through the window's.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue, timers and clock are process-wide, so they are replaced before the delegate is
    // built and could pick up the old ones.
    MainQueue::install(queue);
    MainTimer::install(timers);
    ShellClock::setUptime([] { return 100.0; });
    // Saved before the delegate exists, so the launch test can expect this mode to be in force
    // without a tray selection.
    home.write("state/keep-awake.json", R"({"mode":"never","screen_on":false})");

    AppDelegate::Ports ports;
    ports.log = [this](const std::string& line) { log.push_back(line); };
    ports.bundlePath = "/opt/Vesk.app";
    ports.appHome = home.path();
    ports.shellBuild = "42";
    ports.shortVersion = "1.2";
    ports.appName = "Vesk";
    // Runs only when the delegate asks for its window, and marks that moment in the log before
    // anything is built. Handing onStatus on to the window is what lets the window's outcomes
    // reach the delegate.
    ports.makeWindow = [this](std::function<void(const YorvStatusOutcome&)> onStatus) {
      log.push_back("<window made>");
      StatusWindowController::Ports w;
      w.web = &web;
      w.workspace = &workspace;
      w.dialogs = &dialogs;
      w.pasteboard = &pasteboard;
      w.log = [this](const std::string& line) { log.push_back(line); };
      w.presentWindow = [this] {
        log.push_back("<window presented>");
        return true;
      };
      w.onStatus = std::move(onStatus);
      // The runtime operations are answered; the window's own refresh is not.
      w.send = [this](const yorv::YorvRequest& request, double timeout) -> StatusWindowController::Reply {
        // Recorded before the operation is looked at, so a status request that gets an error still
        // counts in windowSent.
        windowSent.emplace_back(std::string(yorv::rawValue(request.op)), timeout);
        if (request.op != yorv::YorvOp::start && request.op != yorv::YorvOp::stop)
          return std::unexpected(std::string("not in this test"));
        yorv::YorvResponse r;
        // Start succeeds and stop is refused, so one test sees both forms of the logged result.
        r.ok = request.op == yorv::YorvOp::start;
        if (!r.ok) r.error = "already stopped";
        return r;
      };
      w.appHome = home.path();
      w.presentSettings = [this](const std::string& tab) { settingsShown.push_back(tab); };
      return StatusWindowController::make(std::move(w));
    };
    ports.power = std::make_shared<AdtPower>();
    ports.assertions = assertions;
    ports.statusItem = &tray;
    ports.notify = [this](const YorvNotificationEvent& event) {
      // std::get throws for any other kind of event, so an unexpected notification fails the test
      // instead of being recorded.
      notified.push_back(std::get<YorvNotificationEvent::RuntimeFailed>(event.kind).title);
    };
    ports.postOutbox = [this](AppNotificationOutbox&, double) { ++outboxReads; };
    ports.installClickHandler = [this](std::function<void(const std::string&)> open,
                                       std::function<void(SettingsTab)> settings) {
      // Kept so that a test can play a click by calling the handler itself, even after the
      // delegate has gone.
      clickOpen = std::move(open);
      clickSettings = std::move(settings);
    };
    ports.activate = [this] { log.push_back("<activated>"); };
    ports.send = [this](const yorv::YorvRequest& request, double timeout) -> StatusWindowController::Reply {
      sent.emplace_back(std::string(yorv::rawValue(request.op)), timeout);
      yorv::YorvResponse r;
      r.ok = true;
      return r;
    };
    delegate = std::make_shared<AppDelegate>(std::move(ports));
  }
  void TearDown() override {
    // The delegate goes first, while the queue, timers and clock it was built with are still
    // installed. Fresh ones then replace them so that nothing queued here reaches the next test.
    delegate.reset();
    ShellClock::setUptime({});
    MainTimer::install(std::make_shared<ManualTimers>());
    MainQueue::install(std::make_shared<ManualExecutor>());
  }
  // Gives the first match, or log.size() when the line is absent. Comparing with log.size()
  // therefore tests presence, and an absent line ranks after every present one.
  std::size_t indexOf(const std::string& line) const {
    return static_cast<std::size_t>(std::ranges::find(log, line) - log.begin());
  }

  shelltest::ScratchFolder home;
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  FakeWebView web;
  FakeWorkspace workspace;
  FakeDialogs dialogs;
  FakePasteboard pasteboard;
  AdtTray tray;
  std::shared_ptr<AdtAssertions> assertions = std::make_shared<AdtAssertions>();
  std::vector<std::string> log, notified;
  std::vector<std::pair<std::string, double>> sent, windowSent;
  std::function<void(const std::string&)> clickOpen;
  std::function<void(SettingsTab)> clickSettings;
  std::vector<std::string> settingsShown;  // the tabs the window was asked to show, "" for the last one
  int outboxReads = 0;
  // Declared last so that it is destroyed first: the window and tray ports hold plain pointers to
  // the fakes above.
  std::shared_ptr<AppDelegate> delegate;
};

}  // namespace

TEST_F(AppDelegateTest, LaunchLogsWhereItCameFromAndTheKeepAwakeStateReachesTheTrayBeforeTheWindowBegins) {
  delegate->didFinishLaunching();
  // An assert, because the four indexed reads below would run past the end of a shorter log.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "shell launched from /opt/Vesk.app");
  EXPECT_EQ(log[1], "shell build 42 (1.2)");
  EXPECT_EQ(log[2], "app home resolves to " + home.path());
  EXPECT_EQ(log[3], "<window made>");
  EXPECT_LT(indexOf("<window made>"), indexOf("<activated>"));
  EXPECT_NE(indexOf("window shown (visible=true, before any helper call)"), log.size());
  // "Never sleep" was read and held before the first status: the tray's
  // menu already offers the Sleep row, and an assertion is held.
  ASSERT_FALSE(tray.menus.empty());
  EXPECT_TRUE(adtHasRow(tray.menus.back(), "Sleep"));
  EXPECT_FALSE(assertions->created.empty());
  // The tray's selection reaches the keep-awake controller.
  delegate->statusItem()->perform(StatusMenuCommand::sleep(KeepAwakeMode::normal));
  // The saved file said "never", so reading normal here shows that the selection changed the
  // controller.
  EXPECT_EQ(delegate->keepAwake()->settings().mode, KeepAwakeMode::normal);
}

TEST_F(AppDelegateTest, EveryOutcomeRedrawsTheTrayReadsTheOutboxAndAFailureNotifiesOnce) {
  delegate->didFinishLaunching();
  const YorvStatusOutcome unreachable{YorvStatusOutcome::Unreachable{"no reply"}};
  // The same outcome is sent twice on purpose: outbox reads are counted per arrival, so a repeat
  // must still raise the count to 2.
  delegate->statusArrived(unreachable);
  delegate->statusArrived(unreachable);
  EXPECT_EQ(outboxReads, 2);
  EXPECT_EQ(delegate->statusItem()->model.stateLine, ProductName::visible() + " isn't responding.");
  // Unreachable is "unknown", not failed: no notification.
  EXPECT_TRUE(notified.empty());

  auto failed = YorvStatusOutcome::Reported{};
  failed.status.phase = yorv::YorvPhase::failed;
  failed.status.helperPID = 9;
  // The second arrival repeats the failure unchanged, so two failed outcomes must leave one
  // notification.
  delegate->statusArrived({failed});
  delegate->statusArrived({failed});
  ASSERT_EQ(notified.size(), 1u);
  // The notification's title and the tray's state line must carry the same wording.
  EXPECT_EQ(notified[0], delegate->statusItem()->model.stateLine);
}

TEST_F(AppDelegateTest, RaiseShowPathsStartStopAndQuit) {
  delegate->didFinishLaunching();
  // Drops the launch lines so that the whole log can be compared exactly.
  log.clear();
  delegate->statusItem()->perform(StatusMenuCommand::of(StatusMenuCommand::Kind::open));
  // The window's one raise, nothing beside it.
  EXPECT_EQ(log, (std::vector<std::string>{"<window presented>", "window raised"}));

  // A page the tray or a notification names goes to the window, raised first.
  for (const auto& open : std::vector<std::function<void(const std::string&)>>{
           [this](const std::string& path) { delegate->statusItem()->perform(StatusMenuCommand::openPath(path)); },
           clickOpen}) {
    // Calling an empty std::function throws, so this stops the test first if the click handler was
    // not installed.
    ASSERT_TRUE(open);
    log.clear();
    open("/nowhere");
    // Both routes end in the same lines, so a notification's path is also reported as named by the
    // tray menu.
    EXPECT_EQ(log, (std::vector<std::string>{"<window presented>", "window raised",
                                             "the tray menu named /nowhere, which this build does not serve"}));
  }

  // Start and stop go through the window's client, 60 s, and the window
  // refreshes after each, whatever the answer.
  sent.clear();
  windowSent.clear();
  delegate->statusItem()->perform(StatusMenuCommand::of(StatusMenuCommand::Kind::start));
  delegate->statusItem()->perform(StatusMenuCommand::of(StatusMenuCommand::Kind::stop));
  // Two commands, each followed by a status refresh, make four requests: start, status, stop,
  // status. The refused stop gets its refresh too.
  ASSERT_EQ(windowSent.size(), 4u);
  EXPECT_EQ(windowSent[0], std::pair(std::string("start"), 60.0));
  EXPECT_EQ(windowSent[1].first, "status");
  EXPECT_EQ(windowSent[2], std::pair(std::string("stop"), 60.0));
  EXPECT_EQ(windowSent[3].first, "status");
  EXPECT_TRUE(sent.empty());
  EXPECT_LT(indexOf("tray menu asked for start"), indexOf("start -> ok=true"));
  EXPECT_LT(indexOf("start -> ok=true"), indexOf("tray menu asked for stop"));
  EXPECT_NE(indexOf("stop -> ok=false (already stopped)"), log.size());

  // The page shown refused two navigations: the second is counted at quit.
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(delegate->controller()->navigation().decideAction(
        {"https://example.com/", NavigationAction::Type::other, true, false}));
  delegate->willTerminate();
  // Two refusals less the first give "1 more", and that count has to be written before the
  // terminating line.
  EXPECT_LT(indexOf("1 more navigations of the page were blocked on that page"),
            indexOf("shell terminating \u2014 asking the helper to stop the runtime"));
  EXPECT_EQ(log.back(), "shell terminating \u2014 asking the helper to stop the runtime");
  // The shutdown goes out through the delegate's own port. That list was still empty after start
  // and stop, so the whole of it can be compared with this single request.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, double>>{{"shutdown", 30.0}}));
}

TEST_F(AppDelegateTest, TheTrayAndNotificationClicksOpenSettingsThroughTheWindow) {
  delegate->didFinishLaunching();
  delegate->statusItem()->perform(StatusMenuCommand::of(StatusMenuCommand::Kind::settings));
  delegate->statusItem()->perform(StatusMenuCommand::of(StatusMenuCommand::Kind::integrations));
  ASSERT_TRUE(clickSettings);
  clickSettings(SettingsTab::semantic);
  // Plain settings names no tab and gives an empty string, while integrations and the click each
  // name theirs, in the order they were asked for.
  EXPECT_EQ(settingsShown, (std::vector<std::string>{"", "integrations", "semantic"}));

  // With the window gone, nothing opens.
  const std::weak_ptr<StatusWindowController> window = delegate->controller();
  delegate.reset();
  ASSERT_TRUE(window.expired());
  // The fixture's copy of the handler outlives the delegate, so it has to cope with a missing
  // window. The count stays at the three tabs shown before.
  clickSettings(SettingsTab::general);
  EXPECT_EQ(settingsShown.size(), 3u);
}
