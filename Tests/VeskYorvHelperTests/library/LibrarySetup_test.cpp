/*
 * Tests how an existing PostgreSQL installation is detected, probed and attached, and what the
 * report says afterwards. The fixture puts shell scripts in place of the PostgreSQL clients, so
 * the checks start real processes but need no database. An attach first runs the checks, then
 * records the password and library.json, and then calls the restart callback; the tests make each
 * stage fail and look at what is left on disk. The outcome of the latest privilege proof is
 * remembered between calls, so the order of probes within a test matters.
 */
#include "library/LibrarySetup.hpp"

#include "YorvFormat.hpp"
#include "core/AppHome.hpp"
#include "core/Log.hpp"
#include "library/ExistingLibrary.hpp"
#include "library/LibraryTestSupport.hpp"

#include <gtest/gtest.h>

using helper::AppHome;
using helper::ExistingLibrary;
using helper::LibrarySetup;
using librarytest::FakeClients;
using yorv::YorvLibraryProposal;

namespace {

// Four flags that are true and six empty lists. With this answer for a read-only role, the report
// gives its protection as "privilege".
const char* kPrivilegeAnswer =
    R"({"role_attributes": true, "database_ownership": true, "database_create": true, "schema_power": true,
"unreadable_tables": [], "writable_relations": [], "writable_sequences": [], "security_definer_functions": [],
"role_memberships": [], "default_privileges": []})";

// A scratch app home, a corpus folder with its log, and stand-in clients that
// answer for a good installation, reached through the payload root.
struct Fixture {
  librarytest::Home home;
  FakeClients fake;
  testsupport::ScratchDir payload;
  std::string corpus;
  int restarts = 0;
  // Default construction means success; a test assigns an error to make the restart fail.
  std::expected<void, std::string> restartAnswer;

  Fixture() {
    EXPECT_EQ(::symlink(fake.root().c_str(), (payload.path() + "/pgsql").c_str()), 0);
    helper::PayloadRoot::useForTesting(payload.path());
    corpus = home.home() + "/corpus";
    testsupport::makeDirs(corpus);
    librarytest::writeFile(corpus + "/context.jsonl", "{}\n");
    fake.program("pg_isready", "", 0);
    answerPsql("vesk_viraro|t|t|041\n");
  }
  // The override is static and would otherwise carry over into the next test, pointing at a
  // scratch folder that is gone.
  ~Fixture() { helper::PayloadRoot::useForTesting(std::nullopt); }

  // psql answers the identity query with `identity` and the privilege query
  // with the clean proof.
  void answerPsql(const std::string& identity) {
    librarytest::writeFile(fake.root() + "/identity.out", identity);
    librarytest::writeFile(fake.root() + "/proof.out", kPrivilegeAnswer);
    // Each run writes its arguments one per line and keeps a copy of the file named by PGPASSFILE,
    // through which libpq reads passwords. The old copy is deleted first, so a run without a
    // password file cannot appear to have used the previous one. A query containing
    // json_build_object gets the proof; anything else gets the identity.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fake.root() + "/psql.args'\n" +
                         "/bin/rm -f '" + fake.root() + "/psql.pgpass'\n" +
                         "if [ -n \"$PGPASSFILE\" ]; then /bin/cat \"$PGPASSFILE\" > '" + fake.root() +
                         "/psql.pgpass'; fi\n" + "case \"$*\" in *json_build_object*) /bin/cat '" + fake.root() +
                         "/proof.out';; *) /bin/cat '" + fake.root() + "/identity.out';; esac\n";
    librarytest::writeFile(fake.root() + "/bin/psql", script, 0755);
  }

  YorvLibraryProposal proposal(std::optional<std::string> role = std::nullopt) const {
    return {corpus, {"127.0.0.1", 5433, "vesk_viraro", "vesk"}, std::move(role)};
  }
  // The answer is read when the callback runs, so a test may change restartAnswer between
  // attaches. The callback points at this fixture and must not outlive it.
  LibrarySetup::Restart restart() {
    return [this] {
      ++restarts;
      return restartAnswer;
    };
  }
};

}  // namespace

