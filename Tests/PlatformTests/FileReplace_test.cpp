// The one crash-safe writer, its staging names and the sweep of what a killed
// write left, and the rename that never replaces.
#include <gtest/gtest.h>

#include "FileReplace.hpp"
#include "Descriptor.hpp"
#include "TestScratch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sorted because directory iteration has no set order, which lets callers compare the whole list
// with an expected one. Hidden names are included, so a leftover staging file shows up here.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the name itself and not through a link: a link still standing where a plain file was
// expected would report its own mode. A missing name gives 0.
unsigned permissionsOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The returned Descriptor holds the result of the open even when it failed, so a negative number
// has to be looked for through get(). O_DIRECTORY makes the open fail for anything but a folder.
platform::Descriptor openFolder(const std::string& path) {
  return platform::Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Sets the umask for as long as it lives and puts the former one back. The umask belongs to the
// whole process, so anything else created meanwhile is narrowed too.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskFor() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs each row twice, with unnamedFirst on and off, and expects the same outcome both times. Each
// pass sets up the name, writes through recording sync hooks, then checks the result, what is left
// in the folder and the order of the syncs.
TEST(FileReplaceTest, EachGuaranteeHoldsWithAndWithoutUnnamedFiles) {
  using Step = platform::ReplaceFailure::Step;
  struct Row {
    const char* name;
    std::optional<std::string> existing;  // an earlier file at the name, mode 0644
    platform::ReplaceOptions options;
    // Applied only around the write. With 077 a file asked for as 0640 would come out of a plain
    // create as 0600 (0640 & ~077), so the first row passes only if the mode is set again
    // afterwards.
    mode_t umask = 022;
    bool fileSyncFails = false;
    bool folderSyncFails = false;
    bool folderAtName = false;  // a non-empty folder stands at the name
    bool linkAtName = false;    // a link to an outside file stands at the name
    // The failure's step and error; none for a write that succeeds.
    std::optional<Step> step;
    // Stays 0 for a refusal, where the last look said no and no system call failed.
    int error = 0;
  };
  // A beforePublish that returns text stops the write, and the text comes back as the failure's
  // refusal. It would have to return nullopt to let the write go on.
  const auto refuse = [] { return std::optional<std::string>("changed meanwhile"); };
  const std::vector<Row> rows = {
      {"a new file gets exactly its mode", std::nullopt, {.mode = 0640}, 077},
      {"a replace puts the new bytes and mode in place", "old", {.mode = 0600}},
      {"an exclusive write takes a free name", std::nullopt, {.replace = false}},
      {"an exclusive write refuses a taken name", "old", {.replace = false}, 022, false, false, false, false,
       Step::publish, EEXIST},
      {"a file that does not reach the disk is not published", "old", {}, 022, true, false, false, false, Step::sync,
       EIO},
      {"a folder that does not reach the disk leaves the file in place", "old", {}, 022, false, true},
      {"a last look that refuses leaves the old file", "old", {.beforePublish = refuse}, 022, false, false, false,
       false, Step::refused, 0},
      {"a narrowed mode is refused where it must be exact", std::nullopt, {.refuseNarrowedMode = true}, 0377, false,
       false, false, false, Step::examine, EPERM},
      {"a folder at the name cannot be replaced", std::nullopt, {}, 022, false, false, true, false, Step::publish,
       EISDIR},
      {"a link at the name is replaced, never followed", std::nullopt, {}, 022, false, false, false, true},
      {"a replace that need not be durable syncs nothing and is still whole", "old", {.durable = false}},
  };
  for (const bool unnamed : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (unnamed ? "" : ", named from the start"));
      // A new folder for each pass, so no row sees what an earlier one left.
      testsupport::ScratchDir scratch;
      const std::string home = scratch / "home";
      ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
      const std::string target = home + "/file.json";
      // Kept beside home and not in it, so that the listings of home show only the target and what
      // the writer leaves.
      const std::string outside = scratch / "outside";
      std::ofstream(outside) << "outside";
      if (row.existing) {
        std::ofstream(target) << *row.existing;
        // The stream creates the file under whatever umask the test was started with; the chmod
        // fixes it at 0644, which the failure checks below rely on.
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      }
      if (row.folderAtName) {
        testsupport::makeDirs(scratch / "home/file.json");
        testsupport::writeFile(scratch / "home/file.json/keep", "kept");
      }
      if (row.linkAtName) { ASSERT_EQ(::symlink(outside.c_str(), target.c_str()), 0); }
      // Taken once the setup is complete, as the state a failed write has to leave behind.
      const auto before = namesIn(home);

      const auto folder = openFolder(home);
      ASSERT_GE(folder.get(), 0);
      std::vector<std::string> synced;  // "file" or "folder", in order
      platform::ReplaceOptions options = row.options;
      // Overrides whatever the row's options say, so the outer loop alone decides this.
      options.unnamedFirst = unnamed;
      // Each sync is recorded by what it was given, and fails with EIO when the row says so.
      auto sync = [&](bool fails) {
        // `fails` is copied because it is a parameter of the outer lambda, gone by the time the
        // hook is called. The references are to locals of the loop body, which outlive the write.
        return [&, fails](int fd) {
          // Recorded before the failure is played, so a sync that fails still counts in the
          // expected order. The folder is known by its descriptor number; any other descriptor
          // counts as the file.
          synced.push_back(fd == folder.get() ? "folder" : "file");
          if (!fails) return ::fsync(fd);
          errno = EIO;
          return -1;
        };
      };
      options.syncFile = sync(row.fileSyncFails);
      options.syncFolder = sync(row.folderSyncFails);
      // Built in place, since a temporary UmaskFor would restore the old umask when it was
      // destroyed. The optional allows the mask to be lifted right after the write, before the
      // checks.
      std::optional<UmaskFor> mask(std::in_place, row.umask);
      auto written = platform::replaceFile(folder.get(), "file.json", "new bytes", options);
      mask.reset();

      // Checked for every row; in the link row it shows that the bytes did not go through the
      // link.
      EXPECT_EQ(testsupport::readFile(scratch / "outside"), "outside");
      if (row.step) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().step, *row.step);
        EXPECT_EQ(written.error().error, row.error);
        EXPECT_TRUE(written.error().staging.starts_with(".file.json.")) << written.error().staging;
        if (*row.step == Step::refused) { EXPECT_EQ(written.error().refusal, "changed meanwhile"); }
        // A umask of 0377 clears every permission bit but the owner's read, which leaves 0400 of
        // the mode asked for.
        if (*row.step == Step::examine) { EXPECT_EQ(written.error().createdMode & 07777, 0400u); }
        // The name is as it was, and nothing of the new file is left.
        EXPECT_EQ(namesIn(home), before);
        if (row.existing) {
          EXPECT_EQ(testsupport::readFile(scratch / "home/file.json"), *row.existing);
          EXPECT_EQ(permissionsOf(target), 0644u);
        }
        if (row.folderAtName) { EXPECT_EQ(testsupport::readFile(scratch / "home/file.json/keep"), "kept"); }
      } else {
        ASSERT_TRUE(written) << written.error().error;
        // A failed folder sync is not a failed write: the file already stands at its name, so the
        // result is a success that carries the error.
        EXPECT_EQ(written->folderSyncError, row.folderSyncFails ? EIO : 0);
        EXPECT_EQ(testsupport::readFile(scratch / "home/file.json"), "new bytes");
        EXPECT_EQ(permissionsOf(target), static_cast<unsigned>(row.options.mode));
        EXPECT_EQ(namesIn(home), std::vector<std::string>{"file.json"});
      }
      // The file reaches the disk before it is published, the folder after.
      const std::vector<std::string> path =
          !row.options.durable ? std::vector<std::string>{}
          : !row.step ? std::vector<std::string>{"file", "folder"}
          : *row.step == Step::sync || *row.step == Step::refused || *row.step == Step::publish
              ? std::vector<std::string>{"file"}
              : std::vector<std::string>{};
      // A refusal still expects "file", because the last look comes after the file's sync. The
      // examine step fails before anything is synced, so it expects nothing.
      EXPECT_EQ(synced, path);
    }
  }
}

