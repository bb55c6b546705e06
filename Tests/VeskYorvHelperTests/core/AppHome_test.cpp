/*
 * Runs AppHome, SunPath and PayloadRoot against scratch folders on disk and checks the resulting
 * files, modes and exact error texts. Most cases share a fixture whose scratch home supplies the
 * app root and whose clock is fixed, so recorded times can be compared literally. library.json is
 * the state they turn on: tests put a record, a link, a folder or junk there, then call prepare or
 * the read and write functions. Root override, environment variables and clock are process-wide,
 * so a test that changes them relies on the fixture or its own last lines to put them back.
 */
#include "core/AppHome.hpp"
#include "core/Clock.hpp"

#include "Crypto.hpp"
#include "System.hpp"
#include "YorvCoder.hpp"
#include "YorvNames.hpp"
#include "support/Scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using helper::AppHome;
using helper::SunPath;
using yorv::YorvLibraryConfig;
using yorv::YorvLibraryMode;
using yorv::YorvLibraryState;
using namespace testsupport;

namespace {

// The scratch home's app root does not exist until a test calls makeRoot, writes into it or runs
// prepare, which lets tests cover both a first start and an existing folder.
class AppHomeTest : public ::testing::Test {
 protected:
  ScratchHome scratch;
  std::string root() { return scratch.appHome(); }
  // 1769846709 seconds after the epoch is 2026-01-31 08:05:09 UTC, the time a default
  // configuration is expected to carry in recordedAt. TearDown hands the clock an empty function
  // so the fixed time does not reach later tests.
  void SetUp() override { helper::Clock::set([] { return 1769846709.0; }); }
  void TearDown() override { helper::Clock::set({}); }
  void makeRoot() { makeDirs(root()); }
  std::string encoded(const YorvLibraryConfig& c) { return yorv::YorvCoder::encode(c); }
  // Builds a complete existing-mode record: both roots absolute and a connection filled in. Tests
  // spoil one field at a time from here, so a refusal can be traced to that field.
  YorvLibraryConfig existingConfig(const std::string& corpus) {
    YorvLibraryConfig c;
    c.mode = YorvLibraryMode::existing;
    c.managedRoot = root();
    c.existingRoot = corpus;
    c.existingPostgres = yorv::YorvPostgresConnection{"127.0.0.1", 5432, "viraro", "reader"};
    c.recordedAt = "2026-01-01T00:00:00Z";
    return c;
  }
};

}  // namespace

TEST_F(AppHomeTest, RootFollowsTheDataFolder) {
  EXPECT_EQ(AppHome::root(), root());
  // The override has to go first, because while it is set the root comes from it and not from the
  // environment.
  helper::AppHome::useRootForTesting(std::nullopt);
  ::setenv("XDG_DATA_HOME", "/srv/data/", 1);
  auto r = AppHome::resolveRootUnchecked();
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(r);
  // The variable ends in a slash, yet the expected path has a single one before the bundle id, so
  // a plain join would fail here.
  EXPECT_EQ(*r, "/srv/data/" + yorv::YorvNames::bundleID());
#ifdef YORV_SELF_TEST_BUILD
  ::setenv("VESK_YORV_APP_HOME", " /tmp/scratch-home/ \n", 1);
  // Leading and trailing white space and the final slash are all dropped: " /tmp/scratch-home/ \n"
  // becomes "/tmp/scratch-home".
  EXPECT_EQ(AppHome::resolveRootUnchecked(), "/tmp/scratch-home");
  ::setenv("VESK_YORV_APP_HOME", "relative", 1);
  // A relative value is an error and not a reason to fall back to the default root; the message
  // repeats the value.
  EXPECT_EQ(AppHome::resolveRootUnchecked(),
            std::unexpected(std::string("VESK_YORV_APP_HOME (relative) is not an absolute path")));
  ::unsetenv("VESK_YORV_APP_HOME");
#endif
}