// Neither a missing folder nor an empty one counts; context.jsonl has to be there, though it may
// be empty. The connection is filled with the default address without asking a server.
TEST(LibrarySetup, DetectsTheDefaultInstallation) {
  librarytest::Home home;
  EXPECT_EQ(LibrarySetup::detect(), std::nullopt);
  testsupport::makeDirs(home.home() + "/vesk-memory");
  EXPECT_EQ(LibrarySetup::detect(), std::nullopt);
  librarytest::writeFile(home.home() + "/vesk-memory/context.jsonl", "");
  auto found = LibrarySetup::detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->corpusRoot, home.home() + "/vesk-memory");
  EXPECT_EQ(found->postgres, (yorv::YorvPostgresConnection{"127.0.0.1", 5433, "vesk_viraro", "vesk"}));
  EXPECT_EQ(found->readOnlyRole, std::nullopt);
  // Shown in the report even with nothing answering at that address.
  EXPECT_EQ(LibrarySetup::report(std::nullopt).detected, found);
}

TEST(LibrarySetup, ConfigurationAndReportOfNothingRecorded) {
  librarytest::Home home;
  auto c = LibrarySetup::configuration({"/srv/corpus", {"db", 5432, "lib", "me"}, std::string(" ro ")});
  EXPECT_EQ(c.mode, yorv::YorvLibraryMode::existing);
  EXPECT_EQ(c.managedRoot, home.appHome());
  EXPECT_EQ(c.existingRoot, "/srv/corpus");
  // The role is kept with its spaces at this step; the attach test further down shows them
  // trimmed.
  EXPECT_EQ(c.existingReadOnlyRole, " ro ");
  EXPECT_EQ(c.state, std::nullopt);
  EXPECT_TRUE(yorv::parseISO8601(c.recordedAt));
  EXPECT_EQ(c.recordedAt.back(), 'Z');

  auto r = LibrarySetup::report(helper::YorvRefusal::plain("why", "what to do"));
  // Nothing is recorded while library.json is missing. The broken file below counts as recorded,
  // since it exists, although its contents cannot be used.
  EXPECT_FALSE(r.recorded);
  EXPECT_EQ(r.mode, yorv::YorvLibraryMode::managed);
  EXPECT_EQ(r.protection, "policy");
  EXPECT_FALSE(r.passwordRecorded);
  EXPECT_EQ(r.refusal, "why");
  EXPECT_EQ(r.recovery, "what to do");

  // An unreadable library.json reads as the managed default.
  librarytest::writeFile(home.appHome() + "/library.json", "{not json");
  auto broken = LibrarySetup::report(std::nullopt);
  EXPECT_TRUE(broken.recorded);
  EXPECT_EQ(broken.mode, yorv::YorvLibraryMode::managed);
  EXPECT_EQ(broken.refusal, std::nullopt);
}

TEST(LibrarySetup, ProbeRefusalsComeFromTheChecks) {
  Fixture f;
  auto relative = f.proposal();
  relative.corpusRoot = "corpus";
  auto s1 = LibrarySetup::probe(relative, std::nullopt);
  ASSERT_FALSE(s1);
  EXPECT_EQ(s1.error().reason, "the existing installation path must be absolute, got corpus");
  EXPECT_EQ(s1.error().recovery,
            "Correct the library above. The app resolves what it is given and refuses what it cannot; it does not "
            "fill in a field for you.");
  // The path is checked before any client is started, so a bad one costs no connection attempt.
  EXPECT_FALSE(f.fake.ran("pg_isready"));

  auto noLog = f.proposal();
  noLog.corpusRoot = f.home.home() + "/empty";
  testsupport::makeDirs(noLog.corpusRoot);
  auto c4 = LibrarySetup::probe(noLog, std::nullopt);
  ASSERT_FALSE(c4);
  EXPECT_EQ(c4.error().reason, "no context.jsonl in the recorded Vesk Viraro directory: " + noLog.corpusRoot);

  // The server answers properly this time, but its schema is 030; the fixture's usual 041 passes.
  f.answerPsql("vesk_viraro|t|t|030\n");
  auto old = LibrarySetup::probe(f.proposal(), std::nullopt);
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().reason.find("is at schema 030"), std::string::npos);
  // A probe records nothing.
  EXPECT_FALSE(testsupport::exists(f.home.appHome() + "/library.json"));
  EXPECT_FALSE(testsupport::exists(f.home.appHome() + "/run/existing-pg.pw"));
}

