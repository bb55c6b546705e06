/*
 * Checks the path of a source approval: the discover report is decoded, a caller's document is
 * checked against that listing and stored under a digest, and the stored file is read back and
 * summed up as a cached status. Writes and status queries run a staged sources.py inside a scratch
 * home, which can be steered to fail and leaves one log line per run, so tests can count runs. The
 * library configuration must be recorded before a write, because an attached library refuses
 * approvals. Status answers are cached across calls, so the cache is reset before each fixture
 * test.
 */
#include "sources/SourceApproval.hpp"

#include "core/AppHome.hpp"
#include "core/Clock.hpp"
#include "support/Scratch.hpp"
#include "support/StagedPayload.hpp"

#include "YorvCoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unistd.h>

using helper::SourceApproval;
using yorv::YorvSourceKind;
using yorv::YorvSourceRoot;
using yorv::YorvSourcesDocument;
using Kind = SourceApproval::WriteOutcome::Kind;

// Each text is refused at the first rule it breaks, and the error is compared as a whole sentence.
// Unlike the defaults in the next test, these gaps cannot be filled: version, approval state, the
// roots list, and a root's kind and path.
TEST(SourceApprovalDecode, RefusesWhatIsNotOneReport) {
  struct Row {
    const char* what;
    std::string text;
    std::string sentence;
  };
  // Valid by itself, so the row that puts a warning before it fails for the warning alone. That
  // prefix is 22 bytes with its newline and this text is 54, so the sentence says 76 bytes.
  const std::string good = R"({"version":1,"approval":{"state":"absent"},"roots":[]})";
  const Row rows[] = {
      {"a warning before the object", "DeprecationWarning: x\n" + good,
       "sources.py discover printed " + std::to_string(22 + good.size()) + " bytes that are not JSON"},
      {"no version", R"({"approval":{"state":"ok"},"roots":[]})", "the discover report carries no version"},
      {"version 2", R"({"version":2,"approval":{"state":"ok"},"roots":[]})",
       "the discover report is version 2; this build reads version 1"},
      {"no approval fails on its state", R"({"version":1,"roots":[]})",
       "the discover report says nothing about the approval file's state"},
      {"no roots", R"({"version":1,"approval":{"state":"ok"}})", "the discover report carries no roots list"},
      {"a root without kind", R"({"version":1,"approval":{"state":"ok"},"roots":[{"path":"/a"}]})",
       "a root in the discover report has no kind"},
      {"an unknown kind", R"({"version":1,"approval":{"state":"ok"},"roots":[{"kind":"cursor","path":"/a"}]})",
       "the discover report names a source kind this build does not know: cursor"},
      {"an empty path", R"({"version":1,"approval":{"state":"ok"},"roots":[{"kind":"codex","path":""}]})",
       "the codex root in the discover report has no path"},
  };
  testsupport::ScratchHome home;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto report = SourceApproval::decode(r.text);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), r.sentence);
  }
}

// Optional fields that are missing or of the wrong type fall back instead of failing the report. A
// text for excluded_projects gives an empty list, the text "3" gives a file count of 0, and a
// missing real path takes the given path.
TEST(SourceApprovalDecode, FillsDefaults) {
  testsupport::ScratchHome home;
  auto report = SourceApproval::decode(R"({"version":1,"approval":{"state":"ok","excluded_projects":"x"},
      "roots":[{"kind":"claude","path":"/h/p","error":null,"file_count":"3","projects":[
        {"dir":""},{"dir":"/h/p/a","sessions":2,"error":{"errno":13}},7]}]})");
  ASSERT_TRUE(report) << report.error();
  // The report names no approval path, so it is derived from the app home; that is why a scratch
  // home is set up first.
  EXPECT_EQ(report->approvalPath, home.appHome() + "/approved_sources.json");
  EXPECT_TRUE(report->excludedProjects.empty());
  ASSERT_EQ(report->roots.size(), 1u);
  const auto& root = report->roots[0];
  EXPECT_EQ(root.real, "/h/p");
  EXPECT_TRUE(root.partial);  // an "error" key, whatever its value
  EXPECT_FALSE(root.error);
  EXPECT_EQ(root.fileCount, 0);
  // Of the three entries one remains: an empty dir and a bare number are dropped without an error.
  ASSERT_EQ(root.projects.size(), 1u);
  EXPECT_EQ(root.projects[0].dir, "/h/p/a");
  EXPECT_EQ(root.projects[0].sessions, 2);
  EXPECT_TRUE(root.projects[0].partial);
  // An error object with no texts keeps its errno, and the missing texts become "unknown". The
  // root's null error, by contrast, marks it partial but yields no error value.
  EXPECT_EQ(root.projects[0].error, (yorv::YorvSourceError{"unknown", 13, "unknown"}));
}

