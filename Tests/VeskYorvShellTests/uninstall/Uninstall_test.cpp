// The three removal modes against the fake helper: refusals, stops and their
// exit codes, the holds they release, the export's copy and EXPORT.txt.
#include "uninstall/Uninstall.hpp"

#include "helperclient/UpdateSeam.hpp"
#include "log/AppLog.hpp"
#include "product/AppHomePath.hpp"
#include "registration/BackgroundItemService.hpp"
#include "support/FakeHelper.hpp"

#include "Files.hpp"
#include "TestScratch.hpp"
#include "YorvBackup.hpp"
#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvNames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace shell;
using shelltest::FakeHelper;
using shelltest::lines;
namespace fs = std::filesystem;

namespace {

// Every request answered ok with a held status; the helper never exits, so a
// stop is never confirmed.
const char* kAlwaysHeld = R"([{"ok": true, "phase": "held-for-update"}])";

// The scripted helper never exits, so a run that stops it waits out these limits in full. Small
// values keep those tests short. A Mode built without them uses the seam's defaults, which suits
// runs that refuse before any stop, or whose helper does exit.
UpdateSeam::Timings shortTimings() {
  UpdateSeam::Timings t;
  t.shutdown = 1.0;
  t.watch = 0.3;
  return t;
}

// A background item whose removal always reports an error, while the state it leaves behind is
// chosen by the test. This separates the two things a caller can judge by: the error text and the
// status read afterwards. It starts at 1. A row passing 1 ends as still registered, and one
// passing 7 ends as not confirmed gone.
class ScriptedItems : public BackgroundItemService {
 public:
  explicit ScriptedItems(std::int64_t after) : after_(after) {}
  // The raw value is read at each call, so a caller that asks again after unregister() sees the
  // new state.
  AgentStatus status() override { return {raw, true}; }
  std::optional<std::string> registerItem() override { return std::nullopt; }
  // The state changes before the error is returned, so the caller gets a failure text and a fresh
  // status together. The text is expected back in parentheses at the end of the "still registered"
  // message.
  std::optional<std::string> unregister() override {
    raw = after_;
    return std::string("DisableUnitFiles: access denied");
  }
  std::optional<std::string> retarget(const std::string&) override { return std::nullopt; }
  std::int64_t raw = 1;

 private:
  std::int64_t after_;
};

// Stands in for the removal of the client integrations and records what it was asked, so that no
// client configuration is edited. Mode holds it by shared pointer and hands the same object to the
// run, which lets a test read the records afterwards.
class Remover : public MCPUninstallPort {
 public:
  MCPRegistrationResult refresh() override { return {}; }
  MCPRegistrationResult remove(yorv::YorvMCPClient c) override {
    removed.push_back(c);
    MCPRegistrationResult r;
    r.headline = "Removed";
    // False only for codex, and only once a test has set codexStranded. The credential is reported
    // revoked in that case too, so the stop that follows comes from the configuration entry alone.
    r.configurationRemoved = c != yorv::YorvMCPClient::codex || !codexStranded;
    r.credentialRevoked = true;
    return r;
  }
  MCPBackups::Prune prune(const std::string& config, int keeping) override {
    // Path and count are joined into one string, so a single comparison covers both: a path
    // followed by " 0" means that none of its backups were to be kept.
    pruned.push_back(config + " " + std::to_string(keeping));
    return {};
  }
  bool codexStranded = false;
  std::vector<yorv::YorvMCPClient> removed;
  std::vector<std::string> pruned;
};

// One scripted helper, one scratch home holding a small library and a bundle, and the captured
// output of the runs made in it. The constructor redirects the app home for the whole process and
// the destructor undoes it, so only one Mode may be alive at a time. Tests that need several build
// each in its own scope.
struct Mode {
  explicit Mode(const std::string& script = kAlwaysHeld, UpdateSeam::Timings timings = {})
      : fake(script), seam(std::make_shared<UpdateSeam>(timings)) {
    // This comes before the first file is written and before a run can look up the app home. The
    // fake is already built here because it is declared first among the members, and appHome()
    // depends on it.
    AppHomePath::useRootForTesting(appHome());
    fs::create_directories(appHome() + "/data");
    std::ofstream(appHome() + "/data/library.db") << std::string(10000, 'x');
    // An output stream makes no folders, so Contents/MacOS must already exist from the fake.
    // Without this executable an uninstall is refused at once, which one row of the stops test
    // uses.
    std::ofstream(bundle() + "/Contents/MacOS/VeskYorvShell") << "#!/bin/sh\n";
  }
  // The body runs before the members are destroyed, so the override is lifted while the fake and
  // its folders still exist.
  ~Mode() {
    AppHomePath::useRootForTesting(std::nullopt);
    // The modes silence the shell log for the rest of their process; the
    // other tests of this process log again.
    AppLog::resume();
  }

  std::string home() const { return fake.home().home(); }
  std::string appHome() const { return fake.home().appHome(); }
  std::string bundle() const { return home() + "/Fake.app"; }

  // Runs one command line as the program would and returns its exit code. The output and error
  // texts start empty at each call, but `left` and the fake's requests are not reset here, so a
  // test that runs twice in one Mode sees what both added. The client is new each time while the
  // seam is shared, which lets a test check for a leftover hold after the run.
  int run(const std::vector<std::string>& arguments, std::shared_ptr<BackgroundItemService> items = nullptr,
          bool inApp = false) {
    out.clear();
    err.clear();
    // With an item the client works through that background service. Without one it is built with
    // noManager, and the report then reads "not found -> missing" for the background item.
    std::unique_ptr<HelperClient> client =
        items ? std::make_unique<HelperClient>(items, fake.target())
              : std::make_unique<HelperClient>(HelperClient::noManager, fake.target());
    Uninstall::Ports p;
    p.standardOutput = [&](const std::string& t) { out += t; };
    p.standardError = [&](const std::string& t) { err += t; };
    p.leftBehind = [&](const std::string& t) { left.push_back(t); };
    p.agentClients = remover;  // nothing: the build's own remover
    p.bundlePath = bundle();
    p.executableName = "VeskYorvShell";
    p.home = home();
    // A fixed clock makes the export folder's name predictable, so a test can spell it out in
    // full.
    p.now = [] { return std::int64_t{1797115898}; };  // 2026-12-12T22:51:38Z
    p.updateSeam = seam;
    return inApp ? Uninstall::runInApp(arguments, *client, p) : Uninstall::run(arguments, *client, p);
  }

  // The expected size is taken with the function under test instead of being written down, because
  // allocated bytes depend on the file system. Call it only once the library's files are in place,
  // since a later file can change the number.
  std::int64_t measured() const { return Uninstall::measureResult(appHome(), {}).value().bytes; }
  // Only the end of the line is anchored: the text may be the tail of a longer line. Checks that
  // need the start of a line look for the preceding newline themselves.
  bool has(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }

