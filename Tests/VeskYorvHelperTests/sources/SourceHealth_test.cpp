/*
 * Checks how approved source folders are judged, from a single directory up to the message shown
 * to the user. The lowest tests run SourceHealth::probe on real scratch folders and expect
 * readable, missing or refused. SourceRootProbe then applies such readings to a document of roots
 * and reduces them to one verdict, adding the case of a path that now leads somewhere else.
 * SourceSupervision::verdict takes that verdict with the approval document and the gate state as
 * plain inputs, so its rules are tested without touching the disk.
 */
#include "sources/SourceHealth.hpp"

#include "library/LibraryTestSupport.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using helper::SourceHealth;
using helper::SourceHealthVerdict;
using helper::SourceRootProbe;
using helper::SourceSupervision;
using yorv::YorvSourceKind;
using yorv::YorvSourceRoot;
using yorv::YorvSourcesDocument;

// Five codes have names; EIO stands for a code outside that set and falls back to its number, so
// on Linux, where EIO is 5, the result is "errno 5".
TEST(SourceHealth, ErrnoNamesByConstant) {
  EXPECT_EQ(SourceHealth::errnoName(EPERM), "EPERM");
  EXPECT_EQ(SourceHealth::errnoName(ENOENT), "ENOENT");
  EXPECT_EQ(SourceHealth::errnoName(EACCES), "EACCES");
  EXPECT_EQ(SourceHealth::errnoName(ENOTDIR), "ENOTDIR");
  EXPECT_EQ(SourceHealth::errnoName(ELOOP), "ELOOP");
  EXPECT_EQ(SourceHealth::errnoName(EIO), "errno " + std::to_string(EIO));
}

TEST(SourceHealth, ProbesOneFolder) {
  testsupport::ScratchDir dir;
  const std::string empty = dir.path() + "/empty", full = dir.path() + "/full", file = dir.path() + "/file";
  testsupport::makeDirs(empty);
  testsupport::makeDirs(full);
  testsupport::writeFile(full + "/a.jsonl", "{}");
  testsupport::writeFile(file, "x");

  // An empty folder reads the same as a full one: being able to list it is what counts, not what
  // it holds.
  EXPECT_EQ(SourceHealth::probe(empty), SourceHealth::Reading(SourceHealth::Readable{}));
  EXPECT_EQ(SourceHealth::probe(full), SourceHealth::Reading(SourceHealth::Readable{}));
  // A missing folder is a separate outcome from a refused one and carries only the text, with the
  // errno name in front of the system's message.
  EXPECT_EQ(SourceHealth::probe(dir.path() + "/gone"),
            SourceHealth::Reading(SourceHealth::Missing{std::string("ENOENT: ") + std::strerror(ENOENT)}));
  // A plain file at the path exists but cannot be listed, so it counts as refused, not missing.
  // Refused holds the name, the number and the combined text.
  EXPECT_EQ(SourceHealth::probe(file), SourceHealth::Reading(SourceHealth::Refused{
                                           "ENOTDIR", ENOTDIR, std::string("ENOTDIR: ") + std::strerror(ENOTDIR)}));
}

