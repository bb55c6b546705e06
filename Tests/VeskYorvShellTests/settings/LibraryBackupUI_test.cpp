/*
 * Drives the backup actions of LibraryBackupUI with scripted dialogs and helper replies, then
 * checks the requests sent, the texts posted to the page and the refreshes asked for. A test
 * queues its answers, calls run to start one action and drain two hand-driven executors, and reads
 * what the fixture recorded. Answers are taken from the front, so they must be pushed before the
 * run that uses them, in the order the dialogs and calls come. Records build up over the runs of
 * one test unless cleared, so checks by index depend on the earlier runs. The last test checks the
 * printed sheet's text without the fixture.
 */
#include "settings/LibraryBackupUI.hpp"

#include "queues/MainQueue.hpp"
#include "product/ProductName.hpp"
#include "support/ScratchFolder.hpp"
#include "window/WindowPorts.hpp"

#include "YorvBackup.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

using shell::LibraryBackupUI;
using Action = shell::LibraryBridge::Action;
using Printed = shell::DialogsPort::Printed;
using yorv::YorvOp;

namespace {

// Dialogs answered from a script, in order; each ask is kept.
struct BackupDialogs : shell::DialogsPort {
  // One record shape serves the four kinds, kept in a single list so that a test can check the
  // order of different dialogs by index. Members a kind has no use for stay empty; a folder
  // panel's accept label is also stored as its one button.
  struct Asked {
    std::string kind;  // "folder", "field", "alert", "print"
    std::string message, informative;
    std::vector<std::string> buttons;
    FolderPanel panel;
    TextField field;
  };
  std::vector<Asked> asked;
  // Per print: nothing (printed or cancelled), or why the file was refused.
  std::deque<std::optional<std::string>> folders, fields;
  // How each print panel is left (sent to a printer when none is queued).
  std::deque<Printed> prints;
  // Button indexes, counted from 0 in the order the buttons are passed. With {"Print…", "Later"},
  // 0 prints and 1 puts it off. An empty queue answers 1, the declining button in the two-button
  // alerts checked here.
  std::deque<int> alerts;
  // Sheet texts in the order the print panels came, kept whatever the panel's outcome was.
  std::vector<std::string> printed;

  // The ask is recorded and the answer popped before done runs, because done is called straight
  // away and may open the next dialog from inside this call. Popping afterwards would hand that
  // dialog the same answer, and recording afterwards would turn the order of asked around.
  void alert(const std::string& m, const std::string& i, const std::vector<std::string>& b,
             std::function<void(int)> done) override {
    asked.push_back({"alert", m, i, b, {}, {}});
    int answer = alerts.empty() ? 1 : alerts.front();
    if (!alerts.empty()) alerts.pop_front();
    done(answer);
  }
  // Reaching this override fails the test. done is not called, so the action goes no further and
  // run still ends once its executors are empty.
  void askText(const std::string&, const std::string&, const std::vector<std::string>&,
               std::function<void(std::optional<std::string>)>) override {
    ADD_FAILURE() << "the plain text alert is not for backups";
  }
  void chooseFolder(const std::string&, std::function<void(std::optional<std::string>)>) override {
    ADD_FAILURE() << "the plain folder panel is not for backups";
  }
  // Gives no answer and leaves no record, so an action that opened this panel would stop here
  // without a post.
  void chooseSaveLocation(const std::string&, const std::string&,
                          std::function<void(std::optional<std::string>)>) override {}
  bool hasWindow() const override { return true; }
  void chooseFolderWith(const FolderPanel& panel, std::function<void(std::optional<std::string>)> done) override {
    asked.push_back({"folder", panel.message, {}, {panel.acceptLabel}, panel, {}});
    // Taken by value, since pop_front destroys the front element. An empty queue gives nullopt,
    // which means the panel was cancelled; a test gets a cancel by queueing nothing.
    auto answer = folders.empty() ? std::nullopt : folders.front();
    if (!folders.empty()) folders.pop_front();
    done(answer);
  }
  void askField(const std::string& m, const std::string& i, const std::vector<std::string>& b, const TextField& f,
                std::function<void(std::optional<std::string>)> done) override {
    asked.push_back({"field", m, i, b, {}, f});
    // nullopt is a cancelled field, while a queued empty string is a field confirmed with nothing
    // typed. The restore tests rely on this difference.
    auto answer = fields.empty() ? std::nullopt : fields.front();
    if (!fields.empty()) fields.pop_front();
    done(answer);
  }
  void printText(const std::string& text, const std::string&, std::function<void(Printed)> done) override {
    asked.push_back({"print", {}, {}, {}, {}, {}});
    // Stored before the outcome is chosen, so a refused or cancelled print adds an entry too. The
    // size of printed counts panels opened, not sheets that came out.
    printed.push_back(text);
    auto how = prints.empty() ? Printed{Printed::Kind::printer, "Office"} : prints.front();
    if (!prints.empty()) prints.pop_front();
    done(how);
  }
};

// googletest builds a new fixture for each test, so queues, counters and the scratch folder do not
// carry over. The ports hold pointers and lambdas into the fixture, so an action has to be drained
// by run before the test ends.
class LibraryBackupUITest : public ::testing::Test {
 protected:
  using Reply = LibraryBackupUI::Reply;

