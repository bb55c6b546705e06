// The sources, Topics and pull-request switch operations answered by the
// built helper over its socket, with the stand-in payload and a scratch home
// holding agent-session folders.
#include "YorvCoder.hpp"
#include "YorvLibraryConfig.hpp"
#include "YorvRequest.hpp"
#include "YorvResponse.hpp"
#include "e2e/ServedHelper.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>

using namespace e2e;
using yorv::YorvOp;
using yorv::YorvRequest;
using yorv::YorvSourceKind;
using yorv::YorvSourceRoot;
using yorv::YorvSourcesDocument;

namespace {

// Fills the scratch home and app home first and starts the helper last, so every request in these
// tests meets folders and a library record that are already in place.
struct SourcesE2E : ServedHelper {
  void SetUp() override {
    const std::string home = world.home();
    fs::create_directories(home + "/.claude/projects/-home-me-alpha");
    fs::create_directories(home + "/.claude/projects/-home-me-beta");
    std::ofstream(home + "/.claude/projects/-home-me-alpha/one.jsonl") << "{}\n";
    std::ofstream(home + "/.claude/projects/-home-me-beta/two.jsonl") << "{}\n";
    std::ofstream(home + "/.claude/projects/-home-me-beta/three.jsonl") << "{}\n";
    // Must not be counted: alpha holds one session and beta two, which makes three, and this file
    // would make it four if the extension were ignored.
    std::ofstream(home + "/.claude/projects/-home-me-beta/notes.txt") << "not a session\n";
    // The two Codex files lie three folders down, so their count comes out right only if the
    // search goes below the top level.
    fs::create_directories(home + "/.codex/sessions/2026/12/17");
    std::ofstream(home + "/.codex/sessions/2026/12/17/rollout-a.jsonl") << "{}\n";
    std::ofstream(home + "/.codex/sessions/2026/12/17/rollout-b.jsonl") << "{}\n";
    fs::create_directories(home + "/elsewhere/Claude");
    fs::create_directories(home + "/.config");
    // The usual path is a link here, so the path asked for and the real folder differ, and the
    // tests can tell which of them is reported and stored.
    fs::create_directory_symlink(home + "/elsewhere/Claude", home + "/.config/Claude");

    // A managed library recorded in the app home.
    fs::create_directories(world.appHome());
    yorv::YorvLibraryConfig config;
    config.mode = yorv::YorvLibraryMode::managed;
    config.managedRoot = world.appHome();
    config.recordedAt = "2026-01-01T00:00:00Z";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the helper starts.
    std::ofstream(world.appHome() + "/library.json") << yorv::YorvCoder::encode(config);

    serve({"payload", "runtime"});
  }
  // Sends an approval together with the digest the caller last read. The helper compares that
  // digest with what is saved now, so a caller with an outdated view gets a conflict instead of
  // overwriting.
  yorv::YorvResponse write(const YorvSourcesDocument& document, std::optional<std::string> digest) {
    return ask(YorvRequest(YorvOp::sourcesWrite, std::nullopt, std::nullopt, std::nullopt, document, digest));
  }
};

}  // namespace

