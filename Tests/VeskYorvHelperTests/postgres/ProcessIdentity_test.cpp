/*
 * Exercises the decisions taken from pid files before a process is signalled or a database is
 * started or created. The text is parsed first, then compared with what a probe reports about the
 * live process, and the resulting verdict is mapped to an action by a policy. Most cases use a
 * fake probe and fixed text, while a few run short-lived children against the real process table.
 * The last test covers the separate choice between using, creating and refusing a cluster. Refusal
 * sentences are compared in full, because they are what explains why nothing was done.
 */
#include "postgres/ManagedCluster.hpp"
#include "ProcessIdentity.hpp"
#include "PgTestSupport.hpp"

#include "core/Spawn.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using procid::DeriveOrphan;
using procid::DerivePIDRecord;
using helper::ManagedCluster;
using procid::PostmasterIdentity;
using procid::PostmasterPIDFile;
using procid::PostmasterPolicy;
using procid::ProcessProbe;
using procid::ProcessState;
using Verdict = PostmasterIdentity::Verdict;

namespace {

// The answers ignore the pid asked about, so a test can describe a process that does not exist. A
// nullopt executable or start time stands for one that cannot be read.
ProcessProbe fakeProbe(bool running, std::optional<std::string> exe, std::optional<std::int64_t> start) {
  ProcessProbe p;
  p.running = [running](pid_t) { return running; };
  p.executable = [exe](pid_t) { return exe; };
  p.startTime = [start](pid_t) { return start; };
  return p;
}

// The tests rely on the first three lines: pid, data directory and start time. The remaining lines
// imitate the file of a running server, including the padded status, and must not disturb the
// parser.
std::string pidFile(std::int32_t pid, const std::string& dir, std::int64_t start) {
  return std::to_string(pid) + "\n" + dir + "\n" + std::to_string(start) + "\n54321\n/run\n127.0.0.1\n  4242 0\nready   \n";
}

}  // namespace

TEST(DerivePIDRecord, RoundTripAndParse) {
  DerivePIDRecord r{812, 1769850300, "/opt/app/Contents/Resources/runtime/bin/python3"};
  EXPECT_EQ(r.serialized(), "812\n1769850300\n/opt/app/Contents/Resources/runtime/bin/python3\n");
  EXPECT_EQ(DerivePIDRecord::parse(r.serialized()), r);
  // Outer whitespace is trimmed from each line but the space inside the path stays, and lines
  // after the third are ignored.
  EXPECT_EQ(DerivePIDRecord::parse("  812 \n\t1769850300\n /x y \nextra\n"), (DerivePIDRecord{812, 1769850300, "/x y"}));
  // The start time may be negative; only the pid has to be positive.
  EXPECT_EQ(DerivePIDRecord::parse("+812\n-5\n/x\n"), (DerivePIDRecord{812, -5, "/x"}));
  // The last entry is one more than the largest 32-bit signed pid, so it must be rejected rather
  // than wrap to a negative number.
  for (const char* bad : {"", "812\n1769850300\n", "812\n1769850300\n\n", "0\n1\n/x\n", "-3\n1\n/x\n", "abc\n1\n/x\n",
                          "812\n\n/x\n", "812\n1.5\n/x\n", "2147483648\n1\n/x\n"})
    EXPECT_FALSE(DerivePIDRecord::parse(bad)) << bad;
}

