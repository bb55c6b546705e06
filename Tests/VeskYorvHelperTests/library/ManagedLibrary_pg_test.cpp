// A managed library on a real PostgreSQL cluster laid out as the app home:
// set up by the stand-in library_init.py, updated by library_migrate.py with a
// pre-update copy taken by the real pg_dump, and exported.
#include "Crypto.hpp"
#include "YorvJSON.hpp"
#include "YorvEmbed.hpp"
#include "YorvFormat.hpp"
#include "core/AppHome.hpp"
#include "core/Environment.hpp"
#include "library/LibraryFacts.hpp"
#include "library/LibraryInit.hpp"
#include "library/LibraryUpgrade.hpp"
#include "library/ManagedInitRequest.hpp"
#include "library/PayloadFiles.hpp"
#include "passes/EmbedCommand.hpp"
#include "sources/WorkerConfig.hpp"
#include "postgres/PgTestCluster.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>

using helper::LibraryFacts;
using helper::LibraryInit;
using helper::LibraryUpgrade;
using yorv::YorvLibraryPhase;
using yorv::YorvLibraryState;

namespace {

// Each test gets its own app home with a running cluster in it, and each step acts on what the one
// before left on disk or in the database. The request and dump helpers only pass on paths, so a
// test can change a file between runs without rebuilding the fixture.
class ManagedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // PostgreSQL refuses to run as root, so this comes before any directory or cluster is made.
    pgtest::requireUnprivileged();
    pgtest::makeAppHome(home_);
    app_ = home_.appHome();
    cluster_ = std::make_unique<pgtest::Cluster>(app_);
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
    // return as well, so start() is not tried on a cluster that initdb did not create.
    ASSERT_NO_FATAL_FAILURE(cluster_->initdb());
    ASSERT_NO_FATAL_FAILURE(cluster_->start());
    resources_ = app_ + "/Resources";
    payloadfiles::install(resources_);
    pgtest::writeFile(app_ + "/run/pg.pw", pgtest::Cluster::password);
    // The role's password differs from test to test. It must be on disk before the first setup
    // run, because the request carries only the path of this file.
    pgtest::writeFile(app_ + "/run/role.pw", "role-secret-" + platform::uuidLower().substr(0, 8));
  }

  std::string python() const { return resources_ + "/runtime/bin/python3"; }
  std::string payload(const std::string& name) const { return resources_ + "/payload/" + name; }

  // The callback captures this fixture and appends under lock_, so a state may be reported from a
  // thread other than the test's own. The default of 120 seconds suits runs meant to finish; a run
  // meant to hang passes a shorter one.
  LibraryInit::Request initRequest(double deadline = 120) {
    LibraryInit::Request r = pgtest::managedInitRequest(app_, *cluster_, deadline);
    r.onState = [this](const YorvLibraryState& s) {
      std::lock_guard g(lock_);
      reported_.push_back(s);
    };
    return r;
  }

  // The control file stays in force for later runs until it is overwritten or removed, so a test
  // that wants an undisturbed run must unlink it first.
  void steer(const std::string& json) { pgtest::writeFile(app_ + "/run/payload-control.json", json); }

  // pg_dump of the managed database into a staging file, as the export does.
  LibraryFacts::Dump dump() const {
    // The host is the socket directory, which libpq takes as a Unix socket because it is a path.
    // With -w a missing password ends in an error instead of a prompt that nobody answers, and -Fc
    // chooses the custom archive format whose signature is checked later.
    return [this](const std::string& partial) {
      return helper::Spawn::captureInOwnGroup(
          cluster_->program("pg_dump"),
          {"-U", "veskyorv", "-d", "vesk_viraro", "-h", cluster_->socketDirectory(), "-p",
           std::to_string(cluster_->port()), "-w", "-Fc", "--no-owner", "-f", partial},
          helper::childEnvironment(std::nullopt, app_), 600);
    };
  }

  // Members are destroyed in reverse order, so the cluster goes first and its data directory still
  // exists while its destructor runs. Moving home_ below cluster_ would turn that round.
  testsupport::ScratchHome home_;
  std::string app_, resources_;
  std::unique_ptr<pgtest::Cluster> cluster_;
  std::mutex lock_;
  std::vector<YorvLibraryState> reported_;
};

}  // namespace

