/*
 * Checks how configuration files are opened without being led out of an allowed folder. Most tests
 * build a scratch tree with plain files, links, pipes and sockets, then compare a table of paths
 * with the expected text of the outcome. One form of openRegularFile refuses links altogether; the
 * longer form can follow links at the last path component within limits. The remaining tests cover
 * the text rules underneath: normalizing, containment, joining link targets, refused locations and
 * the encoding of scan roots.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>

#include "connections/MCPSafePath.hpp"
#include "integrations/scan/ConnectionRecords.hpp"
#include "support/ScratchFolder.hpp"

using shell::ConnectionScanCode;
using shell::MCPSafePath;

namespace {

// Turns the three possible outcomes into one comparable string. The file: prefix keeps content
// such as missing from looking like an outcome.
std::string describe(const MCPSafePath::Outcome& outcome) {
  if (std::holds_alternative<MCPSafePath::Missing>(outcome)) return "missing";
  if (auto* code = std::get_if<ConnectionScanCode>(&outcome)) return std::string(shell::rawValue(*code));
  return "file:" + std::get<MCPSafePath::Opened>(outcome).data;
}

TEST(MCPSafePathTest, OpensOnlyPlainFilesStrictlyInsideTheRootWithoutLinks) {
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  s.write("root/state/a.json", "{}");
  // The rows pass a cap of 16 bytes: this file fills it exactly and opens, the next one is a byte
  // longer and is refused.
  s.write("root/cap.bin", std::string(16, 'x'));
  s.write("root/over.bin", std::string(17, 'x'));
  s.write("elsewhere/b.json", "secret");
  std::filesystem::create_symlink(s / "elsewhere/b.json", s / "root/link.json");
  std::filesystem::create_symlink(s / "elsewhere", s / "root/dirlink");
  std::filesystem::create_directories(s / "root/folder");
  ASSERT_EQ(::mkfifo((s / "root/pipe").c_str(), 0600), 0);
  s.write("root/plainfile", "x");

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = s / "root/sock";
  // sun_path is a small fixed array, and strcpy below doesn't check its length, so a long scratch
  // path has to stop the test here.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding creates the socket file. Opening such a file fails on Linux, which is why its row
  // expects unreadable while the pipe gives not_regular_file.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string root = s / "root";
  struct Row {
    std::string path, root, expected;
  };
  // Dot components are refused even where they would lead back to an allowed file, and a relative
  // path or root is refused too. Doubled slashes and a slash after the root are tolerated. The
  // root itself is not inside the root. An absent folder on the way counts as missing, but a plain
  // file used as a folder gives not_regular_file.
  const std::vector<Row> rows = {
      {root + "/state/a.json", root, "file:{}"},
      {root + "/cap.bin", root, "file:" + std::string(16, 'x')},
      {root + "/over.bin", root, "over_size_cap"},
      {root + "/nothing.json", root, "missing"},
      {root + "/nofolder/x.json", root, "missing"},
      {root + "/link.json", root, "symlink_in_path"},
      {root + "/dirlink/b.json", root, "symlink_in_path"},
      {root + "/folder", root, "not_regular_file"},
      {root + "/pipe", root, "not_regular_file"},
      {root + "/sock", root, "unreadable"},
      {root + "/plainfile/x", root, "not_regular_file"},
      {"state/a.json", root, "unsupported_location"},
      {root + "/state/a.json", "root", "unsupported_location"},
      {root + "/state/../state/a.json", root, "unsupported_location"},
      {root + "/./state/a.json", root, "unsupported_location"},
      {root, root, "unsupported_location"},
      {root + "/", root, "unsupported_location"},
      {s / "elsewhere/b.json", root, "unsupported_location"},
      {root + "//state//a.json", root + "/", "file:{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(describe(MCPSafePath::openRegularFile(row.path, row.root, 16, home)), row.expected);
  }
  ::close(sock);
}

TEST(MCPSafePathTest, AnOpenedFileCarriesItsIdentity) {
  shelltest::ScratchFolder s;
  s.write("root/a.json", "abc");
  auto outcome = MCPSafePath::openRegularFile(s / "root/a.json", s / "root", 100, s / "home");
  auto* opened = std::get_if<MCPSafePath::Opened>(&outcome);
  ASSERT_TRUE(opened);
  // The expected inode comes from a separate stat, so the outcome is compared with the file system
  // and not with itself.
  struct stat st {};
  ASSERT_EQ(::stat((s / "root/a.json").c_str(), &st), 0);
  EXPECT_EQ(opened->resolvedPath, MCPSafePath::normalize(s / "root/a.json"));
  EXPECT_EQ(opened->inode, st.st_ino);
  EXPECT_EQ(opened->size, 3);
  EXPECT_FALSE(opened->viaSymlink);
}

TEST(MCPSafePathTest, CloudAndExternalPlacesAreRefused) {
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  s.write("home/Library/CloudStorage/x.json", "{}");
  // The file is regular and lies inside the root, so the location alone causes the refusal.
  EXPECT_EQ(describe(MCPSafePath::openRegularFile(home + "/Library/CloudStorage/x.json", home, 100, home)),
            "unsupported_location");
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/media/usb/x", "/home/u"));
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/run/media/u/disk", "/home/u"));
  // The mount folder itself counts, not just what lies below it.
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/Volumes", "/home/u"));
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/home/u/Library/Mobile Documents/a", "/home/u"));
  // Whole components are compared: Mobile is not Mobile Documents, and /mediafiles below is not
  // under /media.
  EXPECT_FALSE(MCPSafePath::isExternalOrCloud("/home/u/Library/Mobile", "/home/u"));
  EXPECT_FALSE(MCPSafePath::isExternalOrCloud("/mediafiles/x", "/home/u"));
}

TEST(MCPSafePathTest, PathVocabulary) {
  EXPECT_EQ(MCPSafePath::normalize("/tmp/a"), "/tmp/a");
  EXPECT_EQ(MCPSafePath::normalize("/a//b/"), "/a/b");
  // Empty text becomes the file system root, so a caller that must tell the two apart has to check
  // before normalizing.
  EXPECT_EQ(MCPSafePath::normalize(""), "/");
  EXPECT_TRUE(MCPSafePath::isInside("/anything", "/"));
  EXPECT_FALSE(MCPSafePath::isInside("/ab", "/a"));
  // A folder counts as inside itself here, whereas openRegularFile refuses the root as a file
  // path.
  EXPECT_TRUE(MCPSafePath::isInside("/a", "/a"));
  EXPECT_TRUE(MCPSafePath::isInside("/a/b", "/a/"));
  // Casts 0 to 17 to codes and takes each through its text and back. A code added after these
  // needs a higher bound, or the loop passes over it.
  for (std::size_t i = 0; i < 18; ++i) {
    auto code = static_cast<ConnectionScanCode>(i);
    EXPECT_EQ(shell::connectionScanCode(shell::rawValue(code)), code);
  }
  EXPECT_EQ(shell::rawValue(ConnectionScanCode::cliUnverified), "cli_unverified");
}

TEST(MCPSafePathTest, DefaultHomeIgnoresAnEmptyHOME) {
  const char* old = std::getenv("HOME");
  // Copied before HOME changes, because the pointer from getenv may no longer hold the old text
  // after setenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", "", 1);
  auto home = MCPSafePath::defaultHome();
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(home.front(), '/');
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(MCPSafePath::defaultHome(), "/some/where");
  // The environment belongs to the whole process, so the old value is put back, or the variable
  // removed if there was none.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}


// Another account's uid; links made as root are handed to it.
constexpr uid_t kNobody = 65534;

// Opens with link following switched on. If within is absent, links may lead anywhere in home that
// the other rules allow, even above root; a value narrows that to the given folder.
std::string follow(const std::string& path, const std::string& root, const std::string& home,
                   std::optional<std::string> within = std::nullopt, std::int64_t cap = 64) {
  return describe(MCPSafePath::openRegularFile(path, root, cap, true, within, home));
}

// Only the last component may be a link. /dirlink/inner.json is refused although its target lies
// in home, because the link stands in the middle of the path.
TEST(MCPSafePathTest, FollowsTheUsersOwnLinksAtTheFileOnlyWhileTheyStayInsideTheLinkFolder) {
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  s.write("home/t.json", "target");
  s.write("home/sub/inner.json", "inner");
  s.write("elsewhere/b.json", "outside");
  std::filesystem::create_directories(s / "home/folder");
  ASSERT_EQ(::mkfifo((s / "home/pipe").c_str(), 0600), 0);
  namespace fs = std::filesystem;
  // c1 → c2 → … → c8 → t.json: eight links; d1 → c1 makes nine.
  for (int i = 1; i <= 8; ++i)
    fs::create_symlink(i == 8 ? std::string("t.json") : "c" + std::to_string(i + 1), home + "/c" + std::to_string(i));
  // One link more than the chain of eight that still opens, so this shows the exact limit.
  fs::create_symlink("c1", home + "/d1");
  // The target would lead to t.json, but its .. comes after a name, and joinLink refuses that
  // form.
  fs::create_symlink("sub/../t.json", home + "/twisted");
  fs::create_symlink("../t.json", home + "/sub/up");
  // This link and the next one lead to the link folder itself, which is not strictly inside it.
  fs::create_symlink(home, home + "/self");
  fs::create_symlink(".", home + "/dot");
  fs::create_symlink("sub", home + "/dirlink");
  fs::create_symlink("/media/usb/x.json", home + "/media");
  fs::create_symlink(home + "/Library/CloudStorage/x.json", home + "/cloud");
  fs::create_symlink(s / "elsewhere/b.json", home + "/out");
  fs::create_symlink("nothing.json", home + "/dangling");
  fs::create_symlink("pipe", home + "/topipe");
  fs::create_symlink("folder", home + "/tofolder");

  struct Row {
    std::string path, root, expected;
    std::optional<std::string> within;
  };
  // The same link, /sub/up, opens without within and is refused once within is /sub, as its target
  // lies one level higher. A link to nothing gives symlink_in_path, while a plain absent name
  // gives missing. Links to a pipe or folder are followed first and then refused by type. Cloud
  // and external targets keep their own code.
  const std::vector<Row> rows = {
      {home + "/c1", home, "file:target"},
      {home + "/c8", home, "file:target"},
      {home + "/d1", home, "symlink_in_path"},
      {home + "/twisted", home, "symlink_in_path"},
      {home + "/sub/up", home + "/sub", "file:target"},
      {home + "/sub/up", home + "/sub", "symlink_in_path", home + "/sub"},
      {home + "/self", home, "symlink_in_path"},
      {home + "/dot", home, "symlink_in_path"},
      {home + "/dirlink/inner.json", home, "symlink_in_path"},
      {home + "/media", home, "unsupported_location"},
      {home + "/cloud", home, "unsupported_location"},
      {home + "/out", home, "symlink_in_path"},
      {home + "/dangling", home, "symlink_in_path"},
      {home + "/nothing.json", home, "missing"},
      {home + "/topipe", home, "not_regular_file"},
      {home + "/tofolder", home, "not_regular_file"},
      {home + "/t.json", home, "file:target"},
      {home + "/c1", home + "/sub", "unsupported_location"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(follow(row.path, row.root, home, row.within), row.expected);
  }
  // Without permission every one of those links is refused.
  EXPECT_EQ(describe(MCPSafePath::openRegularFile(home + "/c1", home, 64, false, std::nullopt, home)),
            "symlink_in_path");

  auto opened = MCPSafePath::openRegularFile(home + "/c1", home, 64, true, std::nullopt, home);
  ASSERT_TRUE(std::holds_alternative<MCPSafePath::Opened>(opened));
  EXPECT_TRUE(std::get<MCPSafePath::Opened>(opened).viaSymlink);
  // The resolved path names the end of the chain, not the link that was asked for.
  EXPECT_EQ(std::get<MCPSafePath::Opened>(opened).resolvedPath, home + "/t.json");
}

TEST(MCPSafePathTest, AnotherAccountsLinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a link to another account needs root";
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  s.write("home/t.json", "target");
  std::filesystem::create_symlink("t.json", home + "/theirs");
  // lchown changes the owner of the link itself; chown would go through it to t.json.
  ASSERT_EQ(::lchown((home + "/theirs").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(follow(home + "/theirs", home, home), "symlink_in_path");
  ASSERT_EQ(::chown((home + "/t.json").c_str(), kNobody, kNobody), 0);
  // Root could read this file whatever its permission bits say, so the refusal comes from its
  // owner.
  EXPECT_EQ(follow(home + "/t.json", home, home), "unreadable");
}

TEST(MCPSafePathTest, SpecialFilesAreRefusedWithoutBlockingAndTheCapIsExact) {
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  std::filesystem::create_directories(home + "/folder");
  ASSERT_EQ(::mkfifo((home + "/pipe").c_str(), 0600), 0);
  // follow uses a cap of 64 by default, so these two files sit on the limit and one byte past it.
  s.write("home/cap.bin", std::string(64, 'x'));
  s.write("home/over.bin", std::string(65, 'x'));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = home + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A writer-less FIFO would block an ordinary open; the answer must come at once.
  auto pipe = std::async(std::launch::async, [&] { return follow(home + "/pipe", home, home); });
  // The open runs on another thread, so a blocked call shows up as a timeout here and not as a
  // silent wait.
  ASSERT_EQ(pipe.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pipe.get(), "not_regular_file");
  EXPECT_EQ(follow(home + "/folder", home, home), "not_regular_file");
  EXPECT_EQ(follow(home + "/sock", home, home), "unreadable");
  EXPECT_EQ(follow(home + "/cap.bin", home, home), "file:" + std::string(64, 'x'));
  EXPECT_EQ(follow(home + "/over.bin", home, home), "over_size_cap");
  ::close(sock);

  // A file whose status says it is empty but which reads past the cap: the
  // kernel's own status file of this process.
  const std::string proc = "/proc/" + std::to_string(::getpid());
  // The cap of 16 has to be applied to the bytes read, since the reported size would pass. The
  // folder is named by process number because /proc/self is itself a symbolic link.
  EXPECT_EQ(follow(proc + "/status", proc, home, std::nullopt, 16), "over_size_cap");
}

// base is the folder that holds the link. An absolute target replaces it, a relative one is added
// to it, and the file system is not consulted.
TEST(MCPSafePathTest, LinkTargetsJoinLexicallyAndRefuseDotDotAfterAName) {
  struct Row {
    std::string base, target;
    std::optional<std::string> expected;
  };
  // Leading .. parts climb and stop at the top: /a/b with ../../../c climbs twice to /, stays
  // there, and gives /c. After a name, .. gives no result, because that name could itself be a
  // link and striking it out would point to a different place. A single dot in between, as in
  // c/./../d, doesn't change this.
  const std::vector<Row> rows = {
      {"/a/b", "c", "/a/b/c"},
      {"/a/b", "/x/y", "/x/y"},
      {"/a/b", "../c", "/a/c"},
      {"/a/b", "../../../c", "/c"},
      {"/a/b", "./c/./d/", "/a/b/c/d"},
      {"/a/b", "..", "/a"},
      {"/a/b", "/../x", "/x"},
      {"/a/b", "c/../d", std::nullopt},
      {"/a/b", "c/./../d", std::nullopt},
      {"/a/b", "../c/..", std::nullopt},
      {"/", "..", "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base + " + " + row.target);
    EXPECT_EQ(MCPSafePath::joinLink(row.base, row.target), row.expected);
  }
}

// Here nullopt means that the folder is accepted; a code gives the reason for refusing it.
TEST(MCPSafePathTest, AChosenFolderMustBeARealLocalFolderReachedWithoutLinks) {
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  std::filesystem::create_directories(home + "/code/app");
  std::filesystem::create_directories(home + "/Library/CloudStorage/Drive");
  s.write("home/file", "x");
  std::filesystem::create_symlink(home + "/code", home + "/linked");
  struct Row {
    std::string folder;
    std::optional<ConnectionScanCode> expected;
  };
  // An absent folder gives unreadable, unlike the missing outcome of openRegularFile, and a plain
  // file gives notRegularFile although a folder is wanted. A link is refused both as the last
  // component and further up the path.
  const std::vector<Row> rows = {
      {home + "/code", std::nullopt},
      {home + "/code/app/", std::nullopt},
      {home + "/linked", ConnectionScanCode::symlinkInPath},
      {home + "/linked/app", ConnectionScanCode::symlinkInPath},
      {home + "/file", ConnectionScanCode::notRegularFile},
      {home + "/missing", ConnectionScanCode::unreadable},
      {home + "/Library/CloudStorage/Drive", ConnectionScanCode::unsupportedLocation},
      {"/media/usb", ConnectionScanCode::unsupportedLocation},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(MCPSafePath::localDirectoryRefusal(row.folder, home), row.expected);
  }
}

TEST(MCPSafePathTest, ScanRootsKeepTheirLinuxSpelling) {
  // No /private aliasing: these are three different folders, encoded sorted.
  auto bytes = shell::ConnectionScanRoots::encode({"/tmp/x/", "/private/tmp/x", "/b", "/b//"});
  ASSERT_TRUE(bytes);
  // Four inputs leave three roots: trailing slashes are dropped, so /b and /b// become one entry.
  // The comparison is on exact bytes, so key order and spacing matter too.
  EXPECT_EQ(*bytes, R"({"roots":["/b","/private/tmp/x","/tmp/x"],"schema":1})");
}

}  // namespace
