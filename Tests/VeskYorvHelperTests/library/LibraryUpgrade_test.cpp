/*
 * Checks how the migration tool's command lines are built, how its exit status and printed output
 * turn into a plan or an outcome, and how copies taken before an update are recorded, checked and
 * retired. The run tests pass a fixed target and a scripted runner, so no process starts:
 * arguments go in, a canned capture comes back, and the interpretation is compared. The copy tests
 * work on real files in a scratch home, where the JSON record and the dump files have to stay in
 * step. A copy there moves from finished to done at one good start and is deleted at a later,
 * different one.
 */
#include "library/LibraryUpgrade.hpp"

#include "core/Log.hpp"
#include "library/LibraryFacts.hpp"
#include "library/LibraryTestSupport.hpp"

#include <gtest/gtest.h>

#include <regex>

using helper::LibraryUpgrade;
using helper::Spawn;
using yorv::YorvMigrationOutcome;
using yorv::YorvMigrationStep;
using yorv::YorvPreUpdateCopy;

namespace {

// These paths need not exist, since the runner is scripted and the values are only passed along.
// The port is a number here and has to appear as text in the arguments.
LibraryUpgrade::Target upgradeTarget() {
  LibraryUpgrade::Target t;
  t.python = "/bundle/runtime/bin/python3";
  t.script = "/bundle/payload/library_migrate.py";
  t.migrations = "/bundle/payload/migrations";
  t.appHome = "/home/u/app";
  t.port = 61000;
  t.superuserPasswordFile = "/home/u/app/run/pg.pw";
  t.rolePasswordFile = "/home/u/app/run/role.pw";
  t.environment = {{"HOME", "/home/u"}};
  return t;
}

// A runner that answers (status, output) and remembers what it was asked.
struct FakeRunner {
  // Stands first so that FakeRunner run{{0, text}} fills it and leaves the other members at their
  // defaults.
  Spawn::Capture answer;
  std::vector<std::string> arguments;
  double timeout = 0;
  int calls = 0;
  // The callable keeps a pointer to this object, so the FakeRunner has to outlive each call made
  // through it. Repeated calls get the same answer, while arguments and timeout hold the latest
  // call.
  LibraryUpgrade::Runner runner() {
    return [this](const std::string& exe, const std::vector<std::string>& args, const Spawn::Environment& env,
                  double t, const std::function<bool()>&) {
      EXPECT_EQ(exe, "/bundle/runtime/bin/python3");
      // The target's environment has to reach the tool unchanged, with nothing added or dropped.
      EXPECT_EQ(env, upgradeTarget().environment);
      ++calls;
      arguments = args;
      timeout = t;
      return answer;
    };
  }
};

// By default a step that runs in a transaction and does not build concurrently. Version 042 and
// checksum c0ffee are what the apply arguments and the built outcomes must repeat.
YorvMigrationStep step(bool transaction = true, bool concurrent = false) {
  return YorvMigrationStep::make("042", "add_topics", "042_add_topics.sql", "c0ffee", transaction, {}, false, true, {},
                                 concurrent);
}

// The whole plan sits on one line, because the answer is looked for line by line among other
// output.
const std::string kPlanLine =
    R"({"pending": [{"version": "042", "name": "add_topics", "filename": "042_add_topics.sql", "checksum": "c0ffee", "transaction": true}], "auto": [], "populated": true, "schema_version": "041", "detail": "one step", "digest": "d1"})";

}  // namespace

// Password files are passed by path, so the passwords themselves do not show in a process list.
// The common part is the script, the subcommand and nine option pairs, 20 entries in all;
// --reconcile comes after them and only when asked for.
TEST(LibraryUpgradeRun, Arguments) {
  EXPECT_EQ(LibraryUpgrade::arguments(upgradeTarget(), "plan"),
            (std::vector<std::string>{"/bundle/payload/library_migrate.py", "plan", "--app-home", "/home/u/app",
                                      "--pg-host", "127.0.0.1", "--pg-port", "61000", "--pg-superuser", "veskyorv",
                                      "--pg-superuser-password-file", "/home/u/app/run/pg.pw", "--db-name",
                                      "vesk_viraro", "--db-user", "vesk", "--db-password-file",
                                      "/home/u/app/run/role.pw", "--migrations-dir", "/bundle/payload/migrations"}));
  FakeRunner run{{0, kPlanLine}};
  LibraryUpgrade::plan(upgradeTarget(), true, run.runner());
  EXPECT_EQ(run.arguments.back(), "--reconcile");
  EXPECT_EQ(run.timeout, 180);
  LibraryUpgrade::plan(upgradeTarget(), false, run.runner());
  EXPECT_EQ(run.arguments.back(), "/bundle/payload/migrations");
  EXPECT_EQ(run.arguments.size(), 20u);
}

