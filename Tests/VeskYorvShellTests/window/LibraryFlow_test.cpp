/*
 * Checks LibraryFlow by giving it page loads and page actions, then reading back what it sent to
 * the helper and to the page. No real window, helper or clock takes part: dialogs answer from
 * queues, helper replies come from a script kept per operation, and waits are only recorded. Work
 * sits on two manual executors until a test runs them, so a test can stop between the helper's
 * answer and its arrival on the main queue to change the page or look at a busy state. Replies
 * must be queued before the background executor runs.
 */
#include "window/LibraryFlow.hpp"

#include "FakeWindowPorts.hpp"
#include "queues/MainQueue.hpp"
#include "product/ProductName.hpp"
#include "support/ScratchFolder.hpp"

#include "Crypto.hpp"
#include "YorvBackup.hpp"
#include "YorvEndQuery.hpp"
#include "YorvLibraryFacts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <vector>

using shell::LibraryFlow;
using yorv::YorvOp;

namespace {

// Dialogs answered from a script, in order.
struct FlowDialogs : windowtest::FakeDialogs {
  // An empty queue stands for a cancelled panel or field, because the answer is then nullopt.
  // Answers must be queued before the dialog opens, as the callbacks run inside the call that
  // opens it.
  std::deque<std::optional<std::string>> folders, fields;
  std::deque<int> answers;
  std::vector<std::string> asked;  // message or panel message, in order
  std::vector<TextField> fieldAsks;
  void alert(const std::string& m, const std::string& i, const std::vector<std::string>& b,
             std::function<void(int)> done) override {
    asked.push_back(m + " | " + i + " | " + b.front());
    // The answer is a button index. With nothing scripted it is 1, which the stuck-query test uses
    // as Cancel; 0 is the first button, the one recorded in asked.
    int a = answers.empty() ? 1 : answers.front();
    if (!answers.empty()) answers.pop_front();
    done(a);
  }
  void chooseFolderWith(const FolderPanel& panel, std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(panel.acceptLabel + " | " + panel.message);
    auto a = folders.empty() ? std::nullopt : folders.front();
    if (!folders.empty()) folders.pop_front();
    done(a);
  }
  void askField(const std::string& m, const std::string& i, const std::vector<std::string>& b, const TextField& f,
                std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(m + " | " + i + " | " + b.front());
    fieldAsks.push_back(f);
    auto a = fields.empty() ? std::nullopt : fields.front();
    if (!fields.empty()) fields.pop_front();
    done(a);
  }
};

// The payload of a page call: the literal inside "window.f && window.f(…);".
nlohmann::json flowPayload(const std::string& script) {
  // The 3 covers the opening parenthesis and the closing ");". In window.f && window.f("7"); the
  // parenthesis is at 20 and the size is 26, so 3 characters are left: the 7 and its quotes.
  const auto open = script.find("(");
  const auto literal = script.substr(open + 1, script.size() - open - 3);
  // Parsed twice because the argument is a string literal that holds JSON: the first pass undoes
  // the quoting and escapes, the second reads the document inside.
  return nlohmann::json::parse(nlohmann::json::parse(literal).get<std::string>());
}

class LibraryFlowTest : public ::testing::Test {
 protected:
  using Reply = shell::LibraryBackupUI::Reply;
  void SetUp() override {
    // Installed before the flow is made, so that what it posts to the main queue waits here until
    // a test runs it.
    shell::MainQueue::install(main);
    web.url = "http://127.0.0.1:8765/library";
    LibraryFlow::Ports ports;
    ports.web = &web;
    ports.dialogs = &dialogs;
    ports.loadedURL = [this] { return std::optional<std::string>(loaded); };
    ports.lastStatus = [] {
      yorv::YorvStatus s;
      s.libraryRoot = "/home/u/.local/share/lib";
      return std::optional(s);
    };
    ports.appHome = scratch / "app";
    ports.home = scratch / "home";
    ports.background = background;
    ports.now = [] { return 0.0; };
    ports.log = [this](const std::string& l) { log.push_back(l); };
    // Returns at once, so polling runs without delay while its waits can still be counted.
    ports.wait = [this](double seconds) { waited.push_back(seconds); };
    ports.makeClient = [this]() -> shell::LibraryBackupUI::Send {
      return [this](const yorv::YorvRequest& request, double timeout) -> Reply {
        // Recorded before the script is looked up, so sent and timeouts also count requests that
        // have no scripted reply.
        sent.push_back(request);
        timeouts.push_back(timeout);
        auto it = script.find(request.op);
        // An operation without a script, or one whose replies are used up, fails as a helper error
        // would, and the flow under test has to cope with it.
        if (it == script.end() || it->second.empty()) return std::unexpected(std::string("unscripted"));
        auto a = it->second.front();
        it->second.pop_front();
        return a;
      };
    };
    flow = LibraryFlow::make(std::move(ports));
  }
  void TearDown() override {
    // The flow goes first, while the queue and the fakes it points to still exist. The fresh
    // executor then keeps later main-queue work out of this test's own.
    flow.reset();
    shell::MainQueue::install(std::make_shared<shell::ManualExecutor>());
  }
  void settle() {
    // Each side can post work to the other, so the loop ends only after a pass in which both ran
    // nothing. The order in which the two calls are evaluated does not matter for that.
    while (background->runPending() + main->runPending() > 0) {
    }
  }
  void answer(YorvOp op, Reply reply) { script[op].push_back(std::move(reply)); }
  // The result calls made so far: action, ok, text.
  std::vector<std::tuple<std::string, bool, std::string>> results() const {
    std::vector<std::tuple<std::string, bool, std::string>> out;
    for (const auto& s : web.scripts)
      if (s.starts_with("window.veskLibraryResult")) {
        auto p = flowPayload(s);
        out.emplace_back(p["action"], p["ok"], p["text"]);
      }
    return out;
  }
  std::vector<nlohmann::json> facts() const {
    std::vector<nlohmann::json> out;
    for (const auto& s : web.scripts)
      if (s.starts_with("window.veskLibraryFacts")) out.push_back(flowPayload(s));
    return out;
  }