  // Work sent to the main queue lands in this executor and waits until run pumps it, so the tests
  // need no event loop or threads. TearDown installs a fresh executor, so that later main-queue
  // work does not land in this test's one.
  void SetUp() override { shell::MainQueue::install(main); }
  void TearDown() override { shell::MainQueue::install(std::make_shared<shell::ManualExecutor>()); }

  // Called anew for each run, so a change a test makes to shown counts from its next run on.
  LibraryBackupUI::Ports ports() {
    LibraryBackupUI::Ports p;
    p.dialogs = &dialogs;
    p.background = background;
    // A fixed clock: 1'765'800'000 seconds after the epoch is noon UTC on December 15, 2025.
    p.now = [] { return 1'765'800'000.0; };
    p.home = home.path();
    p.lastStatus = shown;
    p.makeClient = [this]() -> LibraryBackupUI::Send {
      // Counts clients made, not calls sent. A folder choice followed by a print sends two
      // requests and still counts one.
      ++clients;
      return [this](const yorv::YorvRequest& request, double timeout) -> Reply {
        // Recorded before the reply is looked up, so an unexpected call shows in requests even
        // when nothing was scripted for it.
        requests.push_back(request);
        timeouts.push_back(timeout);
        // A call without a scripted answer fails as if the helper were unreachable, so it shows up
        // as a wrong post rather than as a crash on an empty queue.
        if (answers.empty()) return std::unexpected(std::string("unscripted"));
        auto a = answers.front();
        answers.pop_front();
        return a;
      };
    };
    return p;
  }

  // Runs one action to its end: background calls and main-queue answers.
  void run(Action action) {
    LibraryBackupUI::run(
        action, "/home/u/library",
        [this](Action on, bool ok, const std::string& text) { posts.push_back({on, ok, text}); },
        [this] { ++refreshes; }, ports());
    // The sum makes both executors run on each pass, where a short-circuiting "or" could skip the
    // second. Background work may queue main work and the other way round, so the loop ends only
    // after a pass in which neither ran anything.
    while (background->runPending() + main->runPending() > 0) {
    }
  }

  // Builds a reply that carries a status. ok is set apart from it, so a refusal with a status
  // attached can be scripted as well.
  static yorv::YorvResponse withBackup(yorv::YorvBackupStatus status, bool ok = true) {
    yorv::YorvResponse r(ok);
    r.backup = std::move(status);
    return r;
  }
  // The wire names of the requests sent so far, in order; comparing the whole list also catches an
  // extra or a missing call.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.emplace_back(yorv::rawValue(r.op));
    return out;
  }

  // One text told to the page. ok is what the page was told, not the helper's raw answer: a
  // cancelled print posts false even after a good reply. The defaulted comparison lets whole lists
  // be checked at once.
  struct Posted {
    Action action;
    bool ok;
    std::string text;
    bool operator==(const Posted&) const = default;
  };
  shelltest::ScratchFolder home;
  BackupDialogs dialogs;
  std::shared_ptr<shell::ManualExecutor> main = std::make_shared<shell::ManualExecutor>();
  std::shared_ptr<shell::ManualExecutor> background = std::make_shared<shell::ManualExecutor>();
  // One entry per helper call, not per run: an action that first reads the status and then acts
  // uses two.
  std::deque<Reply> answers;
  std::vector<yorv::YorvRequest> requests;
  std::vector<double> timeouts;
  std::vector<Posted> posts;
  // Counted apart from posts because the two do not go together: a cancelled action posts a text
  // without a refresh.
  int refreshes = 0;
  int clients = 0;
  // What the page was last told: a backup key already in the keyring.
  std::optional<yorv::YorvBackupStatus> shown = [] {
    yorv::YorvBackupStatus s;
    s.keyState = "present";
    return s;
  }();
};

}  // namespace