TEST_F(AppHomeTest, PrepareMakesAnOwnerOnlyTree) {
  ASSERT_TRUE(AppHome::prepare());
  // The empty string stands for the root itself, so the root is held to the same mode as its
  // subfolders.
  for (const char* sub : {"", "/logs", "/run", "/db"}) {
    SCOPED_TRACE(sub);
    struct stat st{};
    // lstat does not follow links, so a link to a folder placed at one of these names would fail
    // the directory check below.
    ASSERT_EQ(::lstat((root() + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 keeps the setuid, setgid and sticky bits as well, so the mode must be 0700
    // with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  for (const char* marker : {"/.metadata_never_index", "/.app-managed"}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(modeOf(root() + marker), 0600u);
    EXPECT_EQ(readFile(root() + marker), "");
  }
  EXPECT_EQ(AppHome::pgSocketDirectory(), root() + "/run");
  auto config = AppHome::library();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mode, YorvLibraryMode::managed);
  EXPECT_EQ(config->managedRoot, root());
  EXPECT_EQ(config->recordedAt, "2026-01-31T08:05:09Z");
  EXPECT_FALSE(config->state);
  // The configuration read above was the built-in default. Neither prepare nor library() writes it
  // out, so a missing record stays missing.
  EXPECT_FALSE(exists(root() + "/library.json"));
}

TEST_F(AppHomeTest, PrepareRepairsPermissionsAndKeepsContents) {
  ASSERT_TRUE(AppHome::prepare());
  ::chmod((root() + "/logs").c_str(), 0755);
  writeFile(root() + "/logs/helper.log", "kept\n");
  // Both the text and the 0644 mode differ from what prepare gives a new marker, so a rewrite or a
  // chmod would each show up.
  writeFile(root() + "/.metadata_never_index", "someone's text", 0644);
  ASSERT_TRUE(AppHome::prepare());
  EXPECT_EQ(modeOf(root() + "/logs"), 0700u);
  EXPECT_EQ(readFile(root() + "/logs/helper.log"), "kept\n");
  // An existing search-index marker is not touched.
  EXPECT_EQ(readFile(root() + "/.metadata_never_index"), "someone's text");
  EXPECT_EQ(modeOf(root() + "/.metadata_never_index"), 0644u);
}

// The record is written before prepare runs, because prepare takes the mode from it to decide
// which folders and markers to make. With an existing library the database lies elsewhere, so only
// the common folders appear.
TEST_F(AppHomeTest, ExistingModeHasNoDatabaseFolderOrManagedMarker) {
  makeRoot();
  ScratchDir corpus;
  writeFile(root() + "/library.json", encoded(existingConfig(corpus.path())));
  ASSERT_TRUE(AppHome::prepare());
  EXPECT_TRUE(exists(root() + "/run"));
  EXPECT_FALSE(exists(root() + "/db"));
  EXPECT_FALSE(exists(root() + "/.app-managed"));
  EXPECT_EQ(AppHome::recordedLibraryMode(root()), YorvLibraryMode::existing);
}

// Prepare has to read the record before it creates anything. Falling back to managed mode here
// could set up an empty library beside one that the damaged record still describes.
TEST_F(AppHomeTest, UndecodableLibraryStopsPrepareBeforeAnything) {
  makeRoot();
  writeFile(root() + "/library.json", "not json");
  auto r = AppHome::prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, root() + "/library.json is not a readable library configuration \u2014 refusing to "
                                        "guess which library this is");
  EXPECT_FALSE(exists(root() + "/logs"));
  // The state reader reports the same file as unknown, with its size (the text "not json" is 8
  // bytes), and not as uninitialized, which would look like a fresh start.
  EXPECT_EQ(AppHome::readLibraryState(root() + "/library.json"),
            YorvLibraryState::unknown(root() + "/library.json is 8 bytes and is not a library configuration this "
                                               "build can decode"));
  EXPECT_FALSE(AppHome::recordedLibraryMode(root()));
}

TEST_F(AppHomeTest, UnreadableRecordsReadAsDefault) {
  makeRoot();
  ScratchDir corpus;
  const std::string elsewhere = scratch.home() + "/elsewhere.json";
  // The target is a valid existing-mode record. If library() followed the link the mode would be
  // existing, so the managed result below shows that the link itself is turned down.
  writeFile(elsewhere, encoded(existingConfig(corpus.path())));
  // A link, a folder, an oversized file: the record yields nothing.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root() + "/library.json").c_str()), 0);
  auto c = AppHome::library();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode, YorvLibraryMode::managed);
  ::unlink((root() + "/library.json").c_str());
  ASSERT_EQ(::mkdir((root() + "/library.json").c_str(), 0700), 0);
  EXPECT_EQ(AppHome::library()->mode, YorvLibraryMode::managed);
  ::rmdir((root() + "/library.json").c_str());
  // 1048577 is 1024 * 1024 + 1, one byte more than 1 MiB.
  writeFile(root() + "/library.json", std::string(1048577, ' '));
  EXPECT_EQ(AppHome::library()->mode, YorvLibraryMode::managed);
}

