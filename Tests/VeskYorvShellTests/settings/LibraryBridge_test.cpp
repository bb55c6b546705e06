/*
 * Checks the functions that stand between a web page and the app: message strings become actions,
 * structs become scripts that call the page, and answers become sentences. The status, upgrade and
 * query structs are built in memory and passed straight in. The export copy and the cloud folder
 * check run against real files in a scratch folder. There the fixture stages a dump with its true
 * size and digest, and the copy tests vary the sync function, the digest or what already lies at
 * the destination. Many expectations compare whole sentences, so a change of wording has to be
 * made here as well.
 */
#include "settings/LibraryBridge.hpp"

#include "product/ProductName.hpp"
#include "settings/LibraryBackupUI.hpp"
#include "support/ScratchFolder.hpp"

#include "Crypto.hpp"
#include "YorvBackup.hpp"
#include "YorvEndQuery.hpp"
#include "YorvJSON.hpp"
#include "YorvLibraryFacts.hpp"
#include "YorvMigrationOutcome.hpp"
#include "YorvUpgradeCopy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

using shell::LibraryBackupUI;
using shell::LibraryBridge;
using Action = LibraryBridge::Action;

namespace {

// The payload a page function receives: the script must test the function,
// then call it with one JSON string literal.
nlohmann::json bridgePayload(const std::string& script, const std::string& function) {
  const std::string head = "window." + function + " && window." + function + "(";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  // The 2 drops the closing ");", which leaves only the literal. The checks above do not stop the
  // helper, so a script shorter than the head makes substr throw.
  const auto literal = script.substr(head.size(), script.size() - head.size() - 2);
  // Two parses are needed because the argument is JSON text inside a JSON string. The first undoes
  // the quoting and the second reads the object; a bare object as the argument would throw at
  // get<std::string>().
  auto text = nlohmann::json::parse(literal).get<std::string>();
  return nlohmann::json::parse(text);
}

// Only the destructive statements vary. The review tests rely on the fixed values: "0042" is the
// word to type, and "drop_old_index" is shown as "drop old index".
yorv::YorvMigrationStep bridgeStep(std::vector<std::string> destructive) {
  return yorv::YorvMigrationStep::make("0042", "drop_old_index", "0042_drop_old_index.sql", "c", true,
                                       std::move(destructive), true, false, {}, false);
}

// Builds an upgrade that migrateReview accepts: it has a step to confirm and a digest, and it is
// not blocked. The refusal cases each take one of these away. The steps in "after" are identical
// because the review gives only their number.
yorv::YorvLibraryUpgrade waitingUpgrade(std::vector<std::string> destructive, std::size_t after) {
  yorv::YorvLibraryUpgrade upgrade;
  upgrade.state = yorv::YorvUpgradeState::waiting;
  yorv::YorvUpgradePlan plan;
  plan.confirm = bridgeStep(std::move(destructive));
  for (std::size_t i = 0; i < after; ++i) plan.after.push_back(bridgeStep({}));
  plan.digest = "d1g";
  upgrade.plan = plan;
  return upgrade;
}

}  // namespace