TEST(DeriveOrphan, Decisions) {
  // The recorded start time is 1000; the calls below vary the live start time and the live
  // executable around it.
  DerivePIDRecord r{812, 1000, "/bin/job"};
  using K = DeriveOrphan::Action::Kind;
  // Without a record nothing is done, even though a matching live process is described.
  EXPECT_EQ(DeriveOrphan::decide(std::nullopt, 1000, "/bin/job", "derivation pass", "run/derive.pid").kind, K::none);

  // Starting 5 seconds after the record is still accepted, and so is 5 seconds before, at 995
  // further down.
  auto stop = DeriveOrphan::decide(r, 1005, "/bin/job", "derivation pass", "run/derive.pid");
  EXPECT_EQ(stop, (DeriveOrphan::Action{K::stop, 812,
                                        "a derivation pass from a previous run (pid 812) is still going; stopping it "
                                        "before this one starts"}));
  EXPECT_EQ(DeriveOrphan::decide(r, 995, "/bin/job", "derivation pass", "run/derive.pid").kind, K::stop);

  // At 6 seconds the process is taken for a stranger that got the same number, so the record is
  // dropped and nothing is signalled.
  auto reused = DeriveOrphan::decide(r, 1006, "/bin/job", "derivation pass", "run/derive.pid");
  EXPECT_EQ(reused.kind, K::forget);
  EXPECT_EQ(reused.sentence,
            "pid 812 started 6s away from what run/derive.pid records \u2014 the pid was reused; refusing to signal it");

  // No live start time means the process has ended. The action carries pid 0, so it holds no
  // process that could be signalled by mistake.
  EXPECT_EQ(DeriveOrphan::decide(r, std::nullopt, "/bin/job", "derivation pass", "run/derive.pid"),
            (DeriveOrphan::Action{K::forget, 0, "the derivation pass recorded as pid 812 is gone"}));
  // An unreadable executable leads to the same sentence, although the start time matches exactly.
  EXPECT_EQ(DeriveOrphan::decide(r, 1000, std::nullopt, "derivation pass", "run/derive.pid").sentence,
            "the derivation pass recorded as pid 812 is gone");
  // A matching start time is not enough: the live program must also be the recorded one.
  EXPECT_EQ(DeriveOrphan::decide(r, 1000, "/usr/bin/other", "derivation pass", "run/derive.pid").sentence,
            "pid 812 runs /usr/bin/other, not /bin/job \u2014 the pid was reused; refusing to signal it");
}

