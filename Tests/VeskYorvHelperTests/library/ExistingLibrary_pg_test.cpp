// Attaching read-only to an installation that someone else runs, against a
// real PostgreSQL cluster on 127.0.0.1 with scram logins: a fixture
// installation with a good read-only role and roles that can do more.
#include "core/AppHome.hpp"
#include "library/ExistingLibrary.hpp"
#include "library/LibrarySetup.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

using helper::ExistingLibrary;
using helper::LibrarySetup;
using yorv::YorvPostgresConnection;

namespace {

// Roles for the whole cluster. Only bad_createdb is over-privileged from here on; the other bad
// roles get their one excess inside the installation's database. The reader's pg_read_all_stats
// membership is there to show that it does not count against a role.
constexpr const char* kSetup = R"SQL(
create role lib_owner login password 'owner-pw';
create role reader login password 'reader-pw';
grant pg_read_all_stats to reader;
create role bad_createdb login createdb password 'bad-pw';
create role bad_owner login password 'bad-pw';
create role bad_insert login password 'bad-pw';
create role bad_secdef login password 'bad-pw';
create role bad_default login password 'bad-pw';
)SQL";

// Gives each bad role one excess on top of the read access it shares with reader. PostgreSQL lets
// PUBLIC execute new functions, so without the revoke every role would fail on bump(). The role is
// reset before owned_elsewhere because lib_owner, not being a member of bad_owner, could not hand
// a table to it. The grant on all tables covers only tables that already exist, so it must come
// last.
constexpr const char* kGrantedInstallation = R"SQL(
set role lib_owner;
create table public.entries (id bigserial primary key, body text);
create table public.schema_migrations (version text primary key);
insert into public.schema_migrations values ('034'), ('035'), ('036');
create function public.bump() returns integer language sql security definer as 'select 1';
revoke execute on function public.bump() from public;
grant execute on function public.bump() to bad_secdef;
grant insert on public.entries to bad_insert;
alter default privileges for role lib_owner in schema public grant select on tables to reader;
alter default privileges for role lib_owner in schema public grant insert on tables to bad_default;
reset role;
create table public.owned_elsewhere (x integer);
alter table public.owned_elsewhere owner to bad_owner;
grant select on public.owned_elsewhere to public;
grant select on all tables in schema public to reader, bad_createdb, bad_owner, bad_insert, bad_secdef, bad_default;
)SQL";

// Builds a fresh cluster and scratch home for each test, so nothing one test records can reach
// another. Three databases stand ready: a complete installation, one whose schema is too old, and
// one that lacks the entries table.
class ExistingInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    // PostgreSQL's initdb refuses to run as root, so this comes before any cluster work.
    pgtest::requireUnprivileged();
    pgtest::makeAppHome(home_);
    pgtest::makeDir(home_.home() + "/installation");
    cluster_ = std::make_unique<pgtest::Cluster>(home_.home() + "/installation");
    // A fatal failure inside a helper ends only that helper. The wrapper ends SetUp as well, so
    // later steps do not run against a cluster that is not there.
    ASSERT_NO_FATAL_FAILURE(cluster_->initdb());
    ASSERT_NO_FATAL_FAILURE(cluster_->start());
    auto setup = cluster_->psql(kSetup);
    ASSERT_EQ(setup.status, 0) << setup.output;
    // One database per call: CREATE DATABASE runs outside a transaction.
    for (const char* db : {"vesk_viraro", "lib_old", "lib_not_vesk"}) {
      // Ownership of the database itself is what later gets lib_owner refused as a read-only role.
      auto made = cluster_->psql("create database " + std::string(db) + " owner lib_owner");
      ASSERT_EQ(made.status, 0) << made.output;
    }
    auto installation = cluster_->psql(kGrantedInstallation, "vesk_viraro");
    ASSERT_EQ(installation.status, 0) << installation.output;
    // Has both tables but stops at version 035, one short of the required 036, so only the schema
    // version can be refused.
    auto old = cluster_->psql(
        "set role lib_owner; create table entries (id int); create table schema_migrations (version text);"
        "insert into schema_migrations values ('035');",
        "lib_old");
    ASSERT_EQ(old.status, 0) << old.output;
    // Version 040 would be new enough, so the missing entries table is the only ground for
    // refusal.
    auto other = cluster_->psql("set role lib_owner; create table schema_migrations (version text);"
                                "insert into schema_migrations values ('040');",
                                "lib_not_vesk");
    ASSERT_EQ(other.status, 0) << other.output;

    corpus_ = home_.home() + "/vesk-memory";
    pgtest::makeDir(corpus_);
    pgtest::writeFile(corpus_ + "/context.jsonl", "{}\n");
    // A static override that outlives the fixture object, which is why TearDown clears it.
    helper::PayloadRoot::useForTesting(home_.home() + "/installation/Resources");
  }
  void TearDown() override { helper::PayloadRoot::useForTesting(std::nullopt); }

  YorvPostgresConnection connection(const std::string& user, const std::string& database = "vesk_viraro") const {
    return {"127.0.0.1", cluster_->port(), database, user};
  }
  // The connection names lib_owner, the installation's own user, while the role is the separate
  // login the app would read with. A password passed beside a proposal belongs to that role.
  yorv::YorvLibraryProposal proposal(std::optional<std::string> role) const {
    return {corpus_, connection("lib_owner"), std::move(role)};
  }

  // Members are destroyed in reverse order, so the cluster goes before the scratch home that holds
  // its directory.
  testsupport::ScratchHome home_;
  std::unique_ptr<pgtest::Cluster> cluster_;
  std::string corpus_;
};

}  // namespace