// The row index is compared with the enum value, so the rows must stay in the order of
// declaration.
TEST(LibraryBridgeTest, ActionsKeepTheirRawValuesAndOrder) {
  const std::vector<std::pair<Action, std::string>> rows = {
      {Action::exportCopy, "export"},        {Action::measure, "measure"},
      {Action::migrate, "migrate"},          {Action::backupFolder, "backup-folder"},
      {Action::backupNow, "backup-now"},     {Action::recoveryKey, "recovery-key"},
      {Action::restore, "restore"},          {Action::switchLibrary, "switch"},
      {Action::finishBackup, "backup-finish"}, {Action::clearLock, "backup-clear-lock"},
      {Action::endQuery, "end-query"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    EXPECT_EQ(LibraryBridge::rawValue(rows[i].first), rows[i].second);
    EXPECT_EQ(LibraryBridge::action(rows[i].second), rows[i].first);
    // Indexes 3 to 9 run from backupFolder to clearLock. Export, measure and migrate lie before
    // that range and endQuery after it, so an action inserted in between shifts these bounds.
    EXPECT_EQ(LibraryBridge::isBackupAction(rows[i].first), i >= 3 && i <= 9) << rows[i].second;
  }
  // The lookup is exact: a capital letter or an empty string gives no action and no fallback.
  EXPECT_EQ(LibraryBridge::action("Export"), std::nullopt);
  EXPECT_EQ(LibraryBridge::action(""), std::nullopt);
}

// Each body goes through both endQueryRequest and decode, because the two must agree on what
// counts as a valid request.
TEST(LibraryBridgeTest, EndQueryMessagesDecodeOnlyWithAPositivePidAndStart) {
  struct Row {
    std::string body;
    std::optional<std::pair<std::int32_t, double>> request;
  };
  // The pid must fit 32 bits: 2147483647 passes, and one more is refused instead of wrapping. The
  // start may use an exponent, so 1e3 is 1000, but 1e400 overflows a double and is refused. Blanks
  // are refused on either side of the number, though strtod would skip leading ones. The last row
  // gives its length, 17, so that the trailing NUL is part of the body: 16 visible characters and
  // one more.
  const std::vector<Row> rows = {
      {"end-query|42|7.5", std::pair{42, 7.5}},
      {"end-query|+42|1e3", std::pair{42, 1000.0}},
      {"end-query|2147483647|1734000000.123", std::pair{2147483647, 1734000000.123}},
      {"end-query", std::nullopt},
      {"end-query|0|7.5", std::nullopt},
      {"end-query|-3|7.5", std::nullopt},
      {"end-query|2147483648|7.5", std::nullopt},
      {"end-query|4 2|7.5", std::nullopt},
      {"end-query||7.5", std::nullopt},
      {"end-query|42|", std::nullopt},
      {"end-query|42|null", std::nullopt},
      {"end-query|null|7.5", std::nullopt},
      {"end-query|42| 7.5", std::nullopt},
      {"end-query|42|\t7.5", std::nullopt},
      {"end-query|42|\n7.5", std::nullopt},
      {"end-query|42|7.5 ", std::nullopt},
      {"end-query|42|7,5", std::nullopt},
      {"end-query|42|0", std::nullopt},
      {"end-query|42|-1", std::nullopt},
      {"end-query|42|inf", std::nullopt},
      {"end-query|42|nan", std::nullopt},
      {"end-query|42|1e400", std::nullopt},
      {"end-query|42|7.5|", std::nullopt},
      {"End-query|42|7.5", std::nullopt},
      {std::string("end-query|42|7.5\0", 17), std::nullopt},
  };
  for (const auto& row : rows) {
    const auto request = LibraryBridge::endQueryRequest(row.body);
    const auto action = LibraryBridge::decode(row.body);
    if (!row.request) {
      EXPECT_FALSE(request) << row.body;
      EXPECT_FALSE(action) << row.body;
      continue;
    }
    // A fatal check, since the lines below dereference the request.
    ASSERT_TRUE(request) << row.body;
    EXPECT_EQ(request->pid, row.request->first);
    EXPECT_DOUBLE_EQ(request->backendStart, row.request->second);
    // The message has no field for confirmation, so a decoded request starts out unconfirmed.
    EXPECT_FALSE(request->confirm);
    EXPECT_EQ(action, Action::endQuery);
  }
  EXPECT_EQ(LibraryBridge::decode("backup-now"), Action::backupNow);
  // Extra fields belong to end-query alone. On another action they make the whole message invalid;
  // they are not cut off.
  EXPECT_EQ(LibraryBridge::decode("backup-now|1|2"), std::nullopt);
}

// The address must share scheme, host and port with the loaded site, and its path must be exactly
// /library.
TEST(LibraryBridgeTest, OnlyTheLoadedSitesLibraryPathIsTheLibraryPage) {
  // The path of the base plays no part: /today is loaded here, yet /library on the same site
  // matches.
  const std::string base = "http://127.0.0.1:8765/today";
  struct Row {
    std::optional<std::string> url, base;
    bool library;
  };
  // Scheme case, query and fragment do not matter, while path case and a trailing slash do. Hosts
  // are compared as text, so localhost is not 127.0.0.1. An explicit port 80 does not equal a
  // left-out one, even for http. A missing address or base gives false.
  const std::vector<Row> rows = {
      {"http://127.0.0.1:8765/library", base, true},
      {"http://127.0.0.1:8765/library?tab=backups#now", base, true},
      {"HTTP://127.0.0.1:8765/library", base, true},
      {"http://127.0.0.1:8765/library/", base, false},
      {"http://127.0.0.1:8765/library/deeper", base, false},
      {"http://127.0.0.1:8765/Library", base, false},
      {"http://127.0.0.1:8766/library", base, false},
      {"http://localhost:8765/library", base, false},
      {"https://127.0.0.1:8765/library", base, false},
      {"http://127.0.0.1/library", base, false},
      {"http://127.0.0.1/library", std::string("http://127.0.0.1/"), true},
      {"http://127.0.0.1:80/library", std::string("http://127.0.0.1/"), false},
      {"about:blank", base, false},
      {std::nullopt, base, false},
      {"http://127.0.0.1:8765/library", std::nullopt, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(LibraryBridge::isLibraryPage(row.url, row.base), row.library) << row.url.value_or("<none>");
}

TEST(LibraryBridgeTest, FactsReachThePageAsSharedJsonWithThePrimaryAction) {
  yorv::YorvLibraryFacts facts;
  facts.appHome = "/home/u/app";
  facts.diskPath = "/home";
  facts.diskFree = 5'000'000'000;
  facts.measuredAt = "2026-12-15T07:00:00Z";
  yorv::YorvBackupStatus backup;
  backup.keyState = "present";
  // The arguments come in pairs: the facts and their error, then the backup and its error. Each
  // one that is absent leaves its key out of the payload.
  const auto payload = bridgePayload(LibraryBridge::factsScript(facts, std::nullopt, backup, std::nullopt),
                                     "veskLibraryFacts");
  EXPECT_EQ(payload["facts"]["appHome"], "/home/u/app");
  EXPECT_EQ(payload["facts"]["diskFree"], 5'000'000'000);
  // diskReason was never set, and an unset fact is left out instead of being sent as null.
  EXPECT_FALSE(payload["facts"].contains("diskReason"));
  EXPECT_EQ(payload["backup"]["keyState"], "present");
  // The status names no destination, so choosing a folder is the first thing to offer.
  EXPECT_EQ(payload["backupPrimary"], "backup-folder");
  EXPECT_FALSE(payload.contains("error"));
  EXPECT_FALSE(payload.contains("backupError"));

  const auto failed = bridgePayload(
      LibraryBridge::factsScript(std::nullopt, "The helper sent no facts.", std::nullopt, "no backup"),
      "veskLibraryFacts");
  // Comparing the whole object also proves that no facts, backup or backupPrimary key slipped in.
  EXPECT_EQ(failed, nlohmann::json({{"error", "The helper sent no facts."}, {"backupError", "no backup"}}));

  // A running job offers no main button: the key is left out.
  backup.running = "backup";
  const auto running =
      bridgePayload(LibraryBridge::factsScript(std::nullopt, std::nullopt, backup, std::nullopt), "veskLibraryFacts");
  EXPECT_TRUE(running.contains("backup"));
  EXPECT_FALSE(running.contains("backupPrimary"));
}

TEST(LibraryBridgeTest, AResultCarriesExactlyActionOkAndText) {
  // The quotes and the closing tag must come back unchanged through both layers of quoting. The
  // check is on the decoded text, so it does not fix how the script escapes them.
  const auto payload = bridgePayload(LibraryBridge::resultScript(Action::clearLock, false, "Cancelled. \"Nothing\"</script>"),
                                     "veskLibraryResult");
  EXPECT_EQ(payload, nlohmann::json({{"action", "backup-clear-lock"}, {"ok", false},
                                     {"text", "Cancelled. \"Nothing\"</script>"}}));
}

// Several rows meet two conditions at once, and so pin which rule comes first and not just what
// each rule gives.
TEST(LibraryBridgeTest, ThePrimaryBackupActionFollowsTheFirstRuleThatApplies) {
  // A status with nothing left to set up: folder chosen, key present, recovery key already
  // offered. On its own it gives backupNow, so any other result comes from what the row changed.
  auto base = [] {
    yorv::YorvBackupStatus s;
    s.dest = "/media/backups";
    s.keyState = "present";
    s.recoveryKeyOffered = true;
    return s;
  };
  // The lock counts as foreign because thisHost keeps its default; the "own lock" row has to set
  // it to true.
  auto staleForeign = [] {
    yorv::YorvBackupLock lock;
    lock.stale = true;
    return lock;
  };
  struct Row {
    std::string name;
    std::optional<yorv::YorvBackupStatus> status;
    std::optional<Action> primary;
  };
  std::vector<Row> rows;
  rows.push_back({"no status", std::nullopt, std::nullopt});
  {
    auto s = base();
    s.mode = yorv::YorvLibraryMode::existing;
    rows.push_back({"existing", s, std::nullopt});
  }
  {
    // A running job comes before the stale lock, which would otherwise offer clearLock.
    auto s = base();
    s.running = "backup";
    s.lock = staleForeign();
    rows.push_back({"running", s, std::nullopt});
  }
  {
    // Both the lock and the missing folder call for an action here, and the lock wins.
    auto s = base();
    s.dest.reset();
    s.lock = staleForeign();
    rows.push_back({"stale foreign lock before folder", s, Action::clearLock});
  }
  {
    auto s = base();
    s.lock = staleForeign();
    s.lock->thisHost = true;
    rows.push_back({"own lock", s, Action::backupNow});
  }
  {
    // A lock that is not stale offers nothing to clear, so the rules go on to the pending switch.
    auto s = base();
    s.lock = staleForeign();
    s.lock->stale = false;
    s.pendingSwitch = yorv::YorvRestoredLibrary{"/s", "db", "20261113T031500Z", "t"};
    rows.push_back({"fresh lock, pending switch", s, Action::switchLibrary});
  }
  {
    auto s = base();
    s.failedAttempt = yorv::YorvFailedBackup{"id", "/p", true, std::nullopt, std::nullopt};
    rows.push_back({"finishable", s, Action::finishBackup});
    // With finishable off, the failed attempt no longer decides, and the status falls through to
    // backupNow as the plain base does.
    s.failedAttempt->finishable = false;
    rows.push_back({"not finishable", s, Action::backupNow});
  }
  {
    auto s = base();
    s.dest.reset();
    rows.push_back({"no folder", s, Action::backupFolder});
  }
  {
    // The recovery key is offered only while the key can be used: the same status with an
    // unreadable key goes on to backupNow.
    auto s = base();
    s.recoveryKeyOffered = false;
    rows.push_back({"key never offered", s, Action::recoveryKey});
    s.keyState = "unreadable";
    rows.push_back({"key unreadable", s, Action::backupNow});
  }
  rows.push_back({"all done", base(), Action::backupNow});
  for (const auto& row : rows) EXPECT_EQ(LibraryBackupUI::primary(row.status), row.primary) << row.name;
}

TEST(LibraryBridgeTest, AWaitingUpdateIsReviewedWithItsStatementsAndWhatFollows) {
  const std::string product = shell::ProductName::visible();
  // The closing part is the same with and without destructive statements, so it is written once
  // and joined to each expected body.
  const std::string tail = "\n\n" + product +
                           " saves a copy of your library first, then restarts to apply it. Search is closed while "
                           "it runs.\n\nType 0042 to apply it.";
  // With no destructive statements, the reason given is that the update is not on the list of
  // those that apply by themselves. The digest is handed on unchanged.
  auto two = LibraryBridge::migrateReview(waitingUpgrade({}, 2));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->title, "Apply an update that waits for you?");
  EXPECT_EQ(two->word, "0042");
  EXPECT_EQ(two->digest, "d1g");
  EXPECT_EQ(two->body,
            "Update 0042 (drop old index) is not on this version's list of updates that apply by themselves, so it "
            "waits for you. 2 more updates wait behind it and run after it." +
                tail);
  // Destructive statements change both the title and the reason, and the body lists them in order,
  // joined by commas.
  auto one = LibraryBridge::migrateReview(waitingUpgrade({"DROP INDEX a", "DELETE FROM b"}, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Apply an update that changes your data?");
  EXPECT_EQ(one->body,
            "Update 0042 (drop old index) changes or removes data in your library: it runs DROP INDEX a, DELETE FROM "
            "b. 1 more update wait behind it and run after it." +
                tail);
  // With no step behind it, the sentence about further updates is dropped altogether, not written
  // with a zero.
  auto none = LibraryBridge::migrateReview(waitingUpgrade({}, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->body.find("more update") == std::string::npos);

  // A blocked plan, a missing digest and a missing step each rule out a review on their own. Every
  // case starts from a fresh, valid upgrade so that one fault cannot hide another.
  auto blocked = waitingUpgrade({}, 0);
  blocked.plan->blocked = "a copy could not be saved";
  EXPECT_FALSE(LibraryBridge::migrateReview(blocked));
  auto undigested = waitingUpgrade({}, 0);
  undigested.plan->digest.reset();
  EXPECT_FALSE(LibraryBridge::migrateReview(undigested));
  auto nothingWaits = waitingUpgrade({}, 0);
  nothingWaits.plan->confirm.reset();
  EXPECT_FALSE(LibraryBridge::migrateReview(nothingWaits));
  EXPECT_FALSE(LibraryBridge::migrateReview(std::nullopt));
}

TEST(LibraryBridgeTest, WithNothingToReviewThePageIsToldWhy) {
  using State = yorv::YorvUpgradeState;
  // The upgrade has a state but no plan, which is why even "waiting" ends in the sentence that
  // nothing waits for review.
  auto of = [](State state) {
    yorv::YorvLibraryUpgrade u;
    u.state = state;
    return LibraryBridge::migrateNothing(u);
  };
  EXPECT_EQ(LibraryBridge::migrateNothing(std::nullopt), "The app sent no answer.");
  EXPECT_EQ(of(State::pending),
            shell::ProductName::visible() + " applies the waiting updates the next time it starts. Nothing needs you.");
  EXPECT_EQ(of(State::current), "Your library is up to date.");
  for (auto state : {State::checking, State::savingCopy, State::applying, State::waiting})
    EXPECT_EQ(of(state), "Nothing is waiting for you to review.");
  yorv::YorvLibraryUpgrade failed;
  failed.state = State::failed;
  // The expected text comes from the same source as the upgrade page, so both places show one
  // headline. The fixed sentence applies only when there is no page for the failure.
  const auto page = yorv::YorvUpgradeCopy::page(failed);
  EXPECT_EQ(LibraryBridge::migrateNothing(failed), page ? page->headline : "This update cannot be applied right now.");
}

TEST(LibraryBridgeTest, AnEndQueryAnswerIsWordedByItsState) {
  using State = yorv::YorvEndQuery::State;
  // The text is set for every state, so the test shows where it is replaced: ended and restarting
  // get fixed sentences, and the other four pass the helper's words through.
  auto of = [](State state) {
    yorv::YorvEndQuery q;
    q.state = state;
    q.text = "the helper's own words";
    return LibraryBridge::endQueryOutcome(q);
  };
  EXPECT_EQ(LibraryBridge::endQueryOutcome(std::nullopt), "The app sent no answer.");
  EXPECT_EQ(of(State::ended), "Ended. " + shell::ProductName::visible() +
                                  " checks every index next; the Indexes panel shows what it finds.");
  EXPECT_EQ(of(State::restarting),
            "Restarting the database: the statement ignored the request to stop. The window comes back by itself in "
            "about a minute, then every index is checked.");
  for (auto state : {State::preview, State::gone, State::unknown, State::blocked})
    EXPECT_EQ(of(state), "the helper's own words");
}

// The export copy, against real files.
class LibraryCopyOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size is 3 x 1,048,576 + 17 + 4 = 3,145,749 bytes, no round number of blocks, and the
    // ending differs from the filler. A copy that loses its last bytes therefore fails the digest.
    scratch.write("staged/vesk-2026.dump", std::string(3 * 1024 * 1024 + 17, 'x') + "tail");
    // The destination must exist beforehand, since copyOut reports a missing folder and does not
    // create it.
    std::filesystem::create_directories(scratch / "dest");
    dump.stagedPath = scratch / "staged/vesk-2026.dump";
    dump.bytes = static_cast<std::int64_t>(std::filesystem::file_size(dump.stagedPath));
    dump.sha256 = platform::sha256Hex(scratch.read("staged/vesk-2026.dump"));
  }
  // The ending of a failure message while the staged dump is still there. It starts with a space
  // because it is appended to a finished sentence.
  std::string keep() const { return " The export is still at " + dump.stagedPath + "."; }
  // lstat does not follow links, so a link left behind counts as present even when its target is
  // gone.
  bool there(const std::string& rel) const {
    struct stat info {};
    return ::lstat((scratch / rel).c_str(), &info) == 0;
  }

  shelltest::ScratchFolder scratch;
  yorv::YorvLibraryExport dump;
};

TEST_F(LibraryCopyOutTest, ACopyIsProvedSyncedAndPutInPlaceThenTheStagedDumpGoes) {
  std::vector<int> synced;
  // The sync function is passed in and follows the fsync convention, 0 for success, which lets the
  // test count the calls without depending on the disk.
  const auto [ok, text] = LibraryBridge::copyOut(dump, scratch / "dest", [&](int fd) {
    synced.push_back(fd);
    return 0;
  });
  EXPECT_TRUE(ok) << text;
  // The size written (3,145,749 bytes), not a rounding up to tenths of a GB.
  EXPECT_EQ(text, "Saved a copy of the library's database, 3.1 MB, as " + scratch / "dest/vesk-2026.dump" +
                      ". It is one file that PostgreSQL's pg_restore reads back; Uninstall \u203a Export Library\u2026 "
                      "copies the whole library folder instead.");
  EXPECT_EQ(synced.size(), 2u);  // the copy, then its folder
  EXPECT_EQ(LibraryBridge::sha256(scratch / "dest/vesk-2026.dump"), dump.sha256);
  EXPECT_FALSE(there("dest/.vesk-2026.dump.partial"));
  // The staged dump goes only after success; the failure tests below expect it to stay.
  EXPECT_FALSE(there("staged/vesk-2026.dump"));
  struct stat info {};
  ASSERT_EQ(::stat((scratch / "dest/vesk-2026.dump").c_str(), &info), 0);
  // The copy is readable and writable by its owner alone. The mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LibraryCopyOutTest, EveryFailureLeavesTheStagedDumpAndNoPartialCopy) {
  // A sync failing at the copy (first call) or at the folder (second call).
  for (int failAt : {1, 2}) {
    int calls = 0;
    const auto [ok, text] = LibraryBridge::copyOut(dump, scratch / "dest", [&](int) {
      if (++calls == failAt) {
        // errno has to be set because the message quotes its text.
        errno = EIO;
        return -1;
      }
      return 0;
    });
    EXPECT_FALSE(ok);
    // The first sync works on the partial name, and the second comes when the copy has its final
    // name. A failure there must remove the finished file, so the two messages name different
    // paths.
    const std::string expected =
        failAt == 1 ? "The copy was not saved to the disk (" + scratch / "dest/.vesk-2026.dump.partial" +
                          " did not reach the disk: " + std::strerror(EIO) + "), so it was removed."
                    : "The copy's folder entry was not saved to the disk (" + scratch / "dest" +
                          " did not reach the disk: " + std::strerror(EIO) + "), so the copy was removed.";
    EXPECT_EQ(text, expected + keep());
    EXPECT_FALSE(there("dest/.vesk-2026.dump.partial"));
    EXPECT_FALSE(there("dest/vesk-2026.dump"));
    EXPECT_TRUE(there("staged/vesk-2026.dump"));
  }

  auto wrong = dump;
  // Only the expected digest changes. The copy itself is written in full, and the comparison
  // afterwards rejects it.
  wrong.sha256 = std::string(64, '0');
  auto [ok, text] = LibraryBridge::copyOut(wrong, scratch / "dest", LibraryBridge::systemSync);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "The copy in " + scratch / "dest" + " did not match the export, so it was removed." + keep());
  EXPECT_FALSE(there("dest/.vesk-2026.dump.partial"));

  // The folder does not exist, so the very first write fails with ENOENT and there is nothing to
  // clean up.
  std::tie(ok, text) = LibraryBridge::copyOut(dump, scratch / "missing", LibraryBridge::systemSync);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "The copy could not be written to " + scratch / "missing" + ": " + std::strerror(ENOENT) + "." +
                      keep());
  EXPECT_TRUE(there("staged/vesk-2026.dump"));
}

TEST_F(LibraryCopyOutTest, AFileWithTheFinalNameIsNeverReplaced) {
  // The copy takes its name from the staged file, so this file stands exactly where the copy would
  // go.
  scratch.write("dest/vesk-2026.dump", "the user's own file");
  const auto [ok, text] = LibraryBridge::copyOut(dump, scratch / "dest", LibraryBridge::systemSync);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, scratch / "dest/vesk-2026.dump" + " already exists. Nothing was replaced." + keep());
  EXPECT_EQ(scratch.read("dest/vesk-2026.dump"), "the user's own file");
  EXPECT_TRUE(there("staged/vesk-2026.dump"));
}

TEST_F(LibraryCopyOutTest, AFolderAtThePartialNameSurvivesAndALinkGoesWithoutItsTarget) {
  // Writing a file below the partial name turns that name into a folder. copyOut must then give up
  // with EEXIST, because clearing the name would delete the notes inside.
  scratch.write("dest/.vesk-2026.dump.partial/notes.txt", "mine");
  auto [ok, text] = LibraryBridge::copyOut(dump, scratch / "dest", LibraryBridge::systemSync);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "The copy could not be written to " + scratch / "dest" + ": " + std::strerror(EEXIST) + "." +
                      keep());
  EXPECT_EQ(scratch.read("dest/.vesk-2026.dump.partial/notes.txt"), "mine");

  std::filesystem::remove_all(scratch / "dest/.vesk-2026.dump.partial");
  scratch.write("elsewhere/precious", "keep me");
  // A link at the partial name is removed as a link. If it were opened and written through, the
  // dump would overwrite the file it points to.
  std::filesystem::create_symlink(scratch / "elsewhere/precious", scratch / "dest/.vesk-2026.dump.partial");
  std::tie(ok, text) = LibraryBridge::copyOut(dump, scratch / "dest", LibraryBridge::systemSync);
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(scratch.read("elsewhere/precious"), "keep me");
  EXPECT_EQ(LibraryBridge::sha256(scratch / "dest/vesk-2026.dump"), dump.sha256);
}