TEST_F(AppHomeTest, WriteLibraryValidatesAndLeavesRefusedFilesAlone) {
  makeRoot();
  ScratchDir corpus;
  auto existing = existingConfig(corpus.path());
  ASSERT_TRUE(AppHome::writeLibrary(existing));
  const std::string before = readFile(root() + "/library.json");
  EXPECT_EQ(modeOf(root() + "/library.json"), 0600u);
  // Compares the whole configuration, so a field lost in encoding or decoding would fail here.
  EXPECT_EQ(AppHome::library(), existing);

  auto bad = existing;
  // Only managedRoot is spoiled. It must be absolute even in existing mode, where the corpus is
  // somewhere else.
  bad.managedRoot = "relative/root";
  auto r = AppHome::writeLibrary(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the managed library root must be an absolute path, got relative/root");
  // Validation comes before the file is touched: the earlier record is still there byte for byte.
  EXPECT_EQ(readFile(root() + "/library.json"), before);
}

// writeLibraryState reads the record at the given path, replaces its state and writes it back. The
// three parts cover no record at the app's root, a full record in another folder, and no record in
// another folder.
TEST_F(AppHomeTest, WriteLibraryStateKeepsTheConfiguration) {
  makeRoot();
  const std::string file = root() + "/library.json";
  // No record yet: the default configuration with the state.
  ASSERT_TRUE(AppHome::writeLibraryState(YorvLibraryState::ready(12), file));
  auto c = AppHome::library();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode, YorvLibraryMode::managed);
  EXPECT_EQ(c->managedRoot, root());
  EXPECT_EQ(c->state, YorvLibraryState::ready(12));
  EXPECT_EQ(AppHome::readLibraryState(file), YorvLibraryState::ready(12));

  // Another library's record keeps its own configuration.
  ScratchDir other;
  ScratchDir corpus;
  auto existing = existingConfig(corpus.path());
  writeFile(other.path() + "/library.json", encoded(existing));
  ASSERT_TRUE(AppHome::writeLibraryState(YorvLibraryState::failed(yorv::YorvLibraryPhase::database, "no room"),
                                         other.path() + "/library.json"));
  auto back = yorv::YorvCoder::decode<YorvLibraryConfig>(readFile(other.path() + "/library.json"));
  ASSERT_TRUE(back);
  // The expected value is the original record with just the state set, so comparing the two whole
  // shows that no other field changed.
  existing.state = YorvLibraryState::failed(yorv::YorvLibraryPhase::database, "no room");
  EXPECT_EQ(*back, existing);

  // A missing record elsewhere is rooted at its own folder.
  ASSERT_TRUE(AppHome::writeLibraryState(YorvLibraryState::initializing(yorv::YorvLibraryPhase::role),
                                         corpus.path() + "/library.json"));
  back = yorv::YorvCoder::decode<YorvLibraryConfig>(readFile(corpus.path() + "/library.json"));
  ASSERT_TRUE(back);
  // The default record takes its managed root from the folder that holds the file. Using the app's
  // current root would tie this library to the wrong folder.
  EXPECT_EQ(back->managedRoot, corpus.path());
}

// Writing a state means rewriting the whole record, so a record that cannot be decoded would lose
// its contents. Two refusals are told apart: a file that was read but not understood, and
// something that could not be read at all.
TEST_F(AppHomeTest, WriteLibraryStateRefusesARecordItCannotDecode) {
  makeRoot();
  const std::string file = root() + "/library.json";
  // Perhaps a newer build's record: left exactly as it is.
  const std::string foreign = R"({"mode":"attached-cloud","managedRoot":"/x","recordedAt":"2027-01-01T00:00:00Z"})";
  // This is well-formed JSON with an absolute root; the mode name is what does not match the modes
  // used here.
  writeFile(file, foreign);
  auto r = AppHome::writeLibraryState(YorvLibraryState::ready(3), file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, file + " is not a library configuration this build can decode \u2014 refusing to "
                                      "replace it with a new state");
  EXPECT_EQ(readFile(file), foreign);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  r = AppHome::writeLibraryState(YorvLibraryState::ready(3), file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            file + " exists but could not be read \u2014 refusing to replace it with a new state");
}