TEST(SourceHealth, AFolderTheUserCannotListIsRefused) {
  // Root lists a mode-000 folder, so the probe runs in a child that is an
  // ordinary user.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit status is the only result that reaches the parent, so the comparison is made
  // inside and turned into 0 or 1. Privileges are dropped in the child alone, and before the
  // folders are made, so the new user owns them and can restore mode 0700, without which the
  // cleanup could not list the locked folder.
  EXPECT_EXIT(
      {
        librarytest::becomeOrdinaryUser();
        char tmpl[] = "/tmp/yorv-source-XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        const std::string locked = dir + "/locked";
        ::mkdir(locked.c_str(), 0);
        auto reading = SourceHealth::probe(locked);
        ::chmod(locked.c_str(), 0700);
        testsupport::removeTree(dir);
        const bool ok = reading == SourceHealth::Reading(SourceHealth::Refused{
                                       "EACCES", EACCES, std::string("EACCES: ") + std::strerror(EACCES)});
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Works through one root whose link changes its target, then through pairs of roots where one is
// disabled or gone, and ends with no roots at all.
TEST(SourceRootProbe, SummarisesTheFirstEnabledRootThatIsNotReadable) {
  testsupport::ScratchDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", link = dir.path() + "/link";
  testsupport::makeDirs(a);
  testsupport::makeDirs(b);
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);

  // The second argument, the excluded project folders, stays empty because these cases depend on
  // the roots alone.
  auto doc = [](std::vector<YorvSourceRoot> roots) { return YorvSourcesDocument::make(std::move(roots), {}); };
  // The link was approved while it pointed at a; retargeted, it is moved.
  EXPECT_EQ(SourceRootProbe::probe(doc({YorvSourceRoot::make(YorvSourceKind::claude, link, true, a)})),
            SourceHealthVerdict::Value(SourceHealthVerdict::Readable{}));
  ::unlink(link.c_str());
  // Both a and b are readable, so the verdict that follows can only come from comparing the
  // recorded real path with the present one.
  ASSERT_EQ(::symlink(b.c_str(), link.c_str()), 0);
  // Moved holds the approved path, the real folder recorded at approval and the real folder found
  // now, in that order.
  EXPECT_EQ(SourceRootProbe::probe(doc({YorvSourceRoot::make(YorvSourceKind::claude, link, true, a)})),
            SourceHealthVerdict::Value(SourceHealthVerdict::Moved{link, a, b}));
  // Without a recorded real path a root is never reported as moved.
  EXPECT_EQ(SourceRootProbe::probe(doc({YorvSourceRoot::make(YorvSourceKind::claude, link, true)})),
            SourceHealthVerdict::Value(SourceHealthVerdict::Readable{}));
  // Disabled roots are not probed; a deleted enabled one is unreadable with ENOENT.
  const std::string gone = dir.path() + "/gone";
  // The missing root comes first, so a probe that failed to skip disabled roots would report it
  // before reaching a.
  EXPECT_EQ(SourceRootProbe::probe(doc({YorvSourceRoot::make(YorvSourceKind::codex, gone, false),
                                        YorvSourceRoot::make(YorvSourceKind::claude, a, true, a)})),
            SourceHealthVerdict::Value(SourceHealthVerdict::Readable{}));
  // Here the readable root comes first: finding one good root must not end the scan, or the
  // missing second one would go unnoticed.
  EXPECT_EQ(SourceRootProbe::probe(doc({YorvSourceRoot::make(YorvSourceKind::claude, a, true, a),
                                        YorvSourceRoot::make(YorvSourceKind::codex, gone, true, gone)})),
            SourceHealthVerdict::Value(SourceHealthVerdict::Unreadable{
                gone, "ENOENT", std::string("ENOENT: ") + std::strerror(ENOENT)}));
  // With no roots there is nothing to find fault with, so the probe says readable; the
  // withdrawn-roots rule of SourceSupervision covers an approval that has become empty.
  EXPECT_EQ(SourceRootProbe::probe(doc({})), SourceHealthVerdict::Value(SourceHealthVerdict::Readable{}));
}

// The first rule that matches decides. Several rows therefore also set inputs that a later rule
// would report, and expect the earlier rule's text.
TEST(SourceSupervision, RulesInOrder) {
  using Inputs = SourceSupervision::Inputs;
  const auto enabledDoc =
      YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, "/h/p", true, "/h/p")}, {});
  const auto untickedDoc =
      YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, "/h/p", false, "/h/p")}, {});
  // Hand-built verdicts: the paths need not exist, because SourceSupervision only formats what the
  // probe has already found.
  const SourceHealthVerdict::Value moved = SourceHealthVerdict::Moved{"/h/p", "/h/a", "/h/b"};
  // The text already begins with the errno name. The log line prints path, name and text, which
  // gives "/h/p: EPERM: EPERM: no", while the user's reason leaves out the separate name and reads
  // "/h/p cannot be read: EPERM: no".
  const SourceHealthVerdict::Value unreadable = SourceHealthVerdict::Unreadable{"/h/p", "EPERM", "EPERM: no"};

  struct Row {
    const char* what;
    // In order: the approval as read (an error if unreadable, an empty optional if missing), the
    // number of roots the worker started with, the gate's reason if closed, the probe's verdict if
    // there is one, and the approval file's path.
    Inputs in;
    std::optional<std::string> reason;  // nothing: healthy
    // Compared only on degraded rows, so healthy rows leave it empty.
    std::string logLine;
  };
  // Row 1 has a closed gate and a moved root as well, yet only the unreadable approval is
  // reported. Row 4 carries the same moved root, and the gate wins. The two rows with an unticked
  // document differ in the start count: 1 means everything was withdrawn, 0 means the worker had
  // nothing to lose and is healthy.
  const Row rows[] = {
      {"1 unreadable approval wins over everything",
       {std::unexpected(std::string("bad")), 1, "closed", moved, "/lib/approved_sources.json"},
       "approval file unreadable: bad", "source approval unreadable while ingest is running: bad"},
      {"2 missing approval", {std::optional<YorvSourcesDocument>{}, 1, "closed", {}, "/lib/approved_sources.json"},
       "approval file missing: /lib/approved_sources.json",
       "source approval missing while ingest is running: /lib/approved_sources.json"},
      {"3 every root withdrawn", {untickedDoc, 1, "closed", {}, "p"},
       "no sources are approved any more, so nothing is being read",
       "every source root was withdrawn while ingest is running"},
      {"3 does not apply to a worker started with none", {untickedDoc, 0, std::nullopt, SourceHealthVerdict::Readable{}, "p"},
       std::nullopt, ""},
      {"4 gate closed", {enabledDoc, 1, "no .app-managed marker in /h", moved, "p"},
       "ingest is not allowed to read anything: no .app-managed marker in /h",
       "ingest gate closed while ingest is running: no .app-managed marker in /h"},
      {"5 moved", {enabledDoc, 1, std::nullopt, moved, "p"},
       "/h/p is not the folder that was approved: it was /h/a and is now /h/b",
       "source root moved: /h/p: approved for /h/a, now /h/b"},
      {"6 unreadable", {enabledDoc, 1, std::nullopt, unreadable, "p"}, "/h/p cannot be read: EPERM: no",
       "source root unreadable: /h/p: EPERM: EPERM: no"},
      {"7 readable", {enabledDoc, 1, std::nullopt, SourceHealthVerdict::Readable{}, "p"}, std::nullopt, ""},
      {"7 no probe", {enabledDoc, 1, std::nullopt, std::nullopt, "p"}, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto v = SourceSupervision::verdict(r.in);
    if (!r.reason) {
      EXPECT_TRUE(std::holds_alternative<SourceSupervision::Healthy>(v));
      continue;
    }
    auto* d = std::get_if<SourceSupervision::Degraded>(&v);
    // Stops the test on a healthy verdict, since the checks below dereference the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->reason, *r.reason);
    EXPECT_EQ(d->logLine, r.logLine);
    // The table asks only that some advice is given; the exact wording is checked once, below, for
    // an unreadable folder.
    EXPECT_FALSE(d->recovery.empty());
  }
  auto v = SourceSupervision::verdict({enabledDoc, 1, std::nullopt, unreadable, "p"});
  EXPECT_EQ(std::get<SourceSupervision::Degraded>(v).recovery,
            std::string("The ingest worker is running, but this app cannot read that folder, so nothing new is "
                        "arriving from it. ") +
                yorv::YorvSourcesCopy::refusedFolder);
}
