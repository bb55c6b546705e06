/*
 * Runs the path guard on real files in a scratch tree and compares each outcome as text. The first
 * test drives `openRegularFile` through a table of accepted and refused paths; the others look at
 * an opened file's identity, the refused cloud and external places, the path helpers and the
 * choice of home. Tests that need files build their own ScratchFolder, so none depends on
 * another's tree. The last one changes HOME for the whole process and puts it back.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "integrations/MCPSafePath.hpp"
#include "support/ScratchFolder.hpp"

using shell::ConnectionScanCode;
using shell::MCPSafePath;

namespace {

// Flattens the variant so that a table row can hold any outcome as one string. The last line
// assumes Opened: a further alternative would throw std::bad_variant_access here.
std::string describe(const MCPSafePath::Outcome& outcome) {
  if (std::holds_alternative<MCPSafePath::Missing>(outcome)) return "missing";
  if (auto* code = std::get_if<ConnectionScanCode>(&outcome)) return std::string(shell::rawValue(*code));
  return "file:" + std::get<MCPSafePath::Opened>(outcome).data;
}

TEST(MCPSafePathTest, OpensOnlyPlainFilesStrictlyInsideTheRootWithoutLinks) {
  shelltest::ScratchFolder s;
  const std::string home = s / "home";
  s.write("root/state/a.json", "{}");
  // The table passes a cap of 16 bytes, so these two files sit on either side of it: 16 bytes is
  // still accepted, 17 is over.
  s.write("root/cap.bin", std::string(16, 'x'));
  s.write("root/over.bin", std::string(17, 'x'));
  s.write("elsewhere/b.json", "secret");
  // Both links lead to things that exist, so a refusal comes from the link itself and not from a
  // missing target.
  std::filesystem::create_symlink(s / "elsewhere/b.json", s / "root/link.json");
  std::filesystem::create_symlink(s / "elsewhere", s / "root/dirlink");
  std::filesystem::create_directories(s / "root/folder");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((s / "root/pipe").c_str(), 0600), 0);
  s.write("root/plainfile", "x");

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = s / "root/sock";
  // Strictly less, because strcpy also writes the terminating NUL into the fixed array.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding alone creates the socket file. open() fails on such a file, hence "unreadable" in its
  // row where the FIFO gets "not_regular_file".
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string root = s / "root";
  struct Row {
    std::string path, root, expected;
  };
  // A path with `..` or `.` is refused even when it leads back inside the root, and so is the root
  // itself. Doubled slashes and a trailing slash on the root are tolerated.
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
  // The file exists and lies inside the root, which is the home here, so only its location can
  // cause the refusal.
  s.write("home/Library/CloudStorage/x.json", "{}");
  EXPECT_EQ(describe(MCPSafePath::openRegularFile(home + "/Library/CloudStorage/x.json", home, 100, home)),
            "unsupported_location");
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/media/usb/x", "/home/u"));
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/run/media/u/disk", "/home/u"));
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/Volumes", "/home/u"));
  EXPECT_TRUE(MCPSafePath::isExternalOrCloud("/home/u/Library/Mobile Documents/a", "/home/u"));
  // Whole components must match: "Mobile" is not "Mobile Documents", and "/mediafiles" is not
  // "/media".
  EXPECT_FALSE(MCPSafePath::isExternalOrCloud("/home/u/Library/Mobile", "/home/u"));
  EXPECT_FALSE(MCPSafePath::isExternalOrCloud("/mediafiles/x", "/home/u"));
}

TEST(MCPSafePathTest, PathVocabulary) {
  EXPECT_EQ(MCPSafePath::normalize("/tmp/a"), "/tmp/a");
  EXPECT_EQ(MCPSafePath::normalize("/a//b/"), "/a/b");
  EXPECT_EQ(MCPSafePath::normalize(""), "/");
  EXPECT_TRUE(MCPSafePath::isInside("/anything", "/"));
  // A shared text prefix is not enough, while a folder counts as inside itself; `openRegularFile`
  // is stricter and refuses the root.
  EXPECT_FALSE(MCPSafePath::isInside("/ab", "/a"));
  EXPECT_TRUE(MCPSafePath::isInside("/a", "/a"));
  EXPECT_TRUE(MCPSafePath::isInside("/a/b", "/a/"));
  // The bound is written by hand: a code with the value 18 or more is not checked until it is
  // raised.
  for (std::size_t i = 0; i < 18; ++i) {
    auto code = static_cast<ConnectionScanCode>(i);
    EXPECT_EQ(shell::connectionScanCode(shell::rawValue(code)), code);
  }
  EXPECT_EQ(shell::rawValue(ConnectionScanCode::cliUnverified), "cli_unverified");
}

TEST(MCPSafePathTest, DefaultHomeIgnoresAnEmptyHOME) {
  const char* old = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the text getenv returned. Afterwards
  // `old` only tells an unset HOME from an empty one.
  std::string saved = old ? old : "";
  ::setenv("HOME", "", 1);
  auto home = MCPSafePath::defaultHome();
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(home.front(), '/');
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(MCPSafePath::defaultHome(), "/some/where");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
