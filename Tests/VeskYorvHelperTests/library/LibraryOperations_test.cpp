#include "library/LibraryOperations.hpp"

#include "Files.hpp"
#include "YorvCoder.hpp"
#include "core/AppHome.hpp"
#include "library/ExistingLibrary.hpp"
#include "library/LibraryFacts.hpp"
#include "library/LibraryInit.hpp"
#include "library/LibraryTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <csignal>
#include <thread>

using procid::PostmasterIdentity;
using procid::ProcessProbe;

using namespace helper;
using yorv::YorvOp;
using yorv::YorvResponse;

namespace {

// A runtime whose snapshot a test sets, recording what it was asked.
struct FakeLibraryRuntime : Runtime {
  // Holds status, stop and start in the order they were asked. The other overrides leave no entry,
  // so an empty list says nothing about them.
  std::vector<std::string> calls;
  yorv::YorvStatus snapshot;
  // Default construction holds success, so start() works until a test assigns an error.
  std::expected<void, std::string> startResult;

  // Fills the transport into a copy, so one caller's transport does not stay in the snapshot the
  // test set up.
  yorv::YorvStatus status(std::string_view transport) override {
    calls.push_back("status:" + std::string(transport));
    auto s = snapshot;
    s.transport = std::string(transport);
    return s;
  }
  std::optional<std::string> currentSessionToken() override { return std::nullopt; }
  std::optional<Page> currentPage() override { return std::nullopt; }
  std::expected<void, std::string> start() override {
    calls.push_back("start");
    return startResult;
  }
  void stop() override { calls.push_back("stop"); }
  std::expected<void, std::string> prepareUpdate(const std::optional<yorv::YorvHoldRequest>&) override { return {}; }
  void releaseOperationHold() override {}
  std::expected<void, std::string> releaseUpdateHold(const std::optional<std::string>&) override { return {}; }
  std::string helperBuild() override { return "7"; }
  bool webHoldsConfig() override { return false; }
  std::expected<void, std::string> republishRegistry(const std::string&) override { return {}; }
  // Runs the setter at once and hands back its result; the region itself is ignored and no call is
  // recorded.
  std::expected<yorv::YorvProviderStatus, std::string> changeRegion(yorv::YorvProviderRegion,
                                                                    const RegionSetter& set) override {
    return set();
  }
};

// The library members as a test tells them to answer.
struct FakeLibrary : LibraryRuntime {
  std::vector<std::string> calls;
  std::expected<void, std::string> setup;
  // Stays empty until libraryFacts is called, which lets a test tell "not asked" from "asked for
  // the full facts".
  std::optional<bool> factsStartOnly;
  // Begins as a refusal, so the export test meets the failure path first and the success path
  // after it assigns a value.
  std::expected<yorv::YorvLibraryExport, std::string> exported = std::unexpected(std::string("no copy"));
  // The outer optional says whether libraryMigrate was called; the inner one is the request it
  // received, which may itself be absent.
  std::optional<std::optional<yorv::YorvMigrateRequest>> migrateRequest;

  std::expected<void, std::string> runLibrarySetup() override {
    calls.push_back("setup");
    return setup;
  }
  yorv::YorvLibraryState libraryProgress() override {
    calls.push_back("progress");
    // A fixed phase that differs from a default state, so finding it in a reply shows that the
    // reply's state came from this call.
    return yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::database);
  }
  yorv::YorvLibraryFacts libraryFacts(bool startOnly) override {
    factsStartOnly = startOnly;
    return {};
  }
  std::expected<yorv::YorvLibraryExport, std::string> exportLibraryCopy() override { return exported; }
  std::expected<yorv::YorvLibraryUpgrade, std::string> libraryMigrate(
      const std::optional<yorv::YorvMigrateRequest>& request) override {
    // Assigning an empty request still fills the outer optional, so a call without a request can
    // be told from no call.
    migrateRequest = request;
    yorv::YorvLibraryUpgrade u;
    u.state = yorv::YorvUpgradeState::current;
    return u;
  }
  std::expected<yorv::YorvEndQuery, std::string> endStuckQuery(const yorv::YorvEndQueryRequest&) override {
    return std::unexpected(std::string("that statement is gone"));
  }
};

