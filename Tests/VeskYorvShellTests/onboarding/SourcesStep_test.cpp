// The sources page's messages and replies, the two first-run steps and the
// registry that offers them.
#include "onboarding/SourcesStep.hpp"

#include "onboarding/FinishSetup.hpp"
#include "onboarding/OnboardingFlow.hpp"
#include "support/ScriptedSend.hpp"
#include "support/ShellScratch.hpp"

#include "YorvStatus.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using shell::FinishSetup;
using shell::OnboardingFlow;
using shell::SourcesModel;
using shell::ActionResult;
using shell::SourcesStep;
using yorv::YorvDiscoveredRoot;
using yorv::YorvSourceKind;

TEST(SourcesStepDecodeTest, AcceptsOnlyTheThreeShapes) {
  // A valid root that the rows reuse, so a refused row fails for the reason in its name and not
  // because of this entry.
  const json root{{"path", "/home/me/.claude/projects"}, {"enabled", true}};
  struct Row {
    const char* name;
    json body;
    bool accepted;
  };
  // Discover takes an empty roots list but no exclusions, while save needs at least one root. One
  // bad root spoils the whole message: the empty path is refused although a valid root stands
  // before it. An empty exclusion is refused in the same way, but an empty list of exclusions is
  // fine.
  const std::vector<Row> rows{
      {"discover with empty roots", {{"id", 3}, {"action", "discover"}, {"roots", json::array()}}, true},
      {"discover with an exclusion", {{"id", 3}, {"action", "discover"}, {"excluded", {"x"}}}, false},
      {"save with no roots", {{"id", 3}, {"action", "save"}, {"roots", json::array()}}, false},
      {"save, id as text", {{"id", "3"}, {"action", "save"}, {"roots", {root}}}, false},
      {"save", {{"id", 3}, {"action", "save"}, {"roots", {root}}, {"excluded", json::array()}}, true},
      {"save, a root with an empty path",
       {{"id", 3}, {"action", "save"}, {"roots", {root, {{"path", ""}, {"enabled", false}}}}}, false},
      {"save, enabled not a boolean", {{"id", 3}, {"action", "save"}, {"roots", {{{"path", "/a"}, {"enabled", 1}}}}}, false},
      {"save, roots not a list", {{"id", 3}, {"action", "save"}, {"roots", root}}, false},
      {"save, an empty exclusion", {{"id", 3}, {"action", "save"}, {"roots", {root}}, {"excluded", {""}}}, false},
      // No button of the page asks for another system's settings.
      {"settings", {{"id", 9}, {"action", "settings"}}, false},
      {"unknown action", {{"id", 9}, {"action", "open"}}, false},
      {"id a fraction", {{"id", 1.5}, {"action", "discover"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SourcesStep::decode(row.body).has_value(), row.accepted);
  }
  // Repeats are accepted and folded together instead of refused. The path /a arrives first as true
  // and then as false, and ends as a single entry with false; the doubled exclusion ends up in the
  // set once.
  auto save = SourcesStep::decode({{"id", 3},
                                   {"action", "save"},
                                   {"roots", {{{"path", "/a"}, {"enabled", true}}, {{"path", "/a"}, {"enabled", false}}}},
                                   {"excluded", {"/p", "/p"}}});
  ASSERT_TRUE(save);
  EXPECT_EQ(save->rootsEnabled, (std::map<std::string, bool>{{"/a", false}}));  // the last one wins
  EXPECT_EQ(save->excluded, std::set<std::string>{"/p"});
}

// Builds a report with three roots in a fixed order that the tests index: Claude Code at 0, Claude
// desktop at 1, agy at 2. claudeProjects must be at least 1, because the first project is edited
// by index afterwards, and at least 2 for the excluded p1 to be among the projects.
yorv::YorvSourcesReport reportWith(std::string approval, std::size_t claudeProjects) {
  yorv::YorvSourcesReport report;
  report.approvalState = std::move(approval);
  report.approvalPath = "/home/me/.local/share/lib/approved_sources.json";
  std::vector<yorv::YorvSourceProject> projects;
  for (std::size_t i = 0; i < claudeProjects; ++i) {
    yorv::YorvSourceProject p;
    p.dir = "/home/me/.claude/projects/p" + std::to_string(i);
    p.readable = true;
    p.sessions = 1;
    projects.push_back(p);
  }
  // An empty display name on the first project makes the reply fall back to the folder path as its
  // label.
  projects[0].displayName = "";
  report.roots = {
      YorvDiscoveredRoot::make(YorvSourceKind::claude, "/home/me/.claude/projects", std::nullopt, true, true, 3, false,
                               true, std::nullopt, projects),
      YorvDiscoveredRoot::make(YorvSourceKind::claudeDesktop, "/home/me/.config/Claude", std::nullopt, true, true, 1,
                               false, true, std::nullopt, {}),
      YorvDiscoveredRoot::make(YorvSourceKind::agy, "/home/me/.agy", std::nullopt, false, false, 0, false, true,
                               std::nullopt, {}),
  };
  // Excludes the second project, so the tick in the reply can be traced to one known entry.
  report.excludedProjects = {"/home/me/.claude/projects/p1"};
  return report;
}

TEST(SourcesStepReplyTest, CapsProjectsAndTakesTicksFromTheApprovalOnlyWhenItCounts) {
  shelltest::ScratchHome home;
  shelltest::ScriptedSend send;
  yorv::YorvResponse discovered = shelltest::okReply();
  // 650 projects exceed the cap: the reply lists 500 and gives the remaining 150 as a count, so
  // the page can say that more exist.
  discovered.sourcesReport = reportWith("absent", 650);
  discovered.sourcesDigest = "d1";
  send.answer(discovered);
  SourcesModel model(send.function());
  const auto result = model.refresh();
  // Two inputs meet here: the result supplies the outcome, and the model supplies the roots from
  // its latest report. Further down the same result is reused after a second refresh, and the
  // roots still change.
  auto reply = SourcesStep::reply(2, result, model, false);
  EXPECT_EQ(reply["kind"], "ok");
  EXPECT_EQ(reply["canSave"], true);
  EXPECT_EQ(reply["answered"], false);
  EXPECT_FALSE(reply.contains("conflicted"));
  EXPECT_FALSE(reply.contains("ingest"));
  const auto& claude = reply["roots"][0];
  EXPECT_EQ(claude["projects"].size(), 500u);
  EXPECT_EQ(claude["hidden"], 150);
  EXPECT_EQ(claude["title"], "Claude Code");
  EXPECT_EQ(claude["projects"][0]["label"], claude["projects"][0]["dir"]);
  EXPECT_EQ(claude["projects"][1]["excluded"], true);
  EXPECT_EQ(claude["projects"][1]["provenance"], "folder name");
  // Nothing approved yet: the kinds' defaults, whatever the report says.
  EXPECT_EQ(reply["roots"][1]["enabled"], false);
  EXPECT_EQ(reply["roots"][2]["enabled"], false);
  // A root that is not on this computer is still listed, with a state and a sentence, but it
  // cannot be switched on.
  EXPECT_EQ(reply["roots"][2]["canEnable"], false);
  EXPECT_EQ(reply["roots"][2]["state"], "absent");
  EXPECT_EQ(reply["roots"][2]["detail"], "Not on this computer. Nothing to read.");
  EXPECT_FALSE(reply["copy"].contains("settingsButton"));
  EXPECT_NE(reply["copy"]["system"].get<std::string>().find("Linux does not gate"), std::string::npos);

  // The roots are built exactly as before and only the approval state differs, yet both ticks now
  // read true. With "moved" the report's own values count; with "absent" they did not. Two
  // projects are under the cap, so hidden is 0, present and not left out.
  discovered.sourcesReport = reportWith("moved", 2);
  send.answer(discovered);
  model.refresh();
  reply = SourcesStep::reply(3, result, model, false);
  EXPECT_EQ(reply["roots"][1]["enabled"], true);
  EXPECT_EQ(reply["roots"][2]["enabled"], true);
  EXPECT_EQ(reply["roots"][0]["hidden"], 0);

  // A failed discovery: no report, no roots, nothing to save.
  send.fail("timed out");
  const auto failed = model.refresh();
  reply = SourcesStep::reply(4, failed, model, false);
  EXPECT_EQ(reply["kind"], "failure");
  EXPECT_EQ(reply["canSave"], false);
  EXPECT_FALSE(reply.contains("roots"));
  EXPECT_FALSE(reply.contains("approvalState"));
}

TEST(SourcesStepReplyTest, AConflictSaysSoAndAStoredSaveCarriesTheIngestSummary) {
  shelltest::ScratchHome home;
  shelltest::ScriptedSend send;
  yorv::YorvResponse discovered = shelltest::okReply();
  discovered.sourcesReport = reportWith("ok", 2);
  discovered.sourcesDigest = "d1";
  // A conflict arrives as a refusal that also carries the document now stored and its new digest,
  // "d2" where the discovery had given "d1".
  yorv::YorvResponse conflict(false, "somebody else changed what this app may read while this window was open.");
  conflict.sourcesConflict = true;
  conflict.sources = discovered.sourcesReport->defaultDocument();
  conflict.sourcesDigest = "d2";
  send.answer(discovered);
  send.answer(conflict);
  SourcesModel model(send.function());
  model.refresh();
  // The document is built from the report alone, with no ticks or exclusions of the user's added.
  // Both saves below send this same one.
  const auto doc = SourcesModel::document(*model.report(), {}, {});
  // The conflict is reported as a warning, not a failure, and the model adds a request to check
  // and choose again to the helper's sentence.
  auto conflicted = model.save(doc, true);
  auto reply = SourcesStep::reply(5, conflicted, model, false);
  EXPECT_EQ(reply["conflicted"], true);
  EXPECT_EQ(reply["kind"], "warning");
  EXPECT_TRUE(reply["detail"].get<std::string>().ends_with(" Check it and choose again."));

  yorv::YorvResponse stored = shelltest::okReply();
  stored.sources = doc;
  stored.sourcesDigest = "d3";
  yorv::YorvResponse started = shelltest::okReply();
  started.ingest = yorv::YorvLane{};
  started.ingest->health = yorv::YorvHealth::ready;
  // A save that goes through uses two answers: the stored document, then the start of reading,
  // whose lane supplies the ingest summary. The conflicted save above used one, so no reading was
  // started after it.
  send.answer(stored);
  send.answer(started);
  auto saved = model.save(doc, true);
  reply = SourcesStep::reply(6, saved, model, true);
  // The conflict does not stick to the model: once a later save is stored, the key is gone again.
  EXPECT_FALSE(reply.contains("conflicted"));
  EXPECT_EQ(reply["saved"], true);
  ASSERT_TRUE(reply.contains("ingest"));
  EXPECT_TRUE(reply["ingest"]["summary"].get<std::string>().starts_with("2 sources approved. Reading new sessions: "));
}

// A status whose library is ready, so that the approval is what decides the sources step. Passing
// no approval stands for a helper that does not report one.
yorv::YorvStatus readyStatus(std::optional<std::string> approval) {
  yorv::YorvStatus status;
  status.libraryState = yorv::YorvLibraryState::ready(3);
  status.sourcesApproval = std::move(approval);
  return status;
}

TEST(OnboardingFlowTest, OffersSourcesThenFinishAndWritesTheMarkerOnAFirstRun) {
  shelltest::ScratchHome home;
  const std::string app = home.appHome();
  // The steps are shared by the whole process, so the list is emptied before the test and again at
  // its end. Otherwise steps from one test could show up in another.
  OnboardingFlow::steps().clear();
  EXPECT_FALSE(OnboardingFlow::nextStep(readyStatus("absent")));
  // A step that SourcesStep did not register. Its first function returns true for any status, and
  // none of the nextStep calls below offers it, so true means that the step has nothing left to
  // ask.
  OnboardingFlow::replace({{"other", [](const yorv::YorvStatus&) { return true; }, [](const yorv::YorvStatus&) {}}});
  std::vector<std::string> shown;
  auto registerOnce = [&] {
    SourcesStep::registerSteps([app] { return app; }, [&] { shown.push_back("sources"); },
                               [&] { shown.push_back("finish"); });
  };
  // Registering twice must not add the two steps twice, nor drop the step that was there before.
  // Three remain, with sources ahead of finish-setup.
  registerOnce();
  registerOnce();
  ASSERT_EQ(OnboardingFlow::steps().size(), 3u);
  EXPECT_EQ(OnboardingFlow::steps()[0].id, "other");
  EXPECT_EQ(OnboardingFlow::steps()[1].id, "sources");
  EXPECT_EQ(OnboardingFlow::steps()[2].id, "finish-setup");

  // Until the library is ready no step is offered, even though the approval is absent in each of
  // these statuses and would otherwise bring up the sources page.
  for (auto state : {yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::role),
                     yorv::YorvLibraryState::failed(std::nullopt, "x"), yorv::YorvLibraryState::unknown("x"),
                     yorv::YorvLibraryState::uninitialized()}) {
    auto status = readyStatus("absent");
    status.libraryState = state;
    EXPECT_FALSE(OnboardingFlow::nextStep(status));
  }

  auto step = OnboardingFlow::nextStep(readyStatus("absent"));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->id, "sources");
  // Showing the sources step on a first run does two things: it calls the page's callback and
  // writes the marker. The 32 bytes are those of a pending marker, so the finish page stays owed
  // even if the app quits before reaching it.
  step->show(readyStatus("absent"));
  EXPECT_EQ(shelltest::readFile(app + "/state/finish-setup.json").size(), 32u);
  EXPECT_EQ(shown, std::vector<std::string>{"sources"});

  // "legacy" writes no marker, and without one the finish page is not owed.
  std::filesystem::remove(app + "/state/finish-setup.json");
  // This is still the sources step returned earlier. The marker was removed just before, so its
  // absence afterwards shows that the step itself did not write one.
  step->show(readyStatus("legacy"));
  EXPECT_FALSE(shelltest::exists(app + "/state/finish-setup.json"));
  EXPECT_FALSE(OnboardingFlow::nextStep(readyStatus("ok")));
  // With the approval settled, the pending marker alone makes the finish step due. The two checks
  // after it show the order: as long as the approval is absent or not reported, sources is offered
  // first although finish-setup is owed too.
  ASSERT_TRUE(FinishSetup::write(FinishSetup::Mark::pending, app));
  step = OnboardingFlow::nextStep(readyStatus("ok"));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->id, "finish-setup");
  EXPECT_EQ(OnboardingFlow::nextStep(readyStatus("absent"))->id, "sources");
  EXPECT_EQ(OnboardingFlow::nextStep(readyStatus(std::nullopt))->id, "sources");

  ASSERT_TRUE(FinishSetup::write(FinishSetup::Mark::done, app));
  EXPECT_FALSE(OnboardingFlow::nextStep(readyStatus("ok")));
  // The marker goes back to pending so that the flag set next is the one thing that can hold the
  // finish step back. With the marker still done, the check would pass whatever the flag did.
  ASSERT_TRUE(FinishSetup::write(FinishSetup::Mark::pending, app));
  shell::FinishSetup::leftThisRun = true;
  EXPECT_FALSE(OnboardingFlow::nextStep(readyStatus("ok")));
  // The flag is static and outlives the test, so it is put back for whichever test runs next in
  // this process.
  shell::FinishSetup::leftThisRun = false;
  OnboardingFlow::steps().clear();
}

