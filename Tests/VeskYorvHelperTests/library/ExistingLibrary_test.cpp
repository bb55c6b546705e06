/*
 * Exercises what an existing library must pass before it is used: its folder, an answering server,
 * the right database and schema, and a login with no more than read access. The client programs
 * are scripted: a test sets the output, exit status and delay of pg_isready or psql, runs a check
 * against fake.root(), then looks at the arguments, environment and password file that the client
 * got. Refusals are compared by wording, so a changed text in the helper has to be changed here
 * too. The privilege tests also rely on state that ExistingLibrary keeps between calls: the number
 * from beginCheckAttempt decides whether a passed proof is remembered.
 */
#include "library/ExistingLibrary.hpp"
#include "YorvJSON.hpp"

#include "YorvCopy.hpp"
#include "core/AppHome.hpp"
#include "library/LibraryTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

using helper::ExistingLibrary;
using helper::YorvRefusal;
using librarytest::FakeClients;
using yorv::YorvPostgresConnection;
using Attach = yorv::YorvCopy::Attach;

namespace {

// The port differs from PostgreSQL's default 5432, so finding 5433 in arguments and texts shows
// that the recorded port was passed on.
const YorvPostgresConnection kConn{"127.0.0.1", 5433, "vesk_viraro", "vesk"};
const std::string kDescribed = kConn.describedForLog();

// The expectation does not stop the test, so a check that passed yields an empty refusal here.
// Reading error() from a successful result would be undefined; this way the caller's comparisons
// simply fail.
YorvRefusal refusalOf(const ExistingLibrary::Check& c) {
  EXPECT_FALSE(c.has_value());
  return c ? YorvRefusal{} : c.error();
}

// Records an existing library for kConn with a password file.
void recordLibrary(const std::string& appHome, const std::string& password) {
  yorv::YorvLibraryConfig c;
  c.mode = yorv::YorvLibraryMode::existing;
  c.managedRoot = appHome;
  c.existingRoot = "/srv/vesk-memory";
  c.existingPostgres = kConn;
  c.recordedAt = "2026-01-31T09:05:00Z";
  // ASSERT_TRUE returns from this helper but not from the test, which is why the caller wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(helper::AppHome::writeLibrary(c));
  librarytest::writeFile(appHome + "/run/existing-pg.pw", password);
}

}  // namespace

// ---------------------------------------------------------------- corpus

TEST(ExistingCorpus, MissingFileAndFolderWithoutLog) {
  testsupport::ScratchDir d;
  // This path is never created. The scratch folder then goes through the other cases in turn: a
  // plain file, a folder without a log, and the same folder once the log exists.
  auto missing = refusalOf(ExistingLibrary::checkCorpus(d.path() + "/nothing"));
  EXPECT_EQ(missing.reason, "the recorded Vesk Viraro directory does not exist: " + d.path() + "/nothing");
  EXPECT_EQ(missing.headline, Attach::folderMissing);
  EXPECT_EQ(missing.step, Attach::chooseAgain);
  EXPECT_FALSE(missing.waitable);

  // A path that exists but is a plain file shares the headline of a missing folder; the reason
  // text is what tells the two apart.
  librarytest::writeFile(d.path() + "/file", "x");
  auto file = refusalOf(ExistingLibrary::checkCorpus(d.path() + "/file"));
  EXPECT_EQ(file.reason, "the recorded Vesk Viraro path is not a directory: " + d.path() + "/file");
  EXPECT_EQ(file.headline, Attach::folderMissing);

  // The path is used exactly as given: a trailing slash stays.
  auto noLog = refusalOf(ExistingLibrary::checkCorpus(d.path() + "/"));
  EXPECT_EQ(noLog.reason, "no context.jsonl in the recorded Vesk Viraro directory: " + d.path() + "/");
  EXPECT_EQ(noLog.headline, Attach::notALibrary);
  EXPECT_EQ(noLog.step, Attach::chooseAnother);

  // Adding the log is the one change since the refusal above, so it alone turns the result into a
  // pass. Reading the file back afterwards shows that the check left its content as it was.
  librarytest::writeFile(d.path() + "/context.jsonl", "{}\n");
  EXPECT_TRUE(ExistingLibrary::checkCorpus(d.path() + "/"));
  EXPECT_EQ(librarytest::readFile(d.path() + "/context.jsonl"), "{}\n");
}