TEST(ProcessState, WaitUntilGoneWatchesTheProcessTable) {
  // Zero and negative numbers name no single process, and kill() would read them as groups, so
  // they count as gone.
  EXPECT_TRUE(ProcessState::waitUntilGone(0, 5));
  EXPECT_TRUE(ProcessState::waitUntilGone(-1, 5));

  // The child sleeps for 30 seconds, longer than the checks that need it alive.
  auto child = helper::Spawn::run("/bin/sleep", {"30"}, {{"PATH", "/bin"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid;
  // A wait of 0 still looks once, so it answers for the present moment instead of failing by
  // default.
  EXPECT_FALSE(ProcessState::waitUntilGone(pid, 0));    // one final look
  EXPECT_FALSE(ProcessState::waitUntilGone(pid, 0.2));  // still running
  ::kill(pid, SIGKILL);
  // Not reaped: a zombie counts as gone.
  EXPECT_TRUE(ProcessState::waitUntilGone(pid, 5));
  EXPECT_TRUE(ProcessState::waitUntilGone(pid, 0));
  // Reaping still succeeds here, which shows that waitUntilGone only observed the child and did
  // not collect its exit status.
  EXPECT_TRUE(helper::Spawn::reap(pid, 5));
  // Now the pid has left the process table altogether, a different state from the zombie above
  // with the same answer.
  EXPECT_TRUE(ProcessState::waitUntilGone(pid, 0));
}

TEST(PostmasterPIDFile, Parse) {
  auto ok = PostmasterPIDFile::parse(pidFile(4242, "/data/db", 1769850300));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pid, 4242);
  EXPECT_EQ(ok->dataDirectory, "/data/db");
  EXPECT_EQ(ok->startTime, 1769850300);

  struct Case {
    std::string text;
    std::string sentence;
  };
  // Lines are counted by splitting at newlines, so an empty text has 1 line. The count is checked
  // before the content, and each later sentence quotes the offending line so that the cause can be
  // read from the message alone.
  const Case cases[] = {
      {"4242\n/data/db", "postmaster.pid has 2 lines, expected at least 3"},
      {"", "postmaster.pid has 1 lines, expected at least 3"},
      {"0\n/data/db\n1\n", "postmaster.pid line 1 is not a pid: 0"},
      {"-7\n/data/db\n1\n", "postmaster.pid line 1 is not a pid: -7"},
      {"pid\n/data/db\n1\n", "postmaster.pid line 1 is not a pid: pid"},
      {"7\ndata/db\n1\n", "postmaster.pid line 2 is not an absolute data directory: data/db"},
      {"7\n/data/db\nsoon\n", "postmaster.pid line 3 is not a start time: soon"},
  };
  for (const auto& c : cases) {
    auto r = PostmasterPIDFile::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.sentence);
  }
}

TEST(PostmasterIdentity, StartTimeTolerance) {
  pgtest::ScratchDir d;
  // The recorded start is 1000 and the tolerance passed below is 10 seconds; the executable and
  // directory match in each case, so time alone decides.
  const std::string exe = YORV_PG_BINDIR "/postgres";
  const std::string text = pidFile(4242, d.path(), 1000);
  struct Case {
    std::int64_t live;
    bool ours;
  };
  // Both ends are inclusive: 990 and 1010 are accepted, while 989 and 1011 are not.
  for (auto c : {Case{1000, true}, Case{1010, true}, Case{990, true}, Case{1011, false}, Case{989, false}}) {
    auto r = PostmasterIdentity::verifyText(text, d.path(), exe, 10, fakeProbe(true, exe, c.live));
    if (c.ours) {
      ASSERT_TRUE(r) << c.live << ": " << r.error();
      EXPECT_EQ(*r, Verdict::ours(4242));
    } else {
      ASSERT_FALSE(r) << c.live;
      // Both rejected cases are 11 seconds away, so the distance is written out; it has no sign,
      // and the live time comes before the recorded one.
      EXPECT_EQ(r.error(), "pid 4242 started 11s away from what postmaster.pid records (" + std::to_string(c.live) +
                               " vs 1000) \u2014 the pid was reused; refusing to signal it");
    }
  }
}

TEST(PostmasterIdentity, EveryDoubtIsASentence) {
  pgtest::ScratchDir d;
  pgtest::ScratchDir other;
  const std::string exe = YORV_PG_BINDIR "/postgres";
  const std::string text = pidFile(4242, d.path(), 1000);

  // No text means no pid file, so the verdict is absent whatever the probe would say about a
  // process.
  EXPECT_EQ(PostmasterIdentity::verifyText(std::nullopt, d.path(), exe, 10, fakeProbe(true, exe, 1000)),
            Verdict::absent());
  // Once the pid is not running, the executable and start time are not needed, so leaving them
  // unreadable raises no doubt.
  EXPECT_EQ(PostmasterIdentity::verifyText(text, d.path(), exe, 10, fakeProbe(false, std::nullopt, std::nullopt)),
            Verdict::gone(4242));

  // Another data directory is refused even when its pid is gone.
  auto elsewhere = PostmasterIdentity::verifyText(pidFile(4242, other.path(), 1000), d.path(), exe, 10,
                                                  fakeProbe(false, std::nullopt, std::nullopt));
  // This must be an error and not gone, because the policy answers gone by removing the lock file,
  // which here names another directory.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "postmaster.pid names data directory " + other.path() + ", not " + d.path() +
                                   " \u2014 refusing to touch pid 4242");

  // From here to the start-time check each call spoils one fact and leaves the others valid, so
  // each sentence can be tied to its cause.
  auto noExe = PostmasterIdentity::verifyText(text, d.path(), exe, 10, fakeProbe(true, std::nullopt, 1000));
  EXPECT_EQ(noExe.error(), "cannot read the executable of pid 4242 \u2014 refusing to signal it");
  auto otherExe = PostmasterIdentity::verifyText(text, d.path(), exe, 10, fakeProbe(true, "/usr/bin/python3.11", 1000));
  EXPECT_EQ(otherExe.error(), "pid 4242 runs /usr/bin/python3.11, not " + exe + " \u2014 refusing to signal it");
  auto noStart = PostmasterIdentity::verifyText(text, d.path(), exe, 10, fakeProbe(true, exe, std::nullopt));
  EXPECT_EQ(noStart.error(), "cannot read the start time of pid 4242 \u2014 refusing to signal it");
  // The trailing newline makes an empty second line, hence 2 lines. The parser's sentence comes
  // through unchanged, and the process described by the probe is not considered.
  auto malformed = PostmasterIdentity::verifyText("4242\n", d.path(), exe, 10, fakeProbe(true, exe, 1000));
  EXPECT_EQ(malformed.error(), "postmaster.pid has 2 lines, expected at least 3");
}

TEST(PostmasterIdentity, LinksResolveBeforeComparing) {
  pgtest::ScratchDir d;
  pgtest::makeDir(d / "db");
  // The pid file will name the folder through this link while the caller passes the real path; a
  // plain text comparison would call them different directories.
  ASSERT_EQ(::symlink((d / "db").c_str(), (d / "via").c_str()), 0);
  pgtest::ScratchDir bundle;
  // The caller's program path is a link too, whereas the probe reports the resolved file, as the
  // kernel does for a running process.
  ASSERT_EQ(::symlink(YORV_PG_BINDIR "/postgres", (bundle / "postgres").c_str()), 0);
  const std::string live = YORV_PG_BINDIR "/postgres";

  auto r = PostmasterIdentity::verifyText(pidFile(77, d / "via", 500), d / "db", bundle / "postgres", 10,
                                          fakeProbe(true, live, 500));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Verdict::ours(77));

  // The file is read from disk; an unreadable one means no pid file.
  pgtest::writeFile(d / "db/postmaster.pid", pidFile(77, d / "db", 500));
  // The live start of 505 against the recorded 500 is within the tolerance of 10.
  EXPECT_EQ(PostmasterIdentity::verify(d / "db/postmaster.pid", d / "db", live, 10, fakeProbe(true, live, 505)),
            Verdict::ours(77));
  EXPECT_EQ(PostmasterIdentity::verify(d / "db/missing.pid", d / "db", live, 10, fakeProbe(true, live, 505)),
            Verdict::absent());
}

