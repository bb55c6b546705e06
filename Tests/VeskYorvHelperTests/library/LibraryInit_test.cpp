/*
 * Checks how the library setup script is started, watched and judged, and how its records are read
 * back later. Journal texts built by small helpers go straight into the state parser or are
 * written to init.json in a temporary app home. The run tests replace Python with /bin/sh, so a
 * few shell lines can write a journal, print a schema version, fail or hang. The last tests read
 * the stored journal and the pid file, which count only if they match this app home's database
 * folder and a process that is still running.
 */
#include "library/LibraryInit.hpp"

#include "Files.hpp"
#include "Process.hpp"
#include "library/LibraryTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <mutex>
#include <sys/wait.h>

using helper::LibraryInit;
using yorv::YorvLibraryPhase;
using yorv::YorvLibraryState;

namespace {

// A run whose "python" is /bin/sh and whose script is the shell text given.
struct ScriptRun {
  // Declared first, so the temporary home exists before the request's paths are built from it and
  // is destroyed after them.
  librarytest::Home home;
  LibraryInit::Request request;
  // Guards the reported states, so onState may be called from a thread other than the test's.
  std::mutex lock;
  std::vector<YorvLibraryState> reported;

  explicit ScriptRun(const std::string& body, double deadline = 30) {
    const std::string script = home.home() + "/library_init.sh";
    // The script changes to the app home first, so a body can name init.json or run/init.pid by
    // relative path.
    librarytest::writeFile(script, "cd '" + home.appHome() + "'\n" + body, 0700);
    request.python = "/bin/sh";
    request.script = script;
    request.migrations = home.home() + "/migrations";
    request.appHome = home.appHome();
    request.host = "127.0.0.1";
    request.port = 54321;
    request.superuser = "veskyorv";
    request.superuserPasswordFile = home.appHome() + "/run/pg.pw";
    request.rolePasswordFile = home.appHome() + "/run/role.pw";
    request.database = "vesk_viraro";
    request.role = "vesk";
    request.socketDirectory = home.appHome() + "/run";
    request.postmasterPID = 4242;
    request.deadline = deadline;
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    // The callback holds this object's address. The mutex member makes the struct neither copyable
    // nor movable, so that address stays valid.
    request.onState = [this](const YorvLibraryState& s) {
      std::lock_guard g(lock);
      reported.push_back(s);
    };
  }

  LibraryInit::Outcome go() {
    helper::LibraryInitTiming t;
    t.stopGrace = 1;
    // Polling every 0.02 s gives about 15 looks at the journal during a script's 0.3 s pause, and
    // the 1 s grace keeps the deadline test short.
    t.watchInterval = 0.02;
    return LibraryInit::run(request, t);
  }
};

// The extra text is pasted after the closing brace of the phases, so it must begin with its own
// comma.
std::string journal(const std::string& phases, const std::string& extra = "") {
  return R"({"phases": {)" + phases + "}" + extra + "}";
}

const std::string kAllDone =
    R"("role": {"state": "done"}, "database": {"state": "done"}, "extensions": {"state": "done"},
       "migrations": {"state": "done"}, "machine": {"state": "done"}, "files": {"state": "done"},
       "verify": {"state": "done"})";

}  // namespace