// Member order matters here. The handler is given a raw pointer to the operations, and the
// operations raw pointers to the two fakes. Members are destroyed in reverse order, so each user
// goes before what it points at.
struct LibraryOperationsTest : ::testing::Test {
  librarytest::Home home;
  FakeLibraryRuntime runtime;
  FakeLibrary library;
  std::vector<std::string> logged;
  std::unique_ptr<LibraryOperations> operations;
  std::unique_ptr<Handler> handler;

  // Both layers get the same log callback, so `logged` shows their lines in one sequence and an
  // exact comparison catches an extra line from either.
  LibraryOperationsTest() {
    auto log = [this](const std::string& l) { logged.push_back(l); };
    operations = std::make_unique<LibraryOperations>(LibraryOperations::Dependencies{&runtime, &library, log});
    Handler::Dependencies d;
    d.runtime = &runtime;
    d.log = log;
    d.library = operations.get();
    handler = std::make_unique<Handler>(std::move(d));
  }

  // Takes the request through the same encoding and decoding a client would use. The transport
  // given here, "socket", is the word the tests expect in log lines and in the reply's status. A
  // reply that does not decode fails the test with its bytes printed, and a default response is
  // returned so the caller can go on.
  YorvResponse ask(const yorv::YorvRequest& request) {
    auto bytes = handler->respond(yorv::YorvCoder::encode(request), "socket", true, PeerCaller::shell, std::nullopt);
    auto r = yorv::YorvCoder::decode<YorvResponse>(bytes);
    EXPECT_TRUE(r) << bytes;
    return r.value_or(YorvResponse{});
  }
};

}  // namespace

// Reading the recorded library is a quiet request: the reply carries the library report but no
// runtime status, and nothing is logged.
TEST_F(LibraryOperationsTest, StatusReportsTheRecordedLibrary) {
  auto r = ask(yorv::YorvRequest(YorvOp::libraryStatus));
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.library);
  EXPECT_EQ(*r.library, LibrarySetup::report(std::nullopt));
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(logged.empty());
}

// The request carries a password but no proposal. It is turned down before any check runs, so the
// reply has no library report, unlike a refusal that comes from the checks, and neither the log
// nor the runtime is touched.
TEST_F(LibraryOperationsTest, ProbeAndAttachNeedALibrary) {
  for (auto op : {YorvOp::libraryProbe, YorvOp::libraryAttach}) {
    auto r = ask(yorv::YorvRequest(op, std::string("a password alone")));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string(yorv::rawValue(op)) +
                           " needs a library \u2014 a corpus root and the host, port, database and user of its "
                           "PostgreSQL. The app guesses none of them.");
    EXPECT_FALSE(r.library);
  }
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(runtime.calls.empty());
}

