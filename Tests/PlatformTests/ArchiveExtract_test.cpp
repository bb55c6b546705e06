/*
 * Checks the unpacking of a gzipped tar that must hold a single top folder with a given ending,
 * and the removal of folder trees, on real files. The archive cases write their entries with
 * writeTarGz into a temporary Folder, extract into its `into` subfolder, and then look at the disk
 * as well as at the returned value. That value is the top folder's name or an error sentence, and
 * a refusal must also leave `into` empty. The temporary folders are cleared by the same removeTree
 * that the last case tests.
 */
#include "ArchiveExtract.hpp"
#include "FileTree.hpp"
#include "support/TarGz.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TarEntry;
namespace fs = std::filesystem;

namespace {

// `into` is made up front and starts empty, so whatever is found there later came from the
// extraction. Each instance has a directory of its own, which goes away with it.
struct Folder {
  Folder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and `path` is set
    // only once the directory exists.
    std::string t = (fs::temp_directory_path() / "yorv-archive-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
    fs::create_directories(path + "/into");
  }
  ~Folder() { (void)platform::removeTree(path); }
  // Names are relative to `below` and sorted, because directory iteration has no fixed order.
  // Links are listed but not entered.
  std::vector<std::string> listing(const std::string& below) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(below)) out.push_back(fs::relative(e.path(), below).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so one that survived unpacking would spoil the comparison.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(ArchiveExtractTest, UnpacksOneAppFolderWithInnerLinksAndWithoutSpecialBits) {
  Folder f;
  const std::string archive = f.path + "/a.tar.gz";
  testsupport::writeTarGz(archive, {TarEntry::folder("./New.app/"), TarEntry::folder("./New.app/Contents", 02775),
                                    TarEntry::file("./New.app/Contents/Info.plist", "<plist/>", 0666),
                                    TarEntry::folder("./New.app/Contents/MacOS"),
                                    TarEntry::file("./New.app/Contents/MacOS/run", "#!/bin/sh\n", 04755),
                                    TarEntry::link("./New.app/Contents/current", "MacOS/run"),
                                    TarEntry::link("./New.app/Contents/MacOS/up", "../Info.plist")});
  auto top = platform::extractSingleFolderArchive(archive, f.path + "/into", ".app");
  ASSERT_TRUE(top.has_value()) << top.error();
  // The entries are named with a leading "./", which is not part of the returned name.
  EXPECT_EQ(*top, "New.app");
  const std::string app = f.path + "/into/New.app";
  EXPECT_EQ(read(app + "/Contents/Info.plist"), "<plist/>");
  // Special bits and write permission for group and others are dropped: 0666 becomes 0644, 04755
  // becomes 0755 and 02775 becomes 0755.
  EXPECT_EQ(modeOf(app + "/Contents/Info.plist"), 0644u);
  EXPECT_EQ(modeOf(app + "/Contents/MacOS/run"), 0755u);
  EXPECT_EQ(modeOf(app + "/Contents"), 0755u);
  EXPECT_EQ(fs::read_symlink(app + "/Contents/current"), "MacOS/run");
  // Reads through the link: from MacOS, "../Info.plist" leads to Contents/Info.plist, so a match
  // shows that the link resolves inside the unpacked folder.
  EXPECT_EQ(read(app + "/Contents/MacOS/up"), "<plist/>");
}

TEST(ArchiveExtractTest, RefusesHostileArchivesBeforeWritingAnything) {
  struct Row {
    std::string what;
    std::vector<TarEntry> entries;
    // A fragment to be found in the error, so that a row refused for some other reason than its
    // own fails.
    std::string says;
  };
  // In the link chain, "d/up/../.." read as plain text from A.app/C comes back to A.app/C. On disk
  // d/up leads to C, the next step up is A.app and the last is the folder that holds A.app, which
  // is outside.
  const std::vector<Row> rows = {
      {"..", {TarEntry::folder("A.app/"), TarEntry::file("A.app/../escaped", "x")}, "climbs out"},
      {"a .. inside", {TarEntry::folder("A.app/"), TarEntry::file("A.app/Contents/../../escaped", "x")}, "climbs out"},
      {"absolute", {TarEntry::folder("A.app/"), TarEntry::file("/tmp/yorv-absolute-entry", "x")}, "absolute name"},
      {"absolute link", {TarEntry::folder("A.app/"), TarEntry::link("A.app/l", "/etc/passwd")}, "absolute path"},
      {"link out", {TarEntry::folder("A.app/"), TarEntry::folder("A.app/C"), TarEntry::link("A.app/C/l", "../../x")},
       "points outside"},
      // Each link alone stays inside; followed through the first, the second
      // leads out of the bundle.
      {"link chain",
       {TarEntry::folder("A.app/"), TarEntry::folder("A.app/C"), TarEntry::folder("A.app/C/d"),
        TarEntry::link("A.app/C/d/up", ".."), TarEntry::link("A.app/C/out", "d/up/../..")},
       "through other links"},
      {"link loop",
       {TarEntry::folder("A.app/"), TarEntry::link("A.app/a", "b/x"), TarEntry::link("A.app/b", "a")},
       "through other links"},
      {"entry below a link",
       {TarEntry::folder("A.app/"), TarEntry::link("A.app/l", "C"), TarEntry::folder("A.app/C"),
        TarEntry::file("A.app/l/f", "x")},
       "below a link"},
      {"hard link", {TarEntry::folder("A.app/"), TarEntry::file("A.app/f", "x"), TarEntry::hardLink("A.app/h", "A.app/f")},
       "hard link"},
      {"fifo", {TarEntry::folder("A.app/"), TarEntry::fifo("A.app/p")}, "neither a folder"},
      {"two tops", {TarEntry::folder("A.app/"), TarEntry::file("B.app/f", "x")}, "outside"},
      {"no .app", {TarEntry::folder("A/"), TarEntry::file("A/f", "x")}, "does not end in"},
      {"top is a file", {TarEntry::file("A.app", "x")}, "is not a folder"},
      {"empty", {}, "empty"},
  };
  for (const auto& r : rows) {
    Folder f;
    const std::string archive = f.path + "/a.tar.gz";
    testsupport::writeTarGz(archive, r.entries);
    auto top = platform::extractSingleFolderArchive(archive, f.path + "/into", ".app");
    ASSERT_FALSE(top.has_value()) << r.what;
    EXPECT_NE(top.error().find(r.says), std::string::npos) << r.what << ": " << top.error();
    EXPECT_TRUE(f.listing(f.path + "/into").empty()) << r.what;
    // This listing starts one level higher, so it also catches an entry that landed beside `into`.
    EXPECT_EQ(f.listing(f.path), (std::vector<std::string>{"a.tar.gz", "into"})) << r.what;
  }
  // The absolute name lies outside the temporary folder, where the listings above would not see
  // it. A file of that name left there by anything else fails this check too.
  EXPECT_FALSE(fs::exists("/tmp/yorv-absolute-entry"));
}

TEST(ArchiveExtractTest, AnArchiveThatUnpacksBeyondItsBoundIsRefused) {
  // A few hundred kilobytes of archive that would unpack to more than the
  // least any archive is allowed.
  Folder f;
  const std::string archive = f.path + "/a.tar.gz";
  // One byte over the allowance, so the file's content alone is enough to cross it.
  const std::size_t big = static_cast<std::size_t>(platform::minUnpackedAllowance) + 1;
  testsupport::writeTarGz(archive, {TarEntry::folder("A.app/"), TarEntry::file("A.app/zeros", std::string(big, '\0'))});
  // The limit grows at sixteen times the archive's size, so below a hundredth of `big` it stays at
  // the minimum, the figure the error must name.
  ASSERT_LT(fs::file_size(archive), big / 100);
  auto top = platform::extractSingleFolderArchive(archive, f.path + "/into", ".app");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error(), "the archive unpacks to more than " + std::to_string(platform::minUnpackedAllowance) + " bytes");
  EXPECT_TRUE(f.listing(f.path + "/into").empty());

  // The bound grows with the archive, up to a ceiling.
  EXPECT_EQ(platform::unpackedByteLimit(1000), platform::minUnpackedAllowance);
  // Ten mebibytes shifted by four more bits is sixteen times as much, 167772160 bytes. By the same
  // factor 1000 bytes would give 16000, so the minimum applies above, and the terabyte archive
  // below meets the ceiling.
  EXPECT_EQ(platform::unpackedByteLimit(std::uint64_t{10} << 20), std::uint64_t{10} << 20 << 4);
  EXPECT_EQ(platform::unpackedByteLimit(std::uint64_t{1} << 40), platform::maxUnpackedBytes);
}

TEST(ArchiveExtractTest, ATruncatedArchiveLeavesNothingBehind) {
  Folder f;
  const std::string archive = f.path + "/a.tar.gz";
  testsupport::writeTarGz(archive, {TarEntry::folder("A.app/"), TarEntry::file("A.app/big", std::string(200000, 'q')),
                                    TarEntry::file("A.app/after", "x")});
  // Read in full before the next statement reopens the same file and truncates it.
  const auto whole = read(archive);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  auto top = platform::extractSingleFolderArchive(archive, f.path + "/into", ".app");
  ASSERT_FALSE(top.has_value());
  // The cut comes after the start of the archive, so entries that were still readable must not
  // remain either.
  EXPECT_TRUE(f.listing(f.path + "/into").empty());
}

TEST(TreeRemovalTest, RemovesAFolderWithoutFollowingLinksOut) {
  Folder f;
  fs::create_directories(f.path + "/keep");
  std::ofstream(f.path + "/keep/file") << "kept";
  // `b` loses its write permission next. It is empty, and removing it needs write permission on
  // its parent, not on itself.
  fs::create_directories(f.path + "/gone/a/b");
  ::chmod((f.path + "/gone/a/b").c_str(), 0500);
  std::ofstream(f.path + "/gone/a/file") << "x";
  // The link points at a folder outside the tree. Removal has to delete the link itself; going
  // through it would take keep/file as well.
  fs::create_directory_symlink(f.path + "/keep", f.path + "/gone/a/link");
  auto removed = platform::removeTree(f.path + "/gone");
  EXPECT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(fs::exists(f.path + "/gone"));
  EXPECT_EQ(read(f.path + "/keep/file"), "kept");
  // A path that does not exist is reported as an error, not as a removal with nothing to do.
  EXPECT_FALSE(platform::removeTree(f.path + "/never-there").has_value());
}