// Permission bits do not hold back root, so the checks must run as an ordinary user. That happens
// in a child process, because giving up the user would otherwise carry over into the tests that
// follow.
TEST(ExistingCorpus, UnreadableFolderAndLogAsAnOrdinaryUser) {
  // With this style gtest starts the test program anew for the child instead of going on in a
  // forked copy, which matters when threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Mode 0300 lets the folder be entered and written but not listed; mode 0200 lets the log be
  // written but not read. The first folder gets 0700 back before removeTree, which has to list it
  // to empty it. The second path is passed with a trailing slash that is kept, hence the double
  // slash in its expected reason. The child exits with 0 when both refusals match; otherwise it
  // prints what it got and exits with 1.
  EXPECT_EXIT(
      {
        librarytest::becomeOrdinaryUser();
        char tmpl[] = "/tmp/yorv-corpus-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        std::string locked = dir + "/locked";
        ::mkdir(locked.c_str(), 0700);
        librarytest::writeFile(locked + "/context.jsonl", "x");
        ::chmod(locked.c_str(), 0300);
        auto c3 = ExistingLibrary::checkCorpus(locked);
        ::chmod(locked.c_str(), 0700);
        std::string open = dir + "/open";
        ::mkdir(open.c_str(), 0700);
        librarytest::writeFile(open + "/context.jsonl", "x", 0200);
        auto c5 = ExistingLibrary::checkCorpus(open + "/");
        testsupport::removeTree(dir);
        bool ok = !c3 && c3.error().reason == "the recorded Vesk Viraro directory cannot be read: " + locked &&
                  c3.error().headline == Attach::folderUnreadable && c3.error().step == Attach::allowFolder && !c5 &&
                  c5.error().reason == "context.jsonl exists but cannot be read: " + open + "//context.jsonl" &&
                  c5.error().headline == Attach::folderUnreadable;
        if (!ok)
          std::cerr << (c3 ? "C3 passed" : c3.error().reason) << " | " << (c5 ? "C5 passed" : c5.error().reason)
                    << "\n";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- reachable

TEST(ExistingReachable, ExitStatusesAndMissingProgram) {
  librarytest::Home home;
  FakeClients fake;
  // status and sleep script the client, sleep in seconds; pass and waitable are what the check
  // should make of it.
  struct Case {
    int status;
    double sleep;
    bool pass;
    bool waitable;
  };
  // Statuses 1 and 2 can be waited out, status 3 cannot. The fourth case would exit with 0, but it
  // sleeps 5 seconds against a limit of 0.5, so running out of time counts as no answer and is
  // waitable too.
  for (Case c : {Case{0, 0, true, false}, Case{1, 0, false, true}, Case{2, 0, false, true},
                 Case{0, 5, false, true}, Case{3, 0, false, false}}) {
    fake.program("pg_isready", "\n  127.0.0.1:5433 - weird answer  \nsecond line\n", c.status, c.sleep);
    // Only the sleeping case is meant to run out of time; the others get room
    // for a loaded machine.
    auto r = ExistingLibrary::checkReachable(kConn, fake.root(), std::nullopt, c.sleep > 0 ? 0.5 : 10);
    SCOPED_TRACE(c.status);
    EXPECT_EQ(r.has_value(), c.pass);
    // A passed check holds no error, so the lines below must not be reached for it.
    if (c.pass) continue;
    EXPECT_EQ(r.error().waitable, c.waitable);
    if (c.waitable) {
      // The cause of a waitable refusal is not told: exit 1, exit 2 and a time-out all give the
      // same value as unreachableRefusal.
      EXPECT_EQ(r.error(), ExistingLibrary::unreachableRefusal(kConn));
      EXPECT_EQ(r.error().reason, "no PostgreSQL answered at " + kDescribed);
      EXPECT_EQ(r.error().headline, Attach::notAnswering);
      EXPECT_EQ(r.error().step, yorv::YorvCopy::existingDatabase);
    } else {
      EXPECT_EQ(r.error().reason,
                "pg_isready could not try " + kDescribed + " (exit 3): 127.0.0.1:5433 - weird answer");
      EXPECT_EQ(r.error().headline, Attach::badAddress);
      EXPECT_EQ(r.error().step, Attach::checkAddress);
    }
  }
  // A limit of 5 seconds reaches the client twice, as "-t 5" among the arguments and as
  // PGCONNECT_TIMEOUT=5 in its environment.
  fake.program("pg_isready", "", 0);
  ASSERT_TRUE(ExistingLibrary::checkReachable(kConn, fake.root(), std::nullopt, 5));
  EXPECT_EQ(fake.arguments("pg_isready"),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5433", "-U", "vesk", "-t", "5"}));
  std::string env = fake.environment("pg_isready");
  // The line break belongs to the text searched for. Without it "PGPORT=5433" would also be found
  // in a longer value such as 54330.
  for (const char* line : {"PGHOST=127.0.0.1\n", "PGPORT=5433\n", "PGDATABASE=vesk_viraro\n", "PGUSER=vesk\n",
                           "PGCONNECT_TIMEOUT=5\n"})
    EXPECT_NE(env.find(line), std::string::npos) << env;
  // The search also hits names that merely end in PATH, so an inherited LD_LIBRARY_PATH would fail
  // this as well.
  EXPECT_EQ(env.find("PATH="), std::string::npos) << "the client inherits nothing";

  // With the program gone there is nothing to run, and the refusal names the full path looked for
  // under the given root. It points to a damaged app and not to the server, so the advice is to
  // reinstall.
  fake.remove("pg_isready");
  auto missing = ExistingLibrary::checkReachable(kConn, fake.root(), std::nullopt, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, "the bundled pg_isready is missing from this app: " + fake.root() + "/bin/pg_isready");
  EXPECT_EQ(missing.error().recovery, "This build is incomplete. Reinstall the app.");
  EXPECT_EQ(missing.error().headline, Attach::damaged);
  EXPECT_EQ(missing.error().step, Attach::reinstall);
}

// ---------------------------------------------------------------- identity

TEST(ExistingIdentity, AnswerLines) {
  librarytest::Home home;
  FakeClients fake;
  struct Case {
    std::string output;
    std::string reason;  // empty: accepted
  };
  const std::string db = "\"vesk_viraro\"";
  // An answer has four fields: database name, whether entries exists, whether schema_migrations
  // exists, and the highest version. 036 is the lowest version accepted, so 035 is refused while
  // 100 passes. Lines around the answer, such as a notice, are passed over. An empty version has
  // two meanings, told apart by the third field: t is an empty ledger, f is none at all. A name
  // containing the separator makes five fields, which is refused as an unknown shape, just like no
  // output.
  const std::vector<Case> cases{
      {"vesk_viraro|t|t|036\n", ""},
      {"vesk_viraro|t|t|040\n", ""},
      {"vesk_viraro|t|t|100\n", ""},
      {"NOTICE:  something first\n\nvesk_viraro|t|t|041\n\n", ""},
      {"vesk_viraro|t|t|035\n", "database " + db + " is at schema 035; this build of the app needs 036 or later"},
      {"vesk_viraro|t|t|\n",
       "database " + db + " has an empty schema_migrations ledger \u2014 no migration has been applied to it"},
      {"vesk_viraro|t|f|\n", "database " + db +
                                 " has no schema_migrations ledger, so this build cannot tell which schema it is "
                                 "looking at"},
      {"vesk_viraro|f|t|040\n",
       "database " + db + " at 127.0.0.1:5433 has no entries table \u2014 this is not a Vesk Viraro installation"},
      {"other|t|t|040\n", "connected to database \"other\" but the recorded installation is " + db},
      {"vesk|viraro|t|t|040\n", kDescribed + " answered in a shape this build does not recognise"},
      {"", kDescribed + " answered in a shape this build does not recognise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    fake.program("psql", c.output, 0);
    auto r = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 5);
    if (c.reason.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not read
      // from a passed check.
      EXPECT_TRUE(r.has_value()) << r.error().reason;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, c.reason);
      EXPECT_FALSE(r.error().waitable);
      // Whichever row refused, the refusal must carry both a headline and a step to show, besides
      // its reason.
      EXPECT_TRUE(r.error().headline && r.error().step);
    }
  }
  // These are the arguments of the last row's run. The query is one argument after -c, yet it
  // appears as four entries because its own line breaks split it in the record. The separator
  // given with -tAF is what divides the fields of the answers above.
  EXPECT_EQ(fake.arguments("psql"),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5433", "-U", "vesk", "--no-psqlrc", "-v",
                                      "ON_ERROR_STOP=1", "-tAF", "|", "-c", "select current_database(),",
                                      "       to_regclass('public.entries') is not null,",
                                      "       to_regclass('public.schema_migrations') is not null,",
                                      "       coalesce((select max(version) from public.schema_migrations), '')"}));
  // The query ends at its closing bracket, with no line break or semicolon after it.
  EXPECT_EQ(ExistingLibrary::identityQuery().back(), ')');
}

// Text order would get two of these wrong: "0100" sorts before "036", and "9" sorts after it. By
// value 100 is above 36 and 9 is below. A trailing letter makes "036a" greater than "036", not
// equal to it.
TEST(ExistingIdentity, SchemaVersionsCompareAsNumbers) {
  EXPECT_LT(ExistingLibrary::compareNumericText("035", "036"), 0);
  EXPECT_EQ(ExistingLibrary::compareNumericText("036", "036"), 0);
  EXPECT_GT(ExistingLibrary::compareNumericText("100", "099"), 0);
  EXPECT_GT(ExistingLibrary::compareNumericText("0100", "036"), 0);
  EXPECT_LT(ExistingLibrary::compareNumericText("9", "036"), 0);
  EXPECT_GT(ExistingLibrary::compareNumericText("036a", "036"), 0);
}

TEST(ExistingIdentity, FailedQueries) {
  librarytest::Home home;
  FakeClients fake;
  // The client is in place from the start, so finding later that it has not run means it was not
  // asked, and not that it was missing.
  fake.program("pg_isready", "", 0);

  // This psql fails at once with a text that marks a passing state, which is enough to make the
  // refusal waitable.
  fake.program("psql", "psql: error: FATAL:  the database system is starting up\n", 2);
  auto starting = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 5);
  ASSERT_FALSE(starting);
  EXPECT_TRUE(starting.error().waitable);
  EXPECT_FALSE(fake.ran("pg_isready")) << "a transient answer needs no second look";

  // A hanging query while the server answers: H1 with the check's own time-out.
  fake.program("psql", "", 0, 10);
  // The query would take 10 seconds and is cut off after 1.7. Since pg_isready succeeds, the
  // server is there and the query is to blame. The text shows whole seconds with the fraction
  // dropped, so 1.7 is printed as "1s".
  auto hang = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 1.7);
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error(), ExistingLibrary::identityHangRefusal(kConn, 1.7));
  EXPECT_EQ(hang.error().reason,
            kDescribed + " answers, but the identity query did not finish within 1s \u2014 the login or the query is "
                         "hanging");
  EXPECT_EQ(hang.error().headline, Attach::didNotFinish);
  EXPECT_TRUE(fake.ran("pg_isready"));

  // …and while it does not: the waitable refusal.
  fake.program("pg_isready", "no response\n", 2);
  // psql still hangs as scripted above; just pg_isready has changed. The same time-out now means
  // an absent server, so waiting makes sense.
  auto gone = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().waitable);

  // Refused: whether a password went with the run decides.
  fake.program("psql", "psql: error: FATAL:  password authentication failed for user \"vesk\"\n", 2);
  // pg_isready still reports no response here, yet the result is a refused sign-in: what psql
  // printed settles it. No library has been recorded in this home, so there is no password to fall
  // back on.
  auto noPassword = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 5);
  ASSERT_FALSE(noPassword);
  EXPECT_EQ(noPassword.error().reason,
            kDescribed + " refused the connection, and no password has been recorded for this installation");
  EXPECT_EQ(noPassword.error().headline, Attach::signInRefused);
  EXPECT_EQ(noPassword.error().step, Attach::checkPassword);

  // With a password given, the same output leads to a different reason, as the credentials
  // themselves may now be wrong.
  auto typed = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::string("wrong"), 5);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().reason, "could not query " + kDescribed +
                                      " \u2014 the connection was refused or the recorded credentials were rejected");
  // The password travels in a file of the form host:port:database:user:password, so it does not
  // show up among the arguments. The run folder must be empty again afterwards, also when the
  // query failed.
  EXPECT_EQ(fake.passwordFile("psql"), "127.0.0.1:5433:vesk_viraro:vesk:wrong\n");
  EXPECT_EQ(testsupport::listNames(home.appHome() + "/run"), std::vector<std::string>{})
      << "the password file is gone after the run";
}

