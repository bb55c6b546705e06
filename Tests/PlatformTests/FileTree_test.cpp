/*
 * Checks how the platform functions treat real folders: walking, removing, pruning and making
 * them, opening them through links, and zipping their files. The tests build a scratch folder
 * under /tmp, put links, swapped folders or mounts into it, call the function and then look at
 * both the returned value and what is left on disk. Files that must survive often stand beside the
 * tree being worked on, so a link wrongly followed shows up as a missing file. Parts that need
 * another user's files or a mount run only as root.
 */
#include "Archive.hpp"
#include "Descriptor.hpp"
#include "FileTree.hpp"
#include "Files.hpp"
#include "PathWalk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A folder of its own for each test, gone with its contents when the test ends, also after a
// failed ASSERT, which only returns.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/yorv-tree-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(path); }
  // An output stream makes no folders, so the parents come first: "lib/sub/b.txt" makes lib and
  // lib/sub. The temporary stream closes at the end of its statement, so the data is written
  // before the call returns.
  void write(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(path + "/" + rel).parent_path());
    std::ofstream(path + "/" + rel) << data;
  }
  std::string path;
};

}  // namespace

TEST(FileTreeTest, TheWalkReportsLinksAsLinksAndNeverEntersThem) {
  Scratch s;
  // The two files are 5000 and 1 bytes long. Their sum, 5001, is no multiple of 512, so a walk
  // that reported lengths instead of allocated space would fail the comparison below.
  s.write("lib/a.txt", std::string(5000, 'a'));
  s.write("lib/sub/b.txt", "b");
  s.write("outside/secret.txt", "keep");
  fs::create_symlink(s.path + "/outside", s.path + "/lib/dirlink");
  fs::create_symlink(s.path + "/outside/secret.txt", s.path + "/lib/filelink");
  std::map<std::string, platform::TreeEntry::Kind> seen;
  std::int64_t allocated = 0;
  // The visitor answers enter for links too, so it is the walk itself that has to stay out of
  // them.
  auto r = platform::walkTree(
      s.path + "/lib",
      [&](const platform::TreeEntry& e) {
        seen[e.relative] = e.kind;
        // Folders take blocks of their own, which the stat sum below leaves out.
        if (e.kind == platform::TreeEntry::Kind::regular) allocated += e.allocated;
        return platform::WalkStep::enter;
      },
      [&](const std::string& p, int) { ADD_FAILURE() << p; });
  ASSERT_TRUE(r.has_value());
  using K = platform::TreeEntry::Kind;
  // The whole map is compared, so an extra key such as dirlink/secret.txt would fail it, and so
  // would a key for the root itself.
  EXPECT_EQ(seen, (std::map<std::string, K>{{"a.txt", K::regular},
                                            {"dirlink", K::symlink},
                                            {"filelink", K::symlink},
                                            {"sub", K::directory},
                                            {"sub/b.txt", K::regular}}));
  struct stat a {}, b {};
  ::stat((s.path + "/lib/a.txt").c_str(), &a);
  ::stat((s.path + "/lib/sub/b.txt").c_str(), &b);
  EXPECT_EQ(allocated, (a.st_blocks + b.st_blocks) * 512);
  // A root that is itself a link is not walked.
  fs::create_symlink(s.path + "/lib", s.path + "/liblink");
  EXPECT_FALSE(platform::walkTree(s.path + "/liblink", [](const auto&) { return platform::WalkStep::enter; },
                                  [](const auto&, int) {})
                   .has_value());
}

TEST(FileTreeTest, RemovingATreeUnlinksItsLinksAndLeavesTheirTargets) {
  Scratch s;
  s.write("lib/db/base/1", "data");
  // A name starting with a dot has to go too, or rmdir on lib would find it not empty.
  s.write("lib/.hidden", "h");
  s.write("outside/dir/kept.txt", "keep");
  s.write("outside/file.txt", "keep too");
  fs::create_symlink(s.path + "/outside/dir", s.path + "/lib/db/dirlink");
  fs::create_symlink(s.path + "/outside/file.txt", s.path + "/lib/filelink");
  auto identity = platform::directoryIdentity(s.path + "/lib");
  ASSERT_TRUE(identity.has_value());
  auto removed = platform::removeTree(s.path + "/lib", *identity);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // symlink_status does not follow links, so a link left at the path would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.path + "/lib")));
  EXPECT_TRUE(fs::exists(s.path + "/outside/dir/kept.txt"));
  EXPECT_TRUE(fs::exists(s.path + "/outside/file.txt"));
}