TEST(LibrarySetup, ProtectionFollowsTheLatestProof) {
  // The protection reported for the recorded library depends on the last probe that got as far as
  // an attempt: "privilege" if it proved this installation, "unverified" if it looked at another
  // one.
  Fixture f;
  // Record the installation with a read-only role (the proof passes).
  ASSERT_TRUE(LibrarySetup::attach(f.proposal(" vesk_reader\n"), std::string("pw"), f.restart()));
  auto r = LibrarySetup::report(std::nullopt);
  EXPECT_TRUE(r.recorded);
  EXPECT_EQ(r.mode, yorv::YorvLibraryMode::existing);
  EXPECT_EQ(r.protection, "privilege");
  // The role was given as " vesk_reader\n", so it is trimmed before it is recorded.
  EXPECT_EQ(r.readOnlyRole, "vesk_reader");
  EXPECT_TRUE(r.passwordRecorded);

  // A probe refused before it begins an attempt keeps the proof.
  auto relative = f.proposal("vesk_reader");
  // A relative path is refused before the attempt starts, so the earlier proof still stands.
  relative.corpusRoot = "corpus";
  ASSERT_FALSE(LibrarySetup::probe(relative, std::nullopt));
  EXPECT_EQ(LibrarySetup::report(std::nullopt).protection, "privilege");

  // A probe of another installation forgets it.
  auto other = f.proposal("vesk_reader");
  // Only the port differs, 5434 instead of 5433, and that is enough to make it another
  // installation. The probe itself succeeds, yet it says nothing about the recorded library.
  other.postgres.port = 5434;
  ASSERT_TRUE(LibrarySetup::probe(other, std::nullopt));
  EXPECT_EQ(LibrarySetup::report(std::nullopt).protection, "unverified");

  // The same installation again: proved again.
  ASSERT_TRUE(LibrarySetup::probe(f.proposal("vesk_reader"), std::nullopt));
  EXPECT_EQ(LibrarySetup::report(std::nullopt).protection, "privilege");
}

// After trimming nothing is left of the role, so no privilege proof is claimed and the protection
// stays at "policy".
TEST(LibrarySetup, AReadOnlyRoleOfSpacesIsNoRole) {
  Fixture f;
  ASSERT_TRUE(LibrarySetup::attach(f.proposal("   "), std::nullopt, f.restart()));
  auto r = LibrarySetup::report(std::nullopt);
  EXPECT_EQ(r.protection, "policy");
  EXPECT_EQ(r.readOnlyRole, std::nullopt);
}