TEST_F(LibraryCopyOutTest, AStagedPathThatIsAFolderIsNeverRemoved) {
  // The helper names what to remove; a folder there is not the dump.
  scratch.write("odd/inside.txt", "x");
  yorv::YorvLibraryExport odd;
  odd.stagedPath = scratch / "odd";
  odd.sha256 = "";
  const auto [ok, text] = LibraryBridge::copyOut(odd, scratch / "dest", LibraryBridge::systemSync);
  EXPECT_FALSE(ok);
  EXPECT_EQ(scratch.read("odd/inside.txt"), "x");
  // The partial name is a dot, the staged name and ".partial", so a staged path ending in "odd"
  // would leave .odd.partial.
  EXPECT_FALSE(there("dest/.odd.partial"));
}

TEST_F(LibraryCopyOutTest, TheDigestReadsTheWholeFileOrNothing) {
  EXPECT_EQ(LibraryBridge::sha256(dump.stagedPath), dump.sha256);
  // A file that cannot be read gives no digest at all, so a failed read cannot pass for a result.
  EXPECT_EQ(LibraryBridge::sha256(scratch / "nothing-here"), std::nullopt);
}

TEST(LibraryBridgeTest, ALinkIntoTheHomesCloudStorageIsRefused) {
  shelltest::ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "home/Library/CloudStorage/Drive");
  std::filesystem::create_directory_symlink(scratch / "home/Library/CloudStorage/Drive", scratch / "link");
  // The link lies outside the cloud folder, so its path alone shows nothing; the target has to be
  // resolved. The message still names the path that was chosen.
  EXPECT_EQ(LibraryBridge::cloudReason(scratch / "link", scratch / "home"),
            scratch / "link" +
                " is synced to the cloud, and this copy would leave this computer unencrypted. Choose a folder on this "
                "computer or on a drive you plug in");
  EXPECT_EQ(LibraryBridge::cloudReason(scratch / "home/Documents", scratch / "home"), std::nullopt);
  // The optional function is asked about parent folders too: a/b is not flagged itself, but a is,
  // and the message names a. Neither folder exists on disk.
  const auto asked = LibraryBridge::cloudReason(scratch / "home/a/b", scratch / "home",
                                                [&](const std::string& f) { return f == scratch / "home/a"; });
  EXPECT_EQ(asked, scratch / "home/a" +
                       " is synced to a cloud service, and this copy would leave this computer unencrypted. Choose a folder on "
                       "this computer or on a drive you plug in");
}