namespace {

// Gives each test a fresh home with a managed library and an empty status cache. The write, read
// and status calls run for real; only the home and the script payload are staged.
class SourceApprovalWrite : public ::testing::Test {
 protected:
  testsupport::ScratchHome scratch;
  testsupport::StagedPayload payload;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a home that was never
    // prepared.
    ASSERT_TRUE(helper::AppHome::prepare());
    recordLibrary(yorv::YorvLibraryMode::managed);
    // The cache belongs to the process, not to the fixture, so without this an answer from an
    // earlier test could spare a run that the next test counts.
    SourceApproval::resetStatusCacheForTesting();
  }
  // The clocks set below capture a local variable of the test body. They must be dropped before
  // another test asks for the time, or that reference would dangle.
  void TearDown() override { helper::Clock::set({}); }

  // An attached library also needs its root and its database connection filled in; a managed one
  // uses the default configuration as it is. Calling this again overwrites the mode in the middle
  // of a test.
  void recordLibrary(yorv::YorvLibraryMode mode) {
    auto c = helper::AppHome::defaultLibraryConfig(scratch.appHome());
    if (mode == yorv::YorvLibraryMode::existing) {
      c.mode = mode;
      c.existingRoot = scratch.home() + "/srv";
      c.existingPostgres = yorv::YorvPostgresConnection{"localhost", 5432, "lib", "owner"};
    }
    testsupport::writeFile(scratch.appHome() + "/library.json", yorv::YorvCoder::encode(c));
  }
  std::string file() const { return scratch.appHome() + "/approved_sources.json"; }
  std::string claude() const { return scratch.home() + "/.claude/projects"; }
  std::string codex() const { return scratch.home() + "/.codex/sessions"; }
  std::string desktop() const { return scratch.home() + "/.config/Claude"; }

  // The listing is passed in as a function, and here it runs the staged script, so a document is
  // judged by the folders present at that moment. The expected value is the digest the caller last
  // saw, "absent" if it saw no file, or empty to skip that comparison.
  SourceApproval::WriteOutcome write(const YorvSourcesDocument& d, std::optional<std::string> expecting) {
    return SourceApproval::write(d, expecting, file(), [] { return SourceApproval::discoverSources(); });
  }
  // Runs of sources.py so far: each appends one line to the alert log.
  long runs() {
    auto text = testsupport::readFile(scratch.appHome() + "/logs/source-alerts.log");
    return std::count(text.begin(), text.end(), '\n');
  }
  // Returns the needle once per occurrence, not the log lines themselves, so only the size of the
  // result tells anything. Searching resumes one character after each hit.
  std::vector<std::string> logLines(const std::string& needle) {
    std::vector<std::string> out;
    std::string text = testsupport::readFile(scratch.appHome() + "/logs/helper.log");
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) out.push_back(needle);
    return out;
  }
};

}  // namespace