TEST(ExistingIdentity, RecordedPasswordIsUsedOnlyForItsInstallation) {
  librarytest::Home home;
  FakeClients fake;
  fake.program("psql", "psql: error: FATAL:  password authentication failed\n", 2);
  // The file is written with white space around the password; readPassword has to drop it, or the
  // client would be sent "  s3cret" and a line break.
  ASSERT_NO_FATAL_FAILURE(recordLibrary(home.appHome(), "  s3cret\n"));
  EXPECT_EQ(ExistingLibrary::readPassword(), "s3cret");

  // No password is passed in, so the check falls back on the recorded one, because kConn is the
  // connection that was recorded.
  auto refused = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().headline, Attach::signInRefused);
  EXPECT_NE(refused.error().reason.find("recorded credentials were rejected"), std::string::npos);
  EXPECT_EQ(fake.passwordFile("psql"), "127.0.0.1:5433:vesk_viraro:vesk:s3cret\n");

  // Another server never receives the recorded password.
  YorvPostgresConnection other = kConn;
  // Port, database and user stay the same, so the host alone is enough to withhold the recorded
  // password.
  other.host = "db.example.org";
  auto elsewhere = ExistingLibrary::checkIdentityAndLedger(other, fake.root(), std::nullopt, 5);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(fake.passwordFile("psql"), "");
  EXPECT_NE(elsewhere.error().reason.find("no password has been recorded"), std::string::npos);

  // A password file of white space is no password.
  librarytest::writeFile(home.appHome() + "/run/existing-pg.pw", " \n\t");
  EXPECT_EQ(ExistingLibrary::readPassword(), std::nullopt);
  auto blank = ExistingLibrary::checkIdentityAndLedger(kConn, fake.root(), std::nullopt, 5);
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().reason.find("no password has been recorded"), std::string::npos);

  // Writing replaces the blank file, keeps the text exactly as given without adding a line break,
  // and leaves it readable and writable by its owner alone.
  ASSERT_TRUE(ExistingLibrary::writePassword("next"));
  EXPECT_EQ(testsupport::modeOf(ExistingLibrary::passwordPath()), 0600u);
  EXPECT_EQ(librarytest::readFile(ExistingLibrary::passwordPath()), "next");
}

