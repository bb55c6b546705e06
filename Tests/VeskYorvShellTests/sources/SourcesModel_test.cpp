// The sources model on a scripted helper: discovery sentences, the guarded
// write, starting the ingest, and the document built from the ticks.
#include "sources/SourcesModel.hpp"

#include "support/ScriptedSend.hpp"
#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

namespace {

using shell::SourcesModel;
using shell::ActionResult;
using shelltest::okReply;
using shelltest::ScriptedSend;
using yorv::YorvDiscoveredRoot;
using yorv::YorvSourceKind;
using K = ActionResult::Kind;

// The real path is the given path plus ".real", so a test can tell which of the two the model
// used. One flag fills both the exists and the readable argument, so a folder built here cannot be
// present and unreadable; an error or the partial flag stands for that.
YorvDiscoveredRoot root(YorvSourceKind kind, std::string path, bool exists, bool enabled = false,
                        std::optional<yorv::YorvSourceError> error = std::nullopt, bool partial = false) {
  return YorvDiscoveredRoot::make(kind, path, path + ".real", exists, exists, 2, partial, enabled, std::move(error), {});
}

// A successful discovery reply. By default nothing is approved and the digest is "d1", the value a
// later write must send back.
yorv::YorvResponse discovered(std::vector<YorvDiscoveredRoot> roots, std::string approval = "absent",
                              std::optional<std::string> digest = "d1") {
  yorv::YorvResponse r = okReply();
  r.sourcesReport = yorv::YorvSourcesReport{};
  r.sourcesReport->approvalState = approval;
  r.sourcesReport->roots = std::move(roots);
  r.sourcesDigest = digest;
  return r;
}

TEST(SourcesModelTest, DiscoverySaysWhatWasFoundAndWhatCouldNotBeRead) {
  shelltest::ScratchHome home;
  ScriptedSend send;
  // Six answers are queued, and each refresh below takes the next one, so the queue and the
  // expectations must stay in the same order.
  send.answer(discovered({root(YorvSourceKind::claude, "/a", false), root(YorvSourceKind::codex, "/b", false)}));
  send.answer(discovered({root(YorvSourceKind::claude, "/a", true)}, "ok"));
  send.answer(discovered({root(YorvSourceKind::claude, "/a", true, false, std::nullopt, true)}));
  // One folder carries an error with its own message, the other has just the partial flag. That is
  // why the detail below reads "denied" for /a and falls back to "unknown" for /b.
  send.answer(discovered({root(YorvSourceKind::claude, "/a", true, false, yorv::YorvSourceError{"EACCES", 13, "denied"}),
                          root(YorvSourceKind::codex, "/b", true, false, std::nullopt, true)}));
  auto noReport = okReply();
  send.answer(noReport);
  send.fail("timed out");
  SourcesModel model(send.function());

  // Two folders were reported, but neither exists, so the count is 0. Missing folders are not
  // counted as unreadable ones.
  EXPECT_EQ(model.refresh(), (ActionResult{K::warning, "0 sources found", "Nothing is read until you choose below."}));
  EXPECT_EQ(model.refresh(), (ActionResult{K::ok, "1 source found", "Showing what you have already approved."}));
  // A folder that exists but was listed in part counts as one that could not be read, even with no
  // error attached.
  EXPECT_EQ(model.refresh(), (ActionResult{K::warning, "One folder could not be read", "/a \u2014 unknown"}));
  EXPECT_EQ(model.refresh(),
            (ActionResult{K::warning, "2 folders could not be read", "/a \u2014 denied; /b \u2014 unknown"}));
  EXPECT_EQ(model.digest(), std::optional<std::string>("d1"));
  // The helper answered, yet without a report, and that counts as a failure. The report and digest
  // of the earlier refresh are dropped with it, so no older list stays behind as if it were
  // current.
  EXPECT_EQ(model.refresh(), (ActionResult{K::failure, "Your session folders could not be listed", "No reason was given."}));
  EXPECT_FALSE(model.report());
  EXPECT_FALSE(model.digest());
  EXPECT_EQ(model.refresh().headline, "Ombrel Viraro is not responding");
  // The transport's own reason goes to the log in the scratch home, while the headline keeps to a
  // fixed sentence.
  EXPECT_NE(shelltest::readFile(home.appHome() + "/logs/shell.log").find("sources: the helper did not answer: timed out"),
            std::string::npos);
  for (const auto& r : send.requests()) EXPECT_EQ(r.op, yorv::YorvOp::sourcesDiscover);
}

TEST(SourcesModelTest, SavesAgainstTheDigestAndKeepsTheHelpersAfterAConflict) {
  shelltest::ScratchHome home;
  ScriptedSend send;
  SourcesModel model(send.function());
  // With no discovery behind it there is no digest to write against, so the save ends here and the
  // helper gets no request.
  EXPECT_EQ(model.save({}, false).headline, "Nothing to save yet");
  EXPECT_TRUE(send.requests().empty());

  send.answer(discovered({root(YorvSourceKind::claude, "/a", true)}));
  model.refresh();
  // A conflict is a refused reply with the conflict flag set, and it brings the digest now in
  // force. The model takes over "d2", so that the next save is checked against the approval as it
  // stands.
  yorv::YorvResponse conflict(false);
  conflict.sourcesConflict = true;
  conflict.sourcesDigest = "d2";
  send.answer(conflict);
  const auto doc = yorv::YorvSourcesDocument::make({yorv::YorvSourceRoot::make(YorvSourceKind::claude, "/a", true)}, {});
  EXPECT_EQ(model.save(doc, false),
            (ActionResult{K::warning, "Nothing was saved, and nothing was lost",
                           "The approval changed while this was open. Check it and choose again."}));
  EXPECT_TRUE(model.conflicted());
  EXPECT_EQ(model.digest(), std::optional<std::string>("d2"));
  // Request 0 was the discovery. Request 1 is the write, which still carries "d1" because the
  // conflict was not known when it was sent.
  EXPECT_EQ(send.requests()[1].op, yorv::YorvOp::sourcesWrite);
  EXPECT_EQ(send.requests()[1].sourcesDigest, std::optional<std::string>("d1"));
  EXPECT_EQ(send.requests()[1].sources, doc);

  yorv::YorvResponse stored = okReply();
  stored.sources = doc;
  // A stored reply brings the next digest. "d3" has to replace "d2", as the last check of this
  // test shows.
  stored.sourcesDigest = "d3";
  send.answer(stored);
  EXPECT_EQ(model.save(doc, false),
            (ActionResult{K::ok, "Saved", "1 source approved. Changes take effect at the next full scan (within 5 minutes)."}));
  EXPECT_EQ(send.requests()[2].sourcesDigest, std::optional<std::string>("d2"));  // the conflict's digest
  EXPECT_FALSE(model.conflicted());

  // The helper's reason reads as a sentence, without the request's name.
  const struct {
    // The shown sentence starts with a capital and ends with a full stop. A leading
    // "sources.write: " is cut off, while "sources.write" used as the subject of the sentence
    // becomes "This request".
    std::string reason, shown;
  } refusals[] = {
      {"the approval names a folder outside your home", "The approval names a folder outside your home."},
      {"sources.write: the approval names a folder outside your home",
       "The approval names a folder outside your home."},
      {"sources.write needs an approval", "This request needs an approval."},
  };
  for (const auto& refusal : refusals) {
    send.answer(yorv::YorvResponse(false, refusal.reason));
    EXPECT_EQ(model.save(doc, false), (ActionResult{K::failure, "That approval was refused", refusal.shown}));
  }
  // A refusal without the conflict flag leaves the digest alone, so after three refusals it is
  // still the one from the last successful save.
  EXPECT_EQ(model.digest(), std::optional<std::string>("d3"));
}

TEST(SourcesModelTest, StartingTheIngestDescribesItsLane) {
  shelltest::ScratchHome home;
  ScriptedSend send;
  SourcesModel model(send.function());
  // The save below needs a digest, so a discovery has to come first.
  send.answer(discovered({root(YorvSourceKind::claude, "/a", true)}));
  model.refresh();
  const auto doc = yorv::YorvSourcesDocument::make({yorv::YorvSourceRoot::make(YorvSourceKind::claude, "/a", true),
                                                    yorv::YorvSourceRoot::make(YorvSourceKind::codex, "/b", true)},
                                                   {});
  yorv::YorvResponse stored = okReply();
  stored.sources = doc;
  stored.sourcesDigest = "d2";
  yorv::YorvResponse failedLane = okReply();
  failedLane.status = yorv::YorvStatus{};
  yorv::YorvService ingest;
  ingest.role = yorv::YorvRole::ingest;
  ingest.lane.health = yorv::YorvHealth::failed;
  // The ingest service is second in the list, so the model has to look past the first entry to
  // find its lane.
  failedLane.status->services = {yorv::YorvService{}, ingest};
  // Saving with the start flag set sends two requests, the write and then the ingest start, and
  // the answers are queued in that order.
  send.answer(stored);
  send.answer(failedLane);
  auto result = model.save(doc, true);
  // The headline reports the write and the kind reports the lane. Both are needed, since the
  // approval stays stored when the ingest fails.
  EXPECT_EQ(result.kind, K::failure);  // stored, yet the ingest failed
  EXPECT_EQ(result.headline, "Saved");
  EXPECT_TRUE(result.detail.starts_with("2 sources approved. Reading new sessions: "));
  ASSERT_TRUE(model.ingest());
  EXPECT_EQ(send.requests().back().op, yorv::YorvOp::ingestStart);

  // This reply has no status, so there is no lane to judge: the result drops to a warning and the
  // lane kept from the previous start is cleared. The "2 sources approved" comes from the save
  // before it.
  send.answer(okReply());
  result = model.start(std::nullopt);
  EXPECT_EQ(result, (ActionResult{K::warning, "Saved",
                                   "2 sources approved. Ombrel Viraro cannot tell yet whether it is reading new "
                                   "sessions. Open Ombrel Viraro to see what to do."}));
  EXPECT_FALSE(model.ingest());
  // Even when the helper does not answer the start, the detail must say that the approval is
  // recorded, because the write went through earlier.
  send.fail("gone");
  EXPECT_EQ(model.start(std::nullopt).detail, "Your approval is recorded. Quit and reopen Ombrel Viraro.");

  // The verdict turns a lane's health into the kind of the result: ready gives ok and starting
  // gives a warning. The failed case is covered by the save above.
  yorv::YorvLane running;
  running.health = yorv::YorvHealth::ready;
  EXPECT_EQ(SourcesModel::verdict(running), K::ok);
  running.health = yorv::YorvHealth::starting;
  EXPECT_EQ(SourcesModel::verdict(running), K::warning);
}

TEST(SourcesModelTest, TheDocumentFollowsTheTicksAndKeepsWhatCouldNotBeSeen) {
  yorv::YorvSourcesReport report;
  report.approvalState = "ok";
  auto claude = root(YorvSourceKind::claude, "/c", true);
  // Projects p0 to p500 make 501, one more than the 500 that are shown, so p500 is the one project
  // that has no tick.
  for (int i = 0; i < 501; ++i) {
    yorv::YorvSourceProject p;
    p.dir = "/c/p" + std::to_string(i);
    claude.projects.push_back(p);
  }
  // The two missing folders differ in one point: /gone is approved and /absent is not. The first
  // must survive a save and the second must not appear in the document.
  report.roots = {claude, root(YorvSourceKind::claudeDesktop, "/d", true), root(YorvSourceKind::codex, "/x", true),
                  root(YorvSourceKind::droid, "/gone", false, true), root(YorvSourceKind::agy, "/absent", false)};
  // Three kinds of stored exclusion: p500 is beyond the shown projects, p3 is shown, and
  // /elsewhere belongs to no listed project. Adding the unticked p7 and dropping p3 leaves p500,
  // p7 and /elsewhere, in sorted order.
  report.excludedProjects = {"/c/p500", "/c/p3", "/elsewhere"};
  // A tick under the path only; none for Claude Desktop; codex unticked by its real path.
  auto doc = SourcesModel::document(report, {{"/c", false}, {"/x.real", false}, {"/x", true}}, {"/c/p7"});
  // Five roots go in and four come out, because /absent is neither there nor approved.
  ASSERT_EQ(doc.roots.size(), 4u);
  // The tick was given under "/c", but the stored root is written with its real path "/c.real".
  EXPECT_EQ(doc.roots[0], yorv::YorvSourceRoot::make(YorvSourceKind::claude, "/c.real", false, "/c.real"));
  EXPECT_FALSE(doc.roots[1].enabled);
  // Ticks were given under both names and they disagree. The one under the real path wins, so the
  // root is off.
  EXPECT_FALSE(doc.roots[2].enabled);
  // No tick exists for a folder that has gone, so its approval is carried over instead of being
  // lost by the save.
  EXPECT_EQ(doc.roots[3], yorv::YorvSourceRoot::make(YorvSourceKind::droid, "/gone.real", true, "/gone.real"));
  // p3 was shown and ticked again: dropped; p500 was beyond the cap: kept.
  EXPECT_EQ(doc.excludedProjects, (std::vector<std::string>{"/c/p500", "/c/p7", "/elsewhere"}));
  EXPECT_EQ(doc.version, 1);
  EXPECT_FALSE(doc.placement);
  EXPECT_EQ(SourcesModel::shownProjects(report).size(), 500u);
}

}  // namespace

namespace {

TEST(SourcesModelTest, PathsStayAsTheyAreWhileTheSentencesAreAdapted) {
  shelltest::ScratchHome home;
  ScriptedSend send;
  // The folder name holds "macOS" and "this Mac", words that an adapted sentence might have
  // replaced. A changed path would name a folder that does not exist, so it must come through
  // letter for letter.
  send.answer(discovered({root(YorvSourceKind::claude, "/home/me/macOS notes/this Mac", true, false,
                               yorv::YorvSourceError{"EACCES", 13, "permission refused"})}));
  SourcesModel model(send.function());
  EXPECT_EQ(model.refresh().detail, "/home/me/macOS notes/this Mac \u2014 permission refused");
}

}  // namespace
