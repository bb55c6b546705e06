// The Sources tab without widgets: the rows it draws for a report, and the
// controller's Look again and Save on a recording view, with the tab's queue
// and the main queue run by hand.
#include "sources/SourcesTab.hpp"

#include "queues/MainQueue.hpp"
#include "support/ScriptedSend.hpp"
#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

namespace {

using shell::ActionResult;
using shell::SourcesTab;
using shell::SourcesTabRow;
using T = SourcesTabRow::Type;
using yorv::YorvDiscoveredRoot;
using yorv::YorvSourceKind;

yorv::YorvSourcesReport report(std::string approval, std::size_t projects) {
  yorv::YorvSourcesReport r;
  r.approvalState = std::move(approval);
  r.approvalPath = "/lib/approved_sources.json";
  std::vector<yorv::YorvSourceProject> list;
  for (std::size_t i = 0; i < projects; ++i) {
    yorv::YorvSourceProject p;
    p.dir = "/c/p" + std::to_string(i);
    p.displayName = "proj" + std::to_string(i);
    p.readable = true;
    p.sessions = static_cast<std::int64_t>(i);
    list.push_back(p);
  }
  if (projects > 1) {
    list[1].readable = false;
    list[1].nameVerified = true;
  }
  r.roots = {YorvDiscoveredRoot::make(YorvSourceKind::claude, "/c", std::nullopt, true, true, 3, false, false,
                                      std::nullopt, list),
             YorvDiscoveredRoot::make(YorvSourceKind::claudeDesktop, "/d", std::nullopt, true, true, 1, false, true,
                                      std::nullopt, {}),
             YorvDiscoveredRoot::make(YorvSourceKind::codex, "/x", std::nullopt, false, false, 0, false, true,
                                      std::nullopt, {}),
             YorvDiscoveredRoot::make(YorvSourceKind::droid, "/u", std::nullopt, true, false, 0, false, false,
                                      yorv::YorvSourceError{"EACCES", 13, "denied"}, {})};
  r.excludedProjects = {"/c/p0"};
  return r;
}

TEST(SourcesTabPlanTest, DrawsOneTickPerFolderAndPerShownProject) {
  const auto rows = SourcesTab::plan(report("absent", 501));
  ASSERT_GT(rows.size(), 3u);
  EXPECT_EQ(rows.front().type, T::boundary);
  EXPECT_EQ(rows.back().type, T::names);
  // Settings saves, it does not continue: the last line says so.
  EXPECT_EQ(rows.back().text,
            "To show these names, the app read the first line of one session file in each folder. A change here is "
            "stored, and what it adds is indexed, only once you click Save.");
  EXPECT_EQ(rows[1], (SourcesTabRow{T::root, "Claude Code \u2014 /c", "/c", true, true}));  // default on
  std::size_t projects = 0;
  for (const auto& row : rows) projects += row.type == T::project;
  EXPECT_EQ(projects, 500u);
  auto find = [&](T type, const std::string& key) {
    for (const auto& row : rows)
      if (row.type == type && row.key == key) return row;
    return SourcesTabRow{};
  };
  EXPECT_EQ(find(T::project, "/c/p0").on, false);  // excluded
  EXPECT_EQ(find(T::project, "/c/p0").text, "    proj0  \u00b7  /c/p0  \u00b7  folder name  \u00b7  0 sessions");
  EXPECT_EQ(find(T::project, "/c/p1").text,
            "    proj1  \u00b7  /c/p1  \u00b7  name read from this folder's own sessions  \u00b7  unreadable");
  EXPECT_EQ(find(T::more, "/c").text, "    and 1 more folders, kept as they are. The count above covers all of them.");
  // Nothing approved yet: Claude Desktop off whatever the report says; a
  // missing folder disabled and off.
  EXPECT_EQ(find(T::root, "/d").on, false);
  EXPECT_EQ(find(T::root, "/x"), (SourcesTabRow{T::root, "Codex \u2014 /x", "/x", false, false}));
  EXPECT_TRUE(find(T::rootDetail, "/u").warn);
  // An unreadable folder's detail gives the advice that holds here, and no
  // row leads to settings of another system.
  EXPECT_EQ(find(T::rootDetail, "/u").text.find("System Settings"), std::string::npos);
  EXPECT_NE(find(T::rootDetail, "/u").text.find("file permissions"), std::string::npos);

  const auto approved = SourcesTab::plan(report("ok", 1));
  EXPECT_EQ(approved[1].on, false);  // the approval's own tick
  EXPECT_EQ(SourcesTab::plan(std::nullopt).size(), 1u);
  EXPECT_EQ(SourcesTab::stateLine(report("ok", 1)), "approval: ok \u00b7 2 readable of 4 roots \u00b7 /lib/approved_sources.json");
  EXPECT_EQ(SourcesTab::stateLine(std::nullopt), "sources unknown");
}

// Each folder and project as the approval stores it: a client found since
// the approval (not approved, its projects not read, nor changeable until
// it is ticked) and an approved client whose folder has gone (still
// approved, said as such). Saving the ticks as drawn stores the same.
TEST(SourcesTabPlanTest, EachFolderAndProjectIsShownAsStored) {
  auto stored = report("ok", 2);  // /c found since, /d approved, /x approved and gone
  const auto rows = SourcesTab::plan(stored);
  auto find = [&](T type, const std::string& key) {
    for (const auto& row : rows)
      if (row.type == type && row.key == key) return row;
    ADD_FAILURE() << "no row for " << key;
    return SourcesTabRow{};
  };
  struct Want {
    std::string key;
    bool on, enabled;
    std::string detail;  // what the detail line holds
  };
  for (const auto& want : {
           Want{"/c", false, true, std::string("3 session files. ") + SourcesTab::notApprovedDetail},
           Want{"/d", true, true, "1 session file"},
           Want{"/x", true, false, SourcesTab::approvedAwayDetail},
       }) {
    SCOPED_TRACE(want.key);
    const auto root = find(T::root, want.key);
    EXPECT_EQ(root.on, want.on);
    EXPECT_EQ(root.enabled, want.enabled);
    EXPECT_EQ(find(T::rootDetail, want.key).text, want.detail);
  }
  // The new client's projects keep what is stored for them, greyed.
  EXPECT_EQ(find(T::project, "/c/p0").on, false);
  EXPECT_EQ(find(T::project, "/c/p1").on, true);
  EXPECT_FALSE(find(T::project, "/c/p0").enabled);
  EXPECT_FALSE(find(T::project, "/c/p1").enabled);

  std::map<std::string, bool> ticks;
  std::set<std::string> unticked;
  for (const auto& row : rows) {
    if (row.type == T::root) ticks[row.key] = row.on;
    if (row.type == T::project && !row.on) unticked.insert(row.key);
  }
  const auto document = shell::SourcesModel::document(stored, ticks, unticked);
  std::map<std::string, bool> saved;
  for (const auto& root : document.roots) saved[root.path] = root.enabled;
  EXPECT_EQ(saved, (std::map<std::string, bool>{{"/c", false}, {"/d", true}, {"/u", false}, {"/x", true}}));
  EXPECT_EQ(document.excludedProjects, std::vector<std::string>{"/c/p0"});

  // With nothing stored yet, a folder that is not here is not approved.
  const auto fresh = SourcesTab::plan(report("absent", 0));
  const auto gone = std::find_if(fresh.begin(), fresh.end(),
                                 [](const SourcesTabRow& row) { return row.type == T::root && row.key == "/x"; });
  ASSERT_NE(gone, fresh.end());
  EXPECT_FALSE(gone->on);
}

class RecordingTabView : public shell::SourcesTabView {
 public:
  void draw(const std::vector<SourcesTabRow>& rows) override {
    drawn = rows;
    events.push_back("draw");
  }
  void setButtons(bool save, bool reload) override {
    saveEnabled = save;
    reloadEnabled = reload;
  }
  void showBusy(const std::string& word) override { events.push_back("busy " + word); }
  void showResult(const ActionResult& result, const std::string& state) override {
    shown = result;
    stateLine = state;
    events.push_back("result " + result.headline);
  }
  std::map<std::string, bool> rootTicks() const override { return ticks; }
  std::set<std::string> uncheckedProjects() const override { return unchecked; }