// ---------------------------------------------------------------- privilege proof

namespace {

// Builds the JSON answer of the privilege query. By default it describes a role with nothing
// beyond read: the four flags are true when all is well, and the lists are empty apart from a
// membership that is tolerated. overrides is a JSON object whose keys replace the defaults whole,
// so a list given there is not added to the default one. It must parse, since the result is
// dereferenced unchecked.
std::string answer(const std::string& overrides = "") {
  std::string base =
      R"({"role_attributes": true, "database_ownership": true, "database_create": true, "schema_power": true,
          "unreadable_tables": [], "writable_relations": [], "writable_sequences": [],
          "security_definer_functions": [], "role_memberships": ["pg_read_all_data"], "default_privileges": [])";
  // base stops short of its closing brace, which is added here.
  auto j = yorv::parseJson(base + "}");
  if (!overrides.empty()) j->update(*yorv::parseJson(overrides));
  return yorv::dumpJson(*j).value();
}

// Port and corpus are parameters so that a test can change one of them and see whether a
// remembered proof still applies.
yorv::YorvLibraryResolution protectedResolution(long port = 5433, std::string corpus = "/srv/vesk-memory") {
  yorv::YorvLibraryResolution r;
  r.mode = yorv::YorvLibraryMode::existing;
  r.connection = YorvPostgresConnection{"127.0.0.1", port, "vesk_viraro", "vesk_reader"};
  r.corpusRoot = corpus;
  r.privilegeProtected = true;
  return r;
}

}  // namespace