// Follows one approval through its life: nothing saved, discovery, a first write, a read back, an
// outdated write, a refused path and a request without a document. The order matters, because
// later steps reuse the digest returned by the first write.
TEST_F(SourcesE2E, ReadDiscoverWriteAndConflict) {
  const std::string home = world.home();
  auto read = ask(YorvRequest(YorvOp::sourcesRead));
  ASSERT_TRUE(read.ok) << read.error.value_or("");
  EXPECT_FALSE(read.sources);
  // Having no approval is a normal answer, not an error. The word "absent" takes the place of a
  // digest, and a first write has to send it back.
  EXPECT_EQ(read.sourcesDigest, "absent");

  auto discovered = ask(YorvRequest(YorvOp::sourcesDiscover));
  ASSERT_TRUE(discovered.ok) << discovered.error.value_or("");
  ASSERT_TRUE(discovered.sourcesReport);
  EXPECT_EQ(discovered.sourcesDigest, "absent");
  EXPECT_EQ(discovered.sourcesReport->approvalState, "absent");
  // Five roots are reported although SetUp makes folders for only three, so a root's place in the
  // list does not depend on its folder existing. The size is asserted because the list is indexed
  // below.
  ASSERT_EQ(discovered.sourcesReport->roots.size(), 5u);
  const auto& claude = discovered.sourcesReport->roots[0];
  EXPECT_EQ(claude.kind, YorvSourceKind::claude);
  EXPECT_TRUE(claude.exists);
  EXPECT_EQ(claude.projects.size(), 2u);
  // A folder's count is of its session files, wherever they lie below it, and
  // agrees with its projects' counts: not the entries at its top.
  std::int64_t inProjects = 0;
  for (const auto& project : claude.projects) inProjects += project.sessions;
  EXPECT_EQ(inProjects, 3);
  EXPECT_EQ(claude.fileCount, 3);
  EXPECT_EQ(claude.detail(), "3 session files");
  EXPECT_EQ(discovered.sourcesReport->roots[1].fileCount, 2);
  // The link in .config is followed to the folder it points at.
  EXPECT_EQ(discovered.sourcesReport->roots[2].real, home + "/elsewhere/Claude");
  EXPECT_NE(readAll(world.appHome() + "/logs/source-alerts.log").find("sources.py discover"), std::string::npos);

  // The third root is given by its link path on purpose, to show below that the stored document
  // holds the real folder.
  auto document = YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, home + "/.claude/projects", true),
                                             YorvSourceRoot::make(YorvSourceKind::codex, home + "/.codex/sessions", true),
                                             YorvSourceRoot::make(YorvSourceKind::claudeDesktop, home + "/.config/Claude", true)},
                                            {home + "/.claude/projects/-home-me-beta"});
  auto stored = write(document, std::string("absent"));
  ASSERT_TRUE(stored.ok) << stored.error.value_or("");
  ASSERT_TRUE(stored.sources && stored.sourcesDigest);
  EXPECT_EQ(stored.sources->roots[2].path, home + "/elsewhere/Claude");
  EXPECT_TRUE(fs::exists(world.appHome() + "/.approval-written"));
  // The kinds are logged in alphabetical order, not in the document's order, which was claude,
  // codex, claude_desktop.
  EXPECT_NE(readAll(world.helperLog()).find("sources.write: claude+claude_desktop+codex roots enabled, 1 project "
                                            "folders excluded"),
            std::string::npos);

  auto again = ask(YorvRequest(YorvOp::sourcesRead));
  EXPECT_TRUE(again.ok);
  // Compared with the reply to the write rather than with the document sent, since the stored one
  // has its link resolved.
  EXPECT_EQ(again.sources, stored.sources);
  EXPECT_EQ(again.sourcesDigest, stored.sourcesDigest);

  // The window still holds the digest it read before the write.
  auto conflict = write(document, std::string("absent"));
  // The same document is sent again, so the outdated digest alone causes the refusal.
  EXPECT_FALSE(conflict.ok);
  EXPECT_EQ(conflict.sourcesConflict, true);
  EXPECT_EQ(conflict.error,
            "somebody else changed what this app may read while this window was open. Nothing has been overwritten "
            "\u2014 this is what is saved now.");
  // The refusal carries the saved document and its digest, which gives the window what it needs to
  // show the current state and try again.
  EXPECT_EQ(conflict.sources, stored.sources);
  EXPECT_EQ(conflict.sourcesDigest, stored.sourcesDigest);

  // The digest is current this time, so the refusal is about the path and not a conflict.
  auto refused = write(YorvSourcesDocument::make({YorvSourceRoot::make(YorvSourceKind::claude, home + "/mine", true)}, {}),
                       stored.sourcesDigest);
  EXPECT_FALSE(refused.ok);
  // An unchanged digest shows that the refused write left the saved approval as it was.
  EXPECT_EQ(refused.sourcesDigest, stored.sourcesDigest);
  EXPECT_NE(readAll(world.helperLog()).find("sources.write refused: this app will not approve " + home + "/mine"),
            std::string::npos);

  auto bare = ask(YorvRequest(YorvOp::sourcesWrite));
  EXPECT_EQ(bare.error, "sources.write needs an approval \u2014 the roots and the project folders that were ticked. "
                        "The helper approves nothing on its own.");

  auto prSync = ask(YorvRequest(YorvOp::prSyncStatus));
  EXPECT_TRUE(prSync.ok);
  EXPECT_EQ(prSync.prSyncEnabled, false);
}
// Turns Topics off, tries to delete the model while a pass seems to be running, deletes it once
// the lock is free, then turns Topics on again.
TEST_F(SourcesE2E, TopicsSwitchAndModelDeletion) {
  auto off = ask(YorvRequest(YorvOp::entitiesSet, std::string("off")));
  ASSERT_TRUE(off.ok) << off.error.value_or("");
  ASSERT_TRUE(off.entities);
  EXPECT_EQ(off.entities->enabled, false);

  fs::create_directories(world.appHome() + "/models/en");
  // 2,500,000 bytes, which the deletion note below reports as a whole "2 MB".
  std::ofstream(world.appHome() + "/models/en/weights") << std::string(2500000, 'w');
  // The test plays the running topics pass by holding its lock file. Close-on-exec keeps the
  // descriptor out of any program started from here, which could otherwise hold the lock after
  // this test closes it.
  int lock = ::open((world.appHome() + "/.entities-job.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto busy = ask(YorvRequest(YorvOp::entitiesDeleteModel));
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.error, "A topics pass is still stopping. Try again in a minute.");
  // A busy reply must leave the model folder untouched.
  EXPECT_TRUE(fs::exists(world.appHome() + "/models"));
  ::close(lock);

  // Closing the descriptor released the lock, so the same request now succeeds.
  auto deleted = ask(YorvRequest(YorvOp::entitiesDeleteModel));
  ASSERT_TRUE(deleted.ok) << deleted.error.value_or("");
  ASSERT_TRUE(deleted.entities);
  EXPECT_EQ(deleted.entities->note, "Deleted the downloaded model (2 MB). Turning Topics on downloads it again.");
  EXPECT_FALSE(fs::exists(world.appHome() + "/models"));
  EXPECT_FALSE(deleted.entities->modelOnDisk);

  auto on = ask(YorvRequest(YorvOp::entitiesSet, std::string("on")));
  ASSERT_TRUE(on.ok) << on.error.value_or("");
  EXPECT_EQ(on.entities->enabled, true);
  EXPECT_NE(readAll(world.helperLog()).find("entities.set on requested over socket"), std::string::npos);
}
