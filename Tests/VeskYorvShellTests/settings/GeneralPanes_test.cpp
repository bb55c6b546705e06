/*
 * Checks the page switches and browser port, the pull request switch and the updates pane through
 * what they draw, save and send. The fixtures replace the main queue, the background queue, the
 * timers and the clock with hand-driven ones, so queued work waits until a test runs it and the
 * state between a click and its answer can be examined. Callbacks record into fixture vectors, and
 * the pages file lives in a scratch folder. The main queue, timers and clock are installed through
 * static calls, so each fixture sets them before making its object and replaces them afterwards.
 */
#include "clock/ShellClock.hpp"
#include "queues/MainQueue.hpp"
#include "queues/MainTimer.hpp"
#include "product/ProductName.hpp"
#include "settings/PRSyncToggle.hpp"
#include "settings/PagesPane.hpp"
#include "settings/UpdatesPane.hpp"
#include "support/ScratchFolder.hpp"

#include "YorvPages.hpp"
#include "YorvStatus.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

using shell::PagesPane;
using shell::PRSyncToggle;
using shell::UpdatesPane;
using shell::UpdatesPaneState;
using yorv::YorvFeature;
using yorv::YorvPages;
using State = shell::SkillInstall::State;

namespace {

// Leaving out the reason gives nullopt, which the sentences must word differently from a reason
// that is present.
shell::SkillInstall::Outcome skillOutcome(std::string skill, State state, std::optional<std::string> reason = {}) {
  shell::SkillInstall::Outcome o;
  o.skill = std::move(skill);
  o.state = state;
  o.reason = std::move(reason);
  return o;
}

// The ports read mode, taken and skills through this each time they are called, so a test can
// change those members after make() and the pane sees the new values at its next call.
class PagesPaneTest : public ::testing::Test {
 protected:
  void SetUp() override { shell::MainQueue::install(main); }
  void TearDown() override {
    // The ports capture this, so the pane is released while the fixture is still whole. A fresh
    // executor then replaces main, so that work posted later does not land in this test's queue.
    pane.reset();
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }

  // A test may call this more than once. The new pane replaces the old one, but drawings, changed
  // and syncedWith keep what they hold, so checks after a second call go through pane->shown().
  void make() {
    PagesPane::Ports ports;
    ports.appHome = home.path();
    ports.mode = [this] { return mode; };
    ports.browserTaken = [this] { return taken; };
    ports.pagesChanged = [this](std::optional<YorvFeature> f) { changed.push_back(f); };
    ports.skillPlace = shell::SkillInstall::Place{home.path(), home / "skills", {}};
    ports.syncSkills = [this](const shell::SkillInstall::Place& place) {
      EXPECT_EQ(place.appHome, home.path());
      // The skill sync reads the file just written.
      syncedWith.push_back(YorvPages::load(home.path()));
      return skills;
    };
    ports.background = background;
    ports.draw = [this](const PagesPane::Drawing& d) { drawings.push_back(d); };
    pane = PagesPane::make(std::move(ports));
  }
  // Work on one queue may post to the other, and C++ does not fix which operand of + is evaluated
  // first. One round could therefore leave a task behind; the loop ends only after a round in
  // which neither queue ran anything.
  void settle() {
    while (background->runPending() + main->runPending() > 0) {
    }
  }
  // Reads from disk at each call, so a check against it proves what was saved, not what the pane
  // remembers.
  YorvPages file() const { return YorvPages::load(home.path()); }
  void writeFile(const YorvPages& pages) { home.write(YorvPages::relativePath, YorvPages::encode(pages)); }

  shelltest::ScratchFolder home;
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> background = std::make_shared<shell::ManualExecutor>();
  // nullopt means that the library mode is not known; the pane must then refuse edits just as it
  // does for an attached library.
  std::optional<yorv::YorvLibraryMode> mode = yorv::YorvLibraryMode::managed;
  std::optional<std::string> taken;
  // One entry for each report: the feature that was switched off, or nullopt when a feature was
  // switched on or the every-page switch was used.
  std::vector<std::optional<YorvFeature>> changed;
  std::vector<YorvPages> syncedWith;
  PagesPane::SkillResults skills;
  std::vector<PagesPane::Drawing> drawings;
  std::shared_ptr<PagesPane> pane;
};

}  // namespace

