/*
 * Checks the rules that gate a library upgrade and the life of the copies taken before it. The
 * policy tests class a migration step, turn its class and the volume size into a space need, and
 * compare that need with the free space; another group checks a typed confirmation against the
 * plan. The retention tests pass one list of copies from call to call, from protecting through
 * finished and done to removable. CopiesDir supplies real folders, because links must exist on
 * disk to be resolved.
 */
#include "YorvCoder.hpp"
#include "YorvJSON.hpp"
#include "YorvUpgradePolicy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

using namespace yorv;
namespace fs = std::filesystem;
using UpgradePolicy = YorvUpgradePolicy;
using Room = YorvUpgradePolicy::Room;

namespace {

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
constexpr std::int64_t maxI64 = std::numeric_limits<std::int64_t>::max();

// A step by its class: listed, destructive, transaction, needsConfirmation, concurrent.
YorvMigrationStep step(bool listed, bool destructive, bool transaction, bool confirm, bool concurrent,
                       std::optional<std::int64_t> workspace = std::nullopt) {
  // make() takes the flags in another order than this helper: transaction, destructive statements,
  // confirmation, listed, concurrent. Swapped bools would still compile and would test another
  // class of step.
  return YorvMigrationStep::make("0042", "n", "0042_n.sql", "c42", transaction,
                                 destructive ? std::vector<std::string>{"DELETE"} : std::vector<std::string>{}, confirm,
                                 listed, {}, concurrent, workspace);
}
const auto additive = step(true, false, true, false, false);
const auto indexBuild = step(true, false, false, false, true);

// The floor is 3% of the volume but at least 3 GiB: at 50 GiB 3% is only 1.5 GiB, so the minimum
// applies, and at 100 GiB the two meet.
TEST(YorvUpgradePolicy, Floor) {
  EXPECT_EQ(UpgradePolicy::floor(50 * GiB), 3 * GiB);
  EXPECT_EQ(UpgradePolicy::floor(100 * GiB), 3'221'225'472);
  // Division comes before multiplication: the extra 799 bytes give 7 whole hundredths, so 21
  // bytes. Multiplying first would give 23, and for maxI64 below it would overflow.
  EXPECT_EQ(UpgradePolicy::floor(100 * GiB + 100 * 7 + 99), 3 * GiB + 3 * 7);
  EXPECT_EQ(UpgradePolicy::floor(0), UpgradePolicy::floorBytes);
  EXPECT_EQ(UpgradePolicy::floor(-5), UpgradePolicy::floorBytes);
  EXPECT_EQ(UpgradePolicy::floor(maxI64), (maxI64 / 100) * 3);
}

// Deferring and wanting a copy are separate questions. A concurrent step defers even when it is
// unlisted or needs confirmation, but then it is no reviewed index build and still wants a copy.
TEST(YorvUpgradePolicy, StepClassesAndCopyWanted) {
  struct Row {
    const char* what;
    YorvMigrationStep s;
    bool additive, index, defers;
  };
  const std::vector<Row> rows = {
      {"additive", additive, true, false, true},
      {"reviewed index build", indexBuild, false, true, true},
      {"unlisted concurrent", step(false, false, false, false, true), false, false, true},
      {"needs confirmation", step(true, false, true, true, false), false, false, false},
      {"confirmation but concurrent", step(true, false, false, true, true), false, false, true},
      {"destructive", step(true, true, true, false, false), false, false, false},
      {"unlisted", step(false, false, true, false, false), false, false, false},
      {"no transaction, not concurrent", step(true, false, false, false, false), false, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UpgradePolicy::isAdditive(row.s), row.additive) << row.what;
    EXPECT_EQ(UpgradePolicy::isReviewedIndexBuild(row.s), row.index) << row.what;
    EXPECT_EQ(UpgradePolicy::defersWhenShort(row.s), row.defers) << row.what;
    // The additive partner wants no copy by itself, so the answer turns on the row's step: one
    // step outside the additive and index-build classes is enough for the whole plan.
    EXPECT_EQ(UpgradePolicy::copyWanted({additive, row.s}), !row.additive && !row.index) << row.what;
  }
  EXPECT_FALSE(UpgradePolicy::copyWanted({}));
  EXPECT_FALSE(UpgradePolicy::copyWanted({additive, indexBuild}));
  EXPECT_TRUE(UpgradePolicy::copyWanted({step(true, false, true, true, false)}));
}

TEST(YorvUpgradePolicy, Needs) {
  // The need is the copy's size plus the volume's floor: 10 GiB plus 3% of 200 GiB, which is 6
  // GiB. An unknown or negative size gives no figure, while a real zero still needs the floor.
  EXPECT_EQ(UpgradePolicy::copyNeed(10 * GiB, 200 * GiB), 10 * GiB + 6'442'450'944);
  EXPECT_EQ(UpgradePolicy::copyNeed(std::nullopt, 200 * GiB), std::nullopt);
  EXPECT_EQ(UpgradePolicy::copyNeed(-1, 200 * GiB), std::nullopt);
  EXPECT_EQ(UpgradePolicy::copyNeed(0, 10 * GiB), UpgradePolicy::floorBytes);

  const std::int64_t TiB = 1024 * GiB;
  // needed is the full figure, empty when a part is unknown; atLeast is the part that is known. An
  // additive step is held to the flat 3 GiB even on 1 TiB, where the percentage floor is about
  // 30.7 GiB.
  EXPECT_EQ(UpgradePolicy::fileNeed(additive, 1000, TiB), (UpgradePolicy::FileNeed{UpgradePolicy::floorBytes + 1000, UpgradePolicy::floorBytes + 1000}));
  EXPECT_EQ(UpgradePolicy::fileNeed(indexBuild, 0, 50 * GiB), (UpgradePolicy::FileNeed{std::nullopt, UpgradePolicy::floorBytes}));
  EXPECT_EQ(UpgradePolicy::fileNeed(step(true, true, true, false, false), std::nullopt, TiB),
            (UpgradePolicy::FileNeed{std::nullopt, UpgradePolicy::floor(TiB)}));
  // A negative size is taken as zero here, unlike in copyNeed, so the need is known and equals the
  // bare floor.
  EXPECT_EQ(UpgradePolicy::fileNeed(step(true, true, true, false, false), -5, TiB),
            (UpgradePolicy::FileNeed{UpgradePolicy::floor(TiB), UpgradePolicy::floor(TiB)}));
  EXPECT_EQ(UpgradePolicy::fileNeed(step(true, false, false, false, true, 700), 300, 50 * GiB),
            (UpgradePolicy::FileNeed{UpgradePolicy::floorBytes + 1000, UpgradePolicy::floorBytes + 1000}));
  // A negative workspace counts as unknown, not as zero: needed is empty, but the known 300 bytes
  // still go into atLeast.
  EXPECT_EQ(UpgradePolicy::fileNeed(step(true, false, false, false, true, -1), 300, 50 * GiB),
            (UpgradePolicy::FileNeed{std::nullopt, UpgradePolicy::floorBytes + 300}));
}

TEST(YorvUpgradePolicy, HugeSizesSaturateInsteadOfWrapping) {
  // Sums stop at maxI64. A wrapped sum would be negative, and almost any free space would seem to
  // cover it.
  EXPECT_EQ(UpgradePolicy::copyNeed(maxI64 - 10, 50 * GiB), maxI64);
  EXPECT_EQ(UpgradePolicy::fileNeed(additive, maxI64, 50 * GiB), (UpgradePolicy::FileNeed{maxI64, maxI64}));
  EXPECT_EQ(UpgradePolicy::fileNeed(step(true, false, false, false, true, maxI64), 1, 50 * GiB), (UpgradePolicy::FileNeed{maxI64, maxI64}));

  // A saturated need is never covered: short (or unmeasured without a reading).
  auto need = UpgradePolicy::fileNeed(additive, maxI64, 50 * GiB);
  EXPECT_EQ(UpgradePolicy::room(500 * GiB, need.needed, need.atLeast), Room::shortOf(maxI64 - 500 * GiB, maxI64));
  EXPECT_EQ(UpgradePolicy::room(std::nullopt, need.needed, need.atLeast), Room::unmeasured(maxI64));
  // A negative reading counts as no free space, so the shortfall is the whole need; subtracting
  // -10 from maxI64 would overflow.
  EXPECT_EQ(UpgradePolicy::room(-10, maxI64, std::nullopt), Room::shortOf(maxI64, maxI64));
}

TEST(YorvUpgradePolicy, RoomTable) {
  struct Row {
    std::optional<std::int64_t> free, needed, atLeast;
    Room room;
  };
  // Free space equal to the need is enough. Without a reading or a full need the result is
  // unmeasured and carries needed if known, otherwise atLeast. In the last row 5 covers the known
  // 3, but that proves nothing while the full need is unknown.
  const std::vector<Row> rows = {
      {10, 10, 3, Room::enough()},
      {11, 10, 3, Room::enough()},
      {9, 10, 3, Room::shortOf(1, 10)},
      {0, 10, 3, Room::shortOf(10, 10)},
      {std::nullopt, std::nullopt, 3, Room::unmeasured(3)},
      {std::nullopt, 10, 3, Room::unmeasured(10)},
      {std::nullopt, std::nullopt, std::nullopt, Room::unmeasured(std::nullopt)},
      {5, std::nullopt, 3, Room::unmeasured(3)},
  };
  for (const auto& row : rows) EXPECT_EQ(UpgradePolicy::room(row.free, row.needed, row.atLeast), row.room);
  EXPECT_NE(Room::unmeasured(std::nullopt), Room::unmeasured(0));
}

TEST(YorvUpgradePolicy, Confirmation) {
  YorvUpgradePlan plan;
  plan.confirm = YorvMigrationStep::make("0042", "n", "f", "c42", true, {}, true, false, {}, false);
  plan.digest = "d1";
  struct Row {
    const char* what;
    YorvUpgradePlan plan;
    std::optional<std::string> digest, typed;
    std::optional<std::string> refusal;
  };
  // Each variant changes one field of a plan that would be accepted, so its refusal has a single
  // cause.
  auto blocked = plan;
  blocked.blocked = "drift";
  auto nothing = plan;
  nothing.confirm.reset();
  auto noDigest = plan;
  noDigest.digest.reset();
  // No refusal means accepted, as in the row with spaces, where blanks and the newline around the
  // word are trimmed. A digest missing on either side is treated like a changed one.
  const std::vector<Row> rows = {
      {"blocked wins", blocked, "d1", "0042", "This update cannot be applied right now. Open the Library page again."},
      {"nothing waits", nothing, "d1", "0042", "Nothing is waiting for you to review. Open the Library page again."},
      {"no digest sent", plan, std::nullopt, "0042", "The update changed since you reviewed it. Review it again."},
      {"plan without digest", noDigest, "d1", "0042", "The update changed since you reviewed it. Review it again."},
      {"other digest", plan, "d2", "0042", "The update changed since you reviewed it. Review it again."},
      {"spaces around", plan, "d1", "  0042\n", std::nullopt},
      {"other case", plan, "d1", "0042A", "What you typed is not 0042, so nothing was applied."},
      {"nothing typed", plan, "d1", std::nullopt, "What you typed is not 0042, so nothing was applied."},
  };
  for (const auto& row : rows) EXPECT_EQ(UpgradePolicy::confirmRefusal(row.plan, row.digest, row.typed), row.refusal) << row.what;

  // 0042 has no letters, so the case rule needs a version with one: V42A is refused for v42a.
  auto lower = plan;
  lower.confirm->version = "v42a";
  EXPECT_EQ(UpgradePolicy::confirmRefusal(lower, "d1", "V42A"), "What you typed is not v42a, so nothing was applied.");
  EXPECT_EQ(UpgradePolicy::confirmationWord(*plan.confirm), "0042");

  // An approval holds for one pair of values. The same version with c41 is refused, and so is c42
  // under another version.
  EXPECT_TRUE(UpgradePolicy::approves(UpgradePolicy::Approval{"0042", "c42"}, *plan.confirm));
  EXPECT_FALSE(UpgradePolicy::approves(UpgradePolicy::Approval{"0042", "c41"}, *plan.confirm));
  EXPECT_FALSE(UpgradePolicy::approves(UpgradePolicy::Approval{"0043", "c42"}, *plan.confirm));
  EXPECT_FALSE(UpgradePolicy::approves(std::nullopt, *plan.confirm));
}

// Either a listed code or a true flag makes a failure persistent. A listed code outweighs a false
// flag, and codes match by exact case.
TEST(YorvUpgradePolicy, Persistence) {
  EXPECT_TRUE(UpgradePolicy::isPersistent("missing", std::nullopt));
  EXPECT_FALSE(UpgradePolicy::isPersistent("Missing", std::nullopt));
  EXPECT_TRUE(UpgradePolicy::isPersistent(std::nullopt, true));
  EXPECT_FALSE(UpgradePolicy::isPersistent(std::nullopt, std::nullopt));
  EXPECT_FALSE(UpgradePolicy::isPersistent("disk", false));
  for (const char* code : {"drift", "unreadable", "missing", "no_ledger", "no_target", "not_built"})
    EXPECT_TRUE(UpgradePolicy::isPersistent(code, false)) << code;
}

// ---------------------------------------------------------------- copies

YorvPreUpdateCopy copy(std::string path, double takenAtUnix, std::string state = "protecting",
                       std::vector<std::string> protects = {}) {
  YorvPreUpdateCopy c;
  c.path = std::move(path);
  c.sha256 = "ab";
  c.bytes = 10;
  c.takenAt = YorvDate::fromUnix(takenAtUnix);
  c.state = std::move(state);
  c.protects = std::move(protects);
  return c;
}

TEST(YorvPreUpdateCopy, Json) {
  auto c = copy("/h/backups/pre-update/a.dump", 1'700'000'000, "done", {"0041"});
  // One optional is set and the other is not: the set one must survive the round trip, and the
  // empty one must leave no key in the text.
  c.doneStart = "s1";
  auto text = YorvCoder::encode(c);
  EXPECT_EQ(YorvCoder::decode<YorvPreUpdateCopy>(text), c);
  EXPECT_NE(text.find("\"takenAt\":"), std::string::npos);
  EXPECT_EQ(text.find("finishedStart"), std::string::npos);

  // state decodes as free text, so an unfamiliar word is kept as it is instead of failing the
  // copy.
  auto other = *toJson(c);
  other["state"] = "archived";
  EXPECT_EQ(fromJson<YorvPreUpdateCopy>(other)->state, "archived");

  std::vector<YorvPreUpdateCopy> list{c, copy("/x", 1)};
  auto array = *toJson(list);
  EXPECT_EQ(fromJson<std::vector<YorvPreUpdateCopy>>(array), list);
  // A list decodes whole or not at all. One element without protects fails the array, so no copy
  // drops out unnoticed.
  array[1].erase("protects");
  EXPECT_FALSE(fromJson<std::vector<YorvPreUpdateCopy>>(array));
  for (const char* key : {"path", "sha256", "bytes", "takenAt", "state"}) {
    auto broken = *toJson(c);
    broken[key] = nullptr;
    EXPECT_FALSE(fromJson<YorvPreUpdateCopy>(broken)) << key;
  }
}

TEST(YorvPreUpdateRetention, FromTodayKeepsTheCalendarDayNewestFirst) {
  // 2026-03-10 12:00 in UTC+2.
  const auto calendar = YorvCalendar::fixedOffset(2 * 3600);
  // 1'773'100'800 is 2026-03-10 00:00 UTC; noon there in UTC+2.
  const double noonLocal = 1'773'100'800 - 2 * 3600 + 12 * 3600;
  // Local midnight is 22:00 UTC on 9 March. A day counted in UTC would wrongly drop /today-00:01
  // and keep /tomorrow.
  const double midnightLocal = noonLocal - 12 * 3600;
  auto copies = std::vector<YorvPreUpdateCopy>{
      copy("/yesterday-23:59", midnightLocal - 60),
      copy("/today-00:01", midnightLocal + 60),
      copy("/today-09:00-a", midnightLocal + 9 * 3600),
      copy("/today-09:00-b", midnightLocal + 9 * 3600),
      copy("/tomorrow", midnightLocal + 24 * 3600 + 1),
  };
  auto kept = YorvPreUpdateRetention::fromToday(copies, YorvDate::fromUnix(noonLocal), calendar);
  std::vector<std::string> paths;
  for (const auto& c : kept) paths.push_back(c.path);
  // The two copies from 09:00 keep their input order, so the newest-first sort has to be stable.
  EXPECT_EQ(paths, (std::vector<std::string>{"/today-09:00-a", "/today-09:00-b", "/today-00:01"}));
}

TEST(YorvPreUpdateRetention, Lifecycle) {
  auto a = copy("/a", 1, "done", {"0041"});
  a.finishedStart = "s0";
  a.doneStart = "s1";
  // The lifecycle calls do not act on this state, so b must come through each of them unchanged.
  auto b = copy("/b", 2, "archived", {"0040"});
  std::vector<YorvPreUpdateCopy> copies{a, b, a};

  // Matching is by path, so both entries for /a change. Versions come back sorted without
  // duplicates, and both start marks are cleared, so old marks cannot make a copy removable while
  // it protects again.
  auto protectedCopies = YorvPreUpdateRetention::protect(copies, "/a", {"0041", "0039", "0041"});
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(protectedCopies[i].state, "protecting");
    EXPECT_EQ(protectedCopies[i].protects, (std::vector<std::string>{"0039", "0041"}));
    EXPECT_FALSE(protectedCopies[i].finishedStart);
    EXPECT_FALSE(protectedCopies[i].doneStart);
  }
  EXPECT_EQ(protectedCopies[1], b);

  // The second argument names versions still waiting. The copy protects 0039, so it stays as it
  // is; with 0050 below, nothing it protects is waiting and it finishes.
  auto waiting = YorvPreUpdateRetention::afterPass(protectedCopies, {"0039"}, "s2");
  EXPECT_EQ(waiting, protectedCopies);
  // A copy that protects nothing has nothing to wait for, so the next pass finishes it.
  auto empty = copy("/e", 3, "protecting", {});
  auto finished = YorvPreUpdateRetention::afterPass({protectedCopies[0], empty, b}, {"0050"}, "s2");
  EXPECT_EQ(finished[0].state, "finished");
  EXPECT_EQ(finished[0].finishedStart, "s2");
  EXPECT_EQ(finished[1].state, "finished");
  EXPECT_EQ(finished[2], b);

  auto done = YorvPreUpdateRetention::atGoodStart(finished, "s3");
  EXPECT_EQ(done[0].state, "done");
  EXPECT_EQ(done[0].doneStart, "s3");
  EXPECT_EQ(done[0].finishedStart, "s2");
  EXPECT_EQ(done[2], b);

  // Never removed at the start that made it done; removable at the next.
  EXPECT_TRUE(YorvPreUpdateRetention::removable(done, "s3").empty());
  auto later = YorvPreUpdateRetention::removable(done, "s4");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].path, "/a");
  EXPECT_EQ(later[1].path, "/e");
  // Without a doneStart nothing shows that the copy was done at an earlier start, so it is kept.
  auto noStart = copy("/n", 1, "done");
  EXPECT_TRUE(YorvPreUpdateRetention::removable({noStart}, "s9").empty());
}

struct CopiesDir {
  std::string path;
  CopiesDir() {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer. The check is an EXPECT
    // because ASSERT returns from the function, which a constructor does not allow.
    std::string pattern = fs::temp_directory_path().string() + "/yorv-copies-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = fs::canonical(pattern).string();
  }
  ~CopiesDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing on a file system error. Links in
    // the tree are removed as links and not followed.
    fs::remove_all(path, ec);
  }
};