TEST_F(LibraryOperationsTest, AProbeRefusalCarriesTheReport) {
  librarytest::FakeClients fake;
  testsupport::ScratchDir payload;
  // The clients are looked up under pgsql in the payload root, so this link makes the fake
  // programs the ones that run.
  ASSERT_EQ(::symlink(fake.root().c_str(), (payload.path() + "/pgsql").c_str()), 0);
  PayloadRoot::useForTesting(payload.path());
  const std::string corpus = home.home() + "/corpus";
  testsupport::makeDirs(corpus);
  // An empty log is enough: the attach at the end of this test passes with it.
  librarytest::writeFile(corpus + "/context.jsonl", "");
  // Exit status 2 is how pg_isready says that the server gave no response.
  fake.program("pg_isready", "no response\n", 2);

  yorv::YorvLibraryProposal proposal{corpus, {"127.0.0.1", 5433, "vesk_viraro", "vesk"}, std::nullopt};
  // Both operations run the same checks, so they must give the same reason and recovery. They
  // differ only in the operation name that opens the log line, which is why the log is cleared on
  // each round.
  for (auto op : {YorvOp::libraryProbe, YorvOp::libraryAttach}) {
    logged.clear();
    auto r = ask(yorv::YorvRequest(op, std::string("pw"), proposal));
    EXPECT_FALSE(r.ok);
    const std::string reason = "no PostgreSQL answered at vesk@127.0.0.1:5433/vesk_viraro";
    EXPECT_EQ(r.error, reason);
    ASSERT_TRUE(r.library);
    EXPECT_EQ(r.library->refusal, reason);
    EXPECT_EQ(r.library->recovery, ExistingLibrary::unreachableRefusal(proposal.postgres).recovery);
    EXPECT_FALSE(r.library->recorded);
    EXPECT_EQ(logged, std::vector<std::string>{std::string(yorv::rawValue(op)) + " refused: " + reason});
  }
  EXPECT_TRUE(runtime.calls.empty()) << "a refused attach restarts nothing";

  // A passing attach records the library and restarts the services.
  fake.program("pg_isready", "", 0);
  // The last field is the schema version. 036 is accepted here, while an answer ending in 030 is
  // turned down as too old by the probe tests.
  fake.program("psql", "vesk_viraro|t|t|036\n", 0);
  auto attached = ask(yorv::YorvRequest(YorvOp::libraryAttach, std::string("pw"), proposal));
  EXPECT_TRUE(attached.ok) << attached.error.value_or("");
  ASSERT_TRUE(attached.library);
  EXPECT_TRUE(attached.library->recorded);
  EXPECT_EQ(attached.library->mode, yorv::YorvLibraryMode::existing);
  // Exactly one restart, in this order. The list was still empty after the two refusals, so both
  // entries belong to this attach.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"stop", "start"}));
  // The override is static, so it would outlast this test if it were not cleared.
  PayloadRoot::useForTesting(std::nullopt);
}

// Setup and retry share one path: run the setup, then gather status and progress whether or not it
// succeeded. A refused request therefore still tells the client where the library stands.
TEST_F(LibraryOperationsTest, SetupProgressAndTheirLogLines) {
  library.setup = std::unexpected(std::string("a library setup is already running (pid 812) \u2014 let it finish or "
                                              "fail before asking for another"));
  for (auto op : {YorvOp::librarySetup, YorvOp::libraryRetry}) {
    logged.clear();
    runtime.calls.clear();
    library.calls.clear();
    auto r = ask(yorv::YorvRequest(op));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, library.setup.error());
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->transport, "socket");
    EXPECT_EQ(r.libraryState, yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::database));
    // The refusal adds no second line, whereas an export logs "requested" and then "refused".
    EXPECT_EQ(logged, std::vector<std::string>{std::string(yorv::rawValue(op)) + " requested over socket"});
    EXPECT_EQ(library.calls, (std::vector<std::string>{"setup", "progress"})) << "status and state after the setup";
  }
  library.setup = {};
  auto ok = ask(yorv::YorvRequest(YorvOp::librarySetup));
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.status && ok.libraryState);

  logged.clear();
  auto progress = ask(yorv::YorvRequest(YorvOp::libraryProgress));
  EXPECT_TRUE(progress.ok);
  EXPECT_TRUE(progress.status && progress.libraryState);
  EXPECT_TRUE(logged.empty());
}

// Only the exact word "start" narrows the facts. A different case, a trailing space or an absent
// scope all fall back to the full set instead of being refused.
TEST_F(LibraryOperationsTest, FactsScopeIsExact) {
  const std::vector<std::pair<std::optional<std::string>, bool>> scopes{
      {std::nullopt, false}, {"start", true}, {"Start", false}, {"start ", false}, {"", false}};
  for (const auto& [scope, startOnly] : scopes) {
    yorv::YorvRequest req(YorvOp::libraryFacts);
    req.factsScope = scope;
    auto r = ask(req);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.libraryFacts);
    // An empty optional equals neither true nor false, so the first round also proves that the
    // fake was called.
    EXPECT_EQ(library.factsStartOnly, startOnly) << scope.value_or("(none)");
  }
  EXPECT_TRUE(logged.empty());
}