// A plan is believed when its JSON line comes with exit 0, or with 3 when the tool reports itself
// blocked. Otherwise the failure names the exit status and quotes the last line printed.
// Cancelling is a kind of its own with no failure text, even if a complete plan was printed before
// it.
TEST(LibraryUpgradeRun, PlanAnswers) {
  using Kind = LibraryUpgrade::PlanAnswer::Kind;
  struct Case {
    Spawn::Capture run;
    Kind kind;
    std::string failure;
  };
  const std::vector<Case> cases{
      {{0, "checking\n" + kPlanLine + "\ndone\n"}, Kind::plan, ""},
      {{0, "no plan here\n"}, Kind::failure, "library_migrate.py plan exited 0: no plan here"},
      {{1, ""}, Kind::failure, "library_migrate.py plan exited 1: it said nothing"},
      {{3, "locked\n"}, Kind::failure, "library_migrate.py plan exited 3: locked"},
      // A plan printed by a run that did not finish normally is not believed.
      {{1, kPlanLine + "\nTraceback: boom\n"}, Kind::failure, "library_migrate.py plan exited 1: Traceback: boom"},
      {{Spawn::timedOut, kPlanLine}, Kind::failure, "library_migrate.py plan exited -2: " + kPlanLine},
      {{Spawn::cancelled, kPlanLine}, Kind::cancelled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.output);
    FakeRunner run{c.run};
    auto a = LibraryUpgrade::plan(upgradeTarget(), false, run.runner());
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.failure, c.failure);
    if (c.kind == Kind::plan) {
      ASSERT_TRUE(a.plan);
      // Compared with the parsed line alone, so the text before and after it must leave no trace
      // in the plan.
      EXPECT_EQ(*a.plan, *yorv::YorvUpgradePlan::parse(kPlanLine));
    }
  }

  // Exit 3 counts as an answer here because the output is a plan, unlike the bare "locked" above.
  // The pending entry is dropped on the way: the expected plan has just blocked and detail, so a
  // busy tool offers nothing to apply.
  FakeRunner busy{{3, R"({"blocked": "busy", "detail": "the library is being initialised", "pending": [{"version": "1", "name": "n", "filename": "f", "checksum": "c", "transaction": true}]})"}};
  auto b = LibraryUpgrade::plan(upgradeTarget(), false, busy.runner());
  ASSERT_EQ(b.kind, Kind::plan);
  yorv::YorvUpgradePlan expected;
  expected.blocked = "busy";
  expected.detail = "the library is being initialised";
  EXPECT_EQ(*b.plan, expected);

  // Only the last 800 characters are searched for the line.
  FakeRunner longOutput{{1, "early line\n" + std::string(900, ' ')}};
  // The 900 blanks fill the whole window, "early line" falls outside it, and what is left counts
  // as silence.
  EXPECT_EQ(LibraryUpgrade::plan(upgradeTarget(), false, longOutput.runner()).failure,
            "library_migrate.py plan exited 1: it said nothing");
}