// Follows the full path: panel, save request, post, refresh, then the offer to print. The second
// half runs the same action with a status that says the key was already offered.
TEST_F(LibraryBackupUITest, ChoosingAFolderSavesItAndOffersTheRecoveryKeyOnce) {
  dialogs.folders.push_back(home / "backups");
  yorv::YorvBackupStatus saved;
  saved.dest = "/media/usb/backups";
  answers.push_back(withBackup(saved));
  dialogs.alerts.push_back(1);  // Later
  run(Action::backupFolder);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, YorvOp::libraryBackupChoose);
  EXPECT_EQ(requests[0].backupPath, home / "backups");
  // One call, given 120 seconds.
  EXPECT_EQ(timeouts, std::vector<double>{120});
  // The text names the dest from the reply, not the path picked in the panel. The two differ here
  // on purpose, so mixing them up would fail.
  EXPECT_EQ(posts, (std::vector<Posted>{{Action::backupFolder, true, "Backups go to /media/usb/backups."}}));
  EXPECT_EQ(refreshes, 1);
  // An assertion that stops the test, because the lines below index into asked. Entry 0 is the
  // folder panel and entry 1 the alert.
  ASSERT_EQ(dialogs.asked.size(), 2u);
  EXPECT_EQ(dialogs.asked[0].panel.acceptLabel, "Use for Backups");
  EXPECT_TRUE(dialogs.asked[0].panel.canCreateFolders);
  EXPECT_EQ(dialogs.asked[1].message, "Print the recovery key now?");
  EXPECT_EQ(dialogs.asked[1].buttons, (std::vector<std::string>{"Print…", "Later"}));
  EXPECT_EQ(dialogs.asked[1].informative,
            "Backups are encrypted with a key kept in this computer's keyring. To restore on another computer, you "
            "need the printed recovery key.");
  EXPECT_EQ(clients, 1);

  // Already offered: no question; no dest in the answer names the chosen path.
  posts.clear();
  dialogs.asked.clear();
  dialogs.folders.push_back(home / "again");
  saved.dest.reset();
  saved.recoveryKeyOffered = true;
  answers.push_back(withBackup(saved));
  run(Action::backupFolder);
  // The slash binds tighter than the plus, so home / "again" is joined into a path first and the
  // text is put around it.
  EXPECT_EQ(posts, (std::vector<Posted>{{Action::backupFolder, true, "Backups go to " + home / "again" + "."}}));
  // Just the folder panel: recoveryKeyOffered in the reply suppresses the alert.
  EXPECT_EQ(dialogs.asked.size(), 1u);
}

// Before the helper makes the backup key, the page says that the keyring may
// ask for a password, and why; with the key in place it says nothing more.
// The restore panel opens in the backup folder the page shows.
TEST_F(LibraryBackupUITest, TheKeyringIsAnnouncedBeforeItAsksAndTheRestorePanelStartsInTheBackupFolder) {
  const std::string notice =
      "Saving the folder\u2026 If a window asks for a password for a new keyring, that is this computer's keyring: it "
      "keeps the key your backups are encrypted with. The printed recovery key, not that password, opens them on "
      "another computer.";
  yorv::YorvBackupStatus saved;
  saved.dest = "/media/usb/backups";
  // Keeps the print offer out of these runs, so that each posts just the keyring notice and the
  // result.
  saved.recoveryKeyOffered = true;
  // A keyring found locked: the notice names the keyring's own unlock prompt.
  const std::string unlock =
      "Waiting for the keyring\u2026 If a window asks for your keyring's password, that unlocks this computer's "
      "keyring, which keeps the key your backups are encrypted with.";
  // Three states of the page: no key yet, a keyring found locked, and no status read at all, for
  // which the empty string stands. The first and last give the notice about a new keyring, the
  // second the unlock notice.
  for (const char* before : {"absent", "unreadable", ""}) {
    SCOPED_TRACE(before);
    // Wrapped in a string_view so that the characters are compared; == on two char pointers would
    // compare addresses.
    const std::string& said = std::string_view(before) == "unreadable" ? unlock : notice;
    posts.clear();
    if (*before) {
      shown = yorv::YorvBackupStatus{};
      shown->keyState = before;
    } else {
      shown.reset();  // not read yet
    }
    dialogs.folders.push_back(home / "backups");
    answers.push_back(withBackup(saved));
    run(Action::backupFolder);
    // Two posts from one run. The notice goes out with ok true, as it reports progress and not a
    // failure, and comes before the result.
    EXPECT_EQ(posts, (std::vector<Posted>{{Action::backupFolder, true, said},
                                          {Action::backupFolder, true, "Backups go to /media/usb/backups."}}));
  }
  // A cancelled panel: the keyring is not reached, so nothing is said of it.
  posts.clear();
  // shown is still empty from the last pass of the loop, a state that would bring the notice if a
  // folder had been picked. Its absence shows that the notice waits for the panel's answer.
  run(Action::backupFolder);
  EXPECT_EQ(posts, (std::vector<Posted>{{Action::backupFolder, false, "No folder was chosen. Nothing changed."}}));

  dialogs.asked.clear();
  run(Action::restore);  // no status read yet: the home
  // Stands in for a page that has read its status. No folder is queued for either restore, so both
  // panels are cancelled and serve to show where they would open.
  shown = saved;
  run(Action::restore);
  ASSERT_EQ(dialogs.asked.size(), 2u);
  EXPECT_EQ(dialogs.asked[0].panel.startIn, "");
  EXPECT_EQ(dialogs.asked[1].panel.startIn, "/media/usb/backups");
}