// The writers go one after another: the first finds the name free and the other three get EEXIST.
// Since 1 + 3 accounts for all four, no write failed for another reason.
TEST(FileReplaceTest, OfExclusiveWritersExactlyOneWins) {
  for (const bool unnamed : {true, false}) {
    testsupport::ScratchDir scratch;
    const auto folder = openFolder(scratch.path());
    int wins = 0, taken = 0;
    for (int i = 0; i < 4; ++i) {
      auto r = platform::replaceFile(folder.get(), "pw", std::to_string(i), {.replace = false, .unnamedFirst = unnamed});
      if (r) ++wins;
      if (!r && r.error().error == EEXIST) ++taken;
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(testsupport::readFile(scratch / "pw"), "0");
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"pw"});
  }
}

// A write killed while it writes (a file-size limit's SIGXFSZ) leaves nothing
// when it wrote unnamed, and otherwise a staging file the sweep recognises.
TEST(FileReplaceTest, AKilledWriteLeavesOnlyWhatTheSweepRemoves) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    testsupport::ScratchDir scratch;
    testsupport::writeFile(scratch / "state.json", "old");
    // The write runs in a child because the signal ends the process that makes it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // An ignored signal is inherited, and would turn the kill into a write that fails with
      // EFBIG.
      std::signal(SIGXFSZ, SIG_DFL);
      // Soft and hard limit in bytes. The 4096 bytes below cannot fit: a write is cut short at
      // 200, and the next one, starting at the limit, raises the signal.
      struct rlimit small{200, 200};
      ::setrlimit(RLIMIT_FSIZE, &small);
      const auto folder = openFolder(scratch.path());
      (void)platform::replaceFile(folder.get(), "state.json", std::string(4096, 'n'), {.unnamedFirst = unnamed});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that survived the write exits with 0 and is caught here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(testsupport::readFile(scratch / "state.json"), "old");
    auto left = namesIn(scratch.path());
    // A file without a name is freed by the kernel once its last descriptor closes with the
    // process.
    if (unnamed) {
      EXPECT_EQ(left, std::vector<std::string>{"state.json"});
      continue;
    }
    ASSERT_EQ(left.size(), 2u);
    const std::string stray = left[0] == "state.json" ? left[1] : left[0];
    EXPECT_TRUE(platform::isStagingName(stray)) << stray;
    const auto folder = openFolder(scratch.path());
    // The stray is only moments old; the default sweep, with no sharedAt, takes it all the same.
    EXPECT_EQ(platform::sweepStaging(folder.get()), (std::vector<std::string>{stray}));
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(FileReplaceTest, TheSweepTakesEveryStagingNameAndOnlyThose) {
  const double now = static_cast<double>(::time(nullptr));
  const std::string hex = "0123456789abcdef";
  struct Row {
    std::string name;
    bool ownFolder;   // taken in a folder of this app's own
    bool sharedFolder;  // taken in a client's folder (aged a minute, one link)
  };
  // The first eight names are recognised in an own folder and the first six in a shared one. The
  // other nine each miss some part of the pattern, such as 15 hex digits where 16 are needed, or
  // capitals in place of small ones.
  const std::vector<Row> rows = {
      {platform::stagingName("state.json"), true, true},          // the writer's own
      {platform::stagingName(".claude.json"), true, true},        // of a hidden name
      {platform::stagingName("a.b.c"), true, true},               // of a dotted name
      {".mcp-status.json.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.tmp", true, true},  // earlier: the shared writer's
      {".library.json.4242.ABCDEF01.tmp", true, true},            // earlier: the helper's
      {".config.toml." + hex + ".tmp", true, true},               // earlier: the client files'
      {".tmp-" + hex, true, false},                               // earlier: the secret store's
      {".shell.json.4242", true, false},                          // earlier: the shell state's
      {".notes.tmp", false, false},                               // no tag
      {".upper.0123456789ABCDEF.tmp", false, false},              // not a tag
      {".short.0123456789abcde.tmp", false, false},
      {"..0123456789abcdef.tmp", false, false},                   // no name
      {"plain." + hex + ".tmp", false, false},                    // no leading dot
      {".tmp-0123456789ABCDEF", false, false},
      {"notes.tmp-" + hex, false, false},
      {".shell.json", false, false},
      {"shell.json.4242", false, false},
  };
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a client's folder" : "an own folder");
    testsupport::ScratchDir scratch;
    for (const auto& row : rows) {
      testsupport::writeFile(scratch / row.name, "x");
      // Access and modification time are both put 61 seconds back, just past the minute a shared
      // folder asks for. Without this the shared pass would find every row too fresh to take.
      const timespec times[2] = {{static_cast<time_t>(now - 61), 0}, {static_cast<time_t>(now - 61), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (scratch / row.name).c_str(), times, 0), 0) << row.name;
    }
    // What is never taken: a link, a folder, a pipe, a second name, a fresh file.
    const std::string tag = ".x.4242.ABCDEF01.tmp";
    // The names from here on all end in a tag the sweep recognises, so the name alone cannot be
    // what spares them. The link points at nothing.
    ASSERT_EQ(::symlink((scratch / "kept-target").c_str(), (scratch / (".link" + tag)).c_str()), 0);
    ASSERT_EQ(::mkdir((scratch / (".folder" + tag)).c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((scratch / (".pipe" + tag)).c_str(), 0600), 0);
    testsupport::writeFile(scratch / ".fresh" + tag, "x");
    testsupport::writeFile(scratch / ".twice" + tag, "x");
    ASSERT_EQ(::link((scratch / (".twice" + tag)).c_str(), (scratch / "second-name").c_str()), 0);
    const std::set<std::string> keptAlways = {".link" + tag, ".folder" + tag, ".pipe" + tag};

    const auto folder = openFolder(scratch.path());
    platform::StagingSweep how;
    // Setting sharedAt selects the stricter rules of a client's folder; unset, the folder counts
    // as the app's own.
    if (shared) how.sharedAt = now;
    auto swept = platform::sweepStaging(folder.get(), how);
    ASSERT_TRUE(swept);
    const auto left = namesIn(scratch.path());
    const std::set<std::string> remaining(left.begin(), left.end());
    std::size_t expected = 0;
    for (const auto& row : rows) {
      const bool taken = shared ? row.sharedFolder : row.ownFolder;
      expected += taken ? 1 : 0;
      EXPECT_EQ(remaining.count(row.name), taken ? 0u : 1u) << row.name;
    }
    for (const auto& name : keptAlways) EXPECT_EQ(remaining.count(name), 1u) << name;
    // Fresh and twice-named files are taken only in an own folder.
    EXPECT_EQ(remaining.count(".fresh" + tag), shared ? 1u : 0u);
    EXPECT_EQ(remaining.count(".twice" + tag), shared ? 1u : 0u);
    // Comes to 8 + 2 = 10 names in an own folder, the two being the fresh and the twice-named
    // file, and to 6 in a shared one.
    EXPECT_EQ(swept->size(), expected + (shared ? 0 : 2));
  }
}

// The error number is the return value, 0 meaning success, so errno is not consulted.
TEST(FileReplaceTest, RenameNoReplaceMovesOnlyOntoAFreeName) {
  testsupport::ScratchDir scratch;
  testsupport::writeFile(scratch / "from", "moving");
  testsupport::writeFile(scratch / "taken", "kept");
  EXPECT_EQ(platform::renameNoReplace(AT_FDCWD, scratch / "from", AT_FDCWD, scratch / "taken"), EEXIST);
  EXPECT_EQ(testsupport::readFile(scratch / "taken"), "kept");
  EXPECT_EQ(platform::renameNoReplace(AT_FDCWD, scratch / "missing", AT_FDCWD, scratch / "free"), ENOENT);
  const auto folder = openFolder(scratch.path());
  // Names relative to a folder's descriptor this time. It also shows that the failed rename before
  // it left nothing at "free", or this would give EEXIST.
  EXPECT_EQ(platform::renameNoReplace(folder.get(), "from", folder.get(), "free"), 0);
  EXPECT_EQ(testsupport::readFile(scratch / "free"), "moving");
  EXPECT_EQ(namesIn(scratch.path()), (std::vector<std::string>{"free", "taken"}));
}

}  // namespace