// A chain of writes, each holding the digest of some earlier state. A matching digest stores and
// returns a new one; an outdated one changes nothing and reports what is on disk.
TEST_F(SourceApprovalWrite, StoresAgainstTheListingAndRefusesAStaleDigest) {
  testsupport::makeDirs(claude() + "/alpha");
  testsupport::makeDirs(claude() + "/beta");
  testsupport::makeDirs(scratch.home() + "/elsewhere/sessions");
  testsupport::makeDirs(scratch.home() + "/.codex");
  // Makes the codex folder a link, so the path the caller sends and the real path in the listing
  // differ.
  ASSERT_EQ(::symlink((scratch.home() + "/elsewhere/sessions").c_str(), codex().c_str()), 0);

  // "absent" is right here because no file has been written yet. The beta folder may be excluded
  // since it lies under the claude root that the same document enables.
  auto first = write(YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, claude(), true),
                                                YorvSourceRoot::make(YorvSourceKind::codex, codex(), true)},
                                               {claude() + "/beta"}),
                     "absent");
  ASSERT_EQ(first.kind, Kind::stored) << first.sentence;
  const std::string real = scratch.home() + "/elsewhere/sessions";
  ASSERT_TRUE(first.document);
  // The link is stored as the listing's real path, in both fields.
  EXPECT_EQ(first.document->roots[1], YorvSourceRoot::make(YorvSourceKind::codex, real, true, real));
  // The returned digest is that of the file on disk, so the caller can use it for the next write
  // without reading the file again.
  EXPECT_EQ(first.digest, SourceApproval::digestOfFile(file()));
  EXPECT_TRUE(testsupport::exists(scratch.appHome() + "/.approval-written"));
  EXPECT_EQ(logLines("sources.write: claude+codex roots enabled, 1 project folders excluded").size(), 1u);

  // Approving nothing is a valid choice and is stored like any other. It also gives the file a new
  // digest, which makes the first one outdated for the next step.
  auto second = write(YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, claude(), false)}, {}),
                      first.digest);
  ASSERT_EQ(second.kind, Kind::stored) << second.sentence;
  EXPECT_EQ(logLines("sources.write: no roots enabled, 0 project folders excluded").size(), 1u);

  const std::string before = testsupport::readFile(file());
  auto stale = write(YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, claude(), true)}, {}),
                     first.digest);
  // A conflict hands back the current digest and document, so the caller can see what it would
  // have overwritten and decide again. The file must stay the same byte for byte.
  EXPECT_EQ(stale.kind, Kind::conflict);
  EXPECT_EQ(stale.digest, second.digest);
  EXPECT_EQ(stale.document, second.document);
  EXPECT_EQ(testsupport::readFile(file()), before);
  // The log names both digests by their first 12 characters, enough to tell the two states apart.
  EXPECT_EQ(logLines("sources.write conflict: caller held " + first.digest.substr(0, 12) + ", file is " +
                     second.digest.substr(0, 12))
                .size(),
            1u);
  // "absent" no longer matches; no digest skips the check.
  EXPECT_EQ(write(*second.document, "absent").kind, Kind::conflict);
  EXPECT_EQ(write(*second.document, std::nullopt).kind, Kind::stored);
}