TEST_F(PagesPaneTest, OnlyTheAppsOwnLibraryMayChangeEveryPageAndThePort) {
  const std::string note =
      "Show every page and the browser port are for the app's own library. An attached library shows the app's "
      "main pages, in this window only.";
  for (auto m : {std::optional(yorv::YorvLibraryMode::existing), std::optional<yorv::YorvLibraryMode>()}) {
    mode = m;
    make();
    EXPECT_FALSE(pane->shown().editable);
    EXPECT_EQ(pane->shown().note, note);
  }
  YorvPages stored;
  stored.browserPort = 9000;
  stored.wiki = false;
  writeFile(stored);
  mode = yorv::YorvLibraryMode::managed;
  make();
  // The third field is the wiki switch, false as stored, and "9000" is the port as text. The empty
  // last field shows that the attached-library note is gone once the mode is managed.
  EXPECT_EQ(pane->shown(), (PagesPane::Drawing{true, true, false, true, "9000", true, ""}));
}

TEST_F(PagesPaneTest, AFeatureSwitchRewritesTheWholeFileAndReportsTheSkills) {
  YorvPages stored;
  stored.browserPort = 9000;
  stored.showEveryPage = false;
  writeFile(stored);
  make();
  skills = {{yorv::YorvMCPClient::claudeCode, std::vector{skillOutcome("atlas", State::removed)}},
            {yorv::YorvMCPClient::codex, std::vector{skillOutcome("atlas", State::removed)}}};
  // The save, the report to pagesChanged and the short note all happen inside this call. The
  // sentence about skills is added only once the queues have run, so the checks before settle()
  // see "Atlas is off." alone.
  pane->toggle(YorvFeature::atlas, false);
  auto expected = stored;
  expected.atlas = false;
  EXPECT_EQ(file(), expected);  // every other field kept
  EXPECT_EQ(pane->shown().note, "Atlas is off.");
  EXPECT_EQ(changed, (std::vector<std::optional<YorvFeature>>{YorvFeature::atlas}));
  settle();
  ASSERT_EQ(syncedWith.size(), 1u);
  // The copy loaded during the sync already has atlas off, which proves that the file is saved
  // before the skills are synced. In the other order the sync would work from the old choice.
  EXPECT_FALSE(syncedWith[0].atlas);
  EXPECT_EQ(pane->shown().note, "Atlas is off. Removed the atlas skill from Claude Code and Codex.");

  skills = {{yorv::YorvMCPClient::claudeCode, std::vector{skillOutcome("vesk-wiki", State::installed)}},
            {yorv::YorvMCPClient::codex, std::unexpected(std::string("the ledger is unreadable"))}};
  pane->toggle(YorvFeature::wiki, true);
  settle();
  // Switching a feature on reports nullopt, unlike the switch-off above, which named atlas.
  EXPECT_EQ(changed.back(), std::nullopt);
  EXPECT_EQ(pane->shown().note,
            "Wiki is on. Installed the vesk-wiki skill for Claude Code. Codex's skills were left as they were: the "
            "ledger is unreadable.");

  // A pane that has gone drops the late sentence.
  pane->toggle(YorvFeature::wiki, false);
  // Counted after toggle(), because the click itself draws at once. Only the drawing that would
  // follow from the queued work must fail to appear.
  const auto before = drawings.size();
  // Drops the fixture's reference while work is still queued. If that work kept the pane alive,
  // settle() would add a drawing and the next check would fail.
  pane.reset();
  settle();
  EXPECT_EQ(drawings.size(), before);
}

