/*
 * Checks, against a real scratch folder, how publish, remove and openDirectory walk from an app
 * home through a list of folder names, and how sync flushes a file. Exact error texts are pinned
 * along with the effect on disk: after a refusal the tests often look at the folder itself, to
 * show that old contents survive and nothing staged remains. The umask, the file-size limit and
 * signal handlers belong to the whole process, so a test that changes one puts it back.
 */
#include "ScratchDir.hpp"
#include "YorvSafeWrite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace yorv;
using yorvtest::modeOf;
using yorvtest::readFile;
using yorvtest::ScratchDir;
using yorvtest::writeFile;

namespace {

// The iterator holds a descriptor on /proc/self/fd while it runs and so counts itself. That adds
// the same one to each call: two counts can be compared, but a single count is one too high.
int openDescriptorCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string missingFileText() { return std::strerror(ENOENT); }

class YorvSafeWriteTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string home;
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on paths built from
    // an empty scratch folder.
    ASSERT_FALSE(scratch.path().empty());
    home = scratch / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  }
};

}  // namespace

TEST_F(YorvSafeWriteTest, PublishCreatesMissingFoldersOwnerOnly) {
  auto r = YorvSafeWrite::publish("{\"a\":1}", home, {"run", "deep"}, "mcp-status.json", 0600);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(home + "/run/deep/mcp-status.json"), "{\"a\":1}");
  EXPECT_EQ(modeOf(home + "/run/deep/mcp-status.json"), 0600u);
  EXPECT_EQ(modeOf(home + "/run"), 0700u);
  EXPECT_EQ(modeOf(home + "/run/deep"), 0700u);
  // Nothing staged is left beside it.
  EXPECT_EQ(entries(home + "/run/deep"), std::vector<std::string>{"mcp-status.json"});
}

TEST_F(YorvSafeWriteTest, PublishReplacesContentsAndSetsTheExactMode) {
  writeFile(home + "/state.json", "old contents that are longer");
  ASSERT_EQ(::chmod((home + "/state.json").c_str(), 0644), 0);
  // Under this umask a file created with mode 0640 would end up 0600 (0640 & ~0077), and the file
  // being replaced is 0644. Getting 0640 therefore shows that the mode comes from the argument
  // alone.
  mode_t saved = ::umask(0077);
  auto r = YorvSafeWrite::publish("new", home, {}, "state.json", 0640);
  ::umask(saved);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readFile(home + "/state.json"), "new");
  EXPECT_EQ(modeOf(home + "/state.json"), 0640u);
}

TEST_F(YorvSafeWriteTest, EmptyDataGivesAnEmptyFile) {
  ASSERT_TRUE(YorvSafeWrite::publish("", home, {}, "empty", 0600));
  EXPECT_EQ(std::filesystem::file_size(home + "/empty"), 0u);
  EXPECT_EQ(modeOf(home + "/empty"), 0600u);
}

TEST_F(YorvSafeWriteTest, BadNamesAreRefusedBeforeAnythingIsOpened) {
  // The root does not exist: a refusal about the name proves nothing was opened.
  const std::string nowhere = scratch / "does-not-exist";
  // The empty name and the dot names would denote a folder, and the others hold a slash, which
  // would let a name reach past the checked folder.
  for (std::string name : {"", ".", "..", "a/b", "/x", "../escape"}) {
    auto p = YorvSafeWrite::publish("x", nowhere, {}, name, 0600);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error(), "refused a file name that is not one component");
    auto r = YorvSafeWrite::remove(nowhere, {}, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "refused a file name that is not one component");
  }
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(YorvSafeWriteTest, RemoveCannotWalkOutOfTheCheckedFolder) {
  ASSERT_EQ(::mkdir((home + "/run").c_str(), 0700), 0);
  writeFile(home + "/keep.json", "precious");
  // Joined to run, this name would resolve to home/keep.json, an existing file that a plain unlink
  // would delete.
  auto r = YorvSafeWrite::remove(home, {"run"}, "../keep.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(readFile(home + "/keep.json"), "precious");
}

TEST_F(YorvSafeWriteTest, BadComponentsAreRefused) {
  for (std::string c : {"", ".", "..", "a/b"}) {
    auto d = YorvSafeWrite::openDirectory(home, {"run", c}, true);
    ASSERT_FALSE(d) << c;
    EXPECT_EQ(d.error(), "refused a directory name that is not one component");
    auto p = YorvSafeWrite::publish("x", home, {c}, "f", 0600);
    ASSERT_FALSE(p) << c;
    EXPECT_EQ(p.error(), "refused a directory name that is not one component");
  }
}

TEST_F(YorvSafeWriteTest, LinkAtTheNameIsLeftAlone) {
  writeFile(scratch / "target", "target");
  ASSERT_EQ(::symlink((scratch / "target").c_str(), (home + "/status.json").c_str()), 0);
  // A check that followed links would find nothing at this name and go on to publish, so the link
  // itself has to be examined.
  ASSERT_EQ(::symlink("/nonexistent/dangling", (home + "/dangling.json").c_str()), 0);
  ASSERT_EQ(::mkdir((home + "/adir").c_str(), 0700), 0);
  for (std::string name : {"status.json", "dangling.json", "adir"}) {
    auto r = YorvSafeWrite::publish("new", home, {}, name, 0600);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), name + " is not a regular file; it was left alone");
  }
  EXPECT_EQ(readFile(scratch / "target"), "target");
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/status.json"));
  EXPECT_EQ(entries(home), (std::vector<std::string>{"adir", "dangling.json", "status.json"}));
}