// Five ways to fail, each with its own text: cancelled, synced folder, no reply, a good reply
// without a status, and a refusal without a reason. The first two stop before any request.
TEST_F(LibraryBackupUITest, AFolderNotChosenSavedOrInTheCloudChangesNothing) {
  run(Action::backupFolder);  // cancelled
  std::filesystem::create_directories(home / "Library/CloudStorage/Drive");
  dialogs.folders.push_back(home / "Library/CloudStorage/Drive");
  run(Action::backupFolder);
  EXPECT_TRUE(requests.empty());
  dialogs.folders.push_back(home / "b");
  answers.push_back(std::unexpected(std::string("the helper did not reply within 120s")));
  run(Action::backupFolder);
  dialogs.folders.push_back(home / "c");
  // ok alone is not enough: with no status in the reply, the folder counts as not saved.
  answers.push_back(yorv::YorvResponse(true));  // ok without a status
  run(Action::backupFolder);
  dialogs.folders.push_back(home / "d");
  // The status in a refusal does not turn it into a success. The reply gives no reason, so the
  // page gets the fallback text.
  answers.push_back(withBackup({}, false));  // refused, with a status
  run(Action::backupFolder);
  EXPECT_EQ(posts, (std::vector<Posted>{
                       {Action::backupFolder, false, "No folder was chosen. Nothing changed."},
                       {Action::backupFolder, false,
                        home / "Library/CloudStorage/Drive" +
                            " is synced to the cloud, and this copy would leave this computer unencrypted. Choose a "
                            "folder on this computer or on a drive you plug in."},
                       {Action::backupFolder, false, "The app's helper did not answer: the helper did not reply within 120s"},
                       {Action::backupFolder, false, "The folder was not saved."},
                       {Action::backupFolder, false, "Refused with no reason given."},
                   }));
  // None of these failures refreshes the page, unlike the two actions in the next test, which
  // refresh on a refusal too.
  EXPECT_EQ(refreshes, 0);
}

// Each action is run once with a good reply and once without. The good texts say that work has
// started, not that it is done; the page shows the outcome later.
TEST_F(LibraryBackupUITest, BackUpNowAndFinishPostTheirNoticeOrTheRefusalThenRefresh) {
  answers.push_back(yorv::YorvResponse(true));
  run(Action::backupNow);
  answers.push_back(yorv::YorvResponse(false, "A backup is already running."));
  run(Action::backupNow);
  answers.push_back(yorv::YorvResponse(true));
  run(Action::finishBackup);
  answers.push_back(std::unexpected(std::string("helper unreachable")));
  run(Action::finishBackup);
  EXPECT_EQ(ops(), (std::vector<std::string>{"library.backup.run", "library.backup.run", "library.backup.finish",
                                             "library.backup.finish"}));
  EXPECT_EQ(posts, (std::vector<Posted>{
                       {Action::backupNow, true, "Backing up. This page shows the result when it ends."},
                       {Action::backupNow, false, "A backup is already running."},
                       {Action::finishBackup, true,
                        "Checking the failed backup's files again. This page shows the result when it ends."},
                       {Action::finishBackup, false, "The app's helper did not answer: helper unreachable"},
                   }));
  // One refresh per run, for the refusal and the unreachable helper as well.
  EXPECT_EQ(refreshes, 4);
  EXPECT_EQ(clients, 4);  // a client of its own per run
}

// Printing depends on whether a key came back, and the text and ok on the helper's verdict. Four
// replies cover the combinations of ok or refused with key or no key.
TEST_F(LibraryBackupUITest, ARecoveryKeyIsPrintedAndNeverKeptEvenFromARefusal) {
  yorv::YorvResponse withKey(true);
  withKey.recoveryKey = "VESK1-AAAA-BBBB";
  answers.push_back(withKey);
  run(Action::recoveryKey);
  ASSERT_EQ(dialogs.printed.size(), 1u);
  // The newlines on both sides check that the key, and below it the library path, stand on lines
  // of their own.
  EXPECT_NE(dialogs.printed[0].find("\nVESK1-AAAA-BBBB\n"), std::string::npos);
  EXPECT_NE(dialogs.printed[0].find("\n/home/u/library\n"), std::string::npos);
  EXPECT_EQ(posts.back(), (Posted{Action::recoveryKey, true, "The recovery key was sent to the printer Office."}));
  EXPECT_EQ(refreshes, 1);

  // The helper refused yet sent a key: printed, and the refusal is told.
  yorv::YorvResponse refusedWithKey(false, "The key could not be marked as offered.");
  refusedWithKey.recoveryKey = "VESK1-CCCC";
  answers.push_back(refusedWithKey);
  run(Action::recoveryKey);
  // A second sheet was printed although the helper refused. The refusal then takes the place of
  // the "sent to the printer" text.
  EXPECT_EQ(dialogs.printed.size(), 2u);
  EXPECT_EQ(posts.back(), (Posted{Action::recoveryKey, false, "The key could not be marked as offered."}));
  EXPECT_EQ(refreshes, 2);

  answers.push_back(yorv::YorvResponse(true));  // ok, no key
  run(Action::recoveryKey);
  answers.push_back(yorv::YorvResponse(false, "The keyring is locked."));
  run(Action::recoveryKey);
  EXPECT_EQ(dialogs.printed.size(), 2u);
  // posts is not cleared in this test and each run adds one, so index 2 is the third run (ok
  // without a key) and 3 the fourth.
  EXPECT_EQ(posts[2], (Posted{Action::recoveryKey, false, "No recovery key came back."}));
  EXPECT_EQ(posts[3], (Posted{Action::recoveryKey, false, "The keyring is locked."}));
  // Still 2: a run that got no key to print does not refresh.
  EXPECT_EQ(refreshes, 2);
}