TEST(YorvPreUpdateRetention, OnlyCopiesDirectlyInTheFolderAreTrusted) {
  CopiesDir home;
  const std::string folder = YorvPreUpdateRetention::folder(home.path + "/");
  EXPECT_EQ(folder, home.path + "/backups/pre-update");
  fs::create_directories(folder + "/nested");
  fs::create_directories(home.path + "/elsewhere");
  fs::create_directory_symlink(home.path + "/elsewhere", folder + "/escape");
  // A sibling whose name starts with the folder's name.
  fs::create_directories(home.path + "/backups/pre-update-old");

  struct Row {
    std::string path;
    bool trusted;
  };
  // No copy.dump is ever created, so the check must work for a file that does not exist. Doubled
  // slashes and dot segments are resolved and links followed, which puts escape/copy.dump in
  // elsewhere. A plain prefix test would accept pre-update-old.
  const std::vector<Row> rows = {
      {folder + "/copy.dump", true},
      {folder + "//copy.dump", true},
      {home.path + "/backups/./pre-update/copy.dump", true},
      {folder + "/nested/copy.dump", false},
      {folder + "/escape/copy.dump", false},
      {folder + "/../pre-update-old/copy.dump", false},
      {home.path + "/backups/pre-update-old/copy.dump", false},
      {folder + "/../../elsewhere/copy.dump", false},
      {folder + "/", false},
      {folder, false},
      {folder + "/..", false},
      {folder + "/.", false},
      {"backups/pre-update/copy.dump", false},
      {"", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(YorvPreUpdateRetention::liesDirectlyIn(row.path, folder), row.trusted) << row.path;

  // Reached through a link to the app home, the folder is still the same one.
  fs::create_directory_symlink(home.path, home.path + "/../" + fs::path(home.path).filename().string() + "-link");
  // home/../name-link is a sibling of the home, so this path matches only once the link in it is
  // resolved.
  const std::string viaLink = home.path + "-link/backups/pre-update/copy.dump";
  EXPECT_TRUE(YorvPreUpdateRetention::liesDirectlyIn(viaLink, folder));
  // The link lies outside the tree CopiesDir deletes, so it is removed here; fs::remove takes the
  // link and leaves its target.
  fs::remove(home.path + "-link");
}

}  // namespace
