/*
 * Decides how a library update may proceed and when its saved copies can go, from the values
 * handed in. For space, floor gives a margin, copyNeed and fileNeed add it to the measured sizes,
 * and room compares the result with the free bytes; an unknown size stays unknown. For copies,
 * each function returns a new list, and a copy's state moves from protecting through afterPass to
 * finished, then through atGoodStart to done, where removable can select it.
 */
#include "YorvUpgradePolicy.hpp"

#include "YorvLibraryConfig.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <limits>

namespace yorv {

namespace {

constexpr std::int64_t maxBytes = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minBytes = std::numeric_limits<std::int64_t>::min();

// Byte sums saturate: sizes printed by a script may be arbitrarily large, and
// a need that cannot be represented is still a need larger than any volume.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? maxBytes : minBytes;
  return out;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Subtraction overflows only when the signs differ, so a negative b means the result ran past
  // the upper limit.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? maxBytes : minBytes;
  return out;
}

}  // namespace

const std::set<std::string>& YorvUpgradePolicy::persistentCodes() {
  static const std::set<std::string> codes = {"drift", "unreadable", "missing", "no_ledger", "no_target", "not_built"};
  return codes;
}

std::int64_t YorvUpgradePolicy::floor(std::int64_t totalBytes) {
  if (totalBytes < largeVolumeBytes) return floorBytes;
  // Dividing first keeps the product in range. At 107,374,182,400 bytes this gives 1,073,741,824 *
  // 3 = 3,221,225,472, exactly floorBytes, so the margin does not jump where the two branches
  // meet.
  return (totalBytes / 100) * 3;
}

bool YorvUpgradePolicy::isAdditive(const YorvMigrationStep& s) {
  return s.listed && s.destructive.empty() && s.transaction && !s.needsConfirmation && !s.concurrent;
}

bool YorvUpgradePolicy::isReviewedIndexBuild(const YorvMigrationStep& s) {
  return s.listed && s.destructive.empty() && !s.transaction && s.concurrent && !s.needsConfirmation;
}

// One step that fits neither class is enough to want a copy; an empty list wants none.
bool YorvUpgradePolicy::copyWanted(const std::vector<YorvMigrationStep>& steps) {
  return std::any_of(steps.begin(), steps.end(),
                     [](const YorvMigrationStep& s) { return !isAdditive(s) && !isReviewedIndexBuild(s); });
}

std::optional<std::int64_t> YorvUpgradePolicy::copyNeed(std::optional<std::int64_t> databaseBytes,
                                                        std::int64_t totalBytes) {
  if (!databaseBytes || *databaseBytes < 0) return std::nullopt;
  return saturatingAdd(*databaseBytes, floor(totalBytes));
}

// The result's needed is empty when a part of the sum is unknown, while atLeast adds up the known
// parts. An additive step with a WAL of 1,000,000,000 bytes gets 4,221,225,472 in both. A
// concurrent step is never additive, so its base is floor(totalBytes), and without a usable
// workspaceBytes only atLeast is filled.
YorvUpgradePolicy::FileNeed YorvUpgradePolicy::fileNeed(const YorvMigrationStep& step,
                                                        std::optional<std::int64_t> walBytes,
                                                        std::int64_t totalBytes) {
  const std::int64_t base = isAdditive(step) ? floorBytes : floor(totalBytes);
  if (!walBytes) return {std::nullopt, base};
  const std::int64_t sum = *walBytes >= 0 ? saturatingAdd(base, *walBytes) : base;
  if (!step.concurrent) return {sum, sum};
  if (step.workspaceBytes && *step.workspaceBytes >= 0) {
    const std::int64_t all = saturatingAdd(sum, *step.workspaceBytes);
    return {all, all};
  }
  return {std::nullopt, sum};
}

bool YorvUpgradePolicy::defersWhenShort(const YorvMigrationStep& step) {
  return step.concurrent || isAdditive(step);
}

YorvUpgradePolicy::Room YorvUpgradePolicy::room(std::optional<std::int64_t> free, std::optional<std::int64_t> needed,
                                                std::optional<std::int64_t> atLeast) {
  // Without a free figure the verdict is unmeasured even when the need is known; the exact need is
  // reported in preference to the lower bound.
  if (!free) return Room::unmeasured(needed ? needed : atLeast);
  if (!needed) return Room::unmeasured(atLeast);
  if (*free >= *needed) return Room::enough();
  return Room::shortOf(std::max<std::int64_t>(1, saturatingSubtract(*needed, *free)), *needed);
}

std::string YorvUpgradePolicy::confirmationWord(const YorvMigrationStep& step) { return step.version; }