// An apply answer is taken over when the exit status fits what was printed. In the other cases an
// outcome is built here that says why the answer was not accepted.
TEST(LibraryUpgradeRun, ApplyOutcomes) {
  const std::string okLine = R"({"ok": true, "version": "042", "filename": "042_add_topics.sql", "recorded": true, "schema_version": "042"})";
  const std::string failLine = R"({"ok": false, "version": "042", "sqlstate": "42P07", "persistent": true, "detail": "relation exists"})";

  FakeRunner run{{0, "applying\n" + okLine + "\n"}};
  auto ok = LibraryUpgrade::apply(upgradeTarget(), step(), true, run.runner());
  EXPECT_EQ(ok, *YorvMigrationOutcome::parse(okLine));
  EXPECT_EQ(run.timeout, 15000);
  // The last seven arguments are those that apply adds. The checksum goes along with the version,
  // so the tool is told which content of the file is meant.
  const std::vector<std::string> tail(run.arguments.end() - 7, run.arguments.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--version", "042", "--checksum", "c0ffee", "--statement-timeout",
                                            "14400000", "--confirmed"}));
  // A step outside a transaction that builds concurrently gets a far longer run limit, 2592000
  // against 15000, while the statement timeout passed to the tool stays the same. With no
  // confirmation that timeout is the last argument.
  LibraryUpgrade::apply(upgradeTarget(), step(false, true), false, run.runner());
  EXPECT_EQ(run.timeout, 2592000);
  EXPECT_EQ(run.arguments.back(), "14400000");

  // Exit 1 together with ok false is a consistent report, so it is returned as parsed, with its
  // own sqlstate and detail.
  FakeRunner failed{{1, failLine}};
  EXPECT_EQ(LibraryUpgrade::apply(upgradeTarget(), step(), false, failed.runner()), *YorvMigrationOutcome::parse(failLine));

  struct Case {
    Spawn::Capture run;
    bool transaction;
    std::optional<std::string> blocked;
    std::string detail;
  };
  // Several rows print a success line and still must not count as applied: a cancelled run, exit
  // 2, a kill by signal and a timeout. Believing the line there could mark a step as done that the
  // run did not complete.
  const std::vector<Case> built{
      {{Spawn::timedOut, "half a line"}, false, "deadline", "library_migrate.py apply exited -2 with no answer"},
      {{Spawn::cancelled, okLine}, true, "cancelled", "stopped for a quit"},
      {{1, "Traceback\n"}, true, std::nullopt, "library_migrate.py apply exited 1 with no answer"},
      {{2, okLine}, true, std::nullopt,
       "library_migrate.py apply exited 2 after reporting success, so the step is not taken as applied"},
      {{Spawn::killedBySignal, okLine}, false, std::nullopt,
       "library_migrate.py apply exited -4 (it did not end by itself), so what it printed is not believed"},
      {{Spawn::timedOut, okLine}, true, "deadline", "library_migrate.py apply exited -2 with no answer"},
  };
  for (const auto& c : built) {
    SCOPED_TRACE(c.detail);
    FakeRunner r{c.run};
    auto o = LibraryUpgrade::apply(upgradeTarget(), step(c.transaction), false, r.runner());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.version, "042");
    EXPECT_EQ(o.filename, "042_add_topics.sql");
    EXPECT_EQ(o.exit, c.run.status);
    EXPECT_EQ(o.transaction, c.transaction);
    // A step in a transaction is rolled back as a whole when it breaks off; one outside may have
    // left some of its work behind.
    EXPECT_EQ(o.mayBePartial, !c.transaction);
    EXPECT_EQ(o.blocked, c.blocked);
    EXPECT_EQ(o.detail, c.detail);
    EXPECT_EQ(o.tail, c.run.output);
    // Nothing from the rejected line is carried over, although okLine itself says recorded is
    // true.
    EXPECT_EQ(o.recorded, std::nullopt);
    EXPECT_EQ(o.sqlstate, std::nullopt);
  }
  // Of 2500 characters the outcome keeps 2000, so a talkative run cannot swell the record.
  FakeRunner longTail{{1, std::string(2500, 'x')}};
  EXPECT_EQ(LibraryUpgrade::apply(upgradeTarget(), step(), false, longTail.runner()).tail, std::string(2000, 'x'));
}

// ---------------------------------------------------------------- copies

namespace {

// Builds a record without touching the disk; size and digest match no particular file, so
// verifying needs realCopy instead. The half second in takenAt shows that fractions survive
// writing and loading.
YorvPreUpdateCopy copyAt(const std::string& path, const std::string& state = "protecting") {
  YorvPreUpdateCopy c;
  c.path = path;
  c.sha256 = std::string(64, '0');
  c.bytes = 0;
  c.takenAt = yorv::YorvDate{800000000.5};
  c.fromSchema = "041";
  c.state = state;
  c.protects = {"042"};
  return c;
}

// A copy file in the folder with its real size and digest.
YorvPreUpdateCopy realCopy(const std::string& appHome, const std::string& name, const std::string& bytes,
                           const std::string& state) {
  // The file is written before it is measured, so size and digest in the record come from the
  // bytes on disk.
  const std::string folder = LibraryUpgrade::copiesFolder(appHome);
  testsupport::makeDirs(folder);
  librarytest::writeFile(folder + "/" + name, bytes);
  auto c = copyAt(folder + "/" + name, state);
  auto d = helper::LibraryFacts::sha256(c.path);
  c.sha256 = d->hex;
  c.bytes = d->bytes;
  return c;
}

}  // namespace