// No file, a dangling link and a record without a state all read as uninitialized. Something that
// exists but cannot be read is unknown, so it is not mistaken for a library that was never set up.
TEST_F(AppHomeTest, ReadLibraryStateCases) {
  makeRoot();
  const std::string file = root() + "/library.json";
  EXPECT_EQ(AppHome::readLibraryState(file), YorvLibraryState::uninitialized());
  ASSERT_EQ(::symlink("/nonexistent/target", file.c_str()), 0);
  EXPECT_EQ(AppHome::readLibraryState(file), YorvLibraryState::uninitialized());
  ::unlink(file.c_str());
  writeFile(file, encoded(AppHome::defaultLibraryConfig(root())));
  EXPECT_EQ(AppHome::readLibraryState(file), YorvLibraryState::uninitialized());
  ::unlink(file.c_str());
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  EXPECT_EQ(AppHome::readLibraryState(file), YorvLibraryState::unknown(file + " exists but could not be read"));
}

// A stamp read has three outcomes: absent, present with its value, or unreadable with a reason.
// Unlike library.json, a stamp may be a link; a dangling one is unreadable here, while a dangling
// library.json reads as uninitialized.
TEST_F(AppHomeTest, StampReadCases) {
  ScratchDir dir;
  const std::string stamp = dir.path() + "/STAMP.json";
  using Read = AppHome::StampRead;
  EXPECT_EQ(AppHome::readStampResultAt(dir.path()), Read::absent());

  ASSERT_EQ(::symlink("/nonexistent/stamp", stamp.c_str()), 0);
  EXPECT_EQ(AppHome::readStampResultAt(dir.path()),
            Read::unreadable("STAMP.json at " + stamp + " is a symlink whose target does not resolve"));
  ::unlink(stamp.c_str());

  yorv::YorvStamp s{"42", 7, "15.4", "0.7.0", "2026-01-01T00:00:00Z"};
  writeFile(dir.path() + "/real.json", yorv::YorvCoder::encode(s));
  // The link target is relative, so it resolves against the stamp's own folder and not the working
  // directory.
  ASSERT_EQ(::symlink("real.json", stamp.c_str()), 0);
  EXPECT_EQ(AppHome::readStampResultAt(dir.path()), Read::present(s));
  ::unlink(stamp.c_str());

  ASSERT_EQ(::mkdir(stamp.c_str(), 0700), 0);
  EXPECT_EQ(AppHome::readStampResultAt(dir.path()),
            Read::unreadable("STAMP.json exists at " + stamp + " but could not be read"));
  ::rmdir(stamp.c_str());

  // An empty file still counts as existing, so it must give unreadable and not absent.
  writeFile(stamp, "");
  EXPECT_EQ(AppHome::readStampResultAt(dir.path()),
            Read::unreadable("STAMP.json at " + stamp + " is 0 bytes and is not a stamp this build can decode"));
}

TEST(SunPathChoice, FirstCandidateWithinTheBudget) {
  const std::string p88(88, 'a'), p89(89, 'b'), p90(90, 'c');
  EXPECT_EQ(SunPath::maxDirectoryLength, 88);
  // The first candidate is one byte over. The second is exactly 88 bytes and is taken, so the
  // limit is inclusive, and the shorter third one is not preferred to it.
  auto c = SunPath::choose({{"app-home", p89}, {"tmpdir", p88}, {"tmp", "/tmp/x"}}, 88);
  EXPECT_EQ(c, (SunPath::Choice{p88, 88, 88, "tmpdir"}));
  auto none = SunPath::choose({{"app-home", p89}, {"tmpdir", p90}, {"tmp", p89}}, 88);
  ASSERT_FALSE(none);
  // When nothing fits, the error names each candidate in order with its length, so the reader can
  // see which path to shorten.
  EXPECT_EQ(none.error(), "no socket path fits sun_path's 88-byte budget: app-home " + p89 + " is 89 bytes; tmpdir " +
                              p90 + " is 90 bytes; tmp " + p89 + " is 89 bytes");
  // Bytes, not characters.
  EXPECT_FALSE(SunPath::choose({{"app-home", std::string(44, 'x') + std::string(22, '\xC3') }}, 65));
}