TEST(LibraryInitJournal, States) {
  EXPECT_EQ(LibraryInit::state(journal(R"("role": {"state": "done"}, "database": {"state": "failed", "detail": "role missing"})")),
            YorvLibraryState::failed(YorvLibraryPhase::database, "role missing"));
  // The failed phase wins over an earlier unfinished one.
  EXPECT_EQ(LibraryInit::state(journal(R"("role": {"state": "running"}, "database": {"state": "failed", "detail": "role missing"})")),
            YorvLibraryState::failed(YorvLibraryPhase::database, "role missing"));
  // A detail that is not a string is replaced by a fixed sentence, and the phase is still reported
  // as failed.
  EXPECT_EQ(LibraryInit::state(journal(R"("role": {"state": "done"}, "extensions": {"state": "failed", "detail": 3})")),
            YorvLibraryState::failed(YorvLibraryPhase::extensions, "no reason was recorded"));
  // A bare string in place of an object does not count as done, so database is the first
  // unfinished phase.
  EXPECT_EQ(LibraryInit::state(journal(R"("role": {"state": "done"}, "database": "done")")),
            YorvLibraryState::initializing(YorvLibraryPhase::database));
  EXPECT_EQ(LibraryInit::state(journal("")), YorvLibraryState::initializing(YorvLibraryPhase::role));
  // The version is recorded as a string of three digits, and "041" becomes the number 41.
  EXPECT_EQ(LibraryInit::state(journal(kAllDone, R"(, "schema_version": "041")")), YorvLibraryState::ready(41));
  const auto noVersion = YorvLibraryState::failed(
      YorvLibraryPhase::verify,
      "every phase finished but the journal records no usable schema version, so this library cannot be stamped");
  // A JSON number, a string of two digits and a missing field are all refused, even though every
  // phase is done.
  EXPECT_EQ(LibraryInit::state(journal(kAllDone, R"(, "schema_version": 41)")), noVersion);
  EXPECT_EQ(LibraryInit::state(journal(kAllDone, R"(, "schema_version": "41")")), noVersion);
  EXPECT_EQ(LibraryInit::state(journal(kAllDone)), noVersion);
  // The text is 13 characters long; the message gives that size and does not quote the content.
  EXPECT_EQ(LibraryInit::state("[1, 2, 3, 44]"),
            YorvLibraryState::unknown("init.json is 13 bytes and is not an init journal"));
  EXPECT_EQ(LibraryInit::state("{}"), YorvLibraryState::unknown("init.json is 2 bytes and is not an init journal"));
  EXPECT_EQ(LibraryInit::state(R"({"phases": []})").kind(), YorvLibraryState::Kind::unknown);
}

TEST(LibraryInitJournal, OutputLines) {
  EXPECT_EQ(LibraryInit::parseSchemaVersion("schema_version=037"), 37);
  // Spaces before the line and a tab after it are trimmed, and other output around it is ignored.
  EXPECT_EQ(LibraryInit::parseSchemaVersion("x\n  schema_version=041\t\nmore"), 41);
  // Exactly three digits are required, so both 37 and 0370 are rejected.
  EXPECT_EQ(LibraryInit::parseSchemaVersion("schema_version=37"), std::nullopt);
  EXPECT_EQ(LibraryInit::parseSchemaVersion("schema_version=0370"), std::nullopt);
  // The last such line decides, even when it has no value.
  EXPECT_EQ(LibraryInit::parseSchemaVersion("schema_version=041\nschema_version=abc"), std::nullopt);
  EXPECT_EQ(LibraryInit::parseSchemaVersion("schema_version=abc\nschema_version=042"), 42);
  EXPECT_EQ(LibraryInit::parseSchemaVersion("nothing"), std::nullopt);
}

TEST(LibraryInitRun, Arguments) {
  ScriptRun r("exit 0\n");
  // The script comes first because the interpreter is the program being run. Both passwords are
  // handed over as file paths, which keeps the secrets themselves out of the process list.
  EXPECT_EQ(LibraryInit::arguments(r.request),
            (std::vector<std::string>{r.request.script, "run", "--app-home", r.home.appHome(), "--pg-host",
                                      "127.0.0.1", "--pg-port", "54321", "--pg-superuser", "veskyorv",
                                      "--pg-superuser-password-file", r.home.appHome() + "/run/pg.pw", "--db-name",
                                      "vesk_viraro", "--db-user", "vesk", "--db-password-file",
                                      r.home.appHome() + "/run/role.pw", "--migrations-dir",
                                      r.home.home() + "/migrations", "--ephemeral-port", "--pg-socket-dir",
                                      r.home.appHome() + "/run", "--app-postmaster-pid", "4242"}));
}