TEST_F(PagesPaneTest, AFailedWriteRedrawsTheFileAndNamesIt) {
  make();
  // A folder where the file goes: the rename over it fails for every user.
  std::filesystem::create_directories(home / "state/pages.json/blocked");
  // No pages file has been written in this test, so the state that comes back is the default one,
  // with the page on.
  pane->toggle(YorvFeature::atlas, false);
  EXPECT_TRUE(pane->shown().atlas);  // back to what the file holds
  // / binds tighter than +, so the full path is built before it joins the sentence.
  EXPECT_EQ(pane->shown().note, "Could not save " + home / "state/pages.json" +
                                    ". Check that the data folder is writable, then try again.");
  // Nothing was saved, so nobody may be told of a change; a listener would otherwise act on a
  // choice the file does not hold.
  EXPECT_TRUE(changed.empty());
  settle();
  EXPECT_TRUE(syncedWith.empty());  // no skill is touched
  pane->toggleEveryPage(false);
  EXPECT_TRUE(pane->shown().everyPage);
  EXPECT_TRUE(changed.empty());
}

TEST_F(PagesPaneTest, EveryPageAlwaysReportsNoFeature) {
  make();
  pane->toggleEveryPage(false);
  EXPECT_FALSE(file().showEveryPage);
  // The every-page switch belongs to no single feature, hence one nullopt entry, and on success it
  // leaves the note empty.
  EXPECT_EQ(changed, (std::vector<std::optional<YorvFeature>>{std::nullopt}));
  EXPECT_EQ(pane->shown().note, "");
}

TEST_F(PagesPaneTest, TheBrowserPortIsCheckedSavedAndClosed) {
  struct Row {
    bool on;
    std::string text;
    std::optional<std::int64_t> port;
    std::optional<std::string> error;
  };
  // browserChoice() has three outcomes: an error, a port, or success with no port. Off ignores the
  // text, so "abc" is no error there. On takes 8484 for an empty field, trims spaces and accepts
  // both ends, 1024 and 49151. "80a" is refused as a whole rather than read as 80.
  const std::vector<Row> rows = {
      {false, "abc", std::nullopt, std::nullopt}, {true, "", 8484, std::nullopt},
      {true, "  8080 ", 8080, std::nullopt},      {true, "1024", 1024, std::nullopt},
      {true, "49151", 49151, std::nullopt},       {true, "80", std::nullopt, "Choose a port from 1024 to 49151."},
      {true, "49152", std::nullopt, "Choose a port from 1024 to 49151."},
      {true, "80a", std::nullopt, "Choose a port from 1024 to 49151."},
  };
  for (const auto& row : rows) {
    const auto choice = PagesPane::browserChoice(row.on, row.text);
    if (row.error) {
      EXPECT_EQ(choice, std::unexpected(*row.error)) << row.text;
    } else {
      // This asks only whether there is no error. In the off row *choice is an empty optional,
      // which equals the row's nullopt port. ASSERT keeps the dereference below from running on an
      // error.
      ASSERT_TRUE(choice) << row.text;
      EXPECT_EQ(*choice, row.port) << row.text;
    }
  }

  const std::string product = shell::ProductName::visible();
  make();
  pane->saveBrowser(true, "");
  EXPECT_EQ(file().browserPort, 8484);
  EXPECT_EQ(pane->shown().note, "Saved. Quit and reopen " + product + " to open 127.0.0.1:8484.");
  EXPECT_TRUE(pane->shown().browser);

  // Saving the port already stored is no change: the earlier note is cleared and the file's write
  // time must stay the same.
  const auto written = std::filesystem::last_write_time(home / "state/pages.json");
  pane->saveBrowser(true, "8484");
  EXPECT_EQ(pane->shown().note, "");
  EXPECT_EQ(std::filesystem::last_write_time(home / "state/pages.json"), written);

  // A refused port leaves the file alone, and the switch shows the stored state, still on with
  // 8484.
  pane->saveBrowser(true, "80");
  EXPECT_EQ(pane->shown().note, "Choose a port from 1024 to 49151.");
  EXPECT_TRUE(pane->shown().browser);
  EXPECT_EQ(file().browserPort, 8484);

  // Switching off ignores the text in the field and removes the stored port.
  pane->saveBrowser(false, "8484");
  EXPECT_EQ(file().browserPort, std::nullopt);
  EXPECT_FALSE(pane->shown().browser);
  EXPECT_EQ(pane->shown().note, "Saved. Quit and reopen " + product + " to close the browser port.");
  pane->saveBrowser(true, "80");
  EXPECT_FALSE(pane->shown().browser);  // the stored state: no port
}