  FakeHelper fake;
  std::shared_ptr<UpdateSeam> seam;
  std::shared_ptr<Remover> remover = std::make_shared<Remover>();
  std::string out, err;
  std::vector<std::string> left;
};

// Everything below `root`, as relative paths (links not followed).
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  // The iterator's order is unspecified, so the names go into a set and compare the same on every
  // run. A root that does not exist throws.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

}  // namespace

// Both command lines leave the export unsettled. In the second, the word after --export is another
// option, so it does not count as a directory and the run is refused just like the bare
// --uninstall.
TEST(UninstallTest, WithoutAnExportTakenOrDeclinedNothingIsRemovedAndTheTwoCommandsArePrinted) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--uninstall"},
                                                                {"--uninstall", "--export", "--keep-app"}}) {
    // The default timings are fine here: the refusal comes before the first request, so no stop is
    // waited for.
    Mode m;
    EXPECT_EQ(m.run(args), 2);
    const std::string c = "    \"" + m.bundle() + "/Contents/MacOS/VeskYorvShell\" ";
    EXPECT_TRUE(m.has(c + "--uninstall --export <directory>")) << m.out;
    EXPECT_TRUE(m.has(c + "--uninstall --skip-export")) << m.out;
    EXPECT_EQ(m.err, "REFUSED: no export taken and none declined \u2014 nothing was removed\n");
    EXPECT_TRUE(m.fake.requests().empty());
    EXPECT_TRUE(m.remover->removed.empty());
    EXPECT_TRUE(fs::exists(m.bundle() + "/Contents/MacOS/VeskYorvShell"));
    // A refused run leaves no log file behind either.
    EXPECT_FALSE(fs::exists(m.appHome() + "/logs/shell.log"));
  }
}

// Each row puts one obstacle in the way, and the rows follow the order in which a run meets them:
// the bundle check, the integrations, the background item, the measurement. The "Already done"
// line grows accordingly, from nothing, to the integrations, to the secrets, to the unregistered
// item.
TEST(UninstallTest, EachStopSaysWhatIsAlreadyDoneAndLeavesTheAppInstalled) {
  const std::string first =
      "Already done: Claude Code and Codex integration removal attempted, credentials revoked where the helper could";
  const std::string second = "; semantic-indexing consent and OpenAI key removal attempted (see above)";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    // Runs after the Mode is built and before the uninstall, since the paths it changes exist only
    // then.
    std::function<void(Mode&)> arrange;
    std::shared_ptr<ScriptedItems> items;
    int code;
    // Only the start is compared, because some messages go on with scratch paths that differ from
    // run to run.
    std::string errStart;
    std::string done;  // the "Already done:" line, or empty
    bool releaseReaches = true;  // a background item in an unknown state lets no request through
  };
  std::vector<Row> rows = {
      {"no bundle executable", {"--uninstall", "--skip-export"},
       [](Mode& m) { fs::remove(m.bundle() + "/Contents/MacOS/VeskYorvShell"); }, nullptr, 2,
       "REFUSED: /", ""},
      {"codex still names the app", {"--uninstall", "--skip-export"},
       [](Mode& m) { m.remover->codexStranded = true; }, nullptr, 5,
       "STOPPED PART-WAY: an integration still names this app (codex), so the bundle was kept.", first + "."},
      {"item still on", {"--uninstall", "--skip-export"}, [](Mode&) {}, std::make_shared<ScriptedItems>(1), 5,
       "STOPPED PART-WAY: the background item is still registered after unregister() \u2014 stopping before the "
       "bundle is removed, because removing the app would strand a systemd job pointing at a path that no longer "
       "exists (DisableUnitFiles: access denied)",
       first + second + "."},
      {"item state unknown", {"--uninstall", "--skip-export"}, [](Mode&) {}, std::make_shared<ScriptedItems>(7), 5,
       "STOPPED PART-WAY: the background item is not confirmed gone after unregister()", first + second + ".", false},
      {"kept app, library gone", {"--uninstall", "--skip-export", "--keep-app"},
       [](Mode& m) {
         // The configuration points to a folder that was never made. The measurement is the first
         // step to notice, and by then the item is already unregistered, so the run ends with 5
         // and not with a plain refusal.
         yorv::YorvLibraryConfig config;
         config.managedRoot = m.home() + "/gone";
         config.recordedAt = "2026-01-01T00:00:00Z";
         std::ofstream(m.appHome() + "/library.json") << yorv::YorvCoder::encode(config);
       },
       nullptr, 5, "STOPPED PART-WAY: the library could not be measured: there is nothing at ",
       first + second + "; background item unregistered."},
  };
  for (auto& r : rows) {
    Mode m(kAlwaysHeld, shortTimings());
    r.arrange(m);
    EXPECT_EQ(m.run(r.args, r.items), r.code) << r.name << "\n" << m.out << m.err;
    EXPECT_TRUE(m.err.starts_with(r.errStart)) << r.name << "\n" << m.err;
    // Code 5 means that something was already done, so the error has exactly three lines: the
    // reason, what is done, and what to do next. Code 2 means that nothing was touched, and that
    // row has no such lines.
    if (r.code == 5) {
      auto l = lines(m.err);
      // An assertion and not an expectation, because the lines below index into the vector. A
      // failure here ends the whole test, so the remaining rows do not run.
      ASSERT_EQ(l.size(), 3u) << m.err;
      EXPECT_EQ(l[1], r.done) << r.name;
      EXPECT_EQ(l[2], "The app is still installed. Fix the reason above and run uninstall again.");
    }
    // The helper's file is checked and not the main executable, because the first row deletes the
    // latter itself.
    EXPECT_TRUE(fs::exists(m.bundle() + "/Contents/MacOS/vesk-yorv-helper")) << r.name;
    auto asked = m.fake.requests();
    const bool secretsSent = std::find(asked.begin(), asked.end(), "provider.clear") != asked.end();
    // The secrets are cleared after the integrations. An empty "done" line (refused) and the
    // integrations-only line (codex) must therefore come without provider.clear, and the three
    // longer ones with it.
    EXPECT_EQ(secretsSent, !r.done.empty() && r.done != first + ".") << r.name;
    // Every stop or refusal gives the library back: the hold it placed is released.
    const bool held = std::find(asked.begin(), asked.end(), "prepare.update") != asked.end();
    // Both sides must agree: no release without a hold, and no hold without its release. The
    // unknown-state row is the exception, where a hold request must not be followed by a release
    // request.
    EXPECT_EQ(held && r.releaseReaches, std::find(asked.begin(), asked.end(), "update.release") != asked.end())
        << r.name;
    // The hold inside this process ends even when the release could not be sent, as in the
    // unknown-state row. Otherwise the seam would go on reporting an update in flight.
    EXPECT_FALSE(m.seam->inFlight().has_value()) << r.name;
  }
}