TEST(FileTreeTest, AFolderSwappedForALinkOrAnotherFolderIsNotDeleted) {
  Scratch s;
  s.write("lib/a.txt", "a");
  s.write("elsewhere/precious.txt", "p");
  auto identity = platform::directoryIdentity(s.path + "/lib");
  ASSERT_TRUE(identity.has_value());

  // The checked folder is now a link to another one.
  fs::rename(s.path + "/lib", s.path + "/lib.moved");
  fs::create_symlink(s.path + "/elsewhere", s.path + "/lib");
  auto viaLink = platform::removeTree(s.path + "/lib", *identity);
  EXPECT_FALSE(viaLink.has_value());
  EXPECT_TRUE(fs::exists(s.path + "/elsewhere/precious.txt"));
  EXPECT_TRUE(fs::is_symlink(s.path + "/lib"));

  // A component above it is a link.
  fs::remove(s.path + "/lib");
  fs::create_symlink(s.path, s.path + "/up");
  // No identity is given here, so the refusal comes from the link in the path alone; up leads back
  // to the scratch folder and lib.moved is a real folder.
  EXPECT_FALSE(platform::removeTree(s.path + "/up/lib.moved").has_value());
  EXPECT_FALSE(platform::directoryIdentity(s.path + "/up/lib.moved").has_value());
  EXPECT_TRUE(fs::exists(s.path + "/lib.moved/a.txt"));

  // Another real folder in its place.
  fs::create_directories(s.path + "/lib");
  // The first folder still exists as lib.moved, so its inode number cannot be given to this new
  // one.
  std::ofstream(s.path + "/lib/other.txt") << "o";
  auto other = platform::removeTree(s.path + "/lib", *identity);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), s.path + "/lib: it is no longer the folder that was checked");
  EXPECT_TRUE(fs::exists(s.path + "/lib/other.txt"));
}

TEST(ArchiveTest, AZipHoldsTheFolderFilesAtItsRootAndAnExpiredDeadlineFailsIt) {
  Scratch s;
  s.write("stage/b.txt", "bee\n");
  s.write("stage/a.txt", "ay\n");
  s.write("stage/sub/c.txt", "not a member\n");
  fs::create_symlink(s.path + "/stage/a.txt", s.path + "/stage/link.txt");
  const std::string zip = s.path + "/out.zip";
  // The last argument is asked whether the time is up: false lets the work go on, true, as in the
  // last call, ends it as timedOut.
  auto made = platform::zipFolderFiles(s.path + "/stage", zip, [] { return false; });
  ASSERT_TRUE(made.has_value()) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string listing = s.path + "/listing.txt";
  // Python's zipfile serves as a second reader of the format. It prints the member names and a
  // newline, then b.txt with no newline added, which gives "a.txt,b.txt" and "bee" on two lines;
  // sub/c.txt and link.txt must not appear.
  ASSERT_EQ(std::system(("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                         "print(\",\".join(z.namelist())); print(z.read(\"b.txt\").decode(), end=\"\")' " +
                         zip + " > " + listing)
                            .c_str()),
            0);
  std::ifstream in(listing);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a.txt,b.txt\nbee\n");

  // An existing destination is never written over.
  EXPECT_FALSE(platform::zipFolderFiles(s.path + "/stage", zip, [] { return false; }).has_value());

  // The name is a new one, so this failure does not come from a file already in the way.
  auto late = platform::zipFolderFiles(s.path + "/stage", s.path + "/late.zip", [] { return true; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, platform::ArchiveFailure::Kind::timedOut);
}

TEST(FileTreeTest, MakingFoldersNeverTakesALinkOrAFileForTheFolderAskedFor) {
  Scratch s;
  s.write("elsewhere/kept", "x");
  fs::create_directories(s.path + "/a");
  fs::create_directory_symlink(s.path + "/elsewhere", s.path + "/a/link");
  s.write("a/file", "x");
  fs::create_directory_symlink(s.path + "/a", s.path + "/via");

  auto link = platform::makeDirectories(s.path + "/a/link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "cannot create " + s.path + "/a/link: a link is in its place");
  // With a slash at the end, path lookup goes on through the link to the folder behind it, so a
  // check on that path alone would see a folder.
  EXPECT_FALSE(platform::makeDirectories(s.path + "/a/link/").has_value());
  auto file = platform::makeDirectories(s.path + "/a/file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "cannot create " + s.path + "/a/file: Not a directory");

  // Folders that are there, and new ones, also below a link on the way.
  EXPECT_TRUE(platform::makeDirectories(s.path + "/a").has_value());
  // via leads to a, so the new folders come out under a/new.
  EXPECT_TRUE(platform::makeDirectories(s.path + "/via/new/deeper").has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.path + "/a/new/deeper")));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.path + "/elsewhere"), fs::directory_iterator()), 1);
}

