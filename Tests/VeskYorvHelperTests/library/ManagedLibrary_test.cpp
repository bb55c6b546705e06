/*
 * Drives a service runtime on a scratch app home and checks what it decides about the library
 * stamp, the journal, the roles file and log rotation. Work on the runtime's families is run on
 * the core's queue, and the state they share is read and set through withState. Results are
 * checked where they land: in the files, in that state and in the logged lines. Time is moved by
 * hand, so waits of thirty seconds take none.
 */
#include "library/ManagedLibrary.hpp"

#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "service/RuntimeTesting.hpp"
#include "runtime/ServiceLogs.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using helper::AppHome;
using helper::LockedState;
using helper::ManagedLibrary;
using helper::PostStartProof;
using helper::ServiceLogs;
using yorv::YorvLibraryPhase;
using yorv::YorvLibraryState;
using yorv::YorvStamp;

namespace {

// The base classes are built before the members, so the scratch home exists when make() runs. The
// runtime counts as build 20, and the cases below are older, newer or not comparable with that.
struct StampTest : ::testing::Test, testsupport::RuntimeFixture {
  std::shared_ptr<helper::ServiceRuntime> rt = make("20");
  std::string path() { return scratch.appHome() + "/STAMP.json"; }
  // Plants a stamp behind the runtime's back. The temporary stream closes at the end of the
  // statement, so the whole text is on disk before the next call reads it.
  void write(const YorvStamp& s) { std::ofstream(path()) << yorv::YorvCoder::encode(s); }
  std::optional<YorvStamp> read() { return AppHome::readStampResultAt(scratch.appHome()).stamp; }
  // The versions go into the shared state first, because stampManagedLibrary is given only the
  // schema. Success means that the start may go on, not that a stamp was written: two of the cases
  // below succeed and leave the file alone.
  helper::YorvResult<> stamp(std::int64_t schema, const std::string& postgres = "15.4", const std::string& vector = "0.8.0") {
    rt->core().withState([&](LockedState& s) {
      s.pgVersionSeen = postgres;
      s.pgvectorVersionSeen = vector;
    });
    return rt->core().queue().syncResult([&] { return rt->family<PostStartProof>()->stampManagedLibrary(schema); });
  }
  // Nanoseconds are kept so that a rewrite within the same second still shows.
  std::int64_t mtime() {
    struct stat st{};
    ::stat(path().c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
};

}  // namespace

// The cases share one file and one runtime and run in order; from the third on, each plants its
// own file first.
TEST_F(StampTest, Decisions) {
  // Absent: created now.
  ASSERT_TRUE(stamp(41));
  EXPECT_EQ(*read(), (YorvStamp{"20", 41, "15.4", "0.8.0", "2027-01-15T08:00:00Z"}));
  EXPECT_TRUE(saw("library stamped: build 20, schema 41"));
  // The state must hold the same stamp as the file.
  EXPECT_EQ(rt->core().withState([](LockedState& s) { return s.stamp; }), read());

  // Same build, schema and pgvector; only PostgreSQL moved: nothing written.
  const auto before = mtime();
  ASSERT_TRUE(stamp(41, "15.9"));
  // An equal time shows that the file was not rewritten at all, not even with the same content.
  // The stamp therefore goes on naming 15.4 although 15.9 was seen.
  EXPECT_EQ(mtime(), before);
  EXPECT_EQ(read()->postgresVersion, "15.4");

  // The launch's schema-0 stamp is moved on, keeping createdAt.
  write({"19", 0, "15.4", "unknown", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(stamp(41));
  // Build, schema and the pgvector version are all replaced, while the creation time of 2026
  // survives. A stamp created afresh would carry the 2027 time of the first case.
  EXPECT_EQ(*read(), (YorvStamp{"20", 41, "15.4", "0.8.0", "2026-01-01T00:00:00Z"}));
  EXPECT_TRUE(saw("library stamp moved from build 19 schema 0 to build 20 schema 41"));

  // Unordered builds are rewritten, newer ones refuse.
  write({"unknown", 41, "15.4", "0.8.0", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(stamp(41));
  // The text "unknown" cannot be ordered against 20, so it does not count as newer and is
  // replaced.
  EXPECT_EQ(read()->appBuild, "20");
  write({"21", 41, "15.4", "0.8.0", "2026-01-01T00:00:00Z"});
  auto refused = stamp(41);
  // Build 21 is newer than 20, so the call fails and the file still names 21 afterwards.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to stamp: this library was last opened by build 21 and this is build 20");
  EXPECT_EQ(read()->appBuild, "21");

  // Unreadable: logged, left alone, no stamp.
  std::ofstream(path()) << "{not json";
  // A damaged stamp does not fail the call. The state must end up without a stamp, although the
  // first case had put one there.
  ASSERT_TRUE(stamp(41));
  EXPECT_TRUE(sawPrefix("not stamping: "));
  EXPECT_EQ(rt->core().withState([](LockedState& s) { return s.stamp; }), std::nullopt);
}

// Only states of a setup under way or failed pass the filter; ready, unknown and uninitialized are
// held back.
TEST(ManagedLibraryJournal, OnlyProgressAndFailureReachTheRecord) {
  EXPECT_TRUE(ManagedLibrary::recordsJournalState(YorvLibraryState::initializing(YorvLibraryPhase::migrations)));
  EXPECT_TRUE(ManagedLibrary::recordsJournalState(YorvLibraryState::failed(YorvLibraryPhase::role, "x")));
  EXPECT_FALSE(ManagedLibrary::recordsJournalState(YorvLibraryState::unknown("/h/init.json exists but could not be read")));
  EXPECT_FALSE(ManagedLibrary::recordsJournalState(YorvLibraryState::ready(41)));
  EXPECT_FALSE(ManagedLibrary::recordsJournalState(YorvLibraryState::uninitialized()));
}

TEST(ManagedLibraryPrepare, AMissingPayloadFileFailsTheLibraryAndTouchesNoPassword) {
  testsupport::RuntimeFixture f;
  auto rt = f.make();
  // The runtime's bundle path does not exist, so preparation stops at the missing python3. The
  // same text must reach the caller and the library state.
  auto result = rt->core().queue().syncResult([&] { return rt->family<ManagedLibrary>()->prepareManagedLibrary(60); });
  ASSERT_FALSE(result);
  const std::string expected = "this build cannot create a library: " + f.scratch.appHome() +
                               "/no-bundle/Contents/Resources/runtime/bin/python3 is missing";
  EXPECT_EQ(result.error().message, expected);
  // No phase is given, because setup had not begun when the file was found missing.
  EXPECT_EQ(rt->core().withState([](LockedState& s) { return s.libraryState; }), YorvLibraryState::failed(std::nullopt, expected));
  EXPECT_FALSE(std::filesystem::exists(f.scratch.appHome() + "/run/role.pw"));
}

namespace {

// The runtime is assembled by hand because its uptime has to be replaced. The closure reads clock
// through this, so each later addition takes effect at once.
struct RolesTest : ::testing::Test, testsupport::RuntimeFixture {
  double clock = 500;
  std::shared_ptr<helper::ServiceRuntime> rt;
  RolesTest() {
    auto e = environment();
    e.uptime = [this] { return clock; };
    rt = helper::ServiceRuntime::assemble(e);
  }
  std::string file() { return scratch.appHome() + "/run/roles.json"; }
  // A file that is not there reads as an empty string.
  std::string text() {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Publishing runs on the core's queue, and sync returns when it is done, so the file can be read
  // straight afterwards.
  void publish(bool force = false) {
    rt->core().queue().sync([&] { rt->family<ServiceLogs>()->publishRolesLocked(force); });
  }
};

}  // namespace

// Writes are expected at 08:00:00, at 08:00:20 for the change, and at 08:00:50 when thirty seconds
// have passed since that one. The written_at value tells which write the file comes from.
TEST_F(RolesTest, WrittenOnChangeOrEvery30Seconds) {
  publish();
  EXPECT_EQ(text(), R"({"helper_pid":4242,"roles":{"ingest":{"state":"waiting"}},"schema":1,"written_at":"2027-01-15T08:00:00Z"})");
  // Both clocks move together: written_at follows the wall clock, and the pause after a failed
  // write follows the uptime.
  wallNow += 20;
  clock += 20;
  publish();
  EXPECT_NE(text().find("08:00:00Z"), std::string::npos);  // nothing changed, under 30 s
  // A change is written at once.
  yorv::YorvLane ready;
  ready.health = yorv::YorvHealth::ready;
  rt->core().setLane(yorv::YorvRole::ingest, ready);
  publish();
  EXPECT_NE(text().find(R"("state":"running")"), std::string::npos);
  EXPECT_NE(text().find("08:00:20Z"), std::string::npos);
  // The count starts from the write at 08:00:20, not from the first one: 29 seconds later nothing
  // is written, and one more second brings the next write.
  wallNow += 29;
  clock += 29;
  publish();
  EXPECT_NE(text().find("08:00:20Z"), std::string::npos);
  wallNow += 1;
  clock += 1;
  publish();
  EXPECT_NE(text().find("08:00:50Z"), std::string::npos);
  // In the existing mode ingest does not run.
  rt->core().withState([](LockedState& s) { s.libraryMode = yorv::YorvLibraryMode::existing; });
  // No time has passed since the last write; the call is forced, so the result does not depend on
  // the interval.
  publish(true);
  EXPECT_NE(text().find(R"("state":"not_run")"), std::string::npos);
}

TEST_F(RolesTest, AFailingWritePausesThirtySecondsThenSaysItWasWrittenAgain) {
  std::filesystem::remove_all(scratch.appHome() + "/run");
  // A plain file in place of the run folder makes each write below it fail, whatever the
  // permissions are.
  std::ofstream(scratch.appHome() + "/run") << "a file where the folder should be";
  publish();
  clock += 29;
  publish();  // paused: not tried, not logged
  int logged = 0;
  for (const auto& l : lines()) logged += l.starts_with("run/roles.json could not be written: ");
  // Two calls were made but only one line was logged, because the second fell within the pause.
  EXPECT_EQ(logged, 1);
  std::filesystem::remove(scratch.appHome() + "/run");
  std::filesystem::create_directories(scratch.appHome() + "/run");
  EXPECT_FALSE(std::filesystem::exists(file()));  // still pausing
  // This makes thirty seconds since the failure. Repairing the folder did not end the pause by
  // itself; the next publish after it does the write.
  clock += 1;
  publish();
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_TRUE(saw("run/roles.json written again"));
}

TEST(RolesDocument, ARetryAddsItsFourKeysOnlyWhileActive) {
  helper::IngestRetryWait wait;
  // These are Unix seconds: 1800000000 is 08:00:00 on 2027-01-15, and the next try 600 seconds
  // later is 08:10:00.
  wait.since = 1800000000;
  wait.nextTry = 1800000600;
  wait.tries = 2;
  auto doc = ServiceLogs::rolesDocument(std::nullopt, wait, true, 7, 1800000100);
  EXPECT_EQ(doc["roles"]["ingest"],
            (yorv::Json{{"state", "retrying"}, {"cause", "crashing"}, {"since", "2027-01-15T08:00:00Z"},
                        {"next_try_at", "2027-01-15T08:10:00Z"}, {"tries", 2}}));
  // A recovery time ends the retry merely by being set: it lies after the current time passed in,
  // and still only the state key is left.
  wait.recoveredAt = 1800000700;
  doc = ServiceLogs::rolesDocument(std::nullopt, wait, true, 7, 1800000100);
  EXPECT_EQ(doc["roles"]["ingest"].size(), 1u);
}

TEST(ServiceLogsRotation, RotatesAtExactlyTenMebibytesAndReportsTroubleOnce) {
  testsupport::RuntimeFixture f;
  auto rt = f.make();
  std::filesystem::create_directories(f.scratch.appHome() + "/logs");
  const std::string log = rt->core().logPath(yorv::YorvRole::web);
  auto rotate = [&] { rt->core().queue().sync([&] { rt->family<ServiceLogs>()->rotateLog(yorv::YorvRole::web); }); };
  // The comma expression creates the file and then yields its path, since resize_file needs an
  // existing file. This is one byte below 10 * 1024 * 1024 = 10485760.
  std::filesystem::resize_file((std::ofstream(log), log), 10485759);
  rotate();
  EXPECT_EQ(std::filesystem::file_size(log), 10485759u);
  std::filesystem::resize_file(log, 10485760);
  rotate();
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  // The full log became ".1" and an empty one took its place.
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), 10485760u);

  // A ".1" that is a folder cannot be replaced: reported once, on the lane too.
  std::filesystem::remove(log + ".1");
  std::filesystem::remove(log + ".2");
  // The folders are given content because an empty folder could simply be removed to make way.
  std::filesystem::create_directories(log + ".2/keep");
  std::filesystem::create_directories(log + ".1/keep");
  std::filesystem::resize_file(log, 10485760);
  rotate();
  rotate();
  int reported = 0;
  for (const auto& l : f.lines()) reported += l.starts_with("web.log could not be rotated: ");
  // Both calls fail, but the trouble is logged once.
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(rt->core().currentLane(yorv::YorvRole::web).reason->starts_with("its log cannot be rotated: "));
}