TEST_F(LibraryBackupUITest, ARefusedPrintFileIsToldAsNothingPrintedNotAsSent) {
  // The print panel's file could not be the person's own: the page says so,
  // never that the key went to the print panel, even over a helper refusal.
  const std::string why =
      "Nothing was printed: /tmp/k.pdf is a link, and the sheet is never written through one. Print again and "
      "choose another file.";
  // Both helper verdicts must give the same post. With helperRefused true there are two failures
  // to tell, and the print failure wins.
  for (const bool helperRefused : {false, true}) {
    auto reply = helperRefused ? yorv::YorvResponse(false, "The key could not be marked as offered.")
                               : yorv::YorvResponse(true);
    reply.recoveryKey = "VESK1-EEEE";
    answers.push_back(reply);
    dialogs.prints.push_back({Printed::Kind::refused, why});
    run(Action::recoveryKey);
    EXPECT_EQ(posts.back(), (Posted{Action::recoveryKey, false, why})) << helperRefused;
  }
  EXPECT_EQ(posts.size(), 2u);
  // Two panels were opened and handed a sheet; the fake records the text before it reports the
  // refusal.
  EXPECT_EQ(dialogs.printed.size(), 2u);
}

// The alert's answer 0 starts a second action inside the same run, so both helper answers are
// queued beforehand: the saved folder first, then the key.
TEST_F(LibraryBackupUITest, ChoosingAFolderAndSayingPrintRunsTheRecoveryKeyAction) {
  dialogs.folders.push_back(home / "backups");
  answers.push_back(withBackup({}));
  dialogs.alerts.push_back(0);  // Print…
  yorv::YorvResponse withKey(true);
  withKey.recoveryKey = "VESK1-DDDD";
  answers.push_back(withKey);
  run(Action::backupFolder);
  EXPECT_EQ(ops(), (std::vector<std::string>{"library.backup.choose", "library.backup.recovery-key"}));
  // The last post carries the recoveryKey action, not backupFolder: the follow-up reports under
  // its own name.
  EXPECT_EQ(posts.back(), (Posted{Action::recoveryKey, true, "The recovery key was sent to the printer Office."}));
  EXPECT_EQ(clients, 1);  // both calls on the run's one client
}

// The page says where the key went: the file written, by its path, or that
// the panel was left without printing, which changed nothing.
TEST_F(LibraryBackupUITest, TheRecoveryKeySaysWhereItWent) {
  // Each row pairs an outcome of the panel with the post it must give. A file is named by its
  // path, a printer without a name drops out of the sentence, and a cancel posts false though the
  // helper sent a key.
  const struct Row {
    Printed how;
    Posted said;
  } rows[] = {
      {{Printed::Kind::file, "/home/u/Ombrel Viraro recovery key.pdf"},
       {Action::recoveryKey, true, "The recovery key was saved to /home/u/Ombrel Viraro recovery key.pdf."}},
      {{Printed::Kind::printer, ""}, {Action::recoveryKey, true, "The recovery key was sent to the printer."}},
      {{Printed::Kind::cancelled, ""},
       {Action::recoveryKey, false, "The recovery key was not printed. Nothing changed."}},
  };
  for (const auto& row : rows) {
    yorv::YorvResponse withKey(true);
    withKey.recoveryKey = "VESK1-FFFF";
    answers.push_back(withKey);
    dialogs.prints.push_back(row.how);
    run(Action::recoveryKey);
    EXPECT_EQ(posts.back(), row.said);
  }
}

