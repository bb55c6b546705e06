/*
 * Checks what a runtime reports about itself: its status, the session token, the web page and the
 * MCP endpoints. Tests get a runtime from make(), put facts either straight into its locked state
 * or into files under the scratch app home, then ask again and compare. Files are written behind
 * the runtime's back, so a right answer shows that it noticed the change by itself. One test
 * watches file opens through inotify, one uses a real dead child process, and the last asks while
 * the runtime's queue is blocked.
 */
#include "System.hpp"
#include "YorvCoder.hpp"
#include "YorvCopy.hpp"
#include "YorvNames.hpp"
#include "YorvSources.hpp"
#include "core/Clock.hpp"
#include "runtime/RuntimeStatus.hpp"
#include "service/RuntimeTesting.hpp"
#include "sources/SourceApproval.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace helper;
using namespace yorv;

namespace {

struct RuntimeStatusTest : ::testing::Test, testsupport::RuntimeFixture {
  // Writes the file directly instead of going through the runtime, so a runtime that is already
  // built has to find the change by itself.
  void recordLibrary(const YorvLibraryConfig& c) {
    testsupport::writeFile(scratch.appHome() + "/library.json", YorvCoder::encode(c));
  }
  // The lane has no pid, port or restart count of its own; a test that needs them sets them
  // afterwards.
  static YorvLane lane(YorvHealth health, std::optional<std::string> reason = std::nullopt) {
    return RuntimeCore::plainLane(health, std::move(reason));
  }
};

TEST_F(RuntimeStatusTest, AFreshManagedRuntimeReportsEveryServicePlanned) {
  auto rt = make();
  auto s = rt->status("socket");
  EXPECT_EQ(s.phase, YorvPhase::idle);
  EXPECT_EQ(s.helperPID, 4242);
  EXPECT_EQ(s.helperBuild, "17");
  EXPECT_EQ(s.appHome, scratch.appHome());
  EXPECT_EQ(s.transport, "socket");
  EXPECT_EQ(s.libraryMode, YorvLibraryMode::managed);
  EXPECT_EQ(s.libraryState, YorvLibraryState::uninitialized());
  // An ASSERT, because a list of another length would make the loop below prove too little or
  // nothing.
  ASSERT_EQ(s.services.size(), 4u);
  for (auto& svc : s.services) {
    EXPECT_TRUE(svc.planned);
    EXPECT_EQ(svc.lane.reason, "not started");
    EXPECT_EQ(svc.lane.recovery, YorvRecovery::text(svc.role, YorvHealth::unknown, YorvLibraryMode::managed));
  }
  EXPECT_FALSE(s.webURL);
  // The mode reported above is managed while this flag is false: a reader of the status needs both
  // to tell a default from a mode that was really settled.
  EXPECT_EQ(s.libraryModeResolved, false);
  EXPECT_EQ(s.helperBundlePath, "/Apps/Ombrel Viraro.app");
  // Nothing resolved and nothing recorded: the mode counts as existing, so
  // the sources approval is not this app's to report.
  EXPECT_EQ(rt->modeForStatus(), YorvLibraryMode::existing);
  EXPECT_EQ(s.sourcesApproval, "unknown");
  // A status has to survive encoding and decoding unchanged, empty optionals included.
  auto back = YorvCoder::decode<YorvStatus>(YorvCoder::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // A recorded managed library is what an unresolved runtime reports.
  YorvLibraryConfig c;
  // The mode is left at its default, which the check on modeForStatus() below expects to be
  // managed.
  c.managedRoot = scratch.appHome();
  c.recordedAt = "2026-01-01T00:00:00Z";
  recordLibrary(c);
  EXPECT_EQ(rt->modeForStatus(), YorvLibraryMode::managed);
  // For a library this app manages the sources family reports the approval.
  EXPECT_TRUE(rt->status("socket").sourcesApproval);
  // Status keeps what it read until the file changes: rewritten, then gone.
  c.mode = YorvLibraryMode::existing;
  // The same runtime object is asked throughout, so these rewrites test its notice of a changed
  // file and not a fresh read at construction.
  c.existingRoot = scratch.home() + "/corpus";
  c.existingPostgres = YorvPostgresConnection{"127.0.0.1", 5432, "vesk", "vesk"};
  recordLibrary(c);
  EXPECT_EQ(rt->modeForStatus(), YorvLibraryMode::existing);
  c.mode = YorvLibraryMode::managed;
  recordLibrary(c);
  EXPECT_EQ(rt->modeForStatus(), YorvLibraryMode::managed);
  // A file that is gone must not leave the last answer standing: the mode falls back to existing,
  // as it was before anything was recorded.
  std::filesystem::remove(scratch.appHome() + "/library.json");
  EXPECT_EQ(rt->modeForStatus(), YorvLibraryMode::existing);
}

TEST_F(RuntimeStatusTest, TheUpdateHoldShownIsTheOneOnFileNow) {
  auto rt = make();
  // This first status also finds that there is no file, and that finding must not stick once one
  // is written.
  EXPECT_FALSE(rt->status("socket").updateHold);
  YorvUpdateHold hold;
  hold.helperBuild = "16";
  hold.helperPID = 77;
  // Written by another helper process, as a restarted one finds it.
  testsupport::writeFile(holdFile(), YorvCoder::encode(hold));
  EXPECT_EQ(rt->status("socket").updateHold, hold);
  // The new build is as long as the old one and the pid is the same, so the size of the file is
  // unlikely to tell the two writes apart.
  hold.helperBuild = "18";
  testsupport::writeFile(holdFile(), YorvCoder::encode(hold));
  EXPECT_EQ(rt->status("socket").updateHold, hold);
  std::filesystem::remove(holdFile());
  EXPECT_FALSE(rt->status("socket").updateHold);
}

// The names of the files opened in some folders, by anyone, since the last look.
class OpenedFiles {
 public:
  // Opens are seen from construction on, so build it after any setup whose opens should not count.
  // The descriptor is non-blocking so that take() can end when no event is waiting. A watch does
  // not reach into subfolders, so each folder has to be given by itself and must exist already.
  // The check is an EXPECT because an ASSERT returns from its function, which a constructor does
  // not allow.
  explicit OpenedFiles(const std::vector<std::string>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& folder : folders) EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0) << folder;
  }
  ~OpenedFiles() { ::close(fd_); }
  // Taking also empties the queue: the next call returns just the opens made after this one.
  // Several opens of one file come back as a single name.
  std::set<std::string> take() {
    std::set<std::string> names;
    // The bytes are read in place as inotify_event, hence the alignment. An event is a 16-byte
    // header plus a name of at most 256 bytes with its terminator, so one read has room for at
    // least 15; a buffer too small for the next event would make the read fail.
    alignas(inotify_event) char buffer[4096];
    // With nothing left, the non-blocking read returns -1 and the loop ends.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event about the watched folder itself carries no name and has length 0. For a file,
        // the length includes the padding zeros, and the insertion stops at the first of them.
        if (event->len) names.insert(event->name);
        // Events vary in size, so the step is the header plus the padded name. For library.json,
        // 12 characters and a terminator are padded to 16, which gives a step of 32 bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return names;
  }