TEST_F(YorvSafeWriteTest, ComponentThatIsALinkOrAFileIsRefused) {
  ASSERT_EQ(::mkdir((scratch / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((scratch / "real").c_str(), (home + "/run").c_str()), 0);
  writeFile(home + "/state", "a file");
  // The link leads to a proper 0700 folder, so it is refused for being a link and not for what it
  // points to.
  for (std::string c : {"run", "state"}) {
    auto r = YorvSafeWrite::publish("x", home, {c}, "f.json", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c + " in the app home is a link or not a directory");
    auto d = YorvSafeWrite::openDirectory(home, {c}, false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c + " in the app home is a link or not a directory");
  }
  EXPECT_TRUE(entries(scratch / "real").empty());
}

TEST_F(YorvSafeWriteTest, AppHomeThatIsALinkCannotBeOpened) {
  ASSERT_EQ(::symlink(home.c_str(), (scratch / "link").c_str()), 0);
  auto r = YorvSafeWrite::publish("x", scratch / "link", {}, "f", 0600);
  ASSERT_FALSE(r);
  // The system names a link opened as a folder without following it either
  // "not a directory" or "too many levels of symbolic links".
  EXPECT_TRUE(r.error() == "the app home could not be opened as a directory (" + std::string(std::strerror(ENOTDIR)) + ")" ||
              r.error() == "the app home could not be opened as a directory (" + std::string(std::strerror(ELOOP)) + ")")
      << r.error();
  EXPECT_TRUE(entries(home).empty());
  // Missing folders below the app home are created by publish, but the app home itself must
  // already exist.
  auto m = YorvSafeWrite::publish("x", scratch / "missing", {}, "f", 0600);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "the app home could not be opened as a directory (" + missingFileText() + ")");
}

TEST_F(YorvSafeWriteTest, FoldersWritableByOthersAreRefused) {
  ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  auto p = YorvSafeWrite::publish("x", home, {}, "f", 0600);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "the app home is writable by other users");
  auto r = YorvSafeWrite::remove(home, {}, "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the app home is writable by other users");
  auto d = YorvSafeWrite::openDirectory(home, {}, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "the app home is writable by other users");
  EXPECT_FALSE(std::filesystem::exists(home + "/f"));

  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/run").c_str(), 0700), 0);
  // The umask cuts the mode given to mkdir but not the one given to chmod, so the write bit for
  // others is set here. Write for others alone (0702) is enough to refuse, as write for the group
  // (0770) was above.
  ASSERT_EQ(::chmod((home + "/run").c_str(), 0702), 0);
  auto c = YorvSafeWrite::publish("x", home, {"run"}, "f", 0600);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "run is writable by other users");
  EXPECT_FALSE(std::filesystem::exists(home + "/run/f"));
}

TEST_F(YorvSafeWriteTest, FolderOfAnotherUserIsRefused) {
  std::string root;
  if (::geteuid() == 0) {
    // As root, give a folder away.
    ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
    root = home;
  } else {
    // As anyone else, "/" belongs to root.
    root = "/";
  }
  // The error names the owner rather than a failed creation, so ownership of the app home is
  // settled before the missing folder is made.
  auto p = YorvSafeWrite::publish("x", root, {"never-created-here"}, "f", 0600);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "the app home belongs to another user");
  EXPECT_FALSE(std::filesystem::exists(root + "/never-created-here"));
}

TEST_F(YorvSafeWriteTest, RemoveDeletesAndToleratesMissingFiles) {
  ASSERT_TRUE(YorvSafeWrite::publish("x", home, {"run"}, "gone.json", 0600));
  ASSERT_TRUE(YorvSafeWrite::remove(home, {"run"}, "gone.json"));
  EXPECT_FALSE(std::filesystem::exists(home + "/run/gone.json"));
  // Removing a file that is already gone counts as success, so a caller may repeat the call. A
  // missing folder on the way, tested next, is an error and is not created.
  EXPECT_TRUE(YorvSafeWrite::remove(home, {"run"}, "gone.json"));

  auto missingDir = YorvSafeWrite::remove(home, {"nope"}, "x.json");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error(), "nope in the app home " + missingFileText());
  EXPECT_FALSE(std::filesystem::exists(home + "/nope"));

  ASSERT_EQ(::mkdir((home + "/run/sub").c_str(), 0700), 0);
  auto dir = YorvSafeWrite::remove(home, {"run"}, "sub");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "sub could not be removed (" + std::string(std::strerror(EISDIR)) + ")");
}

