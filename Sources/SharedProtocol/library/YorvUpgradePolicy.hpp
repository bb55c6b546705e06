// The rules a library update follows before it applies a step: whether a copy
// of the database is saved first, whether the volume has room, whether a
// waiting step was really confirmed, and which failures come back on retry.
// Also the saved copies (the elements of backups/pre-update/copies.json) and
// the rules that retire them once the library has proved itself.
#pragma once
#include "YorvFormat.hpp"
#include "YorvCoder.hpp"
#include "YorvMigrationPlan.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace yorv {

struct YorvUpgradePolicy {
  // The margin added to every need on volumes below 100 GiB.
  static constexpr std::int64_t floorBytes = 3'221'225'472;
  static constexpr std::int64_t largeVolumeBytes = 107'374'182'400;
  // Stop codes after which a retry of the same update fails the same way.
  static const std::set<std::string>& persistentCodes();

  class Room {
   public:
    enum class Kind { shortOf, unmeasured, enough };
    static Room shortOf(std::int64_t missing, std::int64_t needed) { return Room(Kind::shortOf, missing, needed); }
    static Room unmeasured(std::optional<std::int64_t> needed) { return Room(Kind::unmeasured, 0, needed); }
    static Room enough() { return Room(Kind::enough, 0, std::nullopt); }

    Kind kind() const { return kind_; }
    // Bytes still to free; 0 unless short.
    std::int64_t missing() const { return missing_; }
    // The needed free bytes (short), the best known need (unmeasured).
    std::optional<std::int64_t> needed() const { return needed_; }
    bool operator==(const Room&) const = default;

   private:
    Room(Kind k, std::int64_t missing, std::optional<std::int64_t> needed)
        : kind_(k), missing_(missing), needed_(needed) {}
    Kind kind_;
    std::int64_t missing_;
    std::optional<std::int64_t> needed_;
  };

  struct FileNeed {
    std::optional<std::int64_t> needed;
    std::int64_t atLeast = 0;
    bool operator==(const FileNeed&) const = default;
  };

  // The version and checksum a person approved.
  struct Approval {
    std::string version;
    std::string checksum;
    bool operator==(const Approval&) const = default;
  };

  static std::int64_t floor(std::int64_t totalBytes);
  static bool isAdditive(const YorvMigrationStep& step);
  static bool isReviewedIndexBuild(const YorvMigrationStep& step);
  static bool copyWanted(const std::vector<YorvMigrationStep>& steps);
  static std::optional<std::int64_t> copyNeed(std::optional<std::int64_t> databaseBytes, std::int64_t totalBytes);
  static FileNeed fileNeed(const YorvMigrationStep& step, std::optional<std::int64_t> walBytes,
                           std::int64_t totalBytes);
  static bool defersWhenShort(const YorvMigrationStep& step);
  static Room room(std::optional<std::int64_t> free, std::optional<std::int64_t> needed,
                   std::optional<std::int64_t> atLeast);
  static std::string confirmationWord(const YorvMigrationStep& step);
  static std::optional<std::string> confirmRefusal(const YorvUpgradePlan& plan, const std::optional<std::string>& digest,
                                                   const std::optional<std::string>& typed);
  static bool approves(const std::optional<Approval>& approval, const YorvMigrationStep& step);
  static bool isPersistent(const std::optional<std::string>& code, std::optional<bool> outcomePersistent);
};

// One saved copy of the database.
struct YorvPreUpdateCopy {
  static constexpr const char* protecting = "protecting";
  static constexpr const char* finished = "finished";
  static constexpr const char* done = "done";

  std::string path;
  std::string sha256;  // hexadecimal
  std::int64_t bytes = 0;
  YorvDate takenAt;
  std::optional<std::string> fromSchema;
  std::string state;  // plain text: another word reads without error
  std::vector<std::string> protects;
  std::optional<std::string> finishedStart;
  std::optional<std::string> doneStart;

  template <class IO>
  void fields(IO& io) {
    io("path", path);
    io("sha256", sha256);
    io("bytes", bytes);
    io("takenAt", takenAt);
    io("fromSchema", fromSchema);
    io("state", state);
    io("protects", protects);
    io("finishedStart", finishedStart);
    io("doneStart", doneStart);
  }
  bool operator==(const YorvPreUpdateCopy&) const = default;
};
YORV_RECORD(yorv::YorvPreUpdateCopy)

struct YorvPreUpdateRetention {
  using Copies = std::vector<YorvPreUpdateCopy>;

  static Copies fromToday(const Copies& copies, YorvDate now, const YorvCalendar& calendar);
  static Copies protect(const Copies& copies, std::string_view path, const std::vector<std::string>& versions);
  static Copies afterPass(const Copies& copies, const std::set<std::string>& pending, std::string_view start);
  static Copies atGoodStart(const Copies& copies, std::string_view start);
  static Copies removable(const Copies& copies, std::string_view currentStart);

  // The folder that holds the copies: "backups/pre-update" under the app home.
  static std::string folder(std::string_view appHome);
  // Whether `path` names an entry directly inside `folder`: an absolute path
  // whose last component is a plain name and whose parent has the folder's
  // canonical path. Only a copy that passes this is relied on or deleted; its
  // file is checked on disk (a regular file of the recorded size and digest)
  // by the caller.
  static bool liesDirectlyIn(std::string_view path, std::string_view folder);
};

}  // namespace yorv