  shelltest::ScratchFolder scratch;
  windowtest::FakeWebView web;
  FlowDialogs dialogs;
  std::string loaded = "http://127.0.0.1:8765/today";
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> background = std::make_shared<shell::ManualExecutor>();
  std::map<YorvOp, std::deque<Reply>> script;
  std::vector<yorv::YorvRequest> sent;
  std::vector<double> timeouts;
  std::vector<std::string> log;
  std::vector<double> waited;
  std::shared_ptr<LibraryFlow> flow;
};

}  // namespace

// Facts and backup status are two requests but reach the page as one message, and a failure of one
// does not hold back the other's part.
TEST_F(LibraryFlowTest, FactsGoOnlyToTheLibraryPageOfTheLoadedSite) {
  yorv::YorvResponse factsReply(true);
  factsReply.libraryFacts = yorv::YorvLibraryFacts{};
  factsReply.libraryFacts->appHome = "/a";
  answer(YorvOp::libraryFacts, factsReply);
  answer(YorvOp::libraryBackupStatus, std::unexpected(std::string("the helper did not reply within 20s")));
  flow->pageLoaded();
  settle();
  ASSERT_EQ(facts().size(), 1u);
  EXPECT_EQ(facts()[0]["facts"]["appHome"], "/a");
  EXPECT_EQ(facts()[0]["backupError"], "The app's helper did not answer: the helper did not reply within 20s");
  EXPECT_EQ(timeouts, (std::vector<double>{20, 20}));

  // Measure on a refused reply that still carries facts: both are sent.
  yorv::YorvResponse refused(false, "The library is starting.");
  refused.libraryFacts = yorv::YorvLibraryFacts{};
  answer(YorvOp::libraryFacts, refused);
  yorv::YorvResponse backup(true);
  backup.backup = yorv::YorvBackupStatus{};
  answer(YorvOp::libraryBackupStatus, backup);
  flow->handle("measure");
  settle();
  ASSERT_EQ(facts().size(), 2u);
  EXPECT_TRUE(facts()[1].contains("facts"));
  EXPECT_EQ(facts()[1]["error"], "The library is starting.");
  EXPECT_EQ(facts()[1]["backupPrimary"], "backup-folder");

  // The page moved on before the answer came: dropped.
  flow->handle("measure");
  // Running only the background side leaves the answers waiting for the main queue. The address
  // changes in that gap, so it has to be checked at delivery and not just when asking.
  background->runPending();
  web.url = "http://127.0.0.1:8765/today";
  main->runPending();
  flow->pageLoaded();  // not the library page: nothing asked
  settle();
  EXPECT_EQ(facts().size(), 2u);
  // Three rounds of two requests: the page load and two measures. The dropped round had already
  // asked, and the last pageLoaded added nothing.
  EXPECT_EQ(sent.size(), 6u);
}