// A port the person chose that another program held when the web process
// started is said beside the port, in the helper's words, each time the tab
// is shown; an action's outcome takes the note until then.
TEST_F(PagesPaneTest, ThePortAnotherProgramHeldAtStartIsSaidBesideThePort) {
  const std::string sentence =
      "Port 9000 is in use by another program, so Open in browser is off. Quit that program, or choose another port "
      "in Settings > General, then quit and reopen Ombrel Viraro. (Address already in use)";
  struct Row {
    yorv::YorvHealth health;
    std::optional<std::string> detail;
    std::optional<std::string> said;
  };
  // The detail is passed on only when the web process is ready and the text is not empty. The same
  // sentence is dropped while it is starting, since detail has other uses in other states.
  const std::vector<Row> rows = {
      {yorv::YorvHealth::ready, sentence, sentence},
      {yorv::YorvHealth::ready, std::nullopt, std::nullopt},
      {yorv::YorvHealth::ready, "", std::nullopt},
      // A web process that died says why in its detail; that is no word on the port.
      {yorv::YorvHealth::failed, "web pid 41 is gone. See web.log", std::nullopt},
      {yorv::YorvHealth::starting, sentence, std::nullopt},
  };
  for (const auto& row : rows) {
    yorv::YorvStatus status;
    status.web.health = row.health;
    status.web.detail = row.detail;
    EXPECT_EQ(PagesPane::browserTaken(status), row.said) << row.detail.value_or("(none)");
  }

  YorvPages stored;
  stored.browserPort = 9000;
  writeFile(stored);
  taken = sentence;
  make();
  EXPECT_EQ(pane->shown(), (PagesPane::Drawing{true, true, true, true, "9000", true, sentence}));
  // The outcome of the save takes over the note although taken is still set; refresh() then asks
  // the browserTaken port again and brings the sentence back.
  pane->saveBrowser(true, "9001");
  EXPECT_EQ(pane->shown().note, "Saved. Quit and reopen " + shell::ProductName::visible() + " to open 127.0.0.1:9001.");
  pane->refresh();
  EXPECT_EQ(pane->shown().note, sentence);
  taken.reset();
  pane->refresh();
  EXPECT_EQ(pane->shown().note, "");
  // An attached library has no browser port of the app's to speak of.
  taken = sentence;
  // Only mode changes here, with no new make(): refresh() reads it again, and the library note
  // outranks the sentence about the port.
  mode = yorv::YorvLibraryMode::existing;
  pane->refresh();
  EXPECT_TRUE(pane->shown().note.starts_with("Show every page and the browser port are for the app's own library."));
}