// Three operations share a logging pattern: a line for the request that says whether it is a dry
// run or a confirmation where that applies, then for export and end-query a line for the outcome.
TEST_F(LibraryOperationsTest, ExportMigrateAndEndQuery) {
  auto refused = ask(yorv::YorvRequest(YorvOp::libraryExport));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "no copy");
  EXPECT_FALSE(refused.libraryExport);
  EXPECT_EQ(logged, (std::vector<std::string>{"library.export requested over socket", "library.export refused: no copy"}));

  logged.clear();
  library.exported = yorv::YorvLibraryExport{"/h/exports/vesk-memory-x.dump", 1234, std::string(64, 'a'), "t"};
  auto made = ask(yorv::YorvRequest(YorvOp::libraryExport));
  EXPECT_TRUE(made.ok);
  EXPECT_EQ(made.libraryExport, library.exported.value());
  // The line is built from the export's own fields: 1234 is its size and the path is where it was
  // staged.
  EXPECT_EQ(logged.back(), "library.export: 1234 bytes staged at /h/exports/vesk-memory-x.dump");

  logged.clear();
  auto dry = ask(yorv::YorvRequest(YorvOp::libraryMigrate));
  EXPECT_TRUE(dry.ok);
  EXPECT_TRUE(dry.libraryUpgrade);
  ASSERT_TRUE(library.migrateRequest);
  EXPECT_EQ(*library.migrateRequest, std::nullopt) << "handed on unchanged, absent included";
  // A request with no migrate part counts as a dry run; the leading true in the one below turns
  // the wording to "confirm".
  EXPECT_EQ(logged, std::vector<std::string>{"library.migrate dry run requested over socket"});
  yorv::YorvRequest confirm(YorvOp::libraryMigrate);
  confirm.migrate = yorv::YorvMigrateRequest{true, std::string("d"), std::string("042")};
  logged.clear();
  ask(confirm);
  EXPECT_EQ(logged, std::vector<std::string>{"library.migrate confirm requested over socket"});

  logged.clear();
  // With no endQuery the log falls back to pid 0 and a dry run. The error differs from the fake's
  // "that statement is gone", which shows that the refusal was made before the library was asked.
  auto none = ask(yorv::YorvRequest(YorvOp::libraryEndQuery));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "The page named no statement to end. Reload the Library page.");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "library.end-query dry run for pid 0 over socket",
                        "library.end-query refused: The page named no statement to end. Reload the Library page."}));
  yorv::YorvRequest end(YorvOp::libraryEndQuery);
  end.endQuery = yorv::YorvEndQueryRequest{4321, 1.5, true};
  logged.clear();
  // Now a statement is named, so the request reaches the fake and its error comes back unchanged.
  EXPECT_EQ(ask(end).error, "that statement is gone");
  EXPECT_EQ(logged.front(), "library.end-query confirm for pid 4321 over socket");
}

// ---------------------------------------------------------------- the members

namespace {

// Builds a service with only its role and lane health set; the rest keeps its defaults.
yorv::YorvService service(yorv::YorvRole role, yorv::YorvHealth health) {
  yorv::YorvService s;
  s.role = role;
  s.lane.health = health;
  return s;
}

// Each call to members() builds a new object from the current runtime and hooks, so a test can
// change either between two calls and the next call sees it. The library starts out closed, with
// PostgreSQL's health unknown, until open() is called.
struct MembersTest : ::testing::Test {
  librarytest::Home home;
  FakeLibraryRuntime runtime;
  std::vector<std::string> logged;
  // The version and checksum handed to the approve hook, empty until something has been approved.
  std::optional<std::pair<std::string, std::string>> approved;
  int restarts = 0;
  RuntimeLibraryMembers::Hooks hooks;