// Four runs: no folder, a folder but no key answer, an empty key, and a typed key. Only the last
// two reach the helper.
TEST_F(LibraryBackupUITest, ARestoreSendsAnEmptyKeyAsNoneAndATypedKeyAsTyped) {
  run(Action::restore);  // no backup chosen
  dialogs.folders.push_back("/media/b/20261113T031500Z");
  run(Action::restore);  // key alert cancelled
  EXPECT_TRUE(requests.empty());
  dialogs.folders.push_back("/media/b/20261113T031500Z");
  // Confirmed with nothing typed. It goes out as no value at all, so the request holds nullopt
  // rather than an empty string.
  dialogs.fields.push_back(std::string());
  answers.push_back(yorv::YorvResponse(true));
  run(Action::restore);
  dialogs.folders.push_back("/media/b/20261113T031500Z");
  // The spaces and the line break must reach the helper untouched; the page does not trim the key.
  dialogs.fields.push_back(std::string("  VESK1-EEEE \n"));
  answers.push_back(yorv::YorvResponse(false, "That key does not open this backup."));
  run(Action::restore);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].op, YorvOp::libraryRestore);
  EXPECT_EQ(requests[0].backupPath, "/media/b/20261113T031500Z");
  EXPECT_EQ(requests[0].value, std::nullopt);
  EXPECT_EQ(requests[1].value, "  VESK1-EEEE \n");
  EXPECT_EQ(posts, (std::vector<Posted>{
                       {Action::restore, false, "No backup was chosen. Nothing changed."},
                       {Action::restore, false, "Cancelled. Nothing changed."},
                       {Action::restore, true,
                        "Restoring into a new library. The library you use now is not changed. This page shows the "
                        "result when it ends."},
                       {Action::restore, false, "That key does not open this backup."},
                   }));
  // The two runs that reached the helper, the refused one included; the two cancelled runs add
  // none.
  EXPECT_EQ(refreshes, 2);
  // Index 2 because the first run asked for a folder only (0) and the second for a folder (1) and
  // then a key (2).
  const auto& field = dialogs.asked[2];
  EXPECT_EQ(field.kind, "field");
  EXPECT_EQ(field.message, "Restore into a new library");
  EXPECT_TRUE(field.field.masked);
  EXPECT_EQ(field.field.width, 360);
  EXPECT_EQ(field.field.height, 24);
  EXPECT_EQ(field.field.placeholder, "VESK1 …");
  EXPECT_EQ(field.buttons, (std::vector<std::string>{"Restore", "Cancel"}));
  EXPECT_FALSE(dialogs.asked[1].panel.canCreateFolders);
  EXPECT_EQ(dialogs.asked[1].panel.acceptLabel, "Restore");
}

// A backup that is not encrypted: the helper's question is asked, and only a
// yes sends the restore again, confirmed, with the key as typed.
TEST_F(LibraryBackupUITest, AnUnencryptedBackupIsRestoredOnlyAfterThePersonConfirmsIt) {
  const std::string question = yorv::YorvBackupCopy::unsealedQuestion("made 2099-12-31 23:59 UTC");
  for (const int answer : {1, 0}) {  // Cancel, then Restore Anyway
    requests.clear();
    posts.clear();
    dialogs.asked.clear();
    dialogs.folders.push_back("/media/b");
    dialogs.fields.push_back(std::string("VESK1-FFFF"));
    answers.push_back(yorv::YorvResponse(false, question));
    dialogs.alerts.push_back(answer);
    // A second reply is queued only for Restore Anyway. If a cancel sent the restore again, it
    // would show as a second request.
    if (answer == 0) answers.push_back(yorv::YorvResponse(true));
    run(Action::restore);
    ASSERT_EQ(dialogs.asked.size(), 3u);
    EXPECT_EQ(dialogs.asked[0].panel.message, LibraryBackupUI::restorePanelMessage);
    EXPECT_EQ(dialogs.asked[2].kind, "alert");
    EXPECT_EQ(dialogs.asked[2].message, "Restore a backup that is not encrypted?");
    EXPECT_EQ(dialogs.asked[2].informative, question);
    EXPECT_EQ(dialogs.asked[2].buttons, (std::vector<std::string>{"Restore Anyway", "Cancel"}));
    // The first request leaves the flag unset, so the helper gets to ask; the repeated one sets it
    // to true.
    EXPECT_EQ(requests[0].restoreUnsealed, std::nullopt);
    if (answer == 1) {
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_EQ(posts, (std::vector<Posted>{{Action::restore, false, "Cancelled. Nothing changed."}}));
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].restoreUnsealed, true);
    // Key and path are carried over from the first request, so the person is not asked for them
    // twice.
    EXPECT_EQ(requests[1].value, "VESK1-FFFF");
    EXPECT_EQ(requests[1].backupPath, "/media/b");
    EXPECT_TRUE(posts.back().ok);
  }
}