TEST(PostmasterIdentity, PidFileOfAnExitedProcessIsStale) {
  pgtest::ScratchDir d;
  // A child that has exited and been reaped supplies a real pid that no longer belongs to it.
  auto done = helper::Spawn::run("/bin/true", {}, {});
  ASSERT_TRUE(done);
  ASSERT_TRUE(helper::Spawn::reap(done->pid, 10));
  // The data directory matches, so the verdict depends on whether the process is alive. No probe
  // is passed to verify below, so the system's process table is consulted.
  pgtest::writeFile(d / "postmaster.pid", std::to_string(done->pid) + "\n" + d.path() + "\n1769850300\n5432\n");
  EXPECT_EQ(PostmasterIdentity::verify(d / "postmaster.pid", d.path(), YORV_PG_BINDIR "/postgres", 10),
            Verdict::gone(done->pid));
}

TEST(PostmasterPolicy, StartAndReconcileActions) {
  using SK = PostmasterPolicy::StartAction::Kind;
  using AK = PostmasterPolicy::Action::Kind;
  const std::string dir = "/home/ana/.local/share/net.ombrel.vesk.yorv/db";
  // A refusal is the error side of the outcome; the other verdicts are values. Both policy
  // functions must handle the two sides.
  PostmasterIdentity::Outcome refused = std::unexpected(std::string("pid 9 runs /bin/sh, not /x \u2014 refusing to signal it"));

  // The starting side puts the data directory in front of the doubt, while action further down
  // hands on the bare sentence.
  EXPECT_EQ(PostmasterPolicy::decideStart(refused, dir),
            (PostmasterPolicy::StartAction{SK::refuse, "refusing to start a database on " + dir +
                                                           ": pid 9 runs /bin/sh, not /x \u2014 refusing to signal it"}));
  // The same verdict has two answers: a start is refused when our own postmaster is alive, whereas
  // action asks for that postmaster to be stopped.
  EXPECT_EQ(PostmasterPolicy::decideStart(Verdict::ours(9), dir),
            (PostmasterPolicy::StartAction{
                SK::refuse, "a postmaster (pid 9) is already running on " + dir +
                                ". Refusing to start a second managed database on the same data directory \u2014 two "
                                "postmasters on one data directory cannot see each other and neither one is safe."}));
  // A stale file does not block a start by itself, but action reports that its lock should be
  // removed.
  EXPECT_EQ(PostmasterPolicy::decideStart(Verdict::gone(9), dir).kind, SK::start);
  EXPECT_EQ(PostmasterPolicy::decideStart(Verdict::absent(), dir).kind, SK::start);

  EXPECT_EQ(PostmasterPolicy::action(refused).kind, AK::refuse);
  EXPECT_EQ(PostmasterPolicy::action(refused).sentence, refused.error());
  // Removal is tied to the verdict gone; a refused outcome leaves the lock file alone, since its
  // process may be alive.
  EXPECT_EQ(PostmasterPolicy::action(Verdict::gone(9)), (PostmasterPolicy::Action{AK::removeStaleLock, 9, {}}));
  EXPECT_EQ(PostmasterPolicy::action(Verdict::ours(9)), (PostmasterPolicy::Action{AK::stopOrphan, 9, {}}));
  EXPECT_EQ(PostmasterPolicy::action(Verdict::absent()).kind, AK::nothing);
}