  MembersTest() {
    runtime.snapshot.appHome = home.appHome();
    runtime.snapshot.libraryRoot = home.appHome();
    runtime.snapshot.services = {service(yorv::YorvRole::postgres, yorv::YorvHealth::unknown)};
    hooks.appHome = home.appHome();
    hooks.log = [this](const std::string& l) { logged.push_back(l); };
    // A frozen clock: 1780315200 is 2026-06-01T12:00:00Z, the measurement time the facts test
    // expects.
    hooks.now = [] { return 1780315200.0; };
    hooks.approve = [this](const std::string& v, const std::string& c) { approved = {v, c}; };
    hooks.restartInBackground = [this] { ++restarts; };
  }
  RuntimeLibraryMembers members() { return RuntimeLibraryMembers(runtime, hooks); }
  // An open library needs both parts, the ready phase and a PostgreSQL service whose health is
  // ready.
  void open() {
    runtime.snapshot.phase = yorv::YorvPhase::ready;
    runtime.snapshot.services = {service(yorv::YorvRole::postgres, yorv::YorvHealth::ready)};
  }
};

}  // namespace

// A live process recorded in the pid file blocks a second setup before the services are stopped.
// Once that process is gone, the same call goes through to a restart.
TEST_F(MembersTest, SetupIsRefusedWhileAnInitializerRuns) {
  auto child = Spawn::run("/bin/sleep", {"30"}, {{"PATH", "/bin"}});
  ASSERT_TRUE(child);
  // Polls for up to a second, 100 times 10 ms, until the child's executable is sleep. Before that
  // the process could still show the image it was spawned from, which would not match the path
  // recorded below.
  for (int i = 0; i < 100 && PostmasterIdentity::executablePath(child->pid) != platform::realPath("/bin/sleep"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto probe = ProcessProbe::system();
  // The record pairs the pid with a start time and an executable path, since a pid alone can be
  // reused by another process.
  ASSERT_TRUE(LibraryInit::writePIDFile(
      {child->pid, *probe.startTime(child->pid), platform::realPath("/bin/sleep").value()}, home.appHome()));
  auto refused = members().runLibrarySetup();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a library setup is already running (pid " + std::to_string(child->pid) +
                                 ") \u2014 let it finish or fail before asking for another");
  EXPECT_TRUE(runtime.calls.empty()) << "the services are not stopped";
  ::kill(child->pid, SIGKILL);
  // A killed child keeps its pid as a zombie until it is waited for. The pid file is left where it
  // is, so the next call also shows that a record of a dead process does not block setup.
  Spawn::reap(child->pid, 5);

  runtime.startResult = std::unexpected(std::string("no services here"));
  EXPECT_EQ(members().runLibrarySetup().error(), "no services here");
  // These two entries come from the second call alone, as the first left the list empty. The stop
  // happens even though the start then fails, and the start's error is returned as it was given.
  EXPECT_EQ(runtime.calls, (std::vector<std::string>{"stop", "start"}));
}

// Adds one source of state at a time, from weakest to strongest: the runtime's snapshot, the
// init.json journal, the failure in library.json, and last the mode, which overrides them all.
TEST_F(MembersTest, Progress) {
  runtime.snapshot.libraryState = yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::role);
  EXPECT_EQ(members().libraryProgress(), yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::role));

  // The role phase is done and database is running, so the answer moves from role, still in the
  // snapshot, to database.
  librarytest::writeFile(home.appHome() + "/init.json",
                         R"({"phases": {"role": {"state": "done"}, "database": {"state": "running"}}})");
  EXPECT_EQ(members().libraryProgress(), yorv::YorvLibraryState::initializing(yorv::YorvLibraryPhase::database));

  // A failed state recorded in library.json wins over an older journal.
  auto failed = yorv::YorvLibraryState::failed(yorv::YorvLibraryPhase::extensions, "no vector");
  ASSERT_TRUE(AppHome::writeLibraryState(failed, AppHome::libraryFile()));
  EXPECT_EQ(members().libraryProgress(), failed);

  // Both files are still in place, yet they no longer count once the library is an existing one.
  runtime.snapshot.libraryMode = yorv::YorvLibraryMode::existing;
  EXPECT_EQ(members().libraryProgress(), yorv::YorvLibraryState::unknown("this app did not create this library"));
}

