// Whether this build may open a managed library (its build stamp), how two
// build numbers compare, and whether a migration is still in flight.
#pragma once
#include "YorvStamp.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#ifndef YORV_MIGRATION_RUNBOOK
#define YORV_MIGRATION_RUNBOOK "MIGRATION-RUNBOOK.md"
#endif

namespace yorv {

class YorvStampVerdict {
 public:
  enum class Kind { refuse, unstamped, open };

  static YorvStampVerdict refuse(std::string reason, std::string recovery) {
    return YorvStampVerdict(Kind::refuse, std::move(reason), std::move(recovery));
  }
  static YorvStampVerdict unstamped() { return YorvStampVerdict(Kind::unstamped, {}, {}); }
  static YorvStampVerdict open() { return YorvStampVerdict(Kind::open, {}, {}); }

  Kind kind() const { return kind_; }
  // What is wrong and what the user should do; empty unless refused.
  const std::string& reason() const { return reason_; }
  const std::string& recovery() const { return recovery_; }

  bool operator==(const YorvStampVerdict&) const = default;

 private:
  YorvStampVerdict(Kind k, std::string reason, std::string recovery)
      : kind_(k), reason_(std::move(reason)), recovery_(std::move(recovery)) {}
  Kind kind_;
  std::string reason_;
  std::string recovery_;
};

// How a first version text relates to a second.
enum class YorvBuildOrder { older, same, newer, unordered };

struct YorvStampPolicy {
  // A schema version that no program reads; the decision takes the real one.
  static constexpr std::int64_t schemaVersion = 1;

  // existing: the library's stamp; build: this build's number; schemaVersion:
  // the highest schema this build understands; postgresMajor: this build's
  // PostgreSQL version text (as `postgres --version` prints it), when known.
  static YorvStampVerdict decide(const std::optional<YorvStamp>& existing, std::string_view build,
                                 std::int64_t schemaVersion, const std::optional<std::string>& postgresMajor);
  static YorvBuildOrder order(std::string_view a, std::string_view b);
  // The major version in a PostgreSQL version text, as written; empty when none.
  static std::string major(std::string_view versionText);
};

struct YorvMigrationLock {
  struct Verdict {
    std::string marker;
    std::string reason;
    std::string recovery;
    bool operator==(const Verdict&) const = default;
  };

  static constexpr std::string_view markers[] = {".migration.json", "db.next"};
  // The operator's document on accepting or rolling back an unfinished migration.
  static constexpr const char* runbook = YORV_MIGRATION_RUNBOOK;

  static std::optional<Verdict> inFlight(std::string_view root,
                                         const std::function<bool(const std::string&)>& exists);
};

}  // namespace yorv