// The helper answers but never confirms its exit, and the removal still succeeds with 0. An
// unconfirmed stop does not keep the bundle from going in this mode.
TEST(UninstallTest, RemovingTheAppPrunesBackupsMeasuresTheLibraryAndReleasesNothing) {
  Mode m(kAlwaysHeld, shortTimings());
  ::setenv("CLAUDE_CONFIG_DIR", (m.home() + "/claude").c_str(), 1);
  // CLAUDE_CONFIG_DIR moves that client's configuration file, which shows in the first pruned path
  // below. The variable belongs to the whole process, so it is unset right after the run, before
  // the checks.
  EXPECT_EQ(m.run({"--uninstall", "--skip-export"}), 0) << m.out << m.err;
  ::unsetenv("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(m.err, "");
  EXPECT_FALSE(fs::exists(m.bundle()));
  EXPECT_TRUE(m.has("removed      " + m.bundle()));
  EXPECT_TRUE(m.has("mcp          claude-code: removed"));
  // Both files are pruned down to zero backups, in this order: the first in the folder named by
  // the variable, the second under the home.
  EXPECT_EQ(m.remover->pruned, (std::vector<std::string>{m.home() + "/claude/.claude.json 0",
                                                          m.home() + "/.codex/config.toml 0"}));
  // Measuring after the run works because the library stays; the result must equal the size
  // printed during it.
  const auto n = std::to_string(m.measured());
  EXPECT_TRUE(m.has("library size " + n + " bytes"));
  EXPECT_TRUE(m.has("The library was NOT removed. It is " + n + " bytes at:"));
  EXPECT_TRUE(m.has("This app is gone, so the command that removes the library is gone with it."));
  auto asked = m.fake.requests();
  // Once the bundle is gone the hold is not given back, unlike in the --keep-app run, whose last
  // request is the release.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "update.release"), 0);
  EXPECT_TRUE(fs::exists(m.appHome() + "/data/library.db"));
}

TEST(UninstallTest, KeepingTheAppPrintsTheRemovalCommandWithTheMeasuredSizeAndReleasesTheHold) {
  Mode m(kAlwaysHeld, shortTimings());
  EXPECT_EQ(m.run({"--uninstall", "--skip-export", "--keep-app"}), 0) << m.err;
  auto l = lines(m.out);
  // Without four lines, the iterator arithmetic below would step in front of the vector's start.
  ASSERT_GE(l.size(), 4u);
  const auto n = std::to_string(m.measured());
  // The last four lines are compared exactly because they form a command to copy. It repeats the
  // path for --typed and carries the size just measured, the two confirmations that
  // --remove-library demands.
  EXPECT_EQ(std::vector<std::string>(l.end() - 4, l.end()),
            (std::vector<std::string>{"Remove it with a separate, explicit step:",
                                      "    " + m.bundle() + "/Contents/MacOS/VeskYorvShell --remove-library \\",
                                      "        --path " + m.appHome() + " --typed " + m.appHome() + " \\",
                                      "        --confirm-bytes " + n + " --skip-export"}));
  EXPECT_TRUE(m.has("app          kept (--keep-app)"));
  EXPECT_TRUE(m.has("background   not found -> missing"));
  // The fake answers and stays alive, so the report has to name its process and say that the stop
  // is unconfirmed. The exit code is still 0.
  EXPECT_TRUE(m.has("runtime      could not be confirmed stopped: the helper (pid " + std::to_string(m.fake.pid()) +
                    ") did not confirm its exit and is still running (the helper answered but is still running), so "
                    "nothing may replace the bundle yet"));
  EXPECT_TRUE(fs::exists(m.bundle()));
  auto asked = m.fake.requests();
  // The release must be the last request of the run: whatever needs the library held has to come
  // before it.
  EXPECT_EQ(asked.back(), "update.release");
  EXPECT_FALSE(m.seam->inFlight().has_value());
}

// Missing or unreadable --path and --confirm-bytes values are refused before the helper is
// contacted. A missing --typed, an unsettled export and a wrong size are refused only after the
// hold and the measurement, so those refusals must give the hold back.
TEST(UninstallTest, RemovalRefusalsComeInOrderAndGiveTheHoldBack) {
  struct Row {
    std::vector<std::string> args;  // after --remove-library; "N" is the measured size
    std::string err;
    bool held;  // the helper was asked to hold (and so to release)
  };
  const std::string typedNeeded =
      "REFUSED: --remove-library needs --typed <the same path again>. It is a second, independent spelling of what is "
      "about to be deleted; it used to default to --path, which made the confirmation compare an argument with "
      "itself.\n";
  // In the first row the word after --path is an option, so there is no path. "12a" is not
  // accepted as 12, and twenty nines exceed a signed 64-bit integer, whose maximum is about 9.2 *
  // 10^18; both read as a missing size. "-5" does parse, gets past that check, and fails later
  // against the measured size.
  const std::vector<Row> rows = {
      {{"--path", "--confirm-bytes", "1"}, "REFUSED: --remove-library needs --path <the library to remove>\n", false},
      {{"--path", "P", "--confirm-bytes", "12a"},
       "REFUSED: --remove-library needs --confirm-bytes <the size this app measured>\n", false},
      {{"--path", "P", "--confirm-bytes", "99999999999999999999"},
       "REFUSED: --remove-library needs --confirm-bytes <the size this app measured>\n", false},
      {{"--path", "P", "--confirm-bytes", "N", "--skip-export"}, typedNeeded, true},
      {{"--path", "P", "--confirm-bytes", "N", "--typed", "P"}, "", true},  // no export settled: the check refuses
      {{"--path", "P", "--confirm-bytes", "-5", "--typed", "P", "--skip-export"}, "", true},  // size mismatch
  };
  for (const auto& r : rows) {
    Mode m(kAlwaysHeld, shortTimings());
    std::vector<std::string> args{"--remove-library"};
    // The placeholders are replaced here because path and size are known only once the Mode
    // exists. Only a whole argument equal to "P" or "N" is replaced.
    for (auto a : r.args) args.push_back(a == "P" ? m.appHome() : a == "N" ? std::to_string(m.measured()) : a);
    EXPECT_EQ(m.run(args), 2) << m.out;
    if (!r.err.empty()) EXPECT_EQ(m.err, r.err);
    else EXPECT_TRUE(m.err.starts_with("REFUSED: ")) << m.err;
    // An early refusal prints just the note about the log, which shows that nothing was measured.
    // A late one has printed the measurement and ends with the release.
    if (!r.held) {
      EXPECT_EQ(m.out, "(this run is not logged \u2014 the log lives inside the library it is about to remove)\n");
      EXPECT_TRUE(m.fake.requests().empty());
    } else {
      EXPECT_NE(m.out.find("measured     "), std::string::npos);
      EXPECT_EQ(m.fake.requests().back(), "update.release");
    }
    EXPECT_TRUE(fs::exists(m.appHome() + "/data/library.db"));
  }
}

// The helper never confirms its stop here, so the decision rests on what is found in the app home:
// the process named in db/postmaster.pid and the lock on run/helper.lock. Either one refuses the
// removal; leftovers of both do not.
TEST(UninstallTest, WithoutTheHelpersWordTheLibraryIsRemovedOnlyWhenNothingRunsThere) {
  // Called inside the call to run(), after a block has created its files, so that the size passed
  // along matches what the run will measure.
  auto removeArgs = [](Mode& m) {
    const std::string n = std::to_string(m.measured());
    return std::vector<std::string>{"--remove-library", "--path", m.appHome(), "--typed", m.appHome(),
                                    "--confirm-bytes", n, "--skip-export"};
  };
  const std::string refusal =
      "REFUSED: the library's services could not be confirmed stopped, so nothing was removed: ";
  {  // a live server named by postmaster.pid
    Mode m(kAlwaysHeld, shortTimings());
    fs::create_directories(m.appHome() + "/db");
    // The first line of the file is the process id. The test's own is used because it is certain
    // to be alive. The temporary stream closes at the end of the statement, so the content is on
    // disk before the run.
    std::ofstream(m.appHome() + "/db/postmaster.pid")
        << ::getpid() << "\n" << m.appHome() << "/db\n1796944298\n5432\n";
    EXPECT_EQ(m.run(removeArgs(m)), 2);
    EXPECT_EQ(m.err, refusal + m.appHome() + "/db/postmaster.pid names the live process " +
                         std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(fs::exists(m.appHome() + "/data/library.db"));
    EXPECT_EQ(m.fake.requests().back(), "update.release");
  }
  {  // a helper holding its lock on the app home
    Mode m(kAlwaysHeld, shortTimings());
    fs::create_directories(m.appHome() + "/run");
    // An flock lock belongs to the open file description and not to the process. A second open of
    // the same file in this process therefore conflicts with this one, which lets the test play
    // the helper. The descriptor must stay open until the run has ended.
    int fd = ::open((m.appHome() + "/run/helper.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(m.run(removeArgs(m)), 2);
    EXPECT_EQ(m.err, refusal + "a helper still holds " + m.appHome() + "/run/helper.lock\n");
    ::close(fd);
    EXPECT_TRUE(fs::exists(m.appHome() + "/data/library.db"));
  }
  {  // nothing runs: a stale postmaster.pid and a free lock
    // The mere existence of the two files must not block a removal: the lock file is there but
    // unlocked, and the process id is above the highest one Linux hands out, so it cannot be
    // alive.
    Mode m(kAlwaysHeld, shortTimings());
    fs::create_directories(m.appHome() + "/db");
    fs::create_directories(m.appHome() + "/run");
    std::ofstream(m.appHome() + "/run/helper.lock") << "";
    std::ofstream(m.appHome() + "/db/postmaster.pid") << "999999999\n" << m.appHome() << "/db\n1796944298\n";
    // A link inside the library leads to a folder outside it. The removal has to delete the link
    // itself; following it would delete the file checked below.
    fs::create_directories(m.home() + "/outside");
    std::ofstream(m.home() + "/outside/kept") << "k";
    fs::create_symlink(m.home() + "/outside", m.appHome() + "/data/link");
    EXPECT_EQ(m.run(removeArgs(m)), 0) << m.err;
    EXPECT_TRUE(m.has("removed      " + m.appHome()));
    EXPECT_FALSE(fs::exists(m.appHome()));
    EXPECT_TRUE(fs::exists(m.home() + "/outside/kept"));
    // After a successful removal no release is sent, in contrast to the refused one above.
    auto asked = m.fake.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "update.release"), 0);
  }
}

// Each destination fails for its own reason: it lies inside the library, it is relative, or it is
// in a cloud-synced folder. --uninstall stands on the same command line, and the refusal leaves
// the helper unasked.
TEST(UninstallTest, ExportRefusalsComeBeforeAnyHold) {
  Mode m;
  fs::create_directories(m.home() + "/Library/CloudStorage/Drive");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {m.appHome() + "/data", "the export destination " + m.appHome() + "/data is inside the library"},
      {"relative/dir", "the export destination must be an absolute path, got relative/dir"},
      {m.home() + "/Library/CloudStorage/Drive", m.home() + "/Library/CloudStorage/Drive is synced to the cloud"},
  };
  for (const auto& [dest, start] : rows) {
    EXPECT_EQ(m.run({"--export-library", dest, "--uninstall"}), 2);
    EXPECT_TRUE(m.err.starts_with("REFUSED: " + start)) << m.err;
  }
  // Checked once after the loop, this covers the three runs together, since they share one fake.
  EXPECT_TRUE(m.fake.requests().empty());
  // The next word is an option, so there is no destination. The answer is about the export,
  // although --remove-library is also on the line.
  EXPECT_EQ(m.run({"--export-library", "--remove-library"}), 2);
  EXPECT_EQ(m.err, "REFUSED: --export-library needs a destination directory\n");
  EXPECT_EQ(m.out, "");
}

TEST(UninstallTest, AnExportCopiesTheLibraryWithoutRunOrDerivedFoldersAndDescribesItself) {
  // The first answer grants the hold and the second ends the helper, so this stop is confirmed and
  // the default timings cost no waiting.
  Mode m(R"([{"ok": true, "phase": "held-for-update"}, {"exit": true}])");
  const std::string a = m.appHome();
  // Of these folders only db belongs in the copy. run holds the control socket and locks, while
  // rollback and models can be made again.
  for (const char* d : {"run", "rollback/db", "models", "db"}) fs::create_directories(a + "/" + d);
  std::ofstream(a + "/run/helper.lock") << "";
  std::ofstream(a + "/rollback/db/PG_VERSION") << "15\n";
  std::ofstream(a + "/models/model.bin") << "m";
  std::ofstream(a + "/db/PG_VERSION") << "15\n";
  std::ofstream(a + "/.hidden") << "h";
  // The target is relative, so the link still works inside the copy, provided it is copied as a
  // link with its text unchanged.
  fs::create_symlink("db/PG_VERSION", a + "/current");
  const std::string dest = m.home() + "/exports";
  fs::create_directories(dest);
  EXPECT_EQ(m.run({"--export-library", dest}), 0) << m.err;
  const std::string folder = dest + "/vesk-yorv-export-2026-12-12T225138Z";
  EXPECT_TRUE(m.has("exported     " + folder)) << m.out;
  EXPECT_EQ(fs::read_symlink(folder + "/current"), "db/PG_VERSION");
  EXPECT_TRUE(fs::exists(folder + "/.hidden"));
  EXPECT_TRUE(fs::exists(folder + "/data/library.db"));
  for (const char* gone : {"run", "rollback", "models"}) EXPECT_FALSE(fs::exists(folder + "/" + gone)) << gone;
  // The mask makes this an exact check: full access for the owner, and none for the group or
  // others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto l = lines(testsupport::readFile(folder + "/EXPORT.txt"));
  // The checks below index up to l[10], so a shorter file must end the test here.
  ASSERT_EQ(l.size(), 14u);
  EXPECT_EQ(l[1], "taken       2026-12-12T225138Z");
  EXPECT_EQ(l[2], "source      " + a);
  EXPECT_EQ(l[3], "source-of   this app's data root (no library.json yet)");
  // The source is measured with the default options, which skip derived folders as the copy did,
  // so the two numbers agree.
  EXPECT_EQ(l[5], "bytes       " + std::to_string(Uninstall::measureResult(a, {}).value().bytes) +
                      " (of what was copied)");
  EXPECT_EQ(l[6], "derived     skipped by default");
  EXPECT_EQ(l[8],
            "skipped     models/ (the downloaded language model, fetched again on first use \u2014 --include-derived "
            "takes it), rollback/ (a full clone of db/, reproducible \u2014 --include-derived takes it), run/ "
            "(control socket and locks)");
  EXPECT_EQ(l[10], "Restore by copying this directory back over the app's data root");
  EXPECT_EQ(m.fake.requests(), (std::vector<std::string>{"prepare.update", "shutdown"}));

  // The same second again: the folder exists, and the copy stops at its first file.
  auto again = Uninstall::copyLibrary(a, folder, {});
  ASSERT_FALSE(again.has_value());
  // Existing files are not overwritten. The error names the path in the destination and not the
  // one in the source; .hidden comes first because a dot sorts ahead of the letters in current,
  // data and db.
  EXPECT_EQ(again.error(), folder + "/.hidden: File exists");
}

// Links count as neither bytes nor files, derived folders are left out unless asked for, and a
// path that cannot be measured gives an error and not a zero.
TEST(UninstallTest, AMeasurementCountsAllocatedBytesOfFilesOnlyAndSkipsExcludedSubtrees) {
  shelltest::ScratchHome scratch;
  const std::string root = scratch.home() + "/lib";
  fs::create_directories(root + "/links");
  // One link leads to a file with content and the other to a full folder, so following either
  // would make the counts below differ from zero.
  fs::create_symlink("/etc/passwd", root + "/links/a");
  fs::create_symlink("/etc", root + "/links/b");
  auto onlyLinks = Uninstall::measureResult(root, {});
  ASSERT_TRUE(onlyLinks.has_value());
  EXPECT_EQ(onlyLinks->bytes, 0);
  EXPECT_EQ(onlyLinks->files, 0);
  fs::create_directories(root + "/exports/x");
  // Without the exclusion this file would count, as the later call with {true} shows. That call
  // checks only for more than zero, because the allocated size varies with the file system.
  std::ofstream(root + "/exports/x/dump") << std::string(9000, 'd');
  auto skipped = Uninstall::measureResult(root, {});
  EXPECT_EQ(skipped->bytes, 0);
  EXPECT_EQ(skipped->excluded,
            std::vector<std::string>{"exports/ (migration dumps, reproducible \u2014 --include-derived takes it)"});
  EXPECT_GT(Uninstall::measureResult(root, {true})->bytes, 0);
  // A missing path and a plain file each get their own message. Reporting 0 bytes would make them
  // look like an empty library.
  EXPECT_EQ(Uninstall::measureResult(root + "/missing", {}).error(),
            "there is nothing at " + root + "/missing to measure \u2014 no size was taken");
  EXPECT_EQ(Uninstall::measureResult(root + "/exports/x/dump", {}).error(),
            root + "/exports/x/dump is not a directory \u2014 no size was taken");
}

TEST(UninstallTest, TheDefaultRemoverIsTheRegistrationModelAskingThisHelper) {
  Mode m(kAlwaysHeld, shortTimings());
  // With no remover given, the run uses its own, which sends its requests to this fake helper.
  m.remover = nullptr;
  fs::create_directories(m.home() + "/.local/share/Ombrel Wiki");
  EXPECT_EQ(m.run({"--uninstall", "--skip-export", "--keep-app"}), 0) << m.err;
  // Nothing configured, so nothing was touched; this helper answers every
  // revocation without saying what became of the credential.
  for (const auto& [client, file] : std::vector<std::pair<std::string, std::string>>{
           {"claude-code", m.home() + "/.claude.json"}, {"codex", m.home() + "/.codex/config.toml"}})
    EXPECT_TRUE(m.has("mcp          " + client + ": The credential could not be revoked \u2014 no reason given. Nothing in " +
                      file + " invokes this app's launcher, so it was left exactly as it was."))
        << m.out;
  EXPECT_TRUE(m.has("mcp          wiki: The wiki command could not be turned off \u2014 no reason given")) << m.out;
  // The model's instructions say it, with the reason, once.
  const std::string couldNot = "Ombrel Viraro could not check whether its Claude Code credential is still in your keyring";
  EXPECT_NE(m.out.find("\n" + couldNot + ": "), std::string::npos) << m.out;
  // Counts the occurrences. Moving one character on after each match keeps the search from finding
  // the same place again, so the loop ends.
  std::size_t said = 0;
  for (std::size_t at = 0; (at = m.out.find(couldNot, at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << m.out;
  // That is the macOS name for the store; the text here must speak of the keyring.
  EXPECT_EQ(m.out.find("login keychain"), std::string::npos) << m.out;
  EXPECT_TRUE(m.has("Uninstall is going ahead. If the item is there, nothing else on this computer accepts it."));
  EXPECT_TRUE(m.has("Your wiki copies in " + m.home() + "/.local/share/Ombrel Wiki are kept. They hold any edits you "
                    "have not pushed."));
  auto asked = m.fake.requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "mcp.status"), 1);
  // One revocation for each client and one for the wiki command, all three reported above.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "mcp.revoke"), 3);
  // The run must not create a configuration file where there was none.
  EXPECT_FALSE(fs::exists(m.home() + "/.claude.json"));
}

TEST(UninstallTest, TheExportStampIsUTCWithoutColons) {
  // The same instant as the fixed clock in Mode::run, so this is also the ending of the export
  // folder's name.
  EXPECT_EQ(Uninstall::stamp(1797115898), "2026-12-12T225138Z");
}

// The four cases are a repeated option, an option followed by another option, an option at the
// end, and an absent one. In the second the search stops at the first occurrence: the later "/b"
// is not used instead.
TEST(UninstallTest, OptionValuesAreTheFirstOccurrenceAndNeverAnotherOption) {
  using V = std::optional<std::string>;
  EXPECT_EQ(Uninstall::value("--export", {"--export", "/a", "--export", "/b"}), V("/a"));
  EXPECT_EQ(Uninstall::value("--export", {"--export", "--keep-app", "--export", "/b"}), V());
  EXPECT_EQ(Uninstall::value("--export", {"--export"}), V());
  EXPECT_EQ(Uninstall::value("--path", {"--export", "/a"}), V());
}

// Run from the app's window, the uninstall silences the shell's log for its
// run; when the app is still there afterwards it logs again, and when the app
// is gone it stays silent to the end.
TEST(UninstallTest, InTheAppTheLogSpeaksAgainOnlyWhenTheAppStays) {
  {
    Mode m;
    EXPECT_EQ(m.run({"--uninstall"}, nullptr, true), 2);
    // This has to be read while the Mode is alive, because its destructor resumes the log and
    // would hide a run that forgot to.
    EXPECT_FALSE(AppLog::suppressed());
    AppLog::write("after a refused uninstall");
    EXPECT_NE(testsupport::readFile(m.appHome() + "/logs/shell.log").find("after a refused uninstall\n"), std::string::npos);
  }
  {
    Mode m(kAlwaysHeld, shortTimings());
    ::setenv("CLAUDE_CONFIG_DIR", (m.home() + "/claude").c_str(), 1);
    EXPECT_EQ(m.run({"--uninstall", "--skip-export"}, nullptr, true), 0) << m.out << m.err;
    ::unsetenv("CLAUDE_CONFIG_DIR");
    // Checked inside the scope for the same reason: once the Mode is gone the log speaks again.
    EXPECT_TRUE(AppLog::suppressed());
  }
}

// The folders the app makes for itself outside the library go with it; what
// is in their place and not the app's own (a link, a folder holding the
// library, a key store still holding items) is named with why it stays, and
// nothing is reached through a link.
TEST(UninstallTest, TheAppsOwnFoldersGoAndWhatIsNotItsOwnStaysNamed) {
  const std::string id = yorv::YorvNames::bundleID();
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool linkedConfig, storeHoldsItem, libraryInCache;
  };
  // The second row combines three obstacles because each concerns a different folder. Only the
  // page engine's folder has none, so it alone goes in that row.
  const Row rows[] = {
      {"all the app's own", {"--uninstall", "--skip-export"}, false, false, false},
      {"a linked configuration folder, a store with an item, the library in the cache folder",
       {"--uninstall", "--skip-export"}, true, true, true},
      {"the app kept", {"--uninstall", "--skip-export", "--keep-app"}, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Mode m(kAlwaysHeld, shortTimings());
    const std::string data = m.home() + "/.local/share", config = m.home() + "/.config", cache = m.home() + "/.cache";
    const std::string web = data + "/" + id + ".web", store = data + "/" + id + ".keychain";
    const std::string own = config + "/" + id, temporary = cache + "/" + id, elsewhere = m.home() + "/dotfiles";
    fs::create_directories(web + "/storage/Local Storage");
    std::ofstream(web + "/storage/Local Storage/000003.log") << "page data";
    fs::create_directories(web + "/cache");
    fs::create_directories(temporary + "/tmp");
    fs::create_directories(store);
    // An empty store is removed with the app; a single item in it is enough to keep it.
    if (r.storeHoldsItem) std::ofstream(store + "/item") << "region";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/window.ini") << "[General]\n";
    // The configuration folder becomes a link to a folder with a file of its own, so that a
    // removal through the link would show in the listing further down.
    if (r.linkedConfig) {
      fs::create_directories(config);
      fs::create_directory_symlink(elsewhere, own);
    } else {
      fs::create_directories(own);
      std::ofstream(own + "/window.ini") << "[General]\n";
    }
    // The library lies inside the temporary folder, and library.json in the app home records it
    // there. Removing that folder as a whole would take the library along.
    if (r.libraryInCache) {
      fs::create_directories(temporary + "/library");
      yorv::YorvLibraryConfig lib;
      lib.managedRoot = temporary + "/library";
      lib.recordedAt = "2026-01-01T00:00:00Z";
      std::ofstream(m.appHome() + "/library.json") << yorv::YorvCoder::encode(lib);
    }
    // Two arguments remove the app and a third is --keep-app. A new row with some other third
    // argument would break this shortcut.
    const bool keepApp = r.args.size() == 3;

    EXPECT_EQ(m.run(r.args), 0) << m.out << m.err;
    // With the app kept, none of the four goes. Otherwise each goes unless its own obstacle is
    // set. In the second row this gives true for web, and false for configuration, cache and
    // store.
    const bool webGoes = !keepApp, configGoes = !keepApp && !r.linkedConfig,
               cacheGoes = !keepApp && !r.libraryInCache, storeGoes = !keepApp && !r.storeHoldsItem;
    for (const auto& [path, goes] : std::vector<std::pair<std::string, bool>>{
             {web, webGoes}, {own, configGoes}, {temporary, cacheGoes}, {store, storeGoes}}) {
      // symlink_status looks at the link itself. Plain exists() would follow it and answer for the
      // folder it leads to.
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), !goes) << path;
      // The two spaces and the bracket after the path keep a longer path with the same beginning
      // from matching.
      const bool named = m.out.find((goes ? "removed      " : "kept         ") + path + "  (") != std::string::npos;
      EXPECT_TRUE(named) << path << "\n" << m.out;
      // What stays is also handed to the window's alert, as a sentence.
      const bool handed =
          std::ranges::any_of(m.left, [&](const std::string& l) { return l.starts_with(path + " ("); });
      EXPECT_EQ(handed, !goes) << path;
    }
    // Through the link nothing was touched; the library was not either.
    EXPECT_EQ(listing(elsewhere), (std::set<std::string>{"window.ini"}));
    if (r.libraryInCache) {
      EXPECT_TRUE(fs::exists(temporary + "/library"));
      EXPECT_NE(m.out.find("kept         " + temporary + "  (the app's private temporary files; the library is there)"),
                std::string::npos)
          << m.out;
      // The app home says where the library is: named too, not removed.
      EXPECT_TRUE(fs::exists(m.appHome() + "/library.json"));
      EXPECT_TRUE(std::ranges::any_of(m.left, [&](const std::string& l) {
        return l.starts_with(m.appHome() + " stays: it holds the app's settings and logs");
      }));
    }
    if (r.linkedConfig) {
      EXPECT_NE(m.out.find("kept         " + own +
                           "  (the windows' places; it is a link, and where it leads is not this app's to remove)"),
                std::string::npos)
          << m.out;
    }
    // The helper never confirmed the key gone, but the keyring holds none:
    // nothing names a key that is not there.
    EXPECT_TRUE(m.has("openai key   none in the keyring")) << m.out;
    EXPECT_FALSE(std::ranges::any_of(m.left, [](const std::string& l) { return l.find("OpenAI key") != std::string::npos; }))
        << (m.left.empty() ? "" : m.left.front());
  }
}