// No row passes an expected digest, so a refusal here comes from the listing and never from a
// conflict.
TEST_F(SourceApprovalWrite, RefusesWhatTheListingDoesNotBackUp) {
  testsupport::makeDirs(claude() + "/alpha");
  testsupport::makeDirs(scratch.home() + "/.codex");
  ASSERT_EQ(::symlink(claude().c_str(), codex().c_str()), 0);
  struct Row {
    const char* what;
    YorvSourcesDocument document;
    std::string sentence;
  };
  // The duplicate row differs by a trailing slash and has its second entry disabled, and still
  // counts as the same folder twice. In the last row the alpha folder exists, but its root is not
  // enabled, so the exclusion has nothing to act on.
  const Row rows[] = {
      {"a folder of the caller's own",
       YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, scratch.home() + "/mine", true)}, {}),
       "this app will not approve " + scratch.home() +
           "/mine: it is not one of the source folders on this computer. The app decides which folders can be offered; "
           "it does not take a path."},
      {"one folder twice", YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, claude(), true),
                                                      YorvSourceRoot::make(YorvSourceKind::claude, claude() + "/", false)},
                                                     {}),
       claude() + " appears twice in this approval, so it says two things about one folder"},
      {"a missing folder enabled",
       YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claudeDesktop, desktop(), true)}, {}),
       desktop() + " is not on this computer, so there is nothing to approve there"},
      {"an exclusion without claude",
       YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, claude(), false)}, {claude() + "/alpha"}),
       claude() + "/alpha is not a project folder under any approved Claude root, so leaving it out would be a rule "
                  "about nothing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto outcome = write(r.document, std::nullopt);
    EXPECT_EQ(outcome.kind, Kind::refused);
    EXPECT_EQ(outcome.sentence, r.sentence);
  }
  // A refusal must come before anything is written: after all rows there is neither an approval
  // file nor a marker.
  EXPECT_FALSE(testsupport::exists(file()));
  EXPECT_FALSE(testsupport::exists(scratch.appHome() + "/.approval-written"));

  // Switched last, because the rows above need a managed library to reach their own rules. Even an
  // empty document is refused now, so the refusal depends on the library and not on the content.
  recordLibrary(yorv::YorvLibraryMode::existing);
  auto attached = write(YorvSourcesDocument::make({}, {}), std::nullopt);
  EXPECT_EQ(attached.kind, Kind::refused);
  EXPECT_EQ(attached.sentence,
            "Ombrel Viraro is reading an installation it does not own, so it does not decide what that installation "
            "reads. Its own watchers keep the sources they already had.");
}

// An enabled folder that has since disappeared may stay in an approval, whereas a missing folder
// that was never approved is refused. Otherwise any later change would fail until the folder came
// back.
TEST_F(SourceApprovalWrite, KeepsAVanishedRootAndWritesTheMarkerOnce) {
  testsupport::makeDirs(desktop());
  auto first = write(YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claudeDesktop, desktop(), true)}, {}),
                     "absent");
  ASSERT_EQ(first.kind, Kind::stored) << first.sentence;
  // Replaces the marker's content with a known text, so a second write of the marker would be seen
  // at the end.
  testsupport::writeFile(scratch.appHome() + "/.approval-written", "kept");
  testsupport::removeTree(desktop());
  // Still enabled in the approval, so the listing reports it enabled.
  auto again = write(*first.document, first.digest);
  ASSERT_EQ(again.kind, Kind::stored) << again.sentence;
  EXPECT_EQ(testsupport::readFile(scratch.appHome() + "/.approval-written"), "kept");
}

TEST_F(SourceApprovalWrite, ReadsTheStoredApproval) {
  auto none = SourceApproval::read(file());
  ASSERT_TRUE(none);
  // The outer result holds and the inner one is empty: having no file is a normal answer, not an
  // error.
  EXPECT_FALSE(*none);
  testsupport::writeFile(file(), "[1,2]");
  // Two kinds of error are told apart. Text of the wrong shape is reported by its size, here the 5
  // bytes of [1,2]; a version 1 approval with a bad value is reported by the place of that value.
  EXPECT_EQ(SourceApproval::read(file()).error(), "approved_sources.json is 5 bytes and is not a version 1 approval");
  testsupport::writeFile(file(), R"({"version":1,"roots":[{"kind":"claude","path":"p","enabled":true}]})");
  EXPECT_EQ(SourceApproval::read(file()).error(),
            "approved_sources.json is on disk and is not valid: roots[0].path p is not absolute");
}