TEST_F(AppHomeTest, LongRootMovesTheSocketFolderSafely) {
  // The 80 letters plus the scratch home and "/app home" pass 88 bytes before "/run" is added, so
  // the folder inside the root cannot be chosen.
  const std::string longRoot = scratch.home() + "/" + std::string(80, 'l') + "/app home";
  // A cache home short enough for the socket folder whatever the scratch
  // home's length (the scratch home puts the variable back when it goes).
  testsupport::ScratchDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  AppHome::useRootForTesting(longRoot);
  const std::string digest = AppHome::shortDigest(longRoot);
  EXPECT_EQ(digest, platform::sha256Hex(longRoot).substr(0, 8));
  auto tmp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID());
  ASSERT_TRUE(tmp);
  // The name joins the user id and the first 8 hex digits of the root's SHA-256, which keeps users
  // and roots apart in a shared parent while the name stays short.
  const std::string expected = *tmp + "/vesk-yorv-pg-" + std::to_string(::getuid()) + "-" + digest;
  auto choice = AppHome::pgSocketDirChoice();
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->origin, "tmpdir");
  EXPECT_EQ(choice->path, expected);

  // Something else already in its place: a link is refused, a folder of
  // ours is made owner-only through its descriptor.
  ASSERT_EQ(::symlink(scratch.home().c_str(), expected.c_str()), 0);
  ::chmod(scratch.home().c_str(), 0755);
  // The link points at a real folder with mode 0755. Following it would let prepare change that
  // folder's mode, which the check after the error would catch.
  auto r = AppHome::prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            expected + " cannot be used as the database's socket folder: Not a directory");
  EXPECT_EQ(modeOf(scratch.home()), 0755u);  // the link's target was not changed
  ::unlink(expected.c_str());
  ASSERT_EQ(::mkdir(expected.c_str(), 0755), 0);
  ASSERT_TRUE(AppHome::prepare());
  EXPECT_EQ(modeOf(expected), 0700u);
  // The root's own run folder is still made owner-only, although the socket has moved out of it.
  EXPECT_EQ(modeOf(longRoot + "/run"), 0700u);

  // Only root can give a folder to another user, so this part is skipped in an ordinary run.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    r = AppHome::prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              expected + " is not a folder of this user, so it is not used as the database's socket folder");
  }
  ::rmdir(expected.c_str());
}

TEST_F(AppHomeTest, VeryLongHomeFallsBackToTmp) {
  // The 90 letters alone exceed the 88-byte budget, so no path below this home can hold the socket
  // folder.
  const std::string longHome = scratch.home() + "/" + std::string(90, 'h');
  ::mkdir(longHome.c_str(), 0700);
  ::setenv("HOME", longHome.c_str(), 1);
  AppHome::useRootForTesting(longHome + "/root");
  auto candidates = AppHome::pgSocketCandidates();
  // Stops the test before the indexing below if the list is shorter.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].first, "app-home");
  EXPECT_EQ(candidates[1].first, "tmpdir");
  EXPECT_EQ(candidates[2].first, "tmp");
  auto choice = AppHome::pgSocketDirChoice();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->origin, "tmp");
  EXPECT_EQ(choice->path,
            "/tmp/vesk-yorv-pg-" + std::to_string(::getuid()) + "-" + AppHome::shortDigest(longHome + "/root"));
}

// An existing marker with mode 0644 is tightened to 0600, whereas prepare leaves an existing
// search-index marker as it is.
TEST_F(AppHomeTest, ManagedMarkerIsDurableAndOwnerOnly) {
  makeRoot();
  writeFile(root() + "/.app-managed", "", 0644);
  ASSERT_TRUE(AppHome::writeAppManagedMarker());
  EXPECT_EQ(modeOf(root() + "/.app-managed"), 0600u);
  // The marker writer does not create a missing root; it fails and names the full path. shield()
  // fails for the same root.
  AppHome::useRootForTesting(scratch.home() + "/missing-root");
  auto r = AppHome::writeAppManagedMarker();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not create " + scratch.home() +
                                   "/missing-root/.app-managed, the marker that says this library belongs to the app");
  EXPECT_FALSE(AppHome::shield());
}

TEST(PayloadRoot, OverrideAndBundleLayout) {
  helper::PayloadRoot::useForTesting("/opt/X.app/Contents/Resources");
  EXPECT_EQ(helper::PayloadRoot::url(), "/opt/X.app/Contents/Resources");
  // Clearing the override also keeps the made-up path from reaching later tests. The built-in
  // location depends on where the test runs, so it is only required not to be empty.
  helper::PayloadRoot::useForTesting(std::nullopt);
  EXPECT_FALSE(helper::PayloadRoot::url().empty());
}