 private:
  int fd_;
};

// A start reads ahead what a status reads from files (the recorded library,
// the update hold, the sources approval): the first status after ready then
// opens none of them, and still shows what the start wrote last.
TEST_F(RuntimeStatusTest, AStatusReadAheadLeavesTheNextOneNoFileToOpen) {
  // The approval's kept answer expires with time: the clock stands still.
  SourceApproval::resetStatusCacheForTesting();
  Clock::set([] { return 1'800'000'000.0; });
  // The clock and the approval cache are shared by the whole process, so they are put back however
  // the test ends. Declared before the runtime, this object is destroyed after it, and the runtime
  // lives its whole life on the fixed clock.
  struct Restore {
    ~Restore() {
      Clock::set({});
      SourceApproval::resetStatusCacheForTesting();
    }
  } restore;
  YorvLibraryConfig c;
  c.managedRoot = scratch.appHome();
  c.recordedAt = "2026-01-01T00:00:00Z";
  recordLibrary(c);
  const std::string sessions = scratch.home() + "/.codex/sessions";
  std::filesystem::create_directories(sessions);
  testsupport::writeFile(scratch.appHome() + "/approved_sources.json",
                         YorvCoder::encode(YorvSourcesDocument::make(
                             {YorvSourceRoot::make(YorvSourceKind::codex, sessions, true)}, {})));
  YorvUpdateHold hold;
  hold.helperBuild = "16";
  hold.helperPID = 77;
  testsupport::writeFile(holdFile(), YorvCoder::encode(hold));

  auto rt = make();
  // Made after the runtime, so files opened during its construction are not counted. The run
  // folder is named separately because watching its parent does not cover it.
  OpenedFiles opened({scratch.appHome(), scratch.appHome() + "/run"});
  const auto first = rt->status("socket");
  // The control for the empty set expected later: it proves that a plain status does open these
  // three files and that the watch sees it. Without it, a watch that reports nothing would pass
  // the test.
  const auto read = opened.take();
  for (const char* name : {"library.json", "approved_sources.json", "update-hold.json"})
    EXPECT_TRUE(read.contains(name)) << name << " was not read by a status";

  // What the start writes last, then the status read ahead.
  hold.helperBuild = "18";
  testsupport::writeFile(holdFile(), YorvCoder::encode(hold));
  // Must come after the last write. Done earlier, it would keep build 16, and the next status
  // would have to open the file again or show the old hold.
  rt->family<RuntimeStatus>()->readStatusAhead();
  // Throws away the opens made by the write and by the reading ahead, so that just those of the
  // next status remain to be counted.
  opened.take();
  const auto next = rt->status("socket");
  EXPECT_EQ(opened.take(), std::set<std::string>{});
  EXPECT_EQ(next.updateHold, hold);
  // Compared with the first status, which read the file itself, so the answer kept ahead must
  // equal the one read directly.
  EXPECT_EQ(next.sourcesApproval, first.sourcesApproval);
  EXPECT_EQ(next.libraryMode, YorvLibraryMode::managed);
}

TEST_F(RuntimeStatusTest, AnExistingInstallationPlansOnlyTheDatabaseAndTheWeb) {
  auto rt = make();
  // Puts the runtime into existing mode by hand, without resolving a library. The upgrade is
  // filled in so that its absence from the status means it was held back, and the postgres lane is
  // removed to reach the placeholder.
  rt->core().withState([](LockedState& s) {
    s.libraryMode = YorvLibraryMode::existing;
    s.libraryRoot = "/srv/library";
    s.libraryResolution = YorvLibraryResolution{};
    s.libraryResolution->mode = YorvLibraryMode::existing;
    s.upgrade = YorvLibraryUpgrade{};
    s.lanes.erase(YorvRole::postgres);
  });
  auto s = rt->status("facts");
  EXPECT_EQ(s.transport, "facts");
  EXPECT_EQ(s.libraryMode, YorvLibraryMode::existing);
  EXPECT_EQ(s.libraryRoot, "/srv/library");
  EXPECT_EQ(s.libraryState, YorvLibraryState::unknown("this app did not create this library"));
  EXPECT_EQ(s.sourcesApproval, "unknown");
  EXPECT_EQ(s.sourcesApprovalReason, "this app did not create this library, so it does not decide what it reads");
  EXPECT_FALSE(s.libraryUpgrade);
  EXPECT_EQ(s.libraryModeResolved, true);
  // Services that are not planned stay in the list with a reason, so its length is the same in
  // both modes and fixed indexes can be used. The database is at 0 and the web at 2.
  ASSERT_EQ(s.services.size(), 4u);
  EXPECT_TRUE(s.services[0].planned) << "postgres is planned in both modes";
  EXPECT_FALSE(s.services[1].planned);
  EXPECT_EQ(s.services[1].lane.reason, "not run in existing-installation mode");
  EXPECT_TRUE(s.services[2].planned);
  EXPECT_FALSE(s.services[3].planned);
  // No postgres lane at all: the placeholder, with its recovery filled in.
  EXPECT_EQ(s.postgres.health, YorvHealth::unknown);
  EXPECT_EQ(s.postgres.reason, "no lane");
  EXPECT_EQ(s.postgres.recovery, YorvRecovery::text(YorvRole::postgres, YorvHealth::unknown, YorvLibraryMode::existing));
}

TEST_F(RuntimeStatusTest, AReadyLaneWhoseProcessIsGoneIsRepaintedNotReaped) {
  auto rt = make();
  auto& core = rt->core();
  pid_t child = ::fork();
  // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
  // the output buffers it inherited from the test process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // A zombie counts as gone; the status must not reap it.
  for (int i = 0; i < 200 && core.probe().running(child); ++i) ::usleep(5000);
  // Every record says the web is up, as it would just before the supervisor notices the death. The
  // dead pid is the one fact that contradicts them.
  core.withState([&](LockedState& s) {
    YorvLane ready = lane(YorvHealth::ready);
    ready.pid = child;
    ready.port = 8123;
    s.lanes[YorvRole::web] = ready;
    s.childPIDs[YorvRole::web] = child;
    s.childPorts[YorvRole::web] = 8123;
    // The lane has no restart count; the 2 expected in the status comes from the number of entries
    // here.
    s.restartHistory[YorvRole::web] = {1, 2};
    s.sessionToken = "tok";
  });
  auto s = rt->status("socket");
  EXPECT_EQ(s.web.health, YorvHealth::failed);
  EXPECT_EQ(s.web.reason, YorvCopy::restarting(YorvRole::web));
  EXPECT_EQ(s.web.recovery, YorvCopy::restartingStep);
  EXPECT_EQ(s.web.pid, child);
  EXPECT_EQ(s.web.port, 8123);
  EXPECT_EQ(s.web.restarts, 2);
  EXPECT_EQ(s.web.detail, "web pid " + std::to_string(child) + " is gone. " +
                              Recovery::diedDetail(YorvRole::web, core.logPath(YorvRole::web)));
  // The port and the token are still recorded, yet neither an address nor a token may be given out
  // for a dead process.
  EXPECT_FALSE(s.webURL);
  EXPECT_FALSE(rt->currentSessionToken());
  // The pid stays recorded for the supervisor, and the zombie is still ours to reap.
  EXPECT_EQ(core.pid(YorvRole::web), child);
  int status = 0;
  // This returns the child's pid just while the zombie is still there. Had the status waited for
  // it, the call would return -1.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), child);
}

TEST_F(RuntimeStatusTest, TokenPageAndEndpointsOnlyWhileTheWebIsReadyWithAPort) {
  auto rt = make();
  auto& core = rt->core();
  const pid_t self = ::getpid();  // alive for the liveness refresh
  // Sets all four facts anew, so no row inherits anything from the one before. The test's own pid
  // keeps the liveness check from repainting the lane as failed. A port of 0 removes the entry
  // instead of storing a zero.
  auto paint = [&](YorvHealth health, std::int64_t port, std::optional<std::string> token) {
    core.withState([&](LockedState& s) {
      s.lanes[YorvRole::web] = lane(health);
      s.childPIDs[YorvRole::web] = self;
      if (port) s.childPorts[YorvRole::web] = port; else s.childPorts.erase(YorvRole::web);
      s.sessionToken = token;
    });
  };
  // The last four fields are the expected answers; token_ has its underscore because token is
  // already the input.
  struct Row {
    YorvHealth health;
    std::int64_t port;
    std::optional<std::string> token;
    bool token_, page, endpoints, holds;
  };
  // Each answer has its own conditions. The token needs a ready lane and a stored token, the
  // endpoints a ready lane and a port, the page all three. Holding the configuration needs a ready
  // or starting lane and looks at neither: the second row has no port and the third no token, and
  // both hold it.
  const Row rows[] = {
      {YorvHealth::ready, 8123, "tok", true, true, true, true},
      {YorvHealth::ready, 0, "tok", true, false, false, true},  // no port: no address anywhere
      {YorvHealth::ready, 8123, std::nullopt, false, false, true, true},
      {YorvHealth::starting, 8123, "tok", false, false, false, true},  // a restart holds the configuration
      {YorvHealth::failed, 8123, "tok", false, false, false, false},
  };
  for (const auto& r : rows) {
    paint(r.health, r.port, r.token);
    const std::string what = std::string(rawValue(r.health)) + " port " + std::to_string(r.port);
    EXPECT_EQ(rt->currentSessionToken().has_value(), r.token_) << what;
    EXPECT_EQ(rt->currentPage().has_value(), r.page) << what;
    EXPECT_EQ(rt->mcpEndpoints(YorvMCPClient::codex).has_value(), r.endpoints) << what;
    EXPECT_EQ(rt->webHoldsConfig(), r.holds) << what;
    auto s = rt->status("socket");
    // The address does not depend on the token: the third row has none and still gets one.
    if (r.health == YorvHealth::ready && r.port > 0)
      EXPECT_EQ(s.webURL, "http://localhost:8123/") << what;
    else
      EXPECT_FALSE(s.webURL) << what << " (no address below port 1)";
  }
  // The last row left the lane failed, so it is painted ready again before the contents are
  // compared.
  paint(YorvHealth::ready, 8123, "tok");
  auto page = rt->currentPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "http://localhost:8123/");
  EXPECT_EQ(page->token, "tok");
  const std::string root = scratch.appHome() + "/no-bundle/Contents/Resources";
  auto codex = rt->mcpEndpoints(YorvMCPClient::codex);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->python, root + "/runtime/bin/python3");
  EXPECT_EQ(codex->server, root + "/payload/mcp_server.py");
  EXPECT_FALSE(codex->wikiHome);
  auto wiki = rt->mcpEndpoints(YorvMCPClient::wiki);
  ASSERT_TRUE(wiki);
  EXPECT_EQ(wiki->server, root + "/payload/wiki_sync.py");
  EXPECT_EQ(wiki->wikiHome, YorvNames::wikiHome(scratch.home()));
  // A relative HOME is not a home: the account's own folder is used.
  ::setenv("HOME", "relative/home", 1);
  // Asked while HOME is wrong. HOME belongs to the whole process, so it is set back before the
  // ASSERT below, which could leave the test early.
  auto fromAccount = rt->mcpEndpoints(YorvMCPClient::wiki);
  ::setenv("HOME", scratch.home().c_str(), 1);
  ASSERT_TRUE(fromAccount);
  EXPECT_EQ(fromAccount->wikiHome, YorvNames::wikiHome(platform::accountHomeDirectory()));
}

TEST_F(RuntimeStatusTest, StatusIsAnsweredWhileTheQueueIsBusy) {
  auto rt = make();
  std::atomic<bool> release{false}, entered{false};
  // Occupies the queue until release is set. Waiting for entered makes sure the job is really
  // running, and not just waiting its turn, when the status is asked for.
  rt->core().queue().async([&] {
    entered = true;
    while (!release) ::usleep(1000);
  });
  while (!entered) ::usleep(1000);
  // A status that needed the queue would hang here, because release is set further down.
  EXPECT_EQ(rt->status("socket").phase, YorvPhase::idle);
  EXPECT_FALSE(rt->currentPage());
  release = true;
}

}  // namespace