TEST(LibraryInitRun, ReadyFromTheSchemaLine) {
  // The script waits up to 100 * 0.05 = 5 s for the pid file, since the file records the child's
  // pid and so can appear after the child has started. It copies the file because the original is
  // gone once the run ends, and it pauses after writing the journal so that the watcher can see
  // the database phase.
  ScriptRun r(
      "printf '%s\\n' \"$@\" > args.txt\n"
      "i=0; while [ ! -s run/init.pid ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
      "cp run/init.pid pid-during-run.txt\n"
      "printf '{\"phases\": {\"role\": {\"state\": \"done\"}, \"database\": {\"state\": \"running\"}}}' > init.json\n"
      "sleep 0.3\n"
      "echo 'applied 3 migrations'\n"
      "echo 'schema_version=041'\n"
      "exit 0\n");
  librarytest::writeFile(r.home.appHome() + "/logs/library-init.log", "from an older run\n");
  auto out = r.go();
  // The journal still says that database is running; exit status 0 together with the printed
  // version line decides the result.
  EXPECT_EQ(out.finalState, YorvLibraryState::ready(41));
  // The line left by the older run must not appear in the tail.
  EXPECT_EQ(out.logTail, "applied 3 migrations\nschema_version=041\n");
  std::string expectedArgs;
  auto args = LibraryInit::arguments(r.request);
  // Starts at 1 because the shell takes the script path as $0, which "$@" leaves out.
  for (std::size_t i = 1; i < args.size(); ++i) expectedArgs += args[i] + "\n";
  EXPECT_EQ(librarytest::readFile(r.home.appHome() + "/args.txt"), expectedArgs);
  auto record = procid::DerivePIDRecord::parse(librarytest::readFile(r.home.appHome() + "/pid-during-run.txt"));
  ASSERT_TRUE(record) << "run/init.pid records pid, start time and executable";
  EXPECT_EQ(record->executable, platform::realPath("/bin/sh").value());
  EXPECT_FALSE(testsupport::exists(r.home.appHome() + "/run/init.pid")) << "removed after the run";
  std::lock_guard g(r.lock);
  ASSERT_FALSE(r.reported.empty());
  // Ready is returned as the final state and must not reach onState earlier.
  for (const auto& s : r.reported) EXPECT_FALSE(s.isReady());
  EXPECT_EQ(r.reported.back(), YorvLibraryState::initializing(YorvLibraryPhase::database));
}