TEST(PrivilegeProof, FindingsAndRefusals) {
  auto clean = ExistingLibrary::privilegeFindings(answer());
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, ExistingLibrary::PrivilegeFindings{});
  // No refusal at all is how a role with nothing to object to is reported.
  EXPECT_EQ(ExistingLibrary::privilegeRefusal("r", *clean), std::nullopt);

  auto elevated = ExistingLibrary::privilegeFindings(answer(R"({"role_attributes": false})"));
  ASSERT_TRUE(elevated);
  auto onlyElevated = ExistingLibrary::privilegeRefusal("vesk_reader", *elevated);
  ASSERT_TRUE(onlyElevated);
  EXPECT_EQ(onlyElevated->reason, "role \"vesk_reader\" has more than read on this library: elevated role attributes");
  // A privilege refusal carries its reason and recovery but no headline or step, and waiting does
  // not help it.
  EXPECT_FALSE(onlyElevated->headline || onlyElevated->step || onlyElevated->waitable);

  // Of the three memberships just writer counts as an excess; the two pg_read_all roles are let
  // through. The number 7 among the default privileges is not text and is skipped without spoiling
  // the answer.
  auto both = ExistingLibrary::privilegeFindings(
      answer(R"({"unreadable_tables": ["public.a", "public.\"B\""], "writable_relations": ["public.entries"],
                 "role_memberships": ["pg_read_all_stats", "writer", "pg_read_all_data"],
                 "default_privileges": ["INSERT on new tables in public, granted by owner", 7]})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->excessPowers,
            (std::vector<std::string>{"write grants or ownership on public.entries", "membership of writer",
                                      "a standing default privilege that would grant INSERT on new tables in "
                                      "public, granted by owner"}));
  // Two kinds of trouble end up in one refusal. Excess powers come first, joined by semicolons,
  // then the tables that cannot be read after "; and". The recovery text likewise holds the advice
  // for both.
  auto r = ExistingLibrary::privilegeRefusal("ro", *both);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason,
            "role \"ro\" has more than read on this library: write grants or ownership on public.entries; membership "
            "of writer; a standing default privilege that would grant INSERT on new tables in public, granted by "
            "owner; and role \"ro\" cannot read these relations in public: public.a, public.\"B\"");
  EXPECT_EQ(r->recovery,
            "Remove those privileges with the REVOKE statements in the U1-13 reader-role runbook "
            "(macapp/U1-13-READONLY-ROLE.md); a standing default needs ALTER DEFAULT PRIVILEGES ... REVOKE as well, "
            "run as the role that granted it. That is a missing grant, not an extra one: GRANT SELECT on them to "
            "\"ro\", and add ALTER DEFAULT PRIVILEGES FOR ROLE <owner> IN SCHEMA public GRANT SELECT ON TABLES TO "
            "\"ro\" from the U1-13 runbook so the next migration's tables are covered. Then run Check again. The app "
            "will not fall back to the ordinary role.");

  // With one unreadable table and no excess power, the sentence stands alone and turns to the
  // singular, "this relation".
  auto one = ExistingLibrary::privilegeRefusal("ro", *ExistingLibrary::privilegeFindings(
                                                         answer(R"({"unreadable_tables": ["public.a"]})")));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->reason, "role \"ro\" cannot read this relation in public: public.a");

  // The raw string needs its own delimiter, because "public.f(integer)" contains a bracket
  // followed by a quote, which would end a plain one early.
  auto all = ExistingLibrary::privilegeFindings(answer(
      R"J({"database_ownership": false, "database_create": false, "schema_power": false,
          "writable_sequences": ["public.s"], "security_definer_functions": ["public.f(integer)"]})J"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->excessPowers,
            (std::vector<std::string>{"ownership of the database", "CREATE on the database",
                                      "ownership of, or CREATE on, a schema", "write access to the sequences public.s",
                                      "EXECUTE on SECURITY DEFINER functions owned by another role: public.f(integer)"}));

  // Answers that are not the proof's.
  auto withoutDefaults = yorv::parseJson(answer());
  withoutDefaults->erase("default_privileges");
  // A missing key, a flag given as text, a null list, an empty object, an array and plain text all
  // yield no findings object. That differs from an empty one, which would pass as proof of a
  // harmless role.
  for (const std::string& bad : {yorv::dumpJson(*withoutDefaults).value(), answer(R"({"schema_power": "true"})"),
                                 answer(R"({"writable_relations": null})"), std::string("{}"), std::string("[]"),
                                 std::string("not json")})
    EXPECT_EQ(ExistingLibrary::privilegeFindings(bad), std::nullopt) << bad;
  EXPECT_TRUE(ExistingLibrary::privilegeFindings("\n  " + answer() + "\n"));
}

