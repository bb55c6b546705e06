/*
 * Checks the values handed to a worker and the words reported about it, all computed in memory
 * without starting a process. One WorkerConnection feeds both the JSON configuration and the child
 * environment, which treat the password differently. IngestFailureCause sorts a failure into a
 * full disk or a crash, and RolesFile turns lane and retry state into a single word and decides
 * whether two status documents differ in substance.
 */
#include "runtime/IngestRetry.hpp"
#include "YorvJSON.hpp"
#include "sources/WorkerConfig.hpp"

#include <gtest/gtest.h>

using helper::ApprovedSources;
using helper::IngestFailureCause;
using helper::IngestRetryWait;
using helper::RolesFile;
using helper::WorkerConfig;
using helper::WorkerConnection;
using yorv::Json;

namespace {

// Only the password varies. The last value is the path of the password file, which appears in the
// environment but not in the JSON configuration.
WorkerConnection connection(std::string password) {
  return {"/home/u/app", "127.0.0.1", 54321, "vesk_app", "vesk_viraro", std::move(password), "/home/u/app/run/role.pw"};
}

}  // namespace

// Sources without an approved folder get no key at all, rather than a null or empty one.
TEST(WorkerConfig, BuildsOnlyThePresentKeys) {
  ApprovedSources sources;
  sources.claudeProjectsDir = "/h/.claude/projects";
  sources.codexHome = "/h/.codex";
  // Both sides are compared as parsed JSON, so the line breaks and indentation in the literal do
  // not matter.
  EXPECT_EQ(WorkerConfig::build(connection("s3cret"), sources),
            Json::parse(R"({"app_home":"/home/u/app","pg_host":"127.0.0.1","pg_port":54321,"pg_user":"vesk_app",
                "pg_database":"vesk_viraro","pg_password":"s3cret","claude_projects_dir":"/h/.claude/projects",
                "codex_home":"/h/.codex"})"));
  // An empty password is left out, never written empty.
  EXPECT_EQ(WorkerConfig::build(connection(""), {}),
            Json::parse(R"({"app_home":"/home/u/app","pg_host":"127.0.0.1","pg_port":54321,"pg_user":"vesk_app",
                "pg_database":"vesk_viraro"})"));
}

TEST(WorkerConfig, EnvironmentCarriesThePasswordFileNeverThePassword) {
  // The base holds a password that must disappear and a host that must be replaced, while PATH has
  // to pass through unchanged.
  helper::ChildEnvironment base{{"PATH", "/usr/bin"}, {"DB_PASSWORD", "leaked"}, {"DB_HOST", "elsewhere"}};
  auto env = WorkerConfig::environment(connection("s3cret"), base);
  EXPECT_EQ(env, (helper::ChildEnvironment{{"PATH", "/usr/bin"},
                                           {"VESK_VIRARO_DIR", "/home/u/app"},
                                           {"DB_HOST", "127.0.0.1"},
                                           {"DB_PORT", "54321"},
                                           {"DB_NAME", "vesk_viraro"},
                                           {"DB_USER", "vesk_app"},
                                           {"DB_PASSWORD_FILE", "/home/u/app/run/role.pw"}}));
}