TEST(OnboardingFlowTest, SaysWhyTheApprovalIsAskedAgain) {
  // Sets the approval and the helper's own explanation independently of each other, so that each
  // can be present without the other.
  auto reason = [](std::optional<std::string> approval, std::optional<std::string> why) {
    auto status = readyStatus(std::move(approval));
    status.sourcesApprovalReason = std::move(why);
    return SourcesStep::reasonToAskAgain(status);
  };
  // An approval that is not reported, or is in order, gives no reason even when an explanation is
  // present. Absent and legacy give none here either, with no explanation supplied.
  EXPECT_FALSE(reason(std::nullopt, "x"));
  EXPECT_FALSE(reason("ok", "x"));
  EXPECT_FALSE(reason("absent", std::nullopt));
  EXPECT_FALSE(reason("legacy", std::nullopt));
  // The opening sentence depends on the approval state. The helper's explanation, when there is
  // one, replaces the general second sentence and is not added after it.
  EXPECT_EQ(reason("moved", std::nullopt),
            "One of the folders you approved is not where it was. Nothing is being read until you choose again.");
  EXPECT_EQ(reason("moved", "~/.codex is gone."), "One of the folders you approved is not where it was. ~/.codex is gone.");
  EXPECT_EQ(reason("unreadable", "Bad JSON."),
            "Your saved approval could not be read, so nothing is being read either. Bad JSON.");
  // A state outside the expected ones still produces a sentence, so the page has something to say
  // when it asks again.
  EXPECT_EQ(reason("strange", std::nullopt), "This app cannot tell what it has been allowed to read. ");
}

}  // namespace
