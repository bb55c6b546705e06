/*
 * Checks the words a user sees while a library is updated or after that has failed, and the size
 * texts used in them. A page is chosen from the record's state first and then from its code, flags
 * and sizes; some states have no page at all. Failed records go through ordered rules where the
 * first that fits wins. The tests build a bare record, set one field after another and ask for the
 * page again, so each change in the text can be tied to one field.
 */
#include "YorvCopy.hpp"
#include "YorvGigabytes.hpp"
#include "YorvUpgradeCopy.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace yorv;
using Page = YorvUpgradeCopy::Page;

namespace {

const std::string P = "Ombrel Viraro";
const std::string support = YorvRecovery::supportAddress;
// Built from support, so it has to stay below it: globals in one source file are initialised in
// the order they are written.
const std::string quitStep = "Quit and reopen Ombrel Viraro. If it fails again, choose Help > Save Diagnostics\u2026 "
                             "and email the file to " + support + ".";

YorvLibraryUpgrade record(YorvUpgradeState state) { return YorvLibraryUpgrade{.state = state}; }

// An absent code is a case of its own, separate from a code that no rule knows.
YorvLibraryUpgrade failedWith(std::optional<std::string> code) {
  auto u = record(YorvUpgradeState::failed);
  u.code = std::move(code);
  return u;
}

TEST(YorvGigabytes, RoundsUpToTheNextTenth) {
  struct Row {
    std::int64_t bytes;
    const char* text;
  };
  // Rounding goes up, so the space asked for is not less than what is needed: 100,000,000 bytes
  // are 0.1 GB, and a single byte more makes it 0.2. Zero and negative sizes both read 0.0. The
  // largest 64-bit value has to work too, which rules out adding a rounding amount to the bytes
  // before dividing.
  const std::vector<Row> rows = {
      {0, "0.0 GB"},
      {-5, "0.0 GB"},
      {1, "0.1 GB"},
      {100'000'000, "0.1 GB"},
      {100'000'001, "0.2 GB"},
      {1'000'000'001, "1.1 GB"},
      {1'500'000'000, "1.5 GB"},
      {1'500'000'001, "1.6 GB"},
      {2'000'000'000, "2.0 GB"},
      {4'000'000'000, "4.0 GB"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9 GB"},
  };
  for (const auto& row : rows) EXPECT_EQ(gigabytes(row.bytes), row.text) << row.bytes;
}

TEST(YorvUpgradeCopy, ByteSizesReadAtAGlance) {
  // These sizes go to the nearest tenth, not up, and step by thousands: 42,725,376 reads 42.7 MB.
  // The unit is chosen with rounding in mind: 999,949 gives 999.9 kB, but 999,950 would round to
  // 1000.0 and so moves on to 1.0 MB. Below 1000 there is no decimal, and 1 takes the singular.
  const std::pair<std::int64_t, const char*> rows[] = {
      {-5, "0 bytes"},
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {42'725'376, "42.7 MB"},
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},  // never "1000.0 kB"
      {1'500'000'000, "1.5 GB"},
      {std::numeric_limits<std::int64_t>::max(), "9.2 EB"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(yorv::byteSize(bytes), text) << bytes;
}

TEST(YorvUpgradeCopy, Constants) {
  // The literal text is pinned here once; the page tests below compare against the function.
  EXPECT_EQ(YorvUpgradeCopy::nothingToDo(), "Nothing to do. This window opens by itself.");
  EXPECT_EQ(YorvUpgradeCopy::installStep(),
            "Install the latest version of Ombrel Viraro. If it still fails, choose Help > Save Diagnostics\u2026 and "
            "email the file to " + support + ".");
}

TEST(YorvUpgradeCopy, PagesWhileTheUpdateRuns) {
  // The update has nothing to tell the user in these states, so no page is made.
  for (auto state : {YorvUpgradeState::waiting, YorvUpgradeState::pending, YorvUpgradeState::current})
    EXPECT_EQ(YorvUpgradeCopy::page(record(state)), std::nullopt) << rawValue(state);

  auto checking = record(YorvUpgradeState::checking);
  EXPECT_EQ(YorvUpgradeCopy::page(checking), std::nullopt);
  // Codes are matched with their case, so this one has no effect and checking still shows no page.
  checking.code = "Busy";
  EXPECT_EQ(YorvUpgradeCopy::page(checking), std::nullopt);
  checking.code = "busy";
  EXPECT_EQ(YorvUpgradeCopy::page(checking),
            (Page{"Another update is running\u2026", P + " waits for it to finish, then carries on.",
                  YorvUpgradeCopy::nothingToDo(), false, std::nullopt}));
  // The record's own detail is passed through unchanged.
  checking.detail = "initialisation holds the app home";
  EXPECT_EQ(YorvUpgradeCopy::page(checking)->detail, "initialisation holds the app home");

  auto saving = record(YorvUpgradeState::savingCopy);
  // The false says that the user is not stuck, and the detail stays absent until the path of the
  // copy is known.
  const Page savingPage{"Updating your library\u2026",
                        P + " is saving a copy of your library before it updates it for this version. On a large "
                            "library this takes a few minutes.",
                        YorvUpgradeCopy::nothingToDo(), false, std::nullopt};
  EXPECT_EQ(YorvUpgradeCopy::page(saving), savingPage);
  saving.copyPath = "/h/backups/pre-update/c.dump";
  EXPECT_EQ(YorvUpgradeCopy::page(saving)->detail, "Saving the copy to /h/backups/pre-update/c.dump.");
}

TEST(YorvUpgradeCopy, ApplyingCountsStepsAndJoinsTheDetail) {
  auto applying = record(YorvUpgradeState::applying);
  // Without a total the step count is left out of the sentence. The detail is present but empty
  // here, unlike the absent one on the saving page.
  auto page = YorvUpgradeCopy::page(applying);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->headline, "Updating your library\u2026");
  EXPECT_EQ(page->reason, P + " is updating your library for this version. On a large library this can take a long time.");
  EXPECT_EQ(page->detail, "");
  EXPECT_FALSE(page->stuck);

  applying.total = 5;
  // Three steps are done, so the fourth is running: the number shown is the count of finished
  // steps plus one.
  applying.done = {"a", "b", "c"};
  EXPECT_EQ(YorvUpgradeCopy::page(applying)->reason,
            P + " is updating your library for this version (step 4 of 5). On a large library this can take a long "
                "time.");
  // Seven finished steps would give 8 of 5; the number is held at the total.
  applying.done = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_NE(YorvUpgradeCopy::page(applying)->reason.find("(step 5 of 5)"), std::string::npos);

  applying.current = "0042_add.sql";
  EXPECT_EQ(YorvUpgradeCopy::page(applying)->detail, "Applying 0042_add.sql.");
  applying.copyPath = "/c.dump";
  // The running step comes first and a space joins the two sentences.
  EXPECT_EQ(YorvUpgradeCopy::page(applying)->detail,
            "Applying 0042_add.sql. A copy of your library from before the update is kept at /c.dump.");
  // With the first sentence gone, the second must stand without a leading space.
  applying.current.reset();
  EXPECT_EQ(YorvUpgradeCopy::page(applying)->detail, "A copy of your library from before the update is kept at /c.dump.");
}

TEST(YorvUpgradeCopy, FailedPagesByRule) {
  // Shared by the disk rows, whose steps differ by the sizes known while the reason does not.
  const std::string roomReason = P +
                                 " keeps a copy of your library and room for the update to work in. This computer does "
                                 "not have that room, or it could not be measured. Your library is unchanged.";
  const std::string roomTail = ": empty the Trash, or delete large files you no longer need. Then quit and reopen " + P + ".";
  const std::string persistentReason =
      "This version's update does not fit your library, and reopening will not change that. Your library is "
      "unchanged by it.";
  struct Row {
    const char* what;
    YorvLibraryUpgrade u;
    std::string headline, reason, step;
  };
  // Two rules fit this record, which shows which of them is tried first. The next record does the
  // same for persistent and disk.
  auto newerPersistent = failedWith("newer");
  newerPersistent.persistent = true;
  auto diskPersistent = failedWith("disk");
  diskPersistent.persistent = true;
  auto diskFree = failedWith("disk");
  // Both sizes are set, and the amount still to be freed is the one used. It is one byte over 1.0
  // GB, so it reads 1.1 GB.
  diskFree.freeNeeded = 1'000'000'001;
  diskFree.spaceNeeded = 9'000'000'000;
  auto diskSpace = failedWith("disk");
  // With just the total known, the text says how much the update needs, not how much to free.
  diskSpace.spaceNeeded = 4'000'000'000;
  auto partial = failedWith("failed");
  partial.mayBePartial = true;
  // The order is newer, then persistent, then the single codes. The code no_ledger gives the
  // persistent page even without the flag. "Disk" with a capital is unknown and gets the same page
  // as no code at all, which says that nothing was changed.
  const std::vector<Row> rows = {
      {"newer beats persistent", newerPersistent, "A newer " + P + " has updated this library.",
       "This version of " + P + " cannot open it. Your library is unchanged.",
       "Install the latest version of " + P + ", then open it."},
      {"persistent beats disk", diskPersistent, P + " cannot update your library.", persistentReason,
       YorvUpgradeCopy::installStep()},
      {"persistent code", failedWith("no_ledger"), P + " cannot update your library.", persistentReason,
       YorvUpgradeCopy::installStep()},
      {"disk with free needed", diskFree, "Not enough room to update your library.", roomReason,
       "Free up at least 1.1 GB on this computer" + roomTail},
      {"disk with space needed", diskSpace, "Not enough room to update your library.", roomReason,
       "This update needs more than 4.0 GB free. Free up space on this computer" + roomTail},
      {"disk without sizes", failedWith("disk"), "Not enough room to update your library.", roomReason,
       "Free up space on this computer" + roomTail},
      {"copy", failedWith("copy"), "Could not save a copy of your library.",
       "It saves one before an update that changes your data and does not apply that update without it. Your "
       "library is unchanged.",
       quitStep},
      {"failed, may be partial", partial, P + " could not update your library.",
       "The step that failed may have stopped part way. " + P + " checks for that and builds it again on the next try.",
       quitStep},
      {"failed, undone", failedWith("failed"), P + " could not update your library.",
       "The step that failed was undone, so your library is as it was before that step.", quitStep},
      {"no code", failedWith(std::nullopt), P + " could not update your library.",
       "Something stopped the update before it changed anything. Your library is unchanged.", quitStep},
      {"other code", failedWith("Disk"), P + " could not update your library.",
       "Something stopped the update before it changed anything. Your library is unchanged.", quitStep},
  };
  for (const auto& row : rows) {
    auto page = YorvUpgradeCopy::page(row.u);
    ASSERT_TRUE(page) << row.what;
    EXPECT_EQ(page->headline, row.headline) << row.what;
    EXPECT_EQ(page->reason, row.reason) << row.what;
    EXPECT_EQ(page->step, row.step) << row.what;
    // A failed update needs the user to act, so these pages are marked stuck, unlike the ones
    // shown while work goes on.
    EXPECT_TRUE(page->stuck) << row.what;
    // No row sets a detail or a copy path, so the detail is an empty text.
    EXPECT_EQ(page->detail, "") << row.what;
  }
}

TEST(YorvUpgradeCopy, FailedDetailAndKeptNote) {
  auto u = failedWith("failed");
  // One field changes two places: the reason gains a short sentence that a copy is kept, and the
  // detail says where.
  u.copyPath = "/h/backups/pre-update/c.dump";
  auto page = YorvUpgradeCopy::page(u);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->reason,
            "The step that failed was undone, so your library is as it was before that step. A copy from before the "
            "update is kept.");
  EXPECT_EQ(page->detail, "A copy of your library from before the update is kept at /h/backups/pre-update/c.dump.");

  u.detail = "library_migrate.py apply exited 1 with no answer";
  // A newline joins the parts here, where the applying page uses a space; the technical message
  // stays on its own line.
  EXPECT_EQ(YorvUpgradeCopy::page(u)->detail,
            "library_migrate.py apply exited 1 with no answer\nA copy of your library from before the update is kept "
            "at /h/backups/pre-update/c.dump.");

  // Called directly, the kept sentence is whatever the caller passes.
  auto direct = YorvUpgradeCopy::failed(failedWith("failed"), std::nullopt);
  EXPECT_EQ(direct.reason, "The step that failed was undone, so your library is as it was before that step.");
  // The record has no detail, so the sentence stands alone, with no newline before it.
  auto withKept = YorvUpgradeCopy::failed(failedWith(std::nullopt), std::string("kept"));
  EXPECT_EQ(withKept.detail, "kept");
}

}  // namespace