// Removed from inside the app, the uninstall runs while the page engine
// still does, and the engine writes its last files as the app ends: those
// go once the app has ended, and only when the app was removed.
TEST(UninstallTest, WhatThePageEngineWritesAsTheRemovedAppEndsGoesAfterIt) {
  Mode m;
  const std::string web = m.home() + "/.local/share/" + yorv::YorvNames::bundleID() + ".web";
  const std::string prefs = web + "/VeskYorvShell/QtWebEngine/vesk-main/user_prefs.json";
  fs::create_directories(fs::path(prefs).parent_path());
  std::ofstream(prefs) << "{}";
  // Passing false withdraws the request, so the sweep after it must do nothing. This is the case
  // where the app stays.
  Uninstall::sweepOwnFoldersAtExit(false);
  Uninstall::sweepOwnFoldersIfAsked();
  EXPECT_TRUE(fs::exists(prefs)) << "the app was not removed";
  Uninstall::sweepOwnFoldersAtExit();
  Uninstall::sweepOwnFoldersIfAsked();
  // The request lives outside the Mode, so it is taken back here and cannot reach a later test in
  // this process.
  Uninstall::sweepOwnFoldersAtExit(false);
  EXPECT_FALSE(fs::exists(web));
  EXPECT_TRUE(fs::exists(m.appHome() + "/data/library.db")) << "the library stays";
}