TEST_F(MembersTest, Facts) {
  // The Database size is listed for this folder; without a folder there would be nothing to
  // measure.
  testsupport::makeDirs(home.appHome() + "/db");
  // One start marker followed by the server's ready line. That pair reads as a good start, so
  // there is a note but no start details.
  librarytest::writeFile(home.appHome() + "/logs/postgres.log", "vesk-yorv: starting postgres 2026-06-01T12:00:00Z\n"
                                                                "LOG:  database system is ready to accept connections\n");
  auto full = members().libraryFacts(false);
  EXPECT_EQ(full.mode, yorv::YorvLibraryMode::managed);
  EXPECT_EQ(full.appHome, home.appHome());
  EXPECT_EQ(full.diskPath, home.appHome());
  EXPECT_TRUE(full.diskFree);
  EXPECT_EQ(full.measuredAt, "2026-06-01T12:00:00Z");
  EXPECT_EQ(full.postgresStart, std::nullopt);
  EXPECT_EQ(full.postgresStartNote, "the last start reached ready");
  std::vector<std::string> names;
  for (const auto& s : full.sizes) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"App home", "Database", "Logs"}));

  // The short form leaves out the sizes but still reports free disk space.
  auto startOnly = members().libraryFacts(true);
  EXPECT_TRUE(startOnly.sizes.empty());
  EXPECT_TRUE(startOnly.diskFree);

  // The db folder still exists, but for an existing library Database is dropped from the list and
  // the corpus folder is added as Library data. The app home and its logs are measured in both
  // modes.
  runtime.snapshot.libraryMode = yorv::YorvLibraryMode::existing;
  runtime.snapshot.libraryRoot = home.home() + "/corpus";
  testsupport::makeDirs(runtime.snapshot.libraryRoot);
  auto attached = members().libraryFacts(false);
  names.clear();
  for (const auto& s : attached.sizes) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"App home", "Logs", "Library data"}));
  EXPECT_EQ(attached.postgresStartNote,
            "this installation's PostgreSQL is not the app's to start, so the app keeps no log of its starts");

  // The mode is still "existing" here, so this also shows that an unresolved mode is answered
  // before the mode itself is looked at.
  runtime.snapshot.libraryModeResolved = false;
  EXPECT_EQ(members().libraryFacts(true).postgresStartNote, "the app has not read which library it is on yet");
}

// Walks the export's checks in order, clearing one obstacle at a time so that the next one shows:
// mode not resolved, library not owned, database not running, then disk space, port and finally
// the pg_dump program.
TEST_F(MembersTest, ExportRefusals) {
  runtime.snapshot.libraryModeResolved = false;
  EXPECT_EQ(members().exportLibraryCopy().error(),
            "The app has not read which library it is on yet. Click Check now, then try again.");
  runtime.snapshot.libraryModeResolved = true;
  runtime.snapshot.libraryMode = yorv::YorvLibraryMode::existing;
  EXPECT_EQ(members().exportLibraryCopy().error(),
            "This app reads an installation it does not own and never writes a copy of it. That installation's "
            "operator takes its backups with its own tools.");
  runtime.snapshot.libraryMode = yorv::YorvLibraryMode::managed;
  EXPECT_EQ(members().exportLibraryCopy().error(),
            "The library's database is not running, so there is nothing to copy from. Start Ombrel Viraro's "
            "services, then try again.");
  // The refusals so far were made before the exports folder was created.
  EXPECT_FALSE(testsupport::exists(home.appHome() + "/exports"));

  open();
  testsupport::makeDirs(home.appHome() + "/db");
  // Port 0 stands for a database that has not reported one.
  hooks.postgresPort = [] { return 0L; };
  auto noPort = members().exportLibraryCopy();
  // Either the disk cannot take a copy here, or the port is what is missing.
  ASSERT_FALSE(noPort);
  // Space is checked ahead of the port, so on a nearly full disk that refusal comes first and the
  // port's message cannot be tested.
  if (noPort.error().rfind("A copy can be as large", 0) != 0) {
    EXPECT_EQ(noPort.error(), "The database reported no port to read from.");
  }

  hooks.postgresPort = [] { return 5999L; };
  // The port is good now, so the export gets as far as looking for pg_dump under a bundle folder
  // that does not exist.
  hooks.resources = [this] { return home.home() + "/no-bundle"; };
  auto missing = members().exportLibraryCopy();
  ASSERT_FALSE(missing);
  if (missing.error().rfind("A copy can be as large", 0) != 0) {
    EXPECT_EQ(missing.error(), "pg_dump stopped (exit -3): the app's own pg_dump is no longer at " + home.home() +
                                   "/no-bundle/pgsql/bin/pg_dump. Nothing was exported.");
  }
}