TEST_F(YorvSafeWriteTest, OpenDirectoryWithoutCreateLeavesMissingFoldersMissing) {
  auto d = YorvSafeWrite::openDirectory(home, {"a"}, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "a in the app home " + missingFileText());
  auto made = YorvSafeWrite::openDirectory(home, {"a", "b"}, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->valid());
  struct stat st{};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  struct stat want{};
  ASSERT_EQ(::stat((home + "/a/b").c_str(), &want), 0);
  // Equal inodes show that the descriptor stands for the last component, a/b, and not for a or the
  // app home passed on the way.
  EXPECT_EQ(st.st_ino, want.st_ino);
}

TEST_F(YorvSafeWriteTest, FailedWriteLeavesTheOldFileAndNoStagingFile) {
  writeFile(home + "/big.json", "old");
  ASSERT_EQ(::chmod((home + "/big.json").c_str(), 0600), 0);
  // A file-size limit makes the write itself fail (EFBIG), even for root.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past the limit the kernel sends SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write returns EFBIG instead.
  auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The hard limit copied from saved stays as it was, so even an unprivileged process may raise
  // the soft one again afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int before = openDescriptorCount();
  auto r = YorvSafeWrite::publish(std::string(8192, 'x'), home, {}, "big.json", 0600);
  // The count is taken, and the limit and handler are restored, before the next ASSERT that can
  // return. Otherwise a failure there would leave later tests in this process with a 1024-byte
  // limit.
  const int after = openDescriptorCount();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "big.json could not be written (" + std::string(std::strerror(EFBIG)) + ")");
  // Truncating and rewriting the file in place would have lost this text once the write failed.
  EXPECT_EQ(readFile(home + "/big.json"), "old");
  EXPECT_EQ(entries(home), std::vector<std::string>{"big.json"});
  EXPECT_EQ(after, before);
}

TEST_F(YorvSafeWriteTest, FailuresLeaveNoDescriptorOpen) {
  ASSERT_EQ(::symlink("/nowhere", (home + "/link").c_str()), 0);
  writeFile(home + "/file", "x");
  // The failing calls stop for different reasons: a link at the file name, a file used as a
  // folder, a bad second component and a missing folder. The result of openDirectory lives in its
  // own block, so its descriptor is closed before the last count.
  const int before = openDescriptorCount();
  EXPECT_FALSE(YorvSafeWrite::publish("x", home, {}, "link", 0600));
  EXPECT_FALSE(YorvSafeWrite::publish("x", home, {"file"}, "f", 0600));
  EXPECT_FALSE(YorvSafeWrite::publish("x", home, {"ok", ".."}, "f", 0600));
  EXPECT_FALSE(YorvSafeWrite::remove(home, {"missing"}, "f"));
  EXPECT_TRUE(YorvSafeWrite::publish("x", home, {"ok"}, "f", 0600));
  { auto d = YorvSafeWrite::openDirectory(home, {"ok"}, false); }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(YorvSafeWriteTest, ConcurrentPublishersNeverShowAPartialFile) {
  // The lengths differ so that in-place writing would show: b over a without truncation gives 48
  // KiB of b followed by 16 KiB of a, and a write caught halfway gives a short run. Neither equals
  // a whole a or b.
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  ASSERT_TRUE(YorvSafeWrite::publish(a, home, {}, "shared.json", 0600));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& data) {
    for (int i = 0; i < 40; ++i)
      if (!YorvSafeWrite::publish(data, home, {}, "shared.json", 0600)) ++failures;
  };
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(home + "/shared.json");
      if (seen != a && seen != b) ++failures;
    }
  });
  std::thread w1(writer, a), w2(writer, b);
  w1.join();
  w2.join();
  // Set after both writers have joined, so the reader does not stop before the last of their 80
  // publishes has returned.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(entries(home), std::vector<std::string>{"shared.json"});
}

// An empty optional means success and a string is the error. The second argument takes the place
// of the sync call and receives the open descriptor, which lets the test record it and force a
// failure.
TEST(YorvDurable, SyncReportsEachFailure) {
  ScratchDir scratch;
  const std::string file = scratch / "dump.sql";
  writeFile(file, "data");
  EXPECT_EQ(YorvDurable::sync(file), std::nullopt);

  int seen = -1;
  EXPECT_EQ(YorvDurable::sync(file,
                              [&](int fd) {
                                seen = fd;
                                return ::fsync(fd);
                              }),
            std::nullopt);
  // Without this, a callback that was not called would leave seen at -1, and the fcntl check below
  // would pass for the wrong reason.
  ASSERT_GE(seen, 0);
  // The descriptor was closed afterwards.
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);

  auto failed = YorvDurable::sync(file, [&](int fd) {
    seen = fd;
    // The message is built from errno as the callback leaves it, and the descriptor is closed on
    // this path too.
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(failed, file + " did not reach the disk: " + std::strerror(EIO));
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);

  const std::string missing = scratch / "missing";
  EXPECT_EQ(YorvDurable::sync(missing), missing + " could not be opened to sync: " + missingFileText());
}