TEST(ManagedCluster, Decisions) {
  using yorv::YorvLibraryPhase;
  using yorv::YorvLibraryState;
  using K = ManagedCluster::Decision::Kind;
  const std::string dir = "/home/ana/.local/share/net.ombrel.vesk.yorv/db";
  const yorv::YorvMigrationLock::Verdict migration{".migration.json", "a migration is in flight", "follow it"};
  // Schema 0 marks a stamp written before any database schema existed, so it does not count as
  // evidence of a database. The copy at schema 3 does.
  yorv::YorvStamp schema0{"7", 0, "postgres (PostgreSQL) 15.8", "unknown", "2026-01-01T00:00:00Z"};
  yorv::YorvStamp schema3 = schema0;
  schema3.schemaVersion = 3;
  const auto absent = ManagedCluster::StampRead::absent();
  const auto unreadable = ManagedCluster::StampRead::unreadable("STAMP.json is 0 bytes");
  const std::string unreadableSentence =
      "this library's stamp cannot be read: STAMP.json is 0 bytes. The app will not open a library whose recorded "
      "build it cannot check \u2014 an older binary meeting a newer schema half-works, which is the expensive kind. "
      "Restore STAMP.json from a backup or export, or remove it only if you are certain no newer build has opened "
      "this library.";
  // Expected sentences are built with the code's own missing function, so the rows check the
  // reason given; the text around it is compared literally after the loop.
  auto gone = [&](const std::string& because) { return ManagedCluster::missing(dir, because); };

  // Each row is one complete set of inputs to decide, with pgVersion saying whether a cluster is
  // present in the data directory. An empty sentence is expected unless the answer is a refusal.
  struct Case {
    const char* name;
    bool pgVersion;
    YorvLibraryState state;
    bool migrating;
    bool password;
    ManagedCluster::StampRead stamp;
    K kind;
    std::string sentence;
  };
  // The order of precedence shows in the first rows: a migration wins over an unreadable stamp,
  // and both win over a cluster that is present. Without a cluster, one is created only if nothing
  // suggests an earlier one. Failing in the files phase still allows creation, but failing at
  // machine, or at no known phase, does not. Refusing in doubt keeps an empty database from hiding
  // a lost one.
  const Case cases[] = {
      {"migration first", true, YorvLibraryState::ready(3), true, true, unreadable, K::refuse,
       "a migration is in flight"},
      {"unreadable stamp before PG_VERSION", true, YorvLibraryState::ready(3), false, true, unreadable, K::refuse,
       unreadableSentence},
      {"cluster present", true, YorvLibraryState::uninitialized(), false, true,
       ManagedCluster::StampRead::present(schema3), K::useExisting, ""},
      {"fresh", false, YorvLibraryState::uninitialized(), false, false, absent, K::create, ""},
      {"files failure", false, YorvLibraryState::failed(YorvLibraryPhase::files, "disk full"), false, false,
       ManagedCluster::StampRead::present(schema0), K::create, ""},
      {"password file", false, YorvLibraryState::uninitialized(), false, true, absent, K::refuse,
       gone("this library already has a database password in run/pg.pw, which is only ever written when a cluster "
            "has been created here")},
      {"stamped schema", false, YorvLibraryState::uninitialized(), false, false,
       ManagedCluster::StampRead::present(schema3), K::refuse,
       gone("STAMP.json records this library at schema 3, so a database has run here")},
      {"initializing", false, YorvLibraryState::initializing(YorvLibraryPhase::migrations), false, false, absent,
       K::refuse, gone("library.json records this library still being built (migrations)")},
      {"ready", false, YorvLibraryState::ready(5), false, false, absent, K::refuse,
       gone("library.json records this library ready at schema 5")},
      {"failed at machine", false, YorvLibraryState::failed(YorvLibraryPhase::machine, "no room"), false, false,
       ManagedCluster::StampRead::present(schema0), K::refuse,
       gone("library.json records this library failing at machine (no room), which is a state it can only reach with "
            "a database already created")},
      {"failed without phase", false, YorvLibraryState::failed(std::nullopt, "odd"), false, false, absent, K::refuse,
       gone("library.json records this library failing at no phase (odd), which is a state it can only reach with a "
            "database already created")},
      {"unknown", false, YorvLibraryState::unknown("bad json"), false, false, absent, K::refuse,
       gone("this library's recorded state could not be read (bad json)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The migration is passed as an optional, so nullopt means that none is in flight.
    auto d = ManagedCluster::decide(c.pgVersion, c.state, c.migrating ? std::optional(migration) : std::nullopt,
                                    c.password, c.stamp, dir);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.sentence, c.sentence);
  }
  // This is the one literal check of the frame that the gone rows share, with X standing in for
  // the reason and the runbook taken from the migration lock.
  EXPECT_EQ(gone("X"), "this library's PostgreSQL data directory is missing: nothing is at " + dir +
                           ", and X. The app will not build a new empty database over a library that has one. Restore "
                           "db/ and run/ together from the same backup, or finish the migration that moved it \u2014 " +
                           std::string(yorv::YorvMigrationLock::runbook) +
                           " \u2014 before starting the app against this library.");
}