TEST(PrivilegeProof, QueryRunAndRememberedProof) {
  librarytest::Home home;
  FakeClients fake;
  const auto resolution = protectedResolution();
  const auto& conn = *resolution.connection;

  fake.program("psql", answer() + "\n", 0);
  auto gen = ExistingLibrary::beginCheckAttempt();
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(resolution));
  // A passed check records the proof itself, because gen is still the latest attempt. The proof
  // holds for this resolution and not for one with another port or corpus folder, as the next
  // lines show.
  ASSERT_TRUE(ExistingLibrary::checkReadOnlyPrivileges(conn, fake.root(), "pw", 5, gen, resolution));
  EXPECT_TRUE(ExistingLibrary::privilegeWasVerified(resolution));
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(protectedResolution(5434)));
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(protectedResolution(5433, "/srv/other")));
  auto args = fake.arguments("psql");
  // The slice below runs up to index 11, so a shorter list has to stop the test first.
  ASSERT_GE(args.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 11),
            (std::vector<std::string>{"-U", "vesk_reader", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-tA", "-c"}));
  // The limit of 5 seconds is handed to the server in milliseconds, hence 5000.
  EXPECT_NE(fake.environment("psql").find("PGOPTIONS=-c statement_timeout=5000\n"), std::string::npos);

  // A later attempt forgets the proof; an earlier attempt cannot record one.
  auto first = ExistingLibrary::beginCheckAttempt();
  auto second = ExistingLibrary::beginCheckAttempt();
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(resolution));
  // The check itself succeeds, but first was overtaken by second, so its result is not remembered.
  // Otherwise a slow old run could vouch for a newer attempt.
  ASSERT_TRUE(ExistingLibrary::checkReadOnlyPrivileges(conn, fake.root(), "pw", 5, first, resolution));
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(resolution));
  ExistingLibrary::finishPrivilegeCheck(second, resolution);
  EXPECT_TRUE(ExistingLibrary::privilegeWasVerified(resolution));

  // Failures: transient, not inspectable, unreadable answer, excess power.
  fake.program("psql", "psql: error: connection to server failed: Connection refused\n", 2);
  auto refused = ExistingLibrary::checkReadOnlyPrivileges(conn, fake.root(), "pw", 5, second, resolution);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExistingLibrary::unreachableRefusal(conn));

  const YorvRefusal p1 = YorvRefusal::plain("the read-only role \"vesk_reader\" could not be inspected",
                                            "Check that the role can read PostgreSQL's privilege catalogs, then run "
                                            "Check again. The app attempted no write.");
  fake.program("psql", "ERROR:  permission denied for table pg_authid\n", 1);
  auto denied = ExistingLibrary::checkReadOnlyPrivileges(conn, fake.root(), "pw", 5, second, resolution);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), p1);
  // The client exits with 0, but most keys are missing. An incomplete answer is treated like a
  // failed inspection and not as a role without findings.
  fake.program("psql", R"({"role_attributes": true})", 0);
  auto partial = ExistingLibrary::checkReadOnlyPrivileges(conn, fake.root(), "pw", 5, second, resolution);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), p1);
  // This answer is complete, so the refusal names the power found instead of the general text of
  // p1.
  fake.program("psql", answer(R"({"database_create": false})"), 0);
  auto create = ExistingLibrary::checkReadOnlyPrivileges(conn, fake.root(), "pw", 5, second, resolution);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().reason, "role \"vesk_reader\" has more than read on this library: CREATE on the database");
}

// The attempt is current, so the missing protection flag is the one thing that keeps the proof
// from being recorded. The protected twin is asked as well, to show that nothing was stored under
// it either.
TEST(PrivilegeProof, OnlyForAProtectedResolution) {
  auto gen = ExistingLibrary::beginCheckAttempt();
  auto unprotected = protectedResolution();
  unprotected.privilegeProtected = false;
  ExistingLibrary::finishPrivilegeCheck(gen, unprotected);
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(unprotected));
  EXPECT_FALSE(ExistingLibrary::privilegeWasVerified(protectedResolution()));
}