TEST(LibraryInitRun, Failures) {
  struct Case {
    std::string body;
    YorvLibraryState expected;
  };
  // The cases cover the order in which a reason is chosen. A clean exit without a version line
  // fails in verify. A bad exit without output names the status, with -1 for death by a signal.
  // With output, the last line is used with its spaces trimmed, and a version printed earlier does
  // not rescue the run. A failed phase in the journal wins over the output, so "role missing" is
  // reported and not "other".
  const std::vector<Case> cases{
      {"exit 0\n", YorvLibraryState::failed(YorvLibraryPhase::verify,
                                            "setup finished but printed no schema_version line, so this library "
                                            "cannot be stamped")},
      {"exit 3\n", YorvLibraryState::failed(std::nullopt, "library_init.py exited 3 and said nothing")},
      {"kill -9 $$\n", YorvLibraryState::failed(std::nullopt, "library_init.py exited -1 and said nothing")},
      {"echo 'schema_version=041'\necho '  could not create the role  '\n\nexit 1\n",
       YorvLibraryState::failed(std::nullopt, "could not create the role")},
      {"printf '{\"phases\": {\"role\": {\"state\": \"done\"}, \"database\": {\"state\": \"failed\", \"detail\": "
       "\"role missing\"}}}' > init.json\necho other\nexit 2\n",
       YorvLibraryState::failed(YorvLibraryPhase::database, "role missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new home for each case keeps one case's init.json from deciding the next.
    ScriptRun r(c.body);
    EXPECT_EQ(r.go().finalState, c.expected);
  }
}

TEST(LibraryInitRun, DeadlineStopsAHangingScript) {
  ScriptRun r(
      "printf '{\"phases\": {\"role\": {\"state\": \"done\"}, \"database\": {\"state\": \"done\"}, "
      "\"extensions\": {\"state\": \"done\"}, \"migrations\": {\"state\": \"running\"}}}' > init.json\n"
      "sleep 30\n",
      1.5);
  auto started = std::chrono::steady_clock::now();
  auto out = r.go();
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The phase is the first unfinished one in the journal, and the 1.5 s deadline is printed as
  // whole seconds, cut down to 1.
  EXPECT_EQ(out.finalState,
            YorvLibraryState::failed(YorvLibraryPhase::migrations,
                                     "deadline after 1 s: library setup did not finish, and was stopped"));
  // Well below the script's 30 s sleep, so passing means the script was stopped and not waited
  // for.
  EXPECT_LT(took, 10);
  EXPECT_FALSE(testsupport::exists(r.home.appHome() + "/run/init.pid"));
}

TEST(LibraryInitRun, AScriptThatCannotStart) {
  ScriptRun r("exit 0\n");
  // Nothing exists at this path, so no script runs: there is no phase to blame and no output to
  // show.
  r.request.python = r.home.home() + "/no-python";
  auto out = r.go();
  ASSERT_EQ(out.finalState.kind(), YorvLibraryState::Kind::failed);
  EXPECT_EQ(out.finalState.phase(), std::nullopt);
  EXPECT_EQ(out.finalState.reason()->rfind("could not start library setup: ", 0), 0u) << *out.finalState.reason();
  EXPECT_EQ(out.logTail, "");
}

TEST(LibraryInitRun, AnExitThatCannotBeLearnedIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself, so its status is lost.
  ScriptRun r("echo 'schema_version=041'\nexit 0\n");
  // The old handler is saved and restored right after the run, because tests that follow need to
  // collect their own children.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &saved);
  auto out = r.go();
  ::sigaction(SIGCHLD, &saved, nullptr);
  // The script printed a valid version and exited 0, but without a known exit status that line
  // must not make the library ready.
  ASSERT_EQ(out.finalState.kind(), YorvLibraryState::Kind::failed);
  EXPECT_NE(out.finalState.reason()->find("could not learn how library_init.py ended"), std::string::npos)
      << *out.finalState.reason();
}

// ---------------------------------------------------------------- recorded schema

namespace {

// Wraps the target fields in a journal that is otherwise complete, so a refusal comes from the
// fields under test.
std::string target(const std::string& fields) {
  return journal(kAllDone, R"(, "schema_version": "041", "version": 1, "target": {)" + fields + "}");
}

// The port is inserted as raw JSON: the default carries its own quotes to form a string, while
// 5432 becomes a number.
std::string goodTarget(const std::string& dataDir, const std::string& port = "\"ephemeral\"",
                       const std::string& host = "127.0.0.1") {
  return R"("host": ")" + host + R"(", "port": )" + port +
         R"(, "db_name": "vesk_viraro", "db_user": "vesk", "system_identifier": "7312", "data_directory": ")" +
         dataDir + "\"";
}

}  // namespace

TEST(LibraryInitRecorded, OnlyThisAppHomesCluster) {
  librarytest::Home home;
  const std::string db = home.appHome() + "/db";
  testsupport::makeDirs(db);
  // Writes the journal and reads it back at once, so each check sees just its own text.
  auto with = [&](const std::string& text) {
    librarytest::writeFile(home.appHome() + "/init.json", text);
    return LibraryInit::recordedSchemaVersion(home.appHome());
  };
  EXPECT_EQ(LibraryInit::recordedSchemaVersion(home.appHome()), std::nullopt);
  EXPECT_EQ(with(target(goodTarget(db))), (LibraryInit::RecordedSchema{41, "7312", db}));
  // The folder is compared after resolving the path, but the returned record keeps the spelling
  // from the journal.
  EXPECT_EQ(with(target(goodTarget(home.appHome() + "/run/../db", "5432"))),
            (LibraryInit::RecordedSchema{41, "7312", home.appHome() + "/run/../db"}));
  ::symlink(db.c_str(), (home.home() + "/db-link").c_str());
  // A link to the right folder is accepted too, and 65535 is the highest valid port.
  EXPECT_TRUE(with(target(goodTarget(home.home() + "/db-link", "65535"))));

  // Apart from the last, each text departs from the accepted one in a single point: an extra key,
  // a host name in place of the address, a port of 0, 65536 or 5432.5, another data folder, or
  // journal version 2. The last one has finished only the role phase.
  for (const std::string& bad :
       {target(goodTarget(db) + R"(, "extra": 1)"), target(goodTarget(db, "\"ephemeral\"", "localhost")),
        target(goodTarget(db, "0")), target(goodTarget(db, "65536")), target(goodTarget(db, "5432.5")),
        target(goodTarget(home.home() + "/other-db")),
        journal(kAllDone, R"(, "schema_version": "041", "version": 2, "target": {)" + goodTarget(db) + "}"),
        journal(R"("role": {"state": "done"})", R"(, "schema_version": "041", "target": {)" + goodTarget(db) + "}")})
    EXPECT_EQ(with(bad), std::nullopt) << bad;

  // A symbolic link in place of the journal is not followed.
  const std::string real = home.home() + "/real-init.json";
  // This content is accepted when it sits in init.json itself, so the refusal below can only come
  // from the link.
  librarytest::writeFile(real, target(goodTarget(db)));
  ::unlink((home.appHome() + "/init.json").c_str());
  ::symlink(real.c_str(), (home.appHome() + "/init.json").c_str());
  EXPECT_EQ(LibraryInit::recordedSchemaVersion(home.appHome()), std::nullopt);
}

TEST(LibraryInitRecorded, UnderstoodSchemaVersion) {
  testsupport::ScratchDir d;
  EXPECT_EQ(LibraryInit::understoodSchemaVersion(d.path() + "/missing"), std::nullopt);
  // The folder exists but holds no migration yet, which gives no version rather than 0.
  EXPECT_EQ(LibraryInit::understoodSchemaVersion(d.path()), std::nullopt);
  // Only 036 and 041 qualify, and the higher one wins. 36_x.sql has two digits, and 099_notes.txt
  // would give 99 if its extension were ignored.
  for (const char* name : {"036_views.sql", "36_x.sql", "README.sql", "099_notes.txt", "041_add.sql"})
    librarytest::writeFile(d.path() + "/" + name, "");
  EXPECT_EQ(LibraryInit::understoodSchemaVersion(d.path()), 41);
}

// ---------------------------------------------------------------- live initializer

TEST(LibraryInitPid, LiveInitializerChecksTheRecordedProcess) {
  librarytest::Home home;
  // A real process is needed, because its start time and executable path are looked up in the
  // system.
  auto child = helper::Spawn::run("/bin/sleep", {"30"}, {{"PATH", "/bin"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid;
  // Let the child reach its program.
  for (int i = 0; i < 100 && procid::PostmasterIdentity::executablePath(pid) != platform::realPath("/bin/sleep"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto probe = procid::ProcessProbe::system();
  const auto start = *probe.startTime(pid);
  const std::string exe = platform::realPath("/bin/sleep").value();
  const std::string file = home.appHome() + "/run/init.pid";

  // Pid, start time and executable all match here; the records that follow change one of them at a
  // time.
  ASSERT_TRUE(LibraryInit::writePIDFile({pid, start, exe}, home.appHome()));
  EXPECT_EQ(testsupport::modeOf(file), 0600u);
  EXPECT_EQ(LibraryInit::liveInitializer(home.appHome()), pid);

  ASSERT_TRUE(LibraryInit::writePIDFile({pid, start, "/usr/bin/python3"}, home.appHome()));
  EXPECT_EQ(LibraryInit::liveInitializer(home.appHome()), std::nullopt) << "another program under that pid";
  // The pid and program are right but the start time is an hour off, as when the system has given
  // the number to a later process.
  ASSERT_TRUE(LibraryInit::writePIDFile({pid, start - 3600, exe}, home.appHome()));
  EXPECT_EQ(LibraryInit::liveInitializer(home.appHome()), std::nullopt) << "a reused pid";
  // Incomplete or impossible records. Pids of 0 and below must be refused because kill treats them
  // as process groups, not as one process.
  for (const std::string& text : {std::to_string(pid) + "\n", std::string("0\n1\n/bin/sleep\n"),
                                  std::string("-5\n1\n/bin/sleep\n"), std::string("abc\n")}) {
    librarytest::writeFile(file, text);
    EXPECT_EQ(LibraryInit::liveInitializer(home.appHome()), std::nullopt) << text;
  }

  // Ended but not reaped: a zombie is not a running setup.
  ASSERT_TRUE(LibraryInit::writePIDFile({pid, start, exe}, home.appHome()));
  ::kill(pid, SIGKILL);
  // Waits up to 200 * 10 ms = 2 s for the kill to take effect.
  for (int i = 0; i < 200 && !platform::processGoneOrZombie(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LibraryInit::liveInitializer(home.appHome()), std::nullopt);
  // Reaped after the check, since a zombie keeps its pid only until its parent collects it.
  helper::Spawn::reap(pid, 5);
  ::unlink(file.c_str());
  EXPECT_EQ(LibraryInit::liveInitializer(home.appHome()), std::nullopt);
}