// With the keyring found locked, the page says first that the keyring's own
// unlock prompt may come, for each action that reads the backup key.
TEST_F(LibraryBackupUITest, ALockedKeyringIsAnnouncedAsItsUnlockPrompt) {
  yorv::YorvBackupStatus locked;
  locked.keyState = "unreadable";
  locked.dest = "/media/b";
  // Stays set for the three runs below, so what differs between them is the action and the key
  // typed.
  shown = locked;
  const std::string notice =
      "Waiting for the keyring\u2026 If a window asks for your keyring's password, that unlocks this computer's "
      "keyring, which keeps the key your backups are encrypted with.";
  answers.push_back(yorv::YorvResponse(true));
  run(Action::backupNow);
  EXPECT_EQ(posts.front(), (Posted{Action::backupNow, true, notice}));
  posts.clear();
  dialogs.folders.push_back("/media/b");
  // An empty key leaves the restore to the key in the keyring, so the unlock notice comes first.
  dialogs.fields.push_back(std::string());
  answers.push_back(yorv::YorvResponse(true));
  run(Action::restore);
  EXPECT_EQ(posts.front(), (Posted{Action::restore, true, notice}));
  posts.clear();
  // A typed recovery key needs no keyring.
  dialogs.folders.push_back("/media/b");
  dialogs.fields.push_back(std::string("VESK1-FFFF"));
  answers.push_back(yorv::YorvResponse(true));
  run(Action::restore);
  // A single post, the result itself, though shown still says the keyring is locked.
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_NE(posts.front().text, notice);
}

// A switch makes two calls: it reads the status for the backup's name, asks the person, and then
// sends the switch. The failed status read does not stop it, but a cancelled alert does.
TEST_F(LibraryBackupUITest, ASwitchNamesThePendingBackupOrAQuestionMarkAndNeverRefreshes) {
  yorv::YorvBackupStatus pending;
  pending.pendingSwitch = yorv::YorvRestoredLibrary{"/s", "db", "20261113T031500Z", "t"};
  answers.push_back(withBackup(pending));
  dialogs.alerts.push_back(0);
  answers.push_back(yorv::YorvResponse(true));
  run(Action::switchLibrary);
  EXPECT_EQ(posts.back(), (Posted{Action::switchLibrary, true, yorv::YorvBackupCopy::switchStarted}));
  // The full stop and the space after the id check that the name is put in whole and the sentence
  // ends there.
  EXPECT_NE(dialogs.asked[0].informative.find("restored from backup 20261113T031500Z. "), std::string::npos);

  // The status is not there: the alert still comes, naming backup "?".
  answers.push_back(std::unexpected(std::string("down")));
  dialogs.alerts.push_back(0);
  answers.push_back(yorv::YorvResponse(false, "No restored library is waiting."));
  run(Action::switchLibrary);
  EXPECT_EQ(dialogs.asked[1].informative,
            "The app restarts its services and uses the library restored from backup ?. The library you use now is "
            "kept, renamed, until you remove it. Its rows were checked against the backup's manifest when it was "
            "restored; after the switch this page says how the switch ended and shows the latest backup, and backups "
            "go on as scheduled.");
  EXPECT_EQ(posts.back(), (Posted{Action::switchLibrary, false, "No restored library is waiting."}));

  answers.push_back(withBackup(pending));
  dialogs.alerts.push_back(1);
  run(Action::switchLibrary);
  EXPECT_EQ(posts.back(), (Posted{Action::switchLibrary, false, "Cancelled. Nothing changed."}));
  // Five calls for three runs: the cancelled one stops after its status read.
  EXPECT_EQ(ops(), (std::vector<std::string>{"library.backup.status", "library.switch", "library.backup.status",
                                             "library.switch", "library.backup.status"}));
  EXPECT_EQ(refreshes, 0);
}