// A line that mentions the full disk settles the cause by itself. Otherwise the measured free
// space decides, and with no usable measurement the answer is crashing.
TEST(IngestFailureCause, LineFirstThenTheDisk) {
  using Reading = yorv::YorvDiskSpace::Reading;
  using M = yorv::YorvDiskSpace::Measured;
  struct Row {
    const char* what;
    std::optional<std::string> line;
    std::optional<Reading> disk;
    const char* cause;
  };
  // The limit is 2,000,000,000 free bytes: 1,999,999,999 gives disk_full and exactly 2,000,000,000
  // gives crashing. The first row has plenty of room, so its disk_full comes from the line alone;
  // the Traceback row shows that an unrelated line does not hide a low disk.
  const Row rows[] = {
      {"the system's text, capitalised, with room on disk", "OSError: [Errno 28] No space left on device",
       Reading(M{50'000'000'000, "/"}), "disk_full"},
      {"ENOSPC in any case", "write failed: enospc", std::nullopt, "disk_full"},
      {"another crash, room on disk", "KeyError: 'x'", Reading(M{50'000'000'000, "/"}), "crashing"},
      {"no line, one byte short", std::nullopt, Reading(M{1'999'999'999, "/"}), "disk_full"},
      {"no line, exactly enough", std::nullopt, Reading(M{2'000'000'000, "/"}), "crashing"},
      {"a crash line, low disk", "Traceback", Reading(M{10, "/"}), "disk_full"},
      {"no line, unmeasurable", std::nullopt, Reading(yorv::YorvDiskSpace::Unknown{"statvfs failed"}), "crashing"},
      {"nothing at all", std::nullopt, std::nullopt, "crashing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(IngestFailureCause::classify(r.line, r.disk).rawValue(), r.cause);
  }
}

// An unplanned role is "not_run" whatever else is known. For a planned one an active retry wait
// outranks the lane, so a ready lane still reads "retrying"; without one, the lane's health picks
// the word.
TEST(RolesFile, IngestStateWords) {
  auto lane = [](yorv::YorvHealth h) {
    yorv::YorvLane l;
    l.health = h;
    return l;
  };
  IngestRetryWait active{100, 1, 400, IngestFailureCause::crashing(), std::nullopt};
  IngestRetryWait recovered = active;
  // Setting the recovery time is what makes the wait inactive, so the third row falls through to
  // the ready lane and reads "running".
  recovered.recoveredAt = 500;
  struct Row {
    std::optional<yorv::YorvLane> lane;
    std::optional<IngestRetryWait> wait;
    bool planned;
    const char* word;
  };
  const Row rows[] = {
      {lane(yorv::YorvHealth::ready), active, false, "not_run"},
      {lane(yorv::YorvHealth::ready), active, true, "retrying"},
      {lane(yorv::YorvHealth::ready), recovered, true, "running"},
      {lane(yorv::YorvHealth::starting), std::nullopt, true, "starting"},
      {lane(yorv::YorvHealth::failed), std::nullopt, true, "restarting"},
      {lane(yorv::YorvHealth::unknown), std::nullopt, true, "waiting"},
      {std::nullopt, std::nullopt, true, "waiting"},
  };
  for (const auto& r : rows) EXPECT_EQ(RolesFile::ingestState(r.lane, r.wait, r.planned), r.word);
  EXPECT_TRUE(active.active());
  EXPECT_FALSE(recovered.active());
}

// The key lets two status documents be compared without the time of writing, which would otherwise
// make every new copy look changed.
TEST(RolesFile, ChangeKeyIgnoresOnlyTheTopLevelWrittenAt) {
  auto a = Json::parse(R"({"written_at":1,"roles":{"ingest":{"state":"running","written_at":5}}})");
  // Differs from the first in its top-level time and in the order of its keys at both levels;
  // neither may change the key.
  auto b = Json::parse(R"({"roles":{"ingest":{"written_at":5,"state":"running"}},"written_at":2})");
  auto nested = Json::parse(R"({"written_at":1,"roles":{"ingest":{"state":"running","written_at":6}}})");
  auto other = Json::parse(R"({"written_at":1,"roles":{"ingest":{"state":"waiting","written_at":5}}})");
  EXPECT_EQ(RolesFile::changeKey(a), RolesFile::changeKey(b));
  EXPECT_NE(RolesFile::changeKey(a), RolesFile::changeKey(nested));
  EXPECT_NE(RolesFile::changeKey(a), RolesFile::changeKey(other));
  // The key is the remaining document as compact text with its keys in sorted order. The inner
  // written_at stays, because only the outer one is dropped.
  EXPECT_EQ(RolesFile::changeKey(a), R"({"roles":{"ingest":{"state":"running","written_at":5}}})");
}