// A missing record loads as an empty list and not as an error, and loading it leaves no folder
// behind. The time argument matters when an unreadable record has to be renamed.
TEST(PreUpdateCopies, LoadWriteAndMoveAside) {
  librarytest::Home home;
  const std::string record = LibraryUpgrade::copiesRecord(home.appHome());
  auto empty = LibraryUpgrade::loadCopies(home.appHome(), 1.8e9);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(testsupport::exists(LibraryUpgrade::copiesFolder(home.appHome()))) << "loading creates nothing";

  std::vector<YorvPreUpdateCopy> copies{copyAt(home.appHome() + "/backups/pre-update/a.dump")};
  copies[0].finishedStart = "s1";
  ASSERT_TRUE(LibraryUpgrade::writeCopies(copies, home.appHome()));
  // Folder and record are open to their owner alone, as the copies hold the library's content.
  EXPECT_EQ(testsupport::modeOf(LibraryUpgrade::copiesFolder(home.appHome())), 0700u);
  EXPECT_EQ(testsupport::modeOf(record), 0600u);
  const std::string text = librarytest::readFile(record);
  EXPECT_NE(text.find("\"takenAt\": 800000000.5"), std::string::npos) << text;
  EXPECT_LT(text.find("\"bytes\""), text.find("\"path\"")) << "keys are sorted";
  EXPECT_EQ(text.find("doneStart"), std::string::npos) << "absent values are left out";
  EXPECT_EQ(LibraryUpgrade::loadCopies(home.appHome(), 1.8e9), copies);

  librarytest::writeFile(record, "[]");
  EXPECT_EQ(LibraryUpgrade::loadCopies(home.appHome(), 1.8e9), std::vector<YorvPreUpdateCopy>{});

  // 2026-06-01T12:00:00Z
  librarytest::writeFile(record, R"({"not": "a list"})");
  // Valid JSON of the wrong shape counts as unreadable. The record is renamed with the time given
  // and eight hex digits, so its content is kept, and an empty list lets the caller go on. The
  // colons of 12:00:00 are left out, giving T120000Z.
  auto moved = LibraryUpgrade::loadCopies(home.appHome(), 1780315200);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->empty());
  EXPECT_FALSE(testsupport::exists(record));
  auto names = testsupport::listNames(LibraryUpgrade::copiesFolder(home.appHome()));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(copies\.json\.unreadable-2026-06-01T120000Z-[0-9a-f]{8})")))
      << names[0];
  EXPECT_NE(librarytest::readFile(helper::Log::path()).find("could not be read; moved aside to"), std::string::npos);
}