// While a backup or restore runs, its status goes to the page every second,
// alone (the page keeps the facts it has), until the job ends or the page
// is left.
TEST_F(LibraryFlowTest, ARunningJobsProgressGoesToThePageUntilItEnds) {
  // Progress is set only while a job is named, so the reply that ends the job has no progress key
  // and reads as null in the list below.
  const auto status = [](std::optional<std::string> running, std::int64_t done) {
    yorv::YorvResponse reply(true);
    reply.backup = yorv::YorvBackupStatus{};
    reply.backup->running = running;
    if (running) reply.backup->progress = yorv::YorvBackupProgress{"database", done, 1000};
    return reply;
  };
  answer(YorvOp::libraryFacts, yorv::YorvResponse(true));
  answer(YorvOp::libraryBackupStatus, status("backup", 0));
  answer(YorvOp::libraryBackupStatus, status("backup", 400));
  answer(YorvOp::libraryBackupStatus, status("backup", 900));
  answer(YorvOp::libraryBackupStatus, status(std::nullopt, 0));
  flow->pageLoaded();
  settle();
  ASSERT_EQ(facts().size(), 4u);
  std::vector<nlohmann::json> done;
  for (const auto& f : facts()) done.push_back(f["backup"].contains("progress") ? f["backup"]["progress"]["done"]
                                                                                 : nlohmann::json());
  EXPECT_EQ(done, (std::vector<nlohmann::json>{0, 400, 900, nullptr}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(facts()[i].contains("facts")) << i;
  // Three waits lie between four status answers. The fourth names no job, which ends the polling,
  // so one facts request and four status requests make the 5 below.
  EXPECT_EQ(waited, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(sent.size(), 5u);

  // The page was left while a job ran: the next answer is not sent, and
  // nothing more is asked.
  answer(YorvOp::libraryFacts, yorv::YorvResponse(true));
  answer(YorvOp::libraryBackupStatus, status("restore", 10));
  answer(YorvOp::libraryBackupStatus, status("restore", 20));
  answer(YorvOp::libraryBackupStatus, status("restore", 30));
  flow->pageLoaded();
  // One step on each side delivers the first status while the library page is still up. The next
  // poll is then pending when the address changes.
  background->runPending();
  main->runPending();
  web.url = "http://127.0.0.1:8765/today";
  settle();
  EXPECT_EQ(facts().size(), 5u);
  // Five from before, two for the page load and one poll whose answer was dropped. The reply with
  // 30 is left in its queue.
  EXPECT_EQ(sent.size(), 8u);
}

TEST_F(LibraryFlowTest, AnExportIsCopiedIntoTheChosenFolderOnceAtATime) {
  // The reply below gives this file's size and SHA-256, and both match the ten bytes written here.
  // The .keep file makes the destination folder exist before the copy.
  scratch.write("staged/lib.dump", "dump bytes");
  scratch.write("dest/.keep", "");
  yorv::YorvResponse reply(true);
  reply.libraryExport = yorv::YorvLibraryExport{scratch / "staged/lib.dump", 10, platform::sha256Hex("dump bytes"), "t"};
  answer(YorvOp::libraryExport, reply);
  dialogs.folders.push_back(scratch / "dest");
  flow->handle("export");
  // The folder is already chosen at this point, but the helper request still waits on the
  // background executor, so a second export must be turned away.
  EXPECT_TRUE(flow->exportBusy());
  flow->handle("export");  // busy: no panel, no result
  EXPECT_EQ(dialogs.asked.size(), 1u);
  settle();
  EXPECT_FALSE(flow->exportBusy());
  EXPECT_EQ(dialogs.asked[0], "Export Here | Choose a folder for a copy of this library's database: one file that "
                              "PostgreSQL's pg_restore reads back.");
  EXPECT_EQ(timeouts, std::vector<double>{3700});
  EXPECT_EQ(results(), (std::vector<std::tuple<std::string, bool, std::string>>{
                           {"export", true, "Exporting… this can take a few minutes."},
                           {"export", true, "Saved a copy of the library's database, 10 bytes, as " +
                                                scratch / "dest/lib.dump" +
                                                ". It is one file that PostgreSQL's pg_restore reads back; Uninstall "
                                                "\u203a Export Library\u2026 copies the whole library folder instead."}}));
  EXPECT_EQ(scratch.read("dest/lib.dump"), "dump bytes");
  // With position 0, rfind can match only at the start, so this checks the prefix and leaves the
  // rest of the log line free.
  EXPECT_EQ(log.back().rfind("library export: ok — ", 0), 0u);

  web.scripts.clear();
  // The folder queue is empty, so the panel answers nullopt. The next export is accepted, which
  // shows that cancelling releases the busy state.
  flow->handle("export");  // cancelled: the page is told nothing
  dialogs.folders.push_back(scratch / "dest");
  answer(YorvOp::libraryExport, yorv::YorvResponse(false));
  flow->handle("export");
  settle();
  EXPECT_EQ(results(), (std::vector<std::tuple<std::string, bool, std::string>>{
                           {"export", true, "Exporting… this can take a few minutes."},
                           {"export", false, "The export was refused with no reason given."}}));
}

// Applying takes two requests of the same operation: one that only reviews the plan and, once the
// typed version matches, one that confirms it.
TEST_F(LibraryFlowTest, AWaitingUpdateIsAppliedOnlyWhenItsVersionIsTyped) {
  yorv::YorvResponse review(true);
  yorv::YorvLibraryUpgrade upgrade;
  upgrade.state = yorv::YorvUpgradeState::waiting;
  yorv::YorvUpgradePlan plan;
  plan.confirm = yorv::YorvMigrationStep::make("0042", "drop_x", "0042_drop_x.sql", "c", true, {}, true, false, {},
                                               false);
  plan.digest = "plan-digest";
  upgrade.plan = plan;
  review.libraryUpgrade = upgrade;

  answer(YorvOp::libraryMigrate, review);
  // 0043 is not 0042, so the flow stops after the review and sends no confirmation. That leaves
  // one request here and two in the next try, the 3 checked below.
  dialogs.fields.push_back(std::string("0043"));
  flow->handle("migrate");
  EXPECT_TRUE(flow->migrateBusy());
  flow->handle("migrate");  // busy: ignored
  settle();
  ASSERT_EQ(dialogs.fieldAsks.size(), 1u);
  EXPECT_EQ(dialogs.fieldAsks[0].placeholder, "0042");
  EXPECT_EQ(dialogs.fieldAsks[0].width, 240);
  EXPECT_EQ(std::get<2>(results().back()), "What you typed is not 0042, so nothing was applied.");

  answer(YorvOp::libraryMigrate, review);
  // The blank and the newline are trimmed before the comparison, and the request carries the bare
  // 0042.
  dialogs.fields.push_back(std::string(" 0042\n"));
  answer(YorvOp::libraryMigrate, yorv::YorvResponse(true));
  flow->handle("migrate");
  settle();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[2].migrate);
  // The digest of the reviewed plan goes back with the confirmation, so the request says which
  // plan was agreed to and not only which version.
  EXPECT_EQ(*sent[2].migrate, (yorv::YorvMigrateRequest{true, "plan-digest", "0042"}));
  EXPECT_FALSE(sent[1].migrate->confirm);
  EXPECT_EQ(results().back(), std::make_tuple(std::string("migrate"), true,
                                              std::string("Restarting to apply the update. This window shows its "
                                                          "progress.")));
  EXPECT_FALSE(flow->migrateBusy());

  yorv::YorvResponse current(true);
  current.libraryUpgrade = yorv::YorvLibraryUpgrade{};
  current.libraryUpgrade->state = yorv::YorvUpgradeState::current;
  answer(YorvOp::libraryMigrate, current);
  flow->handle("migrate");
  settle();
  EXPECT_EQ(results().back(), std::make_tuple(std::string("migrate"), true, std::string("Your library is up to date.")));
}

TEST_F(LibraryFlowTest, AStuckQueryIsPreviewedConfirmedAndEnded) {
  flow->handle("end-query");  // bare: never handled
  // A zero first number and a trailing separator are turned away like the bare word, before
  // anything is sent or marked busy.
  flow->handle("end-query|0|7.5");
  flow->handle("end-query|4242|7.5|");
  EXPECT_FALSE(flow->endQueryBusy());
  EXPECT_TRUE(sent.empty());

  yorv::YorvResponse preview(true);
  preview.endQuery = yorv::YorvEndQuery{};
  preview.endQuery->text = "It has run for 2 hours on this computer.";
  // Replies are queued in the order the flow asks: first the preview, whose text the dialog shows,
  // then the outcome of the confirmed request.
  answer(YorvOp::libraryEndQuery, preview);
  yorv::YorvResponse ended(true);
  ended.endQuery = yorv::YorvEndQuery{};
  ended.endQuery->state = yorv::YorvEndQuery::State::ended;
  answer(YorvOp::libraryEndQuery, ended);
  dialogs.answers.push_back(0);
  flow->handle("end-query|4242|7.5");
  EXPECT_TRUE(flow->endQueryBusy());
  flow->handle("end-query|4242|7.5");  // busy: ignored
  settle();
  EXPECT_FALSE(flow->endQueryBusy());
  ASSERT_EQ(sent.size(), 2u);
  // Both requests repeat the numbers from the page's message, 4242 and 7.5; only the last field
  // changes, to true once the user has confirmed.
  EXPECT_EQ(sent[0].endQuery, (yorv::YorvEndQueryRequest{4242, 7.5, false}));
  EXPECT_EQ(sent[1].endQuery, (yorv::YorvEndQueryRequest{4242, 7.5, true}));
  EXPECT_EQ(timeouts, (std::vector<double>{60, 60}));
  EXPECT_EQ(dialogs.asked[0], "End the stuck query? | It has run for 2 hours on this computer. | End the Query");
  EXPECT_EQ(results(), (std::vector<std::tuple<std::string, bool, std::string>>{
                           {"end-query", true, "Checking that statement…"},
                           {"end-query", true, "Ending the statement…"},
                           {"end-query", true, "Ended. " + shell::ProductName::visible() +
                                                   " checks every index next; the Indexes panel shows what it finds."}}));

  web.scripts.clear();
  // No dialog answer is queued, so the fake gives 1 and nothing is ended. The busy state must be
  // released, or the next try would be ignored.
  answer(YorvOp::libraryEndQuery, preview);
  flow->handle("end-query|4242|7.5");  // Cancel
  settle();
  EXPECT_FALSE(flow->endQueryBusy());
  answer(YorvOp::libraryEndQuery, yorv::YorvResponse(false));
  flow->handle("end-query|4242|7.5");
  settle();
  EXPECT_EQ(results(), (std::vector<std::tuple<std::string, bool, std::string>>{
                           {"end-query", true, "Checking that statement…"},
                           {"end-query", false, "Nothing was ended."},
                           {"end-query", true, "Checking that statement…"},
                           {"end-query", false, "The request was refused."}}));
}

TEST_F(LibraryFlowTest, BackupActionsGoToTheBackupDialogsAndRefreshTheFacts) {
  // An accepted reply with no backup record in it is enough for the flow to report the lock as
  // clear.
  answer(YorvOp::libraryBackupStatus, yorv::YorvResponse(true));
  flow->handle("backup-clear-lock");
  settle();
  EXPECT_EQ(results(), (std::vector<std::tuple<std::string, bool, std::string>>{
                           {"backup-clear-lock", true, "The lock is already clear."}}));
  // The refresh is the facts road: both facts requests follow.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].op, YorvOp::libraryFacts);
  EXPECT_EQ(sent[2].op, YorvOp::libraryBackupStatus);
  // No facts reply is scripted, so that request fails, yet the page still gets its one message.
  EXPECT_EQ(facts().size(), 1u);

  // An unknown action must not even cause the refresh, so the count stays at 3.
  flow->handle("not-an-action");
  settle();
  EXPECT_EQ(sent.size(), 3u);
}