// Follows the number of script runs through one cache. A good answer lasts as long as the file's
// stamp does not change; a failed one also expires after 10 s, so a passing fault does not stick.
TEST_F(SourceApprovalWrite, StatusIsCachedByTheFileStamp) {
  double now = 1'800'000'000;
  // The lambda reads now by reference, so raising the variable moves the time for the code under
  // test.
  helper::Clock::set([&] { return now; });
  EXPECT_EQ(SourceApproval::status(), (SourceApproval::Status{"absent", std::nullopt}));
  now += 9;
  EXPECT_EQ(SourceApproval::status(), (SourceApproval::Status{"absent", std::nullopt}));
  EXPECT_EQ(runs(), 1);
  // An answer stays while the stamp does, however old it is.
  now += 600;
  SourceApproval::status();
  EXPECT_EQ(runs(), 1);

  // A new file changes the stamp, seen at the next status with the clock
  // standing still; the script's "invalid" is "unreadable".
  testsupport::writeFile(file(), "not json");
  EXPECT_EQ(SourceApproval::status().word, "unreadable");
  EXPECT_EQ(runs(), 2);

  testsupport::StagedPayload::steer(scratch.appHome(), R"({"sources.py":{"exit":4,"line":"status broke"}})");
  // The file has to change along with the steering; with the old stamp the cached "unreadable"
  // would stand and the script would not run.
  testsupport::writeFile(file(), "still not json");
  EXPECT_EQ(SourceApproval::status(), (SourceApproval::Status{"unknown", "status broke"}));
  EXPECT_EQ(runs(), 3);
  // A failed run is tried again after 10 s with the same stamp, not before.
  testsupport::StagedPayload::steer(scratch.appHome(), R"({"sources.py":{"exit":4}})");
  // The steered script now prints no line, so an early rerun would show in the text. At 9 s the
  // old answer still stands; at 10 s the script runs again and the sentence is built from its exit
  // code.
  now += 9;
  EXPECT_EQ(SourceApproval::status(), (SourceApproval::Status{"unknown", "status broke"}));
  now += 1;
  EXPECT_EQ(SourceApproval::status(), (SourceApproval::Status{"unknown", "sources.py status exited 4"}));
  EXPECT_EQ(runs(), 4);
}

// The approval file keeps its content throughout, so the extra runs can come only from the
// approved folder appearing and vanishing.
TEST_F(SourceApprovalWrite, StatusSeesAnApprovedFolderComeAndGo) {
  double now = 1'800'000'000;
  helper::Clock::set([&] { return now; });
  // Creates the parent alone, so the approved sessions folder is missing at first and can be
  // created by itself later.
  testsupport::makeDirs(scratch.home() + "/.codex");
  auto document = YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::codex, codex(), true, codex())}, {});
  testsupport::writeFile(file(), yorv::YorvCoder::encode(document));
  const std::string before = SourceApproval::fileStamp(file());
  SourceApproval::status();
  SourceApproval::status();
  EXPECT_EQ(runs(), 1);

  // The folder appears: a new stamp, and the script runs at the next status.
  testsupport::makeDirs(codex());
  EXPECT_NE(SourceApproval::fileStamp(file()), before);
  SourceApproval::status();
  EXPECT_EQ(runs(), 2);
  SourceApproval::status();
  EXPECT_EQ(runs(), 2);
  ASSERT_EQ(::rmdir(codex().c_str()), 0);
  SourceApproval::status();
  // The folder is missing again as at the start, but the answer from then is not reused: a third
  // run takes place.
  EXPECT_EQ(runs(), 3);
}

// Eight threads ask while the cache is empty. Whether a caller arrives during the run or after it,
// it must get the same answer without starting a run of its own.
TEST_F(SourceApprovalWrite, CallersThatMissTogetherShareOneRun) {
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // its own element. The answers are read only after all threads have been joined.
  std::vector<SourceApproval::Status> answers(8);
  std::vector<std::thread> callers;
  for (auto& answer : answers) callers.emplace_back([&answer] { answer = SourceApproval::status(); });
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, (SourceApproval::Status{"absent", std::nullopt}));
  EXPECT_EQ(runs(), 1);
}