TEST_F(ExistingInstallation, TheGoodReaderIsProvedAndAttached) {
  // The probe runs the same proposal first, so a failure here points at the role or the database
  // and not at the recording that attach adds.
  ASSERT_TRUE(LibrarySetup::probe(proposal(std::string("reader")), std::string("reader-pw")));
  int restarts = 0;
  // Stands in for the restart that attach asks for. It reports success, and the count shows that
  // attach calls it exactly once.
  auto attached = LibrarySetup::attach(proposal(std::string("reader")), std::string("reader-pw"), [&] {
    ++restarts;
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(attached) << attached.error().reason;
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(attached->mode, yorv::YorvLibraryMode::existing);
  // Before anything is recorded the report says policy; a proved read-only role raises it to
  // privilege.
  EXPECT_EQ(attached->protection, "privilege");
  EXPECT_EQ(attached->readOnlyRole, "reader");
  EXPECT_TRUE(attached->passwordRecorded);

  // Reads the record back from the app home, so the checks below cover what was stored and not
  // just what attach returned.
  auto recorded = helper::AppHome::library();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->mode, yorv::YorvLibraryMode::existing);
  EXPECT_EQ(recorded->existingRoot, corpus_);
  // The stored connection keeps lib_owner although reader made the login; the role is kept in its
  // own field.
  EXPECT_EQ(recorded->existingPostgres, connection("lib_owner"));
  EXPECT_EQ(recorded->existingReadOnlyRole, "reader");
  // The file holds the bare password, and even a trailing newline would fail this comparison.
  EXPECT_EQ(pgtest::readFile(home_.appHome() + "/run/existing-pg.pw"), "reader-pw");

  // The recorded password now serves a start of the same installation.
  auto resolution = yorv::YorvLibrary::resolve(*recorded);
  ASSERT_TRUE(resolution);
  const std::string clientRoot = LibrarySetup::clientRoot();
  // No password is passed, so the check can succeed only by finding the recorded one. Without a
  // record the same call is refused, as the reachability test shows.
  EXPECT_TRUE(ExistingLibrary::checkIdentityAndLedger(*resolution->connection, clientRoot, std::nullopt, 15));
}

// Probes one role per kind of excess and expects the refusal to name that excess, so a check that
// refused for some other reason would not pass.
TEST_F(ExistingInstallation, EachOverPrivilegedRoleIsRefused) {
  struct Case {
    const char* role;
    std::string phrase;
  };
  // Each phrase is a fragment to be found anywhere in the reason, because a refusal may list
  // further findings.
  const std::vector<Case> cases{
      {"bad_createdb", "has more than read on this library: elevated role attributes"},
      {"bad_owner", "write grants or ownership on public.owned_elsewhere"},
      {"bad_insert", "write grants or ownership on public.entries"},
      {"bad_secdef", "EXECUTE on SECURITY DEFINER functions owned by another role: bump()"},
      {"bad_default", "a standing default privilege that would grant INSERT on new tables in public, granted by "
                      "lib_owner"},
      // The table owner itself: it owns the database's tables.
      {"lib_owner", "ownership of the database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string password = std::string(c.role) == "lib_owner" ? "owner-pw" : "bad-pw";
    auto refused = LibrarySetup::probe(proposal(std::string(c.role)), password);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().reason.find(c.phrase), std::string::npos) << refused.error().reason;
    // Searching backwards from position 0 matches only at the very start, so this tests the
    // prefix: the reason must open with the refused role's name.
    EXPECT_EQ(refused.error().reason.rfind("role \"" + std::string(c.role) + "\" has more than read", 0), 0u)
        << refused.error().reason;
    // Waiting cannot take a privilege away, so the refusal must not lead to a retry.
    EXPECT_FALSE(refused.error().waitable);
    EXPECT_EQ(LibrarySetup::report(std::nullopt).protection, "policy") << "nothing was recorded";
  }
  // After six refused probes there must still be no library record on disk.
  EXPECT_FALSE(testsupport::exists(home_.appHome() + "/library.json"));
}

TEST_F(ExistingInstallation, IdentityAndReachabilityRefusals) {
  const std::string root = LibrarySetup::clientRoot();
  // Reachability needs no password, unlike the identity check, which has to log in and query.
  ASSERT_TRUE(ExistingLibrary::checkReachable(connection("reader"), root, std::nullopt, 15));
  EXPECT_TRUE(ExistingLibrary::checkIdentityAndLedger(connection("reader"), root, std::string("reader-pw"), 15));

  auto wrong = ExistingLibrary::checkIdentityAndLedger(connection("reader"), root, std::string("not-it"), 15);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().reason.find("the recorded credentials were rejected"), std::string::npos);
  // Nothing has been attached in this scratch home, so there is no recorded password to fall back
  // on, and the refusal differs from the one for a wrong password.
  auto none = ExistingLibrary::checkIdentityAndLedger(connection("reader"), root, std::nullopt, 15);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().reason.find("no password has been recorded"), std::string::npos) << none.error().reason;

  // Logs in as the owner because reader was given no grants in this database. The owner gets as
  // far as the schema version, so this check does not judge privileges; the probe does that.
  auto old = ExistingLibrary::checkIdentityAndLedger(connection("lib_owner", "lib_old"), root, std::string("owner-pw"),
                                                     15);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().reason, "database \"lib_old\" is at schema 035; this build of the app needs 036 or later");
  auto notVesk = ExistingLibrary::checkIdentityAndLedger(connection("lib_owner", "lib_not_vesk"), root,
                                                         std::string("owner-pw"), 15);
  ASSERT_FALSE(notVesk);
  EXPECT_EQ(notVesk.error().reason, "database \"lib_not_vesk\" at 127.0.0.1:" + std::to_string(cluster_->port()) +
                                        " has no entries table \u2014 this is not a Vesk Viraro installation");

  // Same host, database and user, but a port that was found free, so nothing should be listening
  // there.
  YorvPostgresConnection closed = connection("reader");
  closed.port = pgtest::freeLoopbackPort();
  auto down = ExistingLibrary::checkReachable(closed, root, std::nullopt, 15);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().waitable);
  EXPECT_EQ(down.error().reason, "no PostgreSQL answered at " + closed.describedForLog());
  // An unreachable server stays waitable in the identity check too, even with a password supplied,
  // so it is not mistaken for rejected credentials.
  auto downQuery = ExistingLibrary::checkIdentityAndLedger(closed, root, std::string("x"), 15);
  ASSERT_FALSE(downQuery);
  EXPECT_TRUE(downQuery.error().waitable) << downQuery.error().reason;
}