TEST(PagesPaneSkillSentenceTest, EachClientIsToldByItsOutcome) {
  using Results = PagesPane::SkillResults;
  using Row = std::tuple<std::string, YorvFeature, bool, Results, std::string>;
  // Rules the rows pin down: clients with the same success share one sentence, ahead of the
  // failures. Installed counts only when switching on and removed only when switching off.
  // Outcomes for skills other than the feature's own are passed over, and the first matching
  // outcome for a client decides. Failed and foreign without a reason get fixed words.
  const std::vector<Row> rows = {
      {"nothing", YorvFeature::atlas, true, {}, ""},
      {"two done", YorvFeature::atlas, true,
       {{yorv::YorvMCPClient::claudeCode, std::vector{skillOutcome("atlas", State::installed)}},
        {yorv::YorvMCPClient::codex, std::vector{skillOutcome("atlas", State::installed)}}},
       "Installed the atlas skill for Claude Code and Codex."},
      {"one done, one failed", YorvFeature::atlas, true,
       {{yorv::YorvMCPClient::claudeCode, std::vector{skillOutcome("atlas", State::installed)}},
        {yorv::YorvMCPClient::codex, std::vector{skillOutcome("atlas", State::failed, "disk full")}}},
       "Installed the atlas skill for Claude Code. Codex did not get atlas: disk full."},
      {"failed without reason", YorvFeature::atlas, false,
       {{yorv::YorvMCPClient::wiki, std::vector{skillOutcome("atlas", State::failed)}}},
       "Wiki (command line) did not get atlas: no reason given."},
      {"kept and foreign", YorvFeature::wiki, false,
       {{yorv::YorvMCPClient::claudeCode, std::vector{skillOutcome("vesk-wiki", State::kept, "edited by you")}},
        {yorv::YorvMCPClient::codex, std::vector{skillOutcome("vesk-wiki", State::foreign)}}},
       "Claude Code: edited by you. Codex: left as it is."},
      {"wrong direction and other skills", YorvFeature::wiki, false,
       {{yorv::YorvMCPClient::claudeCode,
         std::vector{skillOutcome("atlas", State::removed), skillOutcome("vesk-wiki", State::installed)}},
        {yorv::YorvMCPClient::codex, std::vector{skillOutcome("vesk-wiki", State::off)}}},
       ""},
      {"the first outcome counts", YorvFeature::wiki, false,
       {{yorv::YorvMCPClient::codex,
         std::vector{skillOutcome("vesk-wiki", State::removed), skillOutcome("vesk-wiki", State::failed, "x")}}},
       "Removed the vesk-wiki skill from Codex."},
  };
  for (const auto& [name, feature, on, results, sentence] : rows)
    EXPECT_EQ(PagesPane::skillSentence(feature, on, results), sentence) << name;
}

namespace {

// The helper is played by answers, served front first, while sent keeps the requests and drawn the
// displays in order. A test queues its answers before it runs the background queue.
class PRSyncToggleTest : public ::testing::Test {
 protected:
  using Reply = PRSyncToggle::Reply;
  void SetUp() override {
    shell::MainQueue::install(main);
    shell::MainTimer::install(timers);
    shell::ShellClock::setUptime([this] { return uptime; });
    toggle = PRSyncToggle::make(
        [this](const yorv::YorvRequest& r) -> Reply {
          sent.push_back(r);
          // An empty script yields an error reply, because front() on an empty deque is undefined.
          // The request is already recorded, so an unplanned one still shows in sent.
          if (answers.empty()) return std::unexpected(std::string("unscripted"));
          // Copied before pop_front(), which destroys the element; a reference would dangle.
          auto a = answers.front();
          answers.pop_front();
          return a;
        },
        background, [this](const PRSyncToggle::Display& d) { drawn.push_back(d); });
  }
  void TearDown() override {
    // The toggle's callbacks and the clock lambda both capture this. The toggle goes first, then
    // the clock, timers and queue are replaced, so nothing installed reads the fixture after it is
    // gone.
    toggle.reset();
    shell::ShellClock::setUptime({});
    shell::MainTimer::install(std::make_shared<shell::ManualTimers>());
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }
  // Timers are left alone, so a planned re-read does not run here; a test must move uptime on and
  // call fireDue().
  void settle() {
    while (background->runPending() + main->runPending() > 0) {
    }
  }
  // nullopt makes a reply that succeeded but says nothing about the setting, which is not the same
  // as off.
  static Reply enabled(std::optional<bool> on) {
    yorv::YorvResponse r(true);
    r.prSyncEnabled = on;
    return r;
  }

  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> background = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualTimers> timers = std::make_shared<shell::ManualTimers>();
  double uptime = 100;
  std::deque<Reply> answers;
  std::vector<yorv::YorvRequest> sent;
  std::vector<PRSyncToggle::Display> drawn;
  std::shared_ptr<PRSyncToggle> toggle;
};

const std::string kPROnNote =
    "Off unless you turn it on. When it is on, a library this app manages asks GitHub once an hour, through your "
    "own gh sign-in, whether the pull requests your sessions mention are open, merged or closed.";

}  // namespace