std::optional<std::string> YorvUpgradePolicy::confirmRefusal(const YorvUpgradePlan& plan,
                                                             const std::optional<std::string>& digest,
                                                             const std::optional<std::string>& typed) {
  if (plan.blocked) return "This update cannot be applied right now. Open the Library page again.";
  if (!plan.confirm) return "Nothing is waiting for you to review. Open the Library page again.";
  // A digest absent on either side refuses too, so two missing digests do not count as a match.
  if (!digest || !plan.digest || *digest != *plan.digest) return "The update changed since you reviewed it. Review it again.";
  const std::string word = confirmationWord(*plan.confirm);
  if (platform::trimmed(typed.value_or(""), platform::UnicodeTrim::whitespaceAndNewlines) != word)
    return "What you typed is not " + word + ", so nothing was applied.";
  return std::nullopt;
}

bool YorvUpgradePolicy::approves(const std::optional<Approval>& approval, const YorvMigrationStep& step) {
  return approval && approval->version == step.version && approval->checksum == step.checksum;
}

bool YorvUpgradePolicy::isPersistent(const std::optional<std::string>& code, std::optional<bool> outcomePersistent) {
  // Only true settles the answer here: false or no value still leaves the decision to the code, so
  // "drift" with false is persistent.
  if (outcomePersistent.value_or(false)) return true;
  if (!code) return false;
  return persistentCodes().contains(*code);
}

// ---------------------------------------------------------------- retention

YorvPreUpdateRetention::Copies YorvPreUpdateRetention::fromToday(const Copies& copies, YorvDate now,
                                                                 const YorvCalendar& calendar) {
  const CivilTime today = calendar.civil(now.unix());
  Copies out;
  for (const auto& c : copies) {
    const CivilTime day = calendar.civil(c.takenAt.unix());
    if (day.year == today.year && day.month == today.month && day.day == today.day) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const YorvPreUpdateCopy& a, const YorvPreUpdateCopy& b) { return a.takenAt > b.takenAt; });
  return out;
}

YorvPreUpdateRetention::Copies YorvPreUpdateRetention::protect(const Copies& copies, std::string_view path,
                                                               const std::vector<std::string>& versions) {
  Copies out = copies;
  for (auto& c : out) {
    // Merging through a set sorts the versions and drops duplicates: "0007" joined with "0006" and
    // "0007" becomes "0006", "0007". Clearing both start marks lets a copy that was finished or
    // done go through the whole cycle again.
    if (c.path != path) continue;
    std::set<std::string> all(c.protects.begin(), c.protects.end());
    all.insert(versions.begin(), versions.end());
    c.state = YorvPreUpdateCopy::protecting;
    c.protects.assign(all.begin(), all.end());
    c.finishedStart.reset();
    c.doneStart.reset();
  }
  return out;
}

YorvPreUpdateRetention::Copies YorvPreUpdateRetention::afterPass(const Copies& copies,
                                                                 const std::set<std::string>& pending,
                                                                 std::string_view start) {
  Copies out = copies;
  for (auto& c : out) {
    if (c.state != YorvPreUpdateCopy::protecting) continue;
    // One protected version still pending keeps the copy protecting. A copy with an empty protects
    // list has nothing to wait for and finishes at once.
    bool stillPending = std::any_of(c.protects.begin(), c.protects.end(),
                                    [&](const std::string& v) { return pending.contains(v); });
    if (stillPending) continue;
    c.state = YorvPreUpdateCopy::finished;
    c.finishedStart = std::string(start);
  }
  return out;
}

YorvPreUpdateRetention::Copies YorvPreUpdateRetention::atGoodStart(const Copies& copies, std::string_view start) {
  Copies out = copies;
  for (auto& c : out) {
    if (c.state != YorvPreUpdateCopy::finished) continue;
    c.state = YorvPreUpdateCopy::done;
    c.doneStart = std::string(start);
  }
  return out;
}

// A copy marked done during the current start is held back, because its doneStart equals
// currentStart; it is selected once a different start asks. A done copy without doneStart is never
// selected.
YorvPreUpdateRetention::Copies YorvPreUpdateRetention::removable(const Copies& copies, std::string_view currentStart) {
  Copies out;
  for (const auto& c : copies)
    if (c.state == YorvPreUpdateCopy::done && c.doneStart && *c.doneStart != currentStart) out.push_back(c);
  return out;
}

std::string YorvPreUpdateRetention::folder(std::string_view appHome) {
  return YorvLibrary::trimmed(appHome) + "/backups/pre-update";
}

bool YorvPreUpdateRetention::liesDirectlyIn(std::string_view path, std::string_view folder) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  const auto slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  // For a path such as "/x" the slash is at 0 and the substring would be empty, so the root is
  // named explicitly.
  const std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  return YorvLibrary::canonical(parent) == YorvLibrary::canonical(folder);
}

}  // namespace yorv