// Two threads ask for a copy within the same second. The exports must run one after the other, and
// the later one must wait for a new second, because the file name holds a stamp of whole seconds.
TEST_F(MembersTest, ExportsRunOneAtATimeEachUnderAStampOfItsOwn) {
  open();
  testsupport::makeDirs(home.appHome() + "/db");
  hooks.postgresPort = [] { return 5999L; };
  // A pg_dump that appends to its file slowly, so that a copy sharing the
  // partial file, or a partial left from before, shows in the bytes.
  const std::string resources = home.home() + "/bundle";
  testsupport::makeDirs(resources + "/pgsql/bin");
  // The loop leaves the script's last argument, the output file, in `last`. The pause between the
  // two lines gives an overlapping dump time to write in between, and the process ids show whose
  // line is whose.
  librarytest::writeFile(resources + "/pgsql/bin/pg_dump",
                         "#!/bin/sh\nfor last; do :; done\necho \"start $$\" >> \"$last\"\n/bin/sleep 0.3\n"
                         "echo \"end $$\" >> \"$last\"\n",
                         0700);
  hooks.resources = [resources] { return resources; };
  std::mutex clockLock;
  // Starts 0.2 s into the second, so reaching the next stamp takes a wait of 0.8 s.
  double clock = 1780315200.2;
  std::vector<double> waits;
  hooks.now = [&] {
    std::lock_guard g(clockLock);
    return clock;
  };
  // Moves the fake clock forward instead of waiting. The clock and the list are shared by both
  // threads, hence the lock.
  hooks.sleep = [&](double seconds) {
    std::lock_guard g(clockLock);
    waits.push_back(seconds);
    clock += seconds;
  };
  // What a crashed helper left at the first stamp's partial name.
  const std::string first = home.appHome() + "/exports/vesk-memory-" + LibraryFacts::stamp(1780315200) + ".dump";
  testsupport::makeDirs(home.appHome() + "/exports");
  // The script appends, so if this file were reused the finished copy would have three lines
  // instead of two.
  librarytest::writeFile(first + ".partial", "left by a crash\n", 0600);

  // Both threads call this one object rather than each taking its own from members().
  RuntimeLibraryMembers one(runtime, hooks);
  // Each thread writes its own element, and the results are read only after the join.
  std::expected<yorv::YorvLibraryExport, std::string> copies[2];
  std::thread other([&] { copies[1] = one.exportLibraryCopy(); });
  copies[0] = one.exportLibraryCopy();
  other.join();
  for (const auto& copy : copies) {
    if (!copy && copy.error().starts_with("A copy can be as large")) GTEST_SKIP() << copy.error();
    ASSERT_TRUE(copy) << copy.error();
    const std::string text = testsupport::readFile(copy->stagedPath);
    // One dump's two lines, nothing else.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(text.starts_with("start ")) << text;
    // The hash is computed again from the staged file, so it has to describe the bytes under the
    // final name.
    EXPECT_EQ(LibraryFacts::sha256(copy->stagedPath)->hex, copy->sha256);
  }
  EXPECT_NE(copies[0]->stagedPath, copies[1]->stagedPath);
  // Either thread may go first, so the two names are compared as a set: one has the stamp of
  // 1780315200, the other that of 1780315201.
  std::set<std::string> names{copies[0]->stagedPath, copies[1]->stagedPath};
  EXPECT_TRUE(names.contains(first));
  EXPECT_TRUE(names.contains(home.appHome() + "/exports/vesk-memory-" + LibraryFacts::stamp(1780315201) + ".dump"));
  ASSERT_EQ(waits.size(), 1u);  // the second waited for the next second
  EXPECT_NEAR(waits[0], 0.8, 1e-6);
  EXPECT_FALSE(testsupport::exists(first + ".partial"));
}