TEST_F(PRSyncToggleTest, AnswersAreShownByWhatTheHelperKnows) {
  using D = PRSyncToggle::Display;
  // The first field says whether the switch can be used, the second whether it is on. With no
  // usable answer both are false and the note says why. A refusal with no text gets "no reason
  // given", and a reply that never came shows the transport's error.
  EXPECT_EQ(PRSyncToggle::display(enabled(true)), (D{true, true, kPROnNote}));
  EXPECT_EQ(PRSyncToggle::display(enabled(false)), (D{true, false, kPROnNote}));
  EXPECT_EQ(PRSyncToggle::display(enabled(std::nullopt)),
            (D{false, false, "This version of the app cannot change this setting yet. Quit and reopen the app."}));
  EXPECT_EQ(PRSyncToggle::display(yorv::YorvResponse(false, "read-only library")),
            (D{false, false, "This setting could not be read: read-only library"}));
  EXPECT_EQ(PRSyncToggle::display(yorv::YorvResponse(false)),
            (D{false, false, "This setting could not be read: no reason given"}));
  EXPECT_EQ(PRSyncToggle::display(std::unexpected(std::string("the helper did not reply within 20s"))),
            (D{false, false, "This setting could not be read: the helper did not reply within 20s"}));
}

TEST_F(PRSyncToggleTest, ASwitchIsDisabledWhileItAsksAndShowsTheAnswer) {
  answers.push_back(enabled(false));
  toggle->ask(yorv::YorvRequest(yorv::YorvOp::prSyncStatus));
  // ask() draws the disabled switch at once, before either queue has run, so it cannot be clicked
  // again while the answer is on its way.
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_FALSE(drawn[0].enabled);
  settle();
  EXPECT_EQ(drawn.back(), (PRSyncToggle::Display{true, false, kPROnNote}));

  answers.push_back(enabled(true));
  toggle->switched(true);
  // The switch keeps the last known value, off, instead of the requested one; it turns on only
  // when the helper's answer says so.
  EXPECT_EQ(drawn.back(), (PRSyncToggle::Display{false, false, kPROnNote}));  // disabled in flight
  settle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].op, yorv::YorvOp::prSyncSet);
  EXPECT_EQ(sent[1].value, "on");
  EXPECT_EQ(drawn.back(), (PRSyncToggle::Display{true, true, kPROnNote}));
  EXPECT_EQ(timers->armed(), 0u);
}

TEST_F(PRSyncToggleTest, FailedChangesInOneSecondAreReadAgainOnce) {
  // Both changes fail with uptime still at 100. The first failure arms the re-read and sets
  // retried(); the second finds it planned, so one timer is armed, not two. The answer to the
  // re-read itself is queued further down.
  answers.push_back(yorv::YorvResponse(false, "the helper is busy"));
  answers.push_back(std::unexpected(std::string("the helper did not reply within 20s")));
  toggle->switched(true);
  settle();
  EXPECT_EQ(drawn.back().note, "Not changed. This setting could not be read: the helper is busy");
  EXPECT_TRUE(toggle->retried());
  toggle->switched(false);
  settle();
  EXPECT_EQ(drawn.back().note, "Not changed. This setting could not be read: the helper did not reply within 20s");
  EXPECT_EQ(timers->armed(), 1u);

  answers.push_back(enabled(false));
  // At 100.9 the re-read is not yet due; the next step reaches 101, one second after the failures,
  // and it fires.
  uptime += 0.9;
  EXPECT_EQ(timers->fireDue(), 0u);
  uptime += 0.1;
  EXPECT_EQ(timers->fireDue(), 1u);
  settle();
  // Two changes and one status read. A re-read for each failure would have made four requests.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].op, yorv::YorvOp::prSyncStatus);
  EXPECT_EQ(drawn.back(), (PRSyncToggle::Display{true, false, kPROnNote}));
  EXPECT_FALSE(toggle->retried());
  EXPECT_EQ(timers->armed(), 0u);

  // A failed status read is not a failed change: no "Not changed." and no
  // further re-read.
  answers.push_back(yorv::YorvResponse(false, "down"));
  toggle->ask(yorv::YorvRequest(yorv::YorvOp::prSyncStatus));
  settle();
  EXPECT_EQ(drawn.back().note, "This setting could not be read: down");
  EXPECT_EQ(timers->armed(), 0u);
}