TEST(LibrarySetup, AttachRecordsThenRestarts) {
  Fixture f;
  auto attached = LibrarySetup::attach(f.proposal(), std::string("s3cret"), f.restart());
  ASSERT_TRUE(attached) << attached.error().reason;
  EXPECT_EQ(f.restarts, 1);
  EXPECT_TRUE(attached->recorded);
  EXPECT_EQ(attached->corpusRoot, f.corpus);
  EXPECT_EQ(librarytest::readFile(f.home.appHome() + "/run/existing-pg.pw"), "s3cret");
  // The password is stored as plain text, so only its owner may read the file.
  EXPECT_EQ(testsupport::modeOf(f.home.appHome() + "/run/existing-pg.pw"), 0600u);
  auto config = AppHome::library();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mode, yorv::YorvLibraryMode::existing);
  EXPECT_EQ(config->existingRoot, f.corpus);
  EXPECT_EQ(config->existingPostgres, f.proposal().postgres);
  EXPECT_NE(librarytest::readFile(helper::Log::path()).find("library recorded: existing installation at " + f.corpus +
                                                            ", database vesk@127.0.0.1:5433/vesk_viraro"),
            std::string::npos);

  // An empty password keeps the recorded one, and the recorded one is used.
  ASSERT_TRUE(LibrarySetup::attach(f.proposal(), std::string(""), f.restart()));
  EXPECT_EQ(librarytest::readFile(f.home.appHome() + "/run/existing-pg.pw"), "s3cret");
  EXPECT_TRUE(LibrarySetup::report(std::nullopt).passwordRecorded);
  EXPECT_EQ(f.fake.passwordFile("psql"), "127.0.0.1:5433:vesk_viraro:vesk:\n");
  ASSERT_TRUE(LibrarySetup::attach(f.proposal(), std::nullopt, f.restart()));
  // The fields are host, port, database, user and password. No password was given in this attach,
  // so the last field is the recorded one.
  EXPECT_EQ(f.fake.passwordFile("psql"), "127.0.0.1:5433:vesk_viraro:vesk:s3cret\n");

  // The services did not come up: the record stays.
  f.restartAnswer = std::unexpected(std::string("postgres would not start"));
  auto s5 = LibrarySetup::attach(f.proposal(), std::nullopt, f.restart());
  ASSERT_FALSE(s5);
  EXPECT_EQ(s5.error().reason, "the library was recorded but the runtime did not start: postgres would not start");
  EXPECT_EQ(s5.error().recovery,
            "The configuration is saved. Open Diagnostics for the helper's log, or try starting again.");
  EXPECT_TRUE(AppHome::library());
}

// The checks come before any write, so a server that does not answer leaves the old password, no
// library.json and no restart. The refusal is marked waitable, as the server may answer later.
TEST(LibrarySetup, ARefusedAttachChangesNothing) {
  Fixture f;
  ASSERT_TRUE(ExistingLibrary::writePassword("old"));
  f.fake.program("pg_isready", "no response\n", 2);
  auto refused = LibrarySetup::attach(f.proposal(), std::string("new"), f.restart());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().waitable);
  EXPECT_EQ(f.restarts, 0);
  EXPECT_FALSE(testsupport::exists(f.home.appHome() + "/library.json"));
  EXPECT_EQ(librarytest::readFile(f.home.appHome() + "/run/existing-pg.pw"), "old");
}

TEST(LibrarySetup, AFailedRecordPutsThePasswordBack) {
  Fixture f;
  // library.json cannot be replaced: a folder stands in its place.
  testsupport::makeDirs(f.home.appHome() + "/library.json");
  // A file cannot be renamed over a folder, so recording fails even though the app home is
  // writable. The text promises that nothing was changed, and the password checks below hold it to
  // that.
  const std::string s4 = "Check that " + f.home.appHome() + " is writable, then try again. Nothing was changed.";

  ASSERT_TRUE(ExistingLibrary::writePassword("old"));
  auto replaced = LibrarySetup::attach(f.proposal(), std::string("new"), f.restart());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().reason.rfind("the library could not be recorded: ", 0), 0u) << replaced.error().reason;
  EXPECT_EQ(replaced.error().recovery, s4);
  EXPECT_EQ(librarytest::readFile(f.home.appHome() + "/run/existing-pg.pw"), "old");
  EXPECT_EQ(f.restarts, 0);

  ::unlink((f.home.appHome() + "/run/existing-pg.pw").c_str());
  // No password existed before this attempt, so undoing it means removing the new one, not
  // restoring an old one.
  auto fresh = LibrarySetup::attach(f.proposal(), std::string("new"), f.restart());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().recovery, s4);
  EXPECT_FALSE(testsupport::exists(f.home.appHome() + "/run/existing-pg.pw"));
}