// Goes through the refusals in order, then through a review, a mistyped confirmation and an
// accepted one. Approval and restart are observed through the hooks; no migration runs here.
TEST_F(MembersTest, Migrate) {
  runtime.snapshot.libraryModeResolved = false;
  EXPECT_EQ(members().libraryMigrate(std::nullopt).error(),
            "The app has not read which library it is on yet. Try again in a moment.");
  // An absent value is not treated as unresolved, only an explicit false is, so the answer moves
  // on to the mode.
  runtime.snapshot.libraryModeResolved = std::nullopt;
  runtime.snapshot.libraryMode = yorv::YorvLibraryMode::existing;
  EXPECT_EQ(members().libraryMigrate(std::nullopt).error(),
            "This app reads a library it does not own and never changes it. Its owner applies updates with "
            "migrate.py.");
  runtime.snapshot.libraryMode = yorv::YorvLibraryMode::managed;
  EXPECT_EQ(members().libraryMigrate(std::nullopt).error(),
            "Your library is not open right now, so its updates cannot be read. Try again once Ombrel Viraro is "
            "open.");

  // An update tool that answers with a plan waiting for a person.
  open();
  const std::string tool = home.home() + "/library_migrate.sh";
  const std::string planLine =
      R"({"pending": [{"version": "042", "name": "topics", "filename": "042_topics.sql", "checksum": "c1", "transaction": true}], "confirm": {"version": "042", "name": "topics", "filename": "042_topics.sql", "checksum": "c1", "transaction": true}, "digest": "d1"})";
  // The plan is wrapped in single quotes for the shell, which works because the JSON contains
  // none.
  librarytest::writeFile(tool, "echo '" + planLine + "'\n", 0700);
  hooks.upgradeTarget = [&]() -> std::expected<LibraryUpgrade::Target, std::string> {
    LibraryUpgrade::Target t;
    // The script is run by /bin/sh in place of Python, so the test needs no interpreter of its
    // own.
    t.python = "/bin/sh";
    t.script = tool;
    t.appHome = home.appHome();
    return t;
  };
  auto reviewed = members().libraryMigrate(std::nullopt);
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ(reviewed->state, yorv::YorvUpgradeState::waiting);
  EXPECT_EQ(reviewed->plan, yorv::YorvUpgradePlan::parse(planLine));
  EXPECT_EQ(approved, std::nullopt);

  // The digest matches the plan but the typed version is 041 while the plan waits for 042. Both
  // have to match before anything is approved.
  auto wrong = members().libraryMigrate(yorv::YorvMigrateRequest{true, std::string("d1"), std::string("041")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "What you typed is not 042, so nothing was applied.");
  EXPECT_EQ(restarts, 0);

  auto accepted = members().libraryMigrate(yorv::YorvMigrateRequest{true, std::string("d1"), std::string("042")});
  ASSERT_TRUE(accepted) << accepted.error();
  // The state is "applying", not "current": the call records the approval and asks for a restart,
  // and the update is applied as the services come back.
  EXPECT_EQ(accepted->state, yorv::YorvUpgradeState::applying);
  EXPECT_EQ(accepted->current, "042_topics.sql");
  EXPECT_EQ(approved, (std::pair<std::string, std::string>{"042", "c1"}));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(logged.back(), "library.migrate: 042_topics.sql confirmed by its typed version; restarting the services "
                           "to apply it");

  // The tool's output and its exit status both end up in the message, so the reader sees what the
  // tool itself said.
  librarytest::writeFile(tool, "echo 'it broke'\nexit 1\n", 0700);
  EXPECT_EQ(members().libraryMigrate(std::nullopt).error(),
            "The update could not be read: library_migrate.py plan exited 1: it broke");
  // A plan with nothing pending means the library is up to date.
  EXPECT_EQ(RuntimeLibraryMembers::record(yorv::YorvUpgradePlan{}).state, yorv::YorvUpgradeState::current);
}