// verify returns nullopt for a sound copy and otherwise a sentence with the path and the reason.
// Each variant spoils one property of the same sound record, so each sentence is tied to a single
// cause.
TEST(PreUpdateCopies, Verify) {
  librarytest::Home home;
  auto sound = realCopy(home.appHome(), "a.dump", "dump bytes", "protecting");
  // Converts the digest type of LibraryFacts into the one verify expects, and passes a failed read
  // on as nullopt.
  auto hash = [](const std::string& p) -> std::optional<LibraryUpgrade::Digest> {
    auto d = helper::LibraryFacts::sha256(p);
    if (!d) return std::nullopt;
    return LibraryUpgrade::Digest{d->hex, d->bytes};
  };
  EXPECT_EQ(LibraryUpgrade::verify(sound, home.appHome(), hash), std::nullopt);

  auto outside = sound;
  // The text begins with the copies folder but climbs out of it again, so comparing the start of
  // the path would not be enough.
  outside.path = LibraryUpgrade::copiesFolder(home.appHome()) + "/../../a.dump";
  EXPECT_EQ(LibraryUpgrade::verify(outside, home.appHome(), hash), outside.path + " is not in the copies folder");
  auto gone = sound;
  gone.path = LibraryUpgrade::copiesFolder(home.appHome()) + "/missing.dump";
  EXPECT_EQ(LibraryUpgrade::verify(gone, home.appHome(), hash), gone.path + " is not there");
  auto size = sound;
  // The file holds "dump bytes", which is 10 bytes.
  size.bytes = 99;
  EXPECT_EQ(LibraryUpgrade::verify(size, home.appHome(), hash), sound.path + " is 10 bytes, not the 99 recorded");
  auto digest = sound;
  // Picks a digit that is sure to differ from the one recorded, whatever the digest begins with.
  digest.sha256[0] = digest.sha256[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(LibraryUpgrade::verify(digest, home.appHome(), hash),
            sound.path + " does not match the sha256 recorded when it was taken");
  EXPECT_EQ(LibraryUpgrade::verify(sound, home.appHome(), [](const std::string&) { return std::nullopt; }),
            sound.path + " could not be read");
  EXPECT_EQ(LibraryUpgrade::verify(sound, home.appHome(),
                                   [&](const std::string& p) {
                                     // The digest itself still matches, but one byte fewer was
                                     // read than recorded. That plays a file that changed between
                                     // the size check and the reading, and it counts as a
                                     // mismatch.
                                     auto d = hash(p);
                                     d->bytes -= 1;
                                     return d;
                                   }),
            sound.path + " does not match the sha256 recorded when it was taken");
}

// Follows three copies through good starts named by an id. At start-1 the finished copy becomes
// done and remembers that id; at start-2 the id differs, so its file is deleted and its path
// returned. The protecting copy stays as it is throughout.
TEST(PreUpdateCopies, RetiredAfterTheSecondGoodStart) {
  librarytest::Home home;
  EXPECT_TRUE(LibraryUpgrade::recordGoodStart(home.appHome(), "start-1").empty());
  EXPECT_FALSE(testsupport::exists(LibraryUpgrade::copiesRecord(home.appHome())));

  auto finished = realCopy(home.appHome(), "a.dump", "copy a", "finished");
  auto protecting = realCopy(home.appHome(), "b.dump", "copy b", "protecting");
  auto foreign = copyAt(home.home() + "/elsewhere.dump", "done");
  // Marked done at an earlier start, this copy would be due for deletion at once; its place
  // outside the folder is what keeps it.
  foreign.doneStart = "start-0";
  librarytest::writeFile(foreign.path, "not ours");
  ASSERT_TRUE(LibraryUpgrade::writeCopies({finished, protecting, foreign}, home.appHome()));

  EXPECT_TRUE(LibraryUpgrade::recordGoodStart(home.appHome(), "start-1").empty());
  auto after = LibraryUpgrade::loadCopies(home.appHome(), 1.8e9);
  ASSERT_TRUE(after && after->size() == 3);
  EXPECT_EQ((*after)[0].state, "done");
  EXPECT_EQ((*after)[0].doneStart, "start-1");
  EXPECT_TRUE(testsupport::exists(finished.path));
  EXPECT_TRUE(testsupport::exists(foreign.path)) << "a copy outside the folder is never deleted";

  // Repeating an id must not count as the second start, or a copy could go after a single good
  // one.
  EXPECT_TRUE(LibraryUpgrade::recordGoodStart(home.appHome(), "start-1").empty()) << "the same start changes nothing";

  auto removed = LibraryUpgrade::recordGoodStart(home.appHome(), "start-2");
  EXPECT_EQ(removed, std::vector<std::string>{finished.path});
  EXPECT_FALSE(testsupport::exists(finished.path));
  auto last = LibraryUpgrade::loadCopies(home.appHome(), 1.8e9);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (std::vector<YorvPreUpdateCopy>{protecting, foreign}));
  EXPECT_NE(librarytest::readFile(helper::Log::path())
                .find("removed 1 pre-update copy after a second good start on the new schema"),
            std::string::npos);

  // A removable copy whose file is already gone is dropped and counted.
  auto vanished = copyAt(LibraryUpgrade::copiesFolder(home.appHome()) + "/c.dump", "done");
  // start-3 differs from start-2, so the record is due. The missing file is no obstacle: the entry
  // is dropped and its path still reported, which keeps a lost file from blocking the record
  // forever.
  vanished.doneStart = "start-2";
  ASSERT_TRUE(LibraryUpgrade::writeCopies({vanished}, home.appHome()));
  EXPECT_EQ(LibraryUpgrade::recordGoodStart(home.appHome(), "start-3"), std::vector<std::string>{vanished.path});
  EXPECT_EQ(LibraryUpgrade::loadCopies(home.appHome(), 1.8e9), std::vector<YorvPreUpdateCopy>{});
}

// Figures depend on the machine, so only their relations are checked. A path that does not exist
// gives nullopt, and no parent folder is measured in its place.
TEST(PreUpdateCopies, Volume) {
  testsupport::ScratchDir d;
  auto v = LibraryUpgrade::volume(d.path());
  ASSERT_TRUE(v);
  EXPECT_GT(v->total, 0);
  EXPECT_GE(v->total, v->free);
  EXPECT_GE(v->free, 0);
  EXPECT_EQ(LibraryUpgrade::volume(d.path() + "/missing/deeper"), std::nullopt);
}