// One library is taken through its whole life, so the sections cannot be reordered: the plan needs
// the finished setup, the copy is dumped before 038 changes the data, and the retirement needs 038
// applied. ASSERT guards results that later steps build on.
TEST_F(ManagedLibrary, SetupUpdateWithACopyAndExport) {
  // ---------------------------------------------------------------- setup
  steer(R"({"library_init": {"fail_at": "extensions"}})");
  // The failure names both the phase reached and the script's own message. The runs below use the
  // same database, so setup also has to succeed on top of whatever a stopped run left behind.
  auto failed = LibraryInit::run(initRequest());
  EXPECT_EQ(failed.finalState,
            YorvLibraryState::failed(YorvLibraryPhase::extensions, "stopped at extensions as the control file asks"));

  steer(R"({"library_init": {"hang_at": "migrations"}})");
  // Twelve seconds keeps the wait for the hanging script short, and the same number must come back
  // in the message. The phase is the one the script was in when it was stopped.
  auto hung = LibraryInit::run(initRequest(12));
  EXPECT_EQ(hung.finalState,
            YorvLibraryState::failed(YorvLibraryPhase::migrations,
                                     "deadline after 12 s: library setup did not finish, and was stopped"));

  ::unlink((app_ + "/run/payload-control.json").c_str());
  // States from the two failed runs are dropped, so that the checks below see just those of the
  // successful run.
  reported_.clear();
  auto ready = LibraryInit::run(initRequest());
  ASSERT_EQ(ready.finalState, YorvLibraryState::ready(37)) << ready.logTail;
  EXPECT_NE(ready.logTail.find("schema_version=037\n"), std::string::npos) << ready.logTail;
  {
    std::lock_guard g(lock_);
    // Readiness is the return value of run() and must not come through the callback as well. The
    // check for an empty list matters, because the loop would pass without looking at anything if
    // no state had been reported.
    ASSERT_FALSE(reported_.empty());
    for (const auto& s : reported_) EXPECT_NE(s.kind(), YorvLibraryState::Kind::ready);
  }
  EXPECT_FALSE(testsupport::exists(app_ + "/run/init.pid"));

  auto recorded = LibraryInit::recordedSchemaVersion(app_);
  ASSERT_TRUE(recorded) << pgtest::readFile(app_ + "/init.json").value_or("");
  // The journal gives the version as the number 37, while the log line above and the plans below
  // use the padded text 037. The version understood from the payload's migrations has to agree
  // with it.
  EXPECT_EQ(recorded->schemaVersion, 37);
  EXPECT_FALSE(recorded->systemIdentifier.empty());
  EXPECT_EQ(LibraryInit::understoodSchemaVersion(payload("migrations")), 37);

  auto journal = yorv::parseJson(pgtest::readFile(app_ + "/init.json").value_or(""));
  ASSERT_TRUE(journal);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // The id is kept to compare with the journal after the second run. A missing key makes at()
  // throw, which fails the test instead of passing on an empty value.
  const std::string id = journal->at("library").at("id").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  EXPECT_TRUE(std::regex_match(journal->at("library").at("generation").get<std::string>(), uuid));

  // Setup named this machine: a UUID and a line feed, owner-only.
  const std::string machineKey = pgtest::readFile(app_ + "/.machine_key").value_or("");
  // The line feed is tested first, and && stops there when it is absent. An unreadable file gives
  // an empty string, for which size() - 1 would wrap around, so the order of the two conditions
  // matters.
  EXPECT_TRUE(machineKey.ends_with("\n") && std::regex_match(machineKey.substr(0, machineKey.size() - 1), uuid))
      << machineKey;
  struct stat keyMode {};
  ASSERT_EQ(::stat((app_ + "/.machine_key").c_str(), &keyMode), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(keyMode.st_mode & 0777, 0600u);

  // A second run finds everything in place and keeps the library's and the
  // machine's identities.
  ASSERT_EQ(LibraryInit::run(initRequest()).finalState, YorvLibraryState::ready(37));
  journal = yorv::parseJson(pgtest::readFile(app_ + "/init.json").value_or(""));
  EXPECT_EQ(journal->at("library").at("id").get<std::string>(), id);
  EXPECT_EQ(pgtest::readFile(app_ + "/.machine_key").value_or(""), machineKey);
  // Two rows, one each for 036 and 037, show that the repeated run recorded no migration twice.
  // The owner shows that the entries table belongs to the library's role and not to the superuser
  // that setup connects with.
  auto rows = cluster_->psql("select count(*) from schema_migrations; select pg_get_userbyid(relowner) from pg_class "
                             "where relname = 'entries'",
                             "vesk_viraro");
  EXPECT_EQ(rows.output, "2\nvesk\n");

  // ---------------------------------------------------------------- plan
  pgtest::ScratchDir migrations;
  // The two applied migrations are copied unchanged next to the new one, so 038 is the only
  // difference between this folder and what the database has recorded.
  for (const char* name : {"036_entries.sql", "037_entry_embeddings.sql"})
    pgtest::writeFile(migrations / name, pgtest::readFile(payload("migrations/") + name).value());
  // The header lines steer the plan: the confirm line puts the step under confirm instead of
  // auto_, and the text after the word destructive comes back as the reason shown for it.
  pgtest::writeFile(migrations / "038_topics.sql",
                    "-- vesk: confirm\n-- vesk: destructive lower-cases every entry's source\n"
                    "create table public.topics (id bigserial primary key, name text not null unique);\n"
                    "update public.entries set source = lower(source);\n");
  // The target points at the scratch folder, not at the payload's migrations. It is filled by
  // position, so the values must stay in the order in which the struct declares its fields.
  LibraryUpgrade::Target target{python(), payload("library_migrate.py"), migrations.path(),
                                app_,     cluster_->port(),              app_ + "/run/pg.pw",
                                app_ + "/run/role.pw", helper::childEnvironment(std::nullopt, app_), {}};

  auto planned = LibraryUpgrade::plan(target, false);
  ASSERT_EQ(planned.kind, LibraryUpgrade::PlanAnswer::Kind::plan) << planned.failure;
  // The copy keeps the step with its checksum, and the apply calls below hand that same step back.
  const auto plan = *planned.plan;
  ASSERT_EQ(plan.pending.size(), 1u);
  EXPECT_TRUE(plan.auto_.empty());
  ASSERT_TRUE(plan.confirm);
  EXPECT_EQ(plan.confirm->version, "038");
  EXPECT_EQ(plan.confirm->destructive, std::vector<std::string>{"lower-cases every entry's source"});
  EXPECT_EQ(plan.schemaVersion, "037");
  EXPECT_EQ(plan.blocked, std::nullopt);
  EXPECT_TRUE(plan.digest && plan.databaseBytes);

  {  // Another holder of the library lock makes the tool busy.
    // An flock belongs to the open file description, so this lock also shuts out a child that
    // opens the file itself. O_CLOEXEC keeps the descriptor from passing to the child, which would
    // then share the lock. It is closed before the assertions, so a failing one cannot leave it
    // held.
    int fd = ::open((app_ + "/.library-job.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto busy = LibraryUpgrade::plan(target, false);
    ::close(fd);
    // Busy is still an answer of kind plan, with nothing pending. A caller must look at blocked
    // before it takes an empty list to mean that the library is up to date.
    ASSERT_EQ(busy.kind, LibraryUpgrade::PlanAnswer::Kind::plan) << busy.failure;
    EXPECT_EQ(busy.plan->blocked, "busy");
    EXPECT_TRUE(busy.plan->pending.empty());
  }

  // ---------------------------------------------------------------- pre-update copy
  const double takenAt = platform::unixNow();
  // One time serves both the dump and its record. The staging function calls the closure with the
  // path to write and returns the final path, hash and size, which are copied into the record
  // field by field.
  auto staged = LibraryFacts::stageDump(LibraryUpgrade::copiesFolder(app_), takenAt, nullptr, dump());
  ASSERT_TRUE(staged) << staged.error();
  yorv::YorvPreUpdateCopy copy;
  copy.path = staged->stagedPath;
  copy.sha256 = staged->sha256;
  copy.bytes = staged->bytes;
  copy.takenAt = yorv::YorvDate::fromUnix(takenAt);
  copy.fromSchema = "037";
  copy.state = yorv::YorvPreUpdateCopy::protecting;
  copy.protects = {"038"};
  ASSERT_TRUE(LibraryUpgrade::writeCopies({copy}, app_));
  // Adapts the file hash to the type verify() expects; a file that cannot be hashed becomes
  // nullopt.
  auto hash = [](const std::string& p) -> std::optional<LibraryUpgrade::Digest> {
    auto d = LibraryFacts::sha256(p);
    if (!d) return std::nullopt;
    return LibraryUpgrade::Digest{d->hex, d->bytes};
  };
  EXPECT_EQ(LibraryUpgrade::verify(copy, app_, hash), std::nullopt);
  // Custom-format archives of pg_dump begin with these five bytes, so a real dump was written and
  // not just some file.
  EXPECT_EQ(pgtest::readFile(copy.path).value().substr(0, 5), "PGDMP");

  // ---------------------------------------------------------------- apply
  auto unconfirmed = LibraryUpgrade::apply(target, *plan.confirm, false);
  // The refusal must leave the database alone. The confirmed call that follows shows this, because
  // it reports the step as newly recorded.
  EXPECT_FALSE(unconfirmed.ok);
  EXPECT_EQ(unconfirmed.blocked, "unconfirmed");
  auto applied = LibraryUpgrade::apply(target, *plan.confirm, true);
  ASSERT_TRUE(applied.ok) << applied.detail.value_or("") << applied.tail.value_or("");
  EXPECT_EQ(applied.recorded, true);
  EXPECT_EQ(applied.schemaVersion, "038");
  // Applying a recorded step again succeeds without recording it, so a caller can repeat a call
  // whose answer it lost.
  auto again = LibraryUpgrade::apply(target, *plan.confirm, true);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.recorded, false);

  auto current = LibraryUpgrade::plan(target, false);
  ASSERT_EQ(current.kind, LibraryUpgrade::PlanAnswer::Kind::plan) << current.failure;
  EXPECT_TRUE(current.plan->pending.empty());
  EXPECT_EQ(current.plan->schemaVersion, "038");

  // A checksum that is not the reviewed file's is refused.
  auto changed = *plan.confirm;
  // Only the checksum differs from the step accepted just before, so it alone causes the refusal.
  // The comparison also comes ahead of the already applied shortcut: 038 is recorded by now, and
  // the call still fails.
  changed.checksum = std::string(64, '0');
  auto drift = LibraryUpgrade::apply(target, changed, true);
  EXPECT_FALSE(drift.ok);
  EXPECT_EQ(drift.blocked, "drift");

  // The copy retires at the second good start on the new schema.
  auto loaded = LibraryUpgrade::loadCopies(app_, platform::unixNow());
  ASSERT_TRUE(loaded);
  // The pass is credited to start-1, so recording start-1 again retires nothing and the file
  // stays. A start with another name is the second one: it deletes the file and returns its path.
  ASSERT_TRUE(LibraryUpgrade::writeCopies(yorv::YorvPreUpdateRetention::afterPass(*loaded, {}, "start-1"), app_));
  EXPECT_TRUE(LibraryUpgrade::recordGoodStart(app_, "start-1").empty());
  EXPECT_TRUE(testsupport::exists(copy.path));
  EXPECT_EQ(LibraryUpgrade::recordGoodStart(app_, "start-2"), std::vector<std::string>{copy.path});
  EXPECT_FALSE(testsupport::exists(copy.path));

  // ---------------------------------------------------------------- export
  auto database = LibraryFacts::size("Database", app_ + "/db", 15);
  ASSERT_TRUE(database.bytes) << database.reason.value_or("");
  EXPECT_GT(*database.bytes, 0);
  auto exported = LibraryFacts::stageDump(app_ + "/exports", platform::unixNow(), nullptr, dump());
  ASSERT_TRUE(exported) << exported.error();
  // The hash is computed a second time by another function and the size is taken from the bytes
  // read, so neither value is compared with itself.
  auto digest = platform::sha256File(exported->stagedPath);
  ASSERT_TRUE(digest);
  EXPECT_EQ(exported->sha256, platform::hexLower(digest->data(), digest->size()));
  EXPECT_EQ(exported->bytes, static_cast<std::int64_t>(pgtest::readFile(exported->stagedPath)->size()));
  EXPECT_EQ(testsupport::modeOf(exported->stagedPath), 0600u);
  // Only the part after the last slash is matched. The time has no colons, as in
  // vesk-memory-2027-01-15T080000Z.dump.
  EXPECT_TRUE(std::regex_match(exported->stagedPath.substr(exported->stagedPath.rfind('/') + 1),
                               std::regex(R"(vesk-memory-\d{4}-\d\d-\d\dT\d{6}Z\.dump)")));
}

// The embedding job's estimate and status count the records of the library
// they are pointed at, with the connection the helper hands its workers; a
// library they cannot reach is a refusal with its reason, never a count.
TEST_F(ManagedLibrary, TheEmbeddingJobCountsTheLibrarysRecords) {
  ASSERT_EQ(LibraryInit::run(initRequest()).finalState, YorvLibraryState::ready(37));
  helper::WorkerConnection connection{app_, "127.0.0.1", cluster_->port(), "vesk", "vesk_viraro", "", app_ + "/run/role.pw"};
  // The connection is a parameter, so the reachable and the unreachable case run the same command
  // line and differ only in the environment made from it.
  auto ask = [&](const std::string& command, const helper::WorkerConnection& c) {
    return helper::EmbedCommand::run(python(), {payload("embed_job.py"), "--secrets-stdin", command},
                                     helper::WorkerConfig::environment(c, helper::childEnvironment(std::nullopt, app_)),
                                     std::string("{}\n"), 60);
  };
  struct Counted {
    // The value -1 means that no count was read. The first check expects real zeros, so a default
    // of 0 would hide output that could not be parsed.
    std::int64_t estimated = -1, unembedded = -1, embedded = -1;
  };
  // The checks in here are EXPECT because a fatal assertion needs a function that returns void,
  // and this one returns the counts.
  auto count = [&]() {
    Counted c;
    auto estimate = ask("estimate", connection);
    EXPECT_EQ(estimate.status, 0) << estimate.stderrText;
    if (auto e = yorv::YorvEmbedEstimate::parse(estimate.stdoutText)) c.estimated = e->eligibleRows;
    auto status = ask("status", connection);
    EXPECT_EQ(status.status, 0) << status.stderrText;
    if (auto r = yorv::YorvEmbedReport::parseStatus(status.stdoutText); r && r->rows) {
      c.unembedded = r->rows->unembedded.value_or(-1);
      c.embedded = r->rows->embedded.value_or(-1);
    }
    return c;
  };

  // An empty library has to answer 0 in all three places; a -1 here means the answer was missing
  // or unreadable.
  const Counted empty = count();
  EXPECT_EQ(empty.estimated, 0);
  EXPECT_EQ(empty.unembedded, 0);
  EXPECT_EQ(empty.embedded, 0);

  auto inserted = cluster_->psql("insert into public.entries (source, body) select 'claude', 'record ' || n "
                                 "from generate_series(1, 7) as n",
                                 "vesk_viraro");
  ASSERT_EQ(inserted.status, 0) << inserted.output;
  // None of the new rows has an embedding, so all seven are eligible and unembedded. Both commands
  // must see them without another setup run.
  const Counted seven = count();
  EXPECT_EQ(seven.estimated, 7);
  EXPECT_EQ(seven.unembedded, 7);
  EXPECT_EQ(seven.embedded, 0);

  // Without the role's password the library cannot be counted: the job ends
  // as the real one does when its database does not answer.
  auto unreachable = connection;
  // Everything else in the connection stays valid, so the refusal can only come from the password
  // file.
  unreachable.passwordFile = app_ + "/run/no-such.pw";
  for (const char* command : {"estimate", "status"}) {
    auto refused = ask(command, unreachable);
    EXPECT_EQ(refused.status, 2) << command;
    // Standard output must stay empty, so that a caller has nothing to parse as a count; the
    // reason is taken from the result by refusal().
    EXPECT_TRUE(refused.stdoutText.empty()) << command << ": " << refused.stdoutText;
    EXPECT_TRUE(helper::EmbedCommand::refusal(refused, command)
                    .starts_with("the library's database is not answering (cannot read the password file"))
        << helper::EmbedCommand::refusal(refused, command);
  }
}