// Another user's folder inside the page engine's folder stays, and so does
// the engine's folder around it: the report says it was partly removed and
// names what stays, never that the folder was kept.
TEST(UninstallTest, AnotherUsersFolderInThePageEnginesFolderMakesItPartlyRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user's needs root to make; not covered in this run";
  Mode m;
  const std::string web = m.home() + "/.local/share/" + yorv::YorvNames::bundleID() + ".web";
  for (const char* made : {"/VeskYorvShell/QtWebEngine", "/cache/Cache", "/storage/Local Storage", "/storage/theirs"})
    fs::create_directories(web + made);
  std::ofstream(web + "/storage/Local Storage/000003.log") << "page data";
  std::ofstream(web + "/storage/theirs/kept") << "theirs";
  // The owner is changed only after the files are written. The id just has to differ from root's,
  // under which the test runs.
  ASSERT_EQ(::chown((web + "/storage/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((web + "/storage/theirs/kept").c_str(), 65534, 65534), 0);

  EXPECT_EQ(m.run({"--uninstall", "--skip-export"}), 0) << m.out << m.err;
  EXPECT_TRUE(m.has("part removed " + web + "  (the page engine's storage and cache)")) << m.out;
  EXPECT_TRUE(m.has("             kept " + web + "/storage/theirs  (it belongs to another user)")) << m.out;
  // A folder that was kept is printed with this wide gap after the word. The line for the inner
  // folder has a single space there, so it does not match.
  EXPECT_EQ(m.out.find("kept         " + web), std::string::npos) << m.out;
  // The exact listing shows both halves: the app's own files and folders are gone, while the other
  // user's folder, its content and the one parent leading to it remain.
  EXPECT_EQ(listing(web), (std::set<std::string>{"storage", "storage/theirs", "storage/theirs/kept"}));
  EXPECT_TRUE(std::ranges::any_of(m.left, [&](const std::string& l) {
    return l == web + " (the page engine's storage and cache) was partly removed: what this app made in it is gone, "
                      "and this stays:\n" + web + "/storage/theirs stays: it belongs to another user.";
  })) << (m.left.empty() ? "" : m.left.back());
}

// A backup folder chosen outside the app's folders stays, with what is in
// it: the words before the uninstall and the alert after it name the folder
// and its backups, and the backup key that opens them; with no folder chosen
// they speak of none.
TEST(UninstallTest, TheWordsBeforeAndAfterNameTheBackupFolderThatStaysAndItsBackups) {
  Mode m;
  const std::string outside = m.home() + "/Backups of mine";
  // The folders are made out of order, so the sorted list expected below cannot come about by
  // accident.
  for (const char* id : {"20261218T010000Z", "20261215T010000Z", "20261216T010000Z", "20261217T010000Z"})
    fs::create_directories(outside + "/" + id);
  // Neither this folder nor the hidden file next to it counts as a backup, so the number stays at
  // four.
  fs::create_directories(outside + "/not a backup");
  std::ofstream(outside + "/.vesk-backup-dest") << "{}";
  EXPECT_EQ(Uninstall::backupsKept(), std::nullopt) << "no folder chosen yet";
  const std::string sheetWithout = UninstallOutcome::sheetText(m.appHome(), 10000, std::nullopt, Uninstall::backupsKept());
  EXPECT_EQ(sheetWithout.find("backup"), std::string::npos) << sheetWithout;

  // The path goes into the JSON text unescaped, which works as long as it contains no quote or
  // backslash.
  std::ofstream(m.appHome() + "/backup.json") << "{\"dest\":\"" + outside + "\"}";
  const auto kept = Uninstall::backupsKept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->folder, outside);
  EXPECT_EQ(kept->backups, (std::vector<std::string>{"20261215T010000Z", "20261216T010000Z", "20261217T010000Z",
                                                     "20261218T010000Z"}));
  // At most three backups are spelled out and the rest are counted: four give three names "and 1
  // more". One or two are named in full, as the last checks show.
  const std::string named = "\n\n    " + outside +
                            "\n\nwith its 4 backups 20261215T010000Z, 20261216T010000Z, 20261217T010000Z and 1 more. "
                            "The backup key that opens them stays in your keyring.";
  const std::string sheet = UninstallOutcome::sheetText(m.appHome(), 10000, std::nullopt, kept);
  EXPECT_NE(sheet.find("Your library stays where it is:\n\n    " + m.appHome()), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("Your backups stay too, in" + named), std::string::npos) << sheet;
  // What goes with the app is said too: the clients' entries and the key.
  EXPECT_NE(sheet.find("The app's entries in Claude Code's and Codex's configurations are taken out, with their "
                       "credentials, and so is its OpenAI key"),
            std::string::npos)
      << sheet;

  // After: the folder after the library, before what else was left.
  for (const auto& alert : {UninstallOutcome::forExitCode(0, m.appHome(), m.appHome(), {"a keyring item stays"}, kept),
                            UninstallOutcome::forExitCode(4, m.appHome(), m.appHome(), {"a keyring item stays"}, kept)}) {
    const auto& body = alert.informativeText;
    const auto library = body.find("    " + m.appHome());
    const auto backups = body.find("Your backups remain in" + named);
    const auto left = body.find("Also left outside the library:\n\na keyring item stays");
    // Presence is checked apart from the order, because a text that is not found gives npos, the
    // largest value, and the comparison with `left` would then pass by accident.
    EXPECT_NE(library, std::string::npos) << body;
    EXPECT_NE(backups, std::string::npos) << body;
    EXPECT_NE(left, std::string::npos) << body;
    EXPECT_LT(library, backups) << body;
    EXPECT_LT(backups, left) << body;
    EXPECT_EQ(body.find("backups that stay"), std::string::npos) << body;
  }
  // An empty folder: named, with no backup in it yet.
  const UninstallOutcome::Backups empty{outside, {}};
  // With no backups the sentence changes its ending and leaves the keyring's backup key
  // unmentioned at that point.
  EXPECT_NE(UninstallOutcome::removed(m.appHome(), {}, empty)
                .informativeText.find("Your backups remain in\n\n    " + outside + "\n\nwith no backup yet."),
            std::string::npos);
  EXPECT_EQ(UninstallOutcome::backupsNamed({outside, {"20261215T010000Z"}}), "its backup 20261215T010000Z");
  EXPECT_EQ(UninstallOutcome::backupsNamed({outside, {"20261215T010000Z", "20261216T010000Z"}}),
            "its 2 backups 20261215T010000Z and 20261216T010000Z");
}

// Whatever folder the recorded backup folder is, holds or lies inside stays
// whole, named as the backup folder: here the page engine's own folder,
// which an earlier build let the person choose.
TEST(UninstallTest, TheRecordedBackupFolderKeepsItsBackupsWhereverItIs) {
  Mode m;
  const std::string engine = m.home() + "/.local/share/" + yorv::YorvNames::bundleID() + ".web";
  for (const char* made : {"/storage/Local Storage", "/20261217T010000Z", "/20261218T010000Z"})
    fs::create_directories(engine + made);
  // A file inside a backup shows that its content stays too, and not just the folder's name.
  std::ofstream(engine + "/20261217T010000Z/library.dump") << "backup";
  std::ofstream(m.appHome() + "/" + yorv::YorvBackupPolicy::configName) << R"({"dest": ")" + engine + R"("})";

  EXPECT_EQ(m.run({"--uninstall", "--skip-export"}), 0) << m.out << m.err;
  // The storage folder beside them is not counted as a backup, so the reason speaks of two.
  EXPECT_TRUE(m.has("kept         " + engine + "  (the page engine's storage and cache; it is your backup folder, with "
                    "its 2 backups 20261217T010000Z and 20261218T010000Z)"))
      << m.out;
  EXPECT_TRUE(fs::exists(engine + "/20261217T010000Z/library.dump"));
  // The engine's own data, which would normally be removed, stays as well: the folder is kept
  // whole and not cleared around the backups.
  EXPECT_TRUE(fs::exists(engine + "/storage/Local Storage"));

}

// A backup folder inside the app's configuration folder keeps that folder
// whole too, named as the folder holding it.
TEST(UninstallTest, AFolderHoldingTheRecordedBackupFolderIsKeptWhole) {
  Mode m;
  const std::string config = m.home() + "/.config/" + yorv::YorvNames::bundleID();
  // The backup folder lies two levels down and is empty. Being recorded is enough to protect the
  // folders above it.
  fs::create_directories(config + "/kept/backups");
  std::ofstream(config + "/window.ini") << "[General]\n";
  std::ofstream(m.appHome() + "/" + yorv::YorvBackupPolicy::configName)
      << R"({"dest": ")" + config + R"(/kept/backups"})";
  EXPECT_EQ(m.run({"--uninstall", "--skip-export"}), 0) << m.out << m.err;
  EXPECT_TRUE(m.has("kept         " + config + "  (the windows' places; it holds your backup folder " + config +
                    "/kept/backups)"))
      << m.out;
  // The app's own file directly in the folder stays too, although it has nothing to do with the
  // backups.
  EXPECT_TRUE(fs::exists(config + "/window.ini"));
}

// Where another user made the configuration or cache home, anything in the
// app's folders there may have been put there by them (a rename of the
// person's other app's folder to the app's name): nothing is removed there,
// and the folder is named with why.
TEST(UninstallTest, AConfigurationHomeAnotherUserMadeLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user's needs root to make; not covered in this run";
  Mode m;
  const std::string id = yorv::YorvNames::bundleID();
  testsupport::ScratchDir shared;
  // World-writable with the sticky bit, like a common temporary folder: a place where another user
  // really could have made these folders.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const std::string config = shared / "config", cache = shared / "cache";
  for (const auto& made : {config + "/" + id, cache + "/" + id + "/tmp"}) fs::create_directories(made);
  std::ofstream(config + "/" + id + "/window.ini") << "another app's\n";
  // Only the two outer folders change owner; the app's folders inside still belong to the user
  // running the test. A check of the inner folder's owner alone would therefore find nothing
  // unusual.
  for (const auto& theirs : {config, cache}) ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // The scratch home puts both back as they were when it goes.
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

  // Keeping the folders is not a failure: the uninstall goes through and returns 0.
  EXPECT_EQ(m.run({"--uninstall", "--skip-export"}), 0) << m.out << m.err;
  EXPECT_TRUE(m.has("kept         " + config + "/" + id +
                    "  (the windows' places; another user could have put it there: another user made " + config + ")"))
      << m.out;
  EXPECT_TRUE(m.has("kept         " + cache + "/" + id +
                    "  (the app's private temporary files; another user could have put it there: another user made " +
                    cache + ")"))
      << m.out;
  EXPECT_TRUE(fs::exists(config + "/" + id + "/window.ini"));
  EXPECT_TRUE(fs::exists(cache + "/" + id + "/tmp"));
  EXPECT_TRUE(std::ranges::any_of(m.left, [&](const std::string& l) {
    return l == config + "/" + id + " (the windows' places) stays: another user could have put it there: another "
                                    "user made " + config + ".";
  })) << (m.left.empty() ? "" : m.left.front());
}

// A bind mount inside one of the app's folders (the person's documents,
// shown there) is another file system: left in place with all it shows,
// and said so. The uninstall runs in a mount namespace of its own thread's,
// so the mount is seen nowhere else.
TEST(UninstallTest, ABindMountInTheAppsFolderIsLeftWithWhatItShows) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root; not covered in this run";
  Mode m;
  const std::string engine = m.home() + "/.local/share/" + yorv::YorvNames::bundleID() + ".web";
  const std::string documents = m.home() + "/Documents", shown = engine + "/storage/documents";
  fs::create_directories(documents);
  std::ofstream(documents + "/letter.txt") << "the person's own";
  // The mount point must exist before the mount. It is an ordinary folder within the storage that
  // the uninstall would otherwise remove.
  fs::create_directories(shown);
  fs::create_directories(engine + "/cache/Cache");
  std::string failure;
  int code = -1;
  // unshare() moves only the calling thread into a new mount namespace, so the uninstall has to
  // run in this same thread to see the mount. The namespace and its mount go away when the thread
  // ends.
  std::thread([&] {
    // The order matters. The namespace comes first, then its mounts are made private so that later
    // ones do not spread back to the system's, and only then is the folder bound. The first
    // failure skips the rest.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(documents.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      // The text is carried out of the thread, because an assertion in here would leave only the
      // lambda and not the test.
      failure = platform::errnoText(errno);
      return;
    }
    code = m.run({"--uninstall", "--skip-export"});
  }).join();
  // Tells a failed setup apart from a failed uninstall; without it the code would just be -1.
  ASSERT_EQ(failure, "");
  EXPECT_EQ(code, 0) << m.out << m.err;
  EXPECT_TRUE(m.has("part removed " + engine + "  (the page engine's storage and cache)")) << m.out;
  EXPECT_TRUE(m.has("             kept " + shown + "  (another file system is mounted there)")) << m.out;
  // Read after the thread has ended, through the folder's real path: a removal that crossed the
  // mount would have deleted the letter here.
  EXPECT_TRUE(fs::exists(documents + "/letter.txt"));
  EXPECT_FALSE(fs::exists(engine + "/cache"));
}
