// The library setup model on a scripted helper: what each operation sends,
// the sentences it returns, and the report it keeps.
#include "onboarding/LibrarySetupModel.hpp"

#include "support/ScriptedSend.hpp"
#include "support/ShellScratch.hpp"

#include <gtest/gtest.h>

namespace {

using shell::LibrarySetupModel;
using shell::ActionResult;
using shelltest::okReply;
using shelltest::ScriptedSend;
using K = ActionResult::Kind;

// Builds a reply that carries a report whether it succeeded or was refused. Refusals need this
// too, because the model takes its recovery step from a refusal's report.
yorv::YorvResponse withReport(bool ok, yorv::YorvLibraryReport report, std::optional<std::string> error = {}) {
  yorv::YorvResponse r(ok, std::move(error));
  r.library = std::move(report);
  return r;
}

// Four reports are queued before the model exists, and each refresh uses up one, so the
// expectations follow the order managed, detected, recorded, existing. The first two share a
// headline and differ in the detail: a detected proposal asks the user to check the fields, while
// a bare report asks for them to be filled in.
TEST(LibrarySetupModelTest, RefreshChoosesItsSentenceFromTheReport) {
  shelltest::ScratchHome home;
  yorv::YorvLibraryReport managed;
  yorv::YorvLibraryReport detected;
  detected.detected = yorv::YorvLibraryProposal{"/c", {"h", 1, "d", "u"}, std::nullopt};
  // Differs from the bare report by this one flag, which is enough to turn "No library has been
  // chosen yet" into the managed library's headline.
  yorv::YorvLibraryReport recorded;
  recorded.recorded = true;
  yorv::YorvLibraryReport existing;
  existing.mode = yorv::YorvLibraryMode::existing;
  existing.protection = "privilege";

  ScriptedSend send;
  for (const auto& r : {managed, detected, recorded, existing}) send.answer(withReport(true, r));
  LibrarySetupModel model(send.function());
  EXPECT_EQ(model.refresh(), (ActionResult{K::warning, "No library has been chosen yet",
                                                 "Nothing was found at the usual place. Fill the fields in below."}));
  EXPECT_EQ(model.refresh(), (ActionResult{K::warning, "No library has been chosen yet",
                                                 "One installation was found. Check every field, then use it."}));
  EXPECT_EQ(model.refresh().headline, "This app is on its own managed library");
  EXPECT_EQ(model.refresh(), (ActionResult{K::ok, "Attached to an existing installation",
                                                 "writes blocked by the checked database role."}));
  EXPECT_EQ(send.requests().at(0).op, yorv::YorvOp::libraryStatus);
  // The model keeps the report of the latest refresh, not the first or a merged one.
  EXPECT_EQ(model.current(), existing);
}

// The description joins the parts it has with a middle dot: the folder, then
// user@host:port/database, then a sentence on write protection.
TEST(LibrarySetupModelTest, DescribesTheLibraryWithoutThePassword) {
  yorv::YorvLibraryReport r;
  r.corpusRoot = "/home/me/vesk";
  r.postgres = yorv::YorvPostgresConnection{"127.0.0.1", 5433, "vesk_viraro", "vesk"};
  r.protection = "privilege";
  EXPECT_EQ(LibrarySetupModel::describe(r),
            "/home/me/vesk \u00b7 vesk@127.0.0.1:5433/vesk_viraro \u00b7 writes blocked by the checked database role.");
  // Changing the protection alone changes the last part alone. The value picks one of several
  // fixed sentences and is not shown itself.
  r.protection = "unverified";
  EXPECT_TRUE(LibrarySetupModel::describe(r).ends_with(" \u00b7 database role configured; privilege check pending."));
  // With no folder and no connection, both parts and their separators disappear. The protection
  // sentence remains, in the wording used when the report names no protection.
  EXPECT_EQ(LibrarySetupModel::describe(yorv::YorvLibraryReport{}), "writes blocked by app policy.");
}

// One model goes through four replies in turn, so each expectation also depends on what the
// earlier ones left behind. The scratch home is set up first because the last step reads the shell
// log beneath it.
TEST(LibrarySetupModelTest, CheckAndUseSendTheProposalAndPasswordAndKeepRefusalsReports) {
  shelltest::ScratchHome home;
  const yorv::YorvLibraryProposal proposal{"/c", {"127.0.0.1", 5433, "db", "u"}, "ro"};
  yorv::YorvLibraryReport withRecovery;
  withRecovery.recovery = "Start the database, then press Check.";
  ScriptedSend send;
  send.answer(withReport(true, yorv::YorvLibraryReport{}));
  send.answer(withReport(false, withRecovery, "The database did not answer"));
  send.answer(okReply());  // ok but no report: a refusal
  send.fail("timed out");
  LibrarySetupModel model(send.function());

  EXPECT_EQ(model.check(proposal, " pw "),
            (ActionResult{K::ok, "This library can be opened",
                                "The corpus is there, the database answered, and its schema is new enough. Nothing "
                                "has been saved yet."}));
  EXPECT_EQ(send.requests()[0].op, yorv::YorvOp::libraryProbe);
  EXPECT_EQ(send.requests()[0].library, proposal);
  // The password is sent exactly as given, with its spaces, since they may be part of it. A
  // password that was not given leaves the value unset, as the attach request below shows, instead
  // of sending an empty one.
  EXPECT_EQ(send.requests()[0].value, std::optional<std::string>(" pw "));

  // On a refusal the helper's error becomes the headline, and the recovery step from the report in
  // the same reply becomes the detail. The model also keeps that report, which the next refresh
  // draws on.
  EXPECT_EQ(model.use(proposal, std::nullopt),
            (ActionResult{K::failure, "The database did not answer", "Start the database, then press Check."}));
  EXPECT_EQ(send.requests()[1].op, yorv::YorvOp::libraryAttach);
  EXPECT_FALSE(send.requests()[1].value);
  // The earlier report's recovery step answers a refusal that has none.
  EXPECT_EQ(model.refresh(), (ActionResult{K::failure, "The helper refused", "Start the database, then press Check."}));
  // A request without an answer is worded differently from a refusal: the headline says the app is
  // not responding, and the transport's own text goes to the log, not into the headline.
  auto silent = model.refresh();
  EXPECT_EQ(silent.headline, "Ombrel Viraro is not responding");
  EXPECT_TRUE(silent.detail.starts_with("Quit and reopen "));
  // Neither the reply without a report nor the missing answer clears what was stored, so the
  // report from the attach attempt is still current.
  EXPECT_EQ(model.current(), withRecovery);
  EXPECT_NE(shelltest::readFile(home.appHome() + "/logs/shell.log").find("library: the helper did not answer: timed out"),
            std::string::npos);
}

// The five answers are used by progress, progress, retry, retry, progress, in that order. The
// state in the reply itself comes first, and it counts even when the reply is a refusal; progress
// then falls back to the state inside the status.
TEST(LibrarySetupModelTest, ProgressAndRetryReturnTheState) {
  using yorv::YorvLibraryState;
  ScriptedSend send;
  yorv::YorvResponse refusedWithState(false, "busy");
  refusedWithState.libraryState = YorvLibraryState::initializing(yorv::YorvLibraryPhase::files);
  yorv::YorvResponse statusOnly = okReply();
  // Leaves the reply's own libraryState empty and sets just the one nested in the status. That
  // separates the two calls: progress finds ready(3) there, while retry reports that no state was
  // given.
  statusOnly.status = yorv::YorvStatus{};
  statusOnly.status->libraryState = YorvLibraryState::ready(3);
  send.answer(refusedWithState);
  send.answer(statusOnly);
  send.answer(statusOnly);  // retry does not fall back to the status
  send.answer(okReply());
  send.fail("no socket");
  LibrarySetupModel model(send.function());
  EXPECT_EQ(model.progress(), YorvLibraryState::initializing(yorv::YorvLibraryPhase::files));
  EXPECT_EQ(model.progress(), YorvLibraryState::ready(3));
  EXPECT_EQ(model.retry(), YorvLibraryState::unknown("the helper reported no library state"));
  EXPECT_EQ(model.retry(), YorvLibraryState::unknown("the helper reported no library state"));
  // A transport failure comes back as an unknown state with the reason in its text, so callers get
  // a state in this case as well.
  EXPECT_EQ(model.progress(), YorvLibraryState::unknown("the helper did not answer: no socket"));
  EXPECT_EQ(send.requests()[2].op, yorv::YorvOp::libraryRetry);
  // None of these replies carried a library report, and a state alone does not create one.
  EXPECT_FALSE(model.current());
}

}  // namespace