// The way to a folder follows the links this user or root owns, wherever
// they lead (absolute, relative, up with ".."), and none of another user's:
// such a link in a shared sticky folder may lead into this user's files.
TEST(FileTreeTest, TheWayToAFolderFollowsOnlyTheLinksThisUserOrRootOwns) {
  Scratch s;
  s.write("home/.local/share/app/mark", "m");
  fs::create_directories(s.path + "/home/dots");
  fs::create_symlink(s.path + "/home/.local", s.path + "/home/absolute");
  // A relative link starts from the folder that holds it: from home/dots up to home, then down to
  // .local/share.
  fs::create_symlink("../.local/share", s.path + "/home/dots/relative");
  // Takes over the descriptor and closes it. Looking up the mark relative to it shows which folder
  // was opened, whatever path led there.
  auto markIn = [](int fd) {
    struct stat st {};
    const bool there = ::fstatat(fd, "app/mark", &st, 0) == 0;
    ::close(fd);
    return there;
  };
  // All three end at home/.local/share. The third goes into dots, back up to home, through
  // absolute to .local, stays there for the dot and enters share.
  for (const std::string& way : {s.path + "/home/absolute/share", s.path + "/home/dots/relative",
                                 s.path + "/home/dots/../absolute/./share"}) {
    auto fd = platform::openDirectoryThroughOwnLinks(way);
    ASSERT_TRUE(fd.has_value()) << way << ": " << platform::errnoText(fd.error());
    EXPECT_TRUE(markIn(*fd)) << way;
  }
  EXPECT_EQ(platform::openDirectoryThroughOwnLinks(s.path + "/home/missing/share").error(), ENOENT);
  EXPECT_EQ(platform::openDirectoryThroughOwnLinks(s.path + "/home/.local/share/app/mark").error(), ENOTDIR);
  fs::create_symlink("loop", s.path + "/home/loop");
  EXPECT_EQ(platform::openDirectoryThroughOwnLinks(s.path + "/home/loop").error(), ELOOP);

  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root to make";
  const std::string shared = s.path + "/shared";
  // The umask cuts the mode of a new folder, so the sticky mode is set by a chmod of its own.
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  fs::create_symlink(s.path + "/home/.local/share", shared + "/cache");
  // lchown gives away the link and not its target, which stays this user's, so the link's owner
  // alone decides.
  ASSERT_EQ(::lchown((shared + "/cache").c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::openDirectoryThroughOwnLinks(shared + "/cache").error(), EPERM);
  // Also when reached through a link of this user's own.
  fs::create_symlink(shared, s.path + "/home/tmp");
  EXPECT_EQ(platform::openDirectoryThroughOwnLinks(s.path + "/home/tmp/cache").error(), EPERM);
}

// A pruning empties a folder of what may go and keeps, each reported once,
// what the caller asks to keep (a file or a whole folder), what another user
// owns and the folders holding them; links go as links.
TEST(FileTreeTest, APruningKeepsWhatItIsAskedToAndWhatIsNotThisUsersAndGoesOnPastIt) {
  Scratch s;
  s.write("top/cache/a", "a");
  s.write("top/storage/deep/b", "b");
  s.write("top/storage/keepme/c", "c");
  s.write("top/notes.txt", "mine");
  s.write("outside/d", "d");
  fs::create_symlink(s.path + "/outside", s.path + "/top/cache/link");
  const bool root = ::geteuid() == 0;
  if (root) {
    s.write("top/storage/theirs/e", "e");
    // Root could delete this folder, so it is the owner check that has to keep it, not a
    // permission error.
    ASSERT_EQ(::chown((s.path + "/top/storage/theirs").c_str(), 65534, 65534), 0);
  }
  platform::Descriptor top(::open((s.path + "/top").c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<std::string> asked;
  auto pruned = platform::pruneFolder(top.get(), s.path + "/top",
                                      [&](const std::string& rel, const struct stat&, int fd) -> std::optional<std::string> {
                                        // An entry that comes with an open descriptor is noted
                                        // with a slash; a returned reason keeps the entry and
                                        // nullopt lets it go.
                                        asked.push_back(rel + (fd >= 0 ? "/" : ""));
                                        if (rel == "notes.txt") return "a note";
                                        if (rel == "storage/keepme") return "kept folder";
                                        return std::nullopt;
                                      });
  std::map<std::string, std::string> left;
  for (const auto& e : pruned.left)
    left[e.path.substr(s.path.size())] = e.why == platform::LeftEntry::Why::asked ? e.reason
                                         : e.why == platform::LeftEntry::Why::anotherUser ? "another user"
                                                                                           : "other";
  // top/storage stays as well because it holds these, but the report is not expected to name it.
  std::map<std::string, std::string> expected{{"/top/notes.txt", "a note"}, {"/top/storage/keepme", "kept folder"}};
  if (root) expected["/top/storage/theirs"] = "another user";
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(s.path + "/top/storage/keepme/c"));
  EXPECT_FALSE(fs::exists(s.path + "/top/cache"));
  EXPECT_FALSE(fs::exists(s.path + "/top/storage/deep"));
  EXPECT_TRUE(fs::exists(s.path + "/outside/d"));
  // cache/a, cache/link, cache, storage/deep/b, storage/deep.
  EXPECT_EQ(pruned.removed, 5);
  // Nothing kept was entered.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "storage/keepme/c"), 0);
  if (root) {
    EXPECT_TRUE(fs::exists(s.path + "/top/storage/theirs/e"));
  }
}

// A bind mount of the same file system inside a folder is another mount all
// the same: the pruning and the removal leave it, and what it shows, in
// place. The mount is made in a mount namespace of the test thread's own,
// private, so nothing outside the thread ever sees it.
TEST(MountTest, ABindMountOfTheSameFileSystemIsNeverEnteredOrEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root; that case is not covered in this run";
  Scratch s;
  s.write("docs/keep.txt", "the person's own");
  s.write("top/own/cache/a", "a");
  fs::create_directories(s.path + "/top/own/docs");
  // The thread only records, and the checks run after the join. sameDevice and sameMount start at
  // the values that fail, so a step never reached cannot pass.
  struct Seen {
    std::string failure;
    bool sameDevice = false, sameMount = true;
    std::vector<std::pair<std::string, platform::LeftEntry::Why>> left;
    std::string removed;
    bool keptWhileMounted = false;
  } seen;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      seen.failure = "unshare: " + platform::errnoText(errno);
      return;
    }
    // Everything is made private first, since the bind mount would otherwise spread to the
    // namespace this one was copied from if / is shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((s.path + "/docs").c_str(), (s.path + "/top/own/docs").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      seen.failure = "mount: " + platform::errnoText(errno);
      return;
    }
    platform::Descriptor top(::open((s.path + "/top").c_str(), O_RDONLY | O_DIRECTORY));
    // Opened after the mount, so this is the root of the mounted folder and not the empty folder
    // it covers.
    platform::Descriptor docs(::open((s.path + "/top/own/docs").c_str(), O_RDONLY | O_DIRECTORY));
    struct stat a {}, b {};
    ::fstat(top.get(), &a);
    ::fstat(docs.get(), &b);
    seen.sameDevice = a.st_dev == b.st_dev;
    const auto topMount = platform::mountOf(top.get()), docsMount = platform::mountOf(docs.get());
    seen.sameMount = topMount && docsMount && platform::sameMount(*topMount, *docsMount);
    // This callback keeps nothing, so whatever is left was left by the pruning's own rule.
    const auto pruned = platform::pruneFolder(top.get(), s.path + "/top",
                                              [](const std::string&, const struct stat&, int) { return std::nullopt; });
    for (const auto& e : pruned.left) seen.left.emplace_back(e.path.substr(s.path.size()), e.why);
    const auto removed = platform::removeTree(s.path + "/top");
    seen.removed = removed ? "removed" : removed.error();
    // This has to be looked at before the thread ends: outside its namespace, top/own/docs is just
    // an empty folder.
    seen.keptWhileMounted = fs::exists(s.path + "/top/own/docs/keep.txt");
  }).join();
  ASSERT_EQ(seen.failure, "");
  EXPECT_TRUE(seen.sameDevice) << "a bind mount of the same file system shares its device";
  EXPECT_FALSE(seen.sameMount);
  using Why = platform::LeftEntry::Why;
  EXPECT_EQ(seen.left, (std::vector<std::pair<std::string, Why>>{{"/top/own/docs", Why::anotherDisk}}));
  EXPECT_EQ(seen.removed, s.path + "/top/own/docs: another file system is mounted there");
  EXPECT_TRUE(seen.keptWhileMounted);
  EXPECT_FALSE(fs::exists(s.path + "/top/own/cache"));
  EXPECT_TRUE(fs::exists(s.path + "/docs/keep.txt"));
}