  std::vector<SourcesTabRow> drawn;
  std::vector<std::string> events;
  bool saveEnabled = true, reloadEnabled = true;
  ActionResult shown;
  std::string stateLine;
  std::map<std::string, bool> ticks;
  std::set<std::string> unchecked;
};

yorv::YorvResponse discoveredReport(const yorv::YorvSourcesReport& r, std::string digest) {
  auto reply = shelltest::okReply();
  reply.sourcesReport = r;
  reply.sourcesDigest = digest;
  return reply;
}

TEST(SourcesTabControllerTest, LooksSavesAndRedrawsWhatIsStoredAfterAConflict) {
  shelltest::ScratchHome home;
  shelltest::ScriptedSend send;
  shell::ManualExecutor work, main;
  RecordingTabView view;
  auto tab = SourcesTab::make(send.function(), work, main, view);

  tab->saveTapped();  // nothing read yet
  EXPECT_EQ(view.shown.headline, "Nothing to save yet");
  EXPECT_TRUE(send.requests().empty());

  send.answer(discoveredReport(report("absent", 3), "d1"));
  tab->reload();
  EXPECT_FALSE(view.saveEnabled);
  EXPECT_FALSE(view.reloadEnabled);
  EXPECT_EQ(view.events.back(), "busy Looking\u2026");
  EXPECT_EQ(work.runPending(), 1u);
  EXPECT_EQ(view.events.back(), "busy Looking\u2026");  // nothing reaches the view off the main queue
  main.runPending();
  EXPECT_TRUE(view.saveEnabled);
  EXPECT_EQ(view.events, (std::vector<std::string>{"result Nothing to save yet", "busy Looking\u2026", "draw",
                                                   "result One folder could not be read"}));
  EXPECT_EQ(view.stateLine, "approval: absent \u00b7 2 readable of 4 roots \u00b7 /lib/approved_sources.json");

  // Untick a project and Claude Desktop; a write from elsewhere got there first.
  view.ticks = {{"/c", true}, {"/d", false}};
  view.unchecked = {"/c/p0", "/c/p2"};  // p0 was drawn off and stays off
  yorv::YorvResponse conflict(false, "somebody else changed what this app may read while this window was open.");
  conflict.sourcesConflict = true;
  conflict.sourcesDigest = "d2";
  auto stored = report("ok", 3);
  stored.excludedProjects = {"/c/p1"};
  send.answer(conflict);
  send.answer(discoveredReport(stored, "d2"));
  view.events.clear();
  tab->saveTapped();
  work.runPending();
  main.runPending();
  ASSERT_EQ(send.requests().size(), 3u);
  EXPECT_EQ(send.requests()[1].sourcesDigest, std::optional<std::string>("d1"));
  EXPECT_EQ(send.requests()[1].sources->excludedProjects, (std::vector<std::string>{"/c/p0", "/c/p2"}));
  EXPECT_EQ(send.requests()[2].op, yorv::YorvOp::sourcesDiscover);
  EXPECT_EQ(view.events, (std::vector<std::string>{"busy Saving\u2026", "draw", "result Nothing was saved, and nothing was lost"}));
  EXPECT_EQ(view.shown.kind, ActionResult::Kind::warning);
  EXPECT_TRUE(view.shown.detail.ends_with(" Check it and choose again."));
  // The redraw shows what is stored: p1 off now, p2 on.
  for (const auto& row : view.drawn) {
    if (row.key == "/c/p1") {
      EXPECT_FALSE(row.on);
    }
    if (row.key == "/c/p2") {
      EXPECT_TRUE(row.on);
    }
  }

  // Saved: no ingest start, no redraw; the log line names the kind.
  auto ok = shelltest::okReply();
  ok.sources = yorv::YorvSourcesDocument::make({yorv::YorvSourceRoot::make(YorvSourceKind::claude, "/c", true)}, {});
  ok.sourcesDigest = "d3";
  send.answer(ok);
  view.events.clear();
  tab->saveTapped();
  work.runPending();
  main.runPending();
  EXPECT_EQ(view.events, (std::vector<std::string>{"busy Saving\u2026", "result Saved"}));
  EXPECT_EQ(send.requests().back().op, yorv::YorvOp::sourcesWrite);
  EXPECT_EQ(send.requests().back().sourcesDigest, std::optional<std::string>("d2"));
  EXPECT_NE(shelltest::readFile(home.appHome() + "/logs/shell.log").find("sources settings: ok \u2014 Saved"),
            std::string::npos);

  // A tab that has gone drops its late result.
  send.answer(discoveredReport(report("ok", 1), "d4"));
  tab->reload();
  view.events.clear();
  tab.reset();
  work.runPending();
  main.runPending();
  EXPECT_TRUE(view.events.empty());
}

}  // namespace