// The three rows are a lock with its owner, one that is readable but has no host, and one nobody
// can read. The lock in the status reply decides the wording and the placeholder.
TEST_F(LibraryBackupUITest, ClearingALockAsksForTheOwnerOrClearAndSendsTheTextAsTyped) {
  struct Row {
    std::string name;
    yorv::YorvBackupLock lock;
    std::string informative, placeholder;
  };
  yorv::YorvBackupLock readable;
  readable.readable = true;
  readable.host = "studio";
  readable.startedUTC = "2026-12-14T02:00:00Z";
  yorv::YorvBackupLock hostless;
  hostless.readable = true;
  yorv::YorvBackupLock unreadable;
  const std::vector<Row> rows = {
      {"readable", readable,
       "The lock was taken by studio at 2026-12-14T02:00:00Z. If that computer is not backing up into this folder now — "
       "or it is this computer under an old name — type studio to clear it. Its unfinished files are kept to be "
       "checked again.",
       "studio"},
      {"no host", hostless,
       "The lock was taken by ? at ?. If that computer is not backing up into this folder now — or it is this computer "
       "under an old name — type  to clear it. Its unfinished files are kept to be checked again.",
       ""},
      {"unreadable", unreadable,
       "The lock names no owner anyone can read. If no backup is running into this folder, type CLEAR to clear it.",
       "CLEAR"},
  };
  for (const auto& row : rows) {
    requests.clear();
    posts.clear();
    dialogs.asked.clear();
    yorv::YorvBackupStatus locked;
    locked.lock = row.lock;
    answers.push_back(withBackup(locked));
    // The same text for each row, even where the placeholder is CLEAR. The page does not compare
    // it with the placeholder but passes it on, leading space included, and goes by the helper's
    // reply.
    dialogs.fields.push_back(std::string(" studio"));
    answers.push_back(yorv::YorvResponse(true));
    run(Action::clearLock);
    ASSERT_EQ(dialogs.asked.size(), 1u) << row.name;
    EXPECT_EQ(dialogs.asked[0].message, "Clear the backup folder's lock?");
    EXPECT_EQ(dialogs.asked[0].informative, row.informative) << row.name;
    EXPECT_EQ(dialogs.asked[0].field.placeholder, row.placeholder) << row.name;
    EXPECT_FALSE(dialogs.asked[0].field.masked);
    EXPECT_EQ(dialogs.asked[0].field.width, 300);
    EXPECT_EQ(dialogs.asked[0].buttons, (std::vector<std::string>{"Clear the Lock", "Cancel"}));
    // The status read that finds the lock, then the clearing itself.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].op, YorvOp::libraryBackupClearLock);
    EXPECT_EQ(requests[1].value, " studio");
    EXPECT_EQ(posts, (std::vector<Posted>{{Action::clearLock, true, "Cleared the lock. Click Back up now."}}));
  }
}

// Three ways to end without a clear request. A status with no lock counts as success, since there
// is nothing left to clear.
TEST_F(LibraryBackupUITest, ALockThatIsGoneOrUnknownIsSaidSoAndThePageRefreshed) {
  answers.push_back(withBackup({}));
  run(Action::clearLock);
  answers.push_back(std::unexpected(std::string("the helper did not reply within 120s")));
  run(Action::clearLock);
  yorv::YorvBackupStatus locked;
  // A lock with nothing filled in is still a lock: its presence in the status is what brings up
  // the dialog.
  locked.lock = yorv::YorvBackupLock{};
  answers.push_back(withBackup(locked));
  run(Action::clearLock);  // the alert is cancelled
  EXPECT_EQ(posts, (std::vector<Posted>{
                       {Action::clearLock, true, "The lock is already clear."},
                       {Action::clearLock, false, "The app's helper did not answer: the helper did not reply within 120s"},
                       {Action::clearLock, false, "Cancelled. Nothing changed."},
                   }));
  // The first two runs refresh, because what the page shows may be out of date. The cancelled one
  // leaves it alone.
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(ops(), (std::vector<std::string>{"library.backup.status", "library.backup.status",
                                             "library.backup.status"}));
}

// Actions outside backup and restore pass through without a post, a request or even a client being
// made.
TEST_F(LibraryBackupUITest, OtherActionsDoNothing) {
  for (auto action : {Action::exportCopy, Action::measure, Action::migrate, Action::endQuery}) run(action);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(clients, 0);
}

// recoveryDocument takes its time, locale and time zone as arguments, so the sheet can be compared
// in full whatever the settings of the machine running the test.
TEST(LibraryBackupUIDocumentTest, TheRecoverySheetIsFourteenLinesInTheUsersDateStyle) {
  const std::string product = shell::ProductName::visible();
  const auto sheet =
      LibraryBackupUI::recoveryDocument("VESK1-ABCD-EFGH", "/home/u/.local/share/lib", 1'765'800'000.0, "en_US", "UTC");
  EXPECT_EQ(sheet, product +
                       " — backup recovery key\n"
                       "\n"
                       "Printed Monday, December 15, 2025 for the library at\n"
                       "/home/u/.local/share/lib\n"
                       "\n"
                       "VESK1-ABCD-EFGH\n"
                       "\n"
                       "This key opens every backup of this library, on this computer or any other.\n"
                       "Keep it somewhere safe and away from the backups. Anyone holding it and a\n"
                       "backup can read your sessions. Without it, a backup cannot be opened on\n"
                       "another computer.\n"
                       "\n"
                       "To restore: open " +
                       product +
                       ", choose Library, click Restore…,\n"
                       "pick the backup folder, and type this key.");
  // Thirteen line breaks make fourteen lines, as the last line ends without one.
  EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 13);
  // What is put in stays as it is: a folder named for a Mac stays.
  const auto odd = LibraryBackupUI::recoveryDocument("k", "/srv/this Mac", 0, "en_US", "UTC");
  EXPECT_NE(odd.find("\n/srv/this Mac\n"), std::string::npos);
}