TEST_F(PRSyncToggleTest, AToggleThatHasGoneDropsItsAnswerAndItsReRead) {
  answers.push_back(yorv::YorvResponse(false, "x"));
  toggle->switched(true);
  // Only the background queue runs, so the reply has arrived but still waits on the main queue
  // when the toggle is released. settle() would have delivered it too early for this test.
  background->runPending();
  const auto before = drawn.size();
  toggle.reset();
  main->runPending();
  EXPECT_EQ(drawn.size(), before);
  // Two seconds is past the one-second wait, so a re-read that outlived the toggle would show up
  // as a second request.
  uptime += 2;
  timers->fireDue();
  EXPECT_EQ(sent.size(), 1u);
}

TEST(UpdatesPaneTest, TheStateFollowsTheUpdaterAndTheSwitchShowsWhatItReports) {
  using F = UpdatesPane::Facts;
  const std::string product = shell::ProductName::visible();
  struct Row {
    F facts;
    UpdatesPaneState state;
  };
  // A reason why updates are unavailable outranks all the other facts, even when they are all
  // true. In the third and fourth rows the last fact, automatic checks, is true but the switch,
  // the third state field, stays off, because there is no schedule. Only the last two rows let the
  // switch follow that fact.
  const std::vector<Row> rows = {
      {F{"no signing key", true, true, true, true},
       {false, false, false, "Updates unavailable \u2014 no signing key."}},
      {F{std::nullopt, false, true, true, false},
       {false, false, false, "This build does not check for updates on a schedule."}},
      {F{std::nullopt, true, false, true, true},
       {true, false, false, "This build does not check for updates on a schedule."}},
      {F{std::nullopt, true, true, false, true},
       {true, false, false, "This build does not check for updates on a schedule."}},
      {F{std::nullopt, true, true, true, false},
       {true, true, false, "Automatic checks are off. Check for Updates looks once, when you ask."}},
      {F{std::nullopt, true, true, true, true}, {true, true, true, product + " looks for a new version once a day."}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(UpdatesPane::state(rows[i].facts), rows[i].state) << i;

  // A null updater yields facts saying that there is none.
  EXPECT_FALSE(UpdatesPane::facts(nullptr, "a", "a", "https://x").hasUpdater);

  // The callbacks hold these locals by reference, so they are declared before the pane and
  // destroyed after it.
  bool automatic = false;
  int checks = 0;
  std::vector<UpdatesPaneState> drawn;
  UpdatesPane pane([&] { return UpdatesPane::state(F{std::nullopt, true, true, true, automatic}); },
                   [&] { ++checks; }, [&] { automatic = !automatic; },
                   [&](const UpdatesPaneState& s) { drawn.push_back(s); });
  // The constructor draws once, so the pane has a state before any click.
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_FALSE(drawn.back().toggleOn);
  // The state is read again after the action has flipped automatic; reading it first would draw
  // the old value.
  pane.toggleClicked();
  EXPECT_TRUE(drawn.back().toggleOn);
  pane.checkClicked();
  EXPECT_EQ(checks, 1);
  // Still the construction and the toggle: asking for a check draws nothing.
  EXPECT_EQ(drawn.size(), 2u);
}
