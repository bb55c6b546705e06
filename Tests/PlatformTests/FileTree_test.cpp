#include "Archive.hpp"
#include "FileTree.hpp"
#include "Files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/yorv-tree-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(path + "/" + rel).parent_path());
    std::ofstream(path + "/" + rel) << data;
  }
  std::string path;
};

}  // namespace

TEST(FileTreeTest, TheWalkReportsLinksAsLinksAndNeverEntersThem) {
  Scratch s;
  s.write("lib/a.txt", std::string(5000, 'a'));
  s.write("lib/sub/b.txt", "b");
  s.write("outside/secret.txt", "keep");
  fs::create_symlink(s.path + "/outside", s.path + "/lib/dirlink");
  fs::create_symlink(s.path + "/outside/secret.txt", s.path + "/lib/filelink");
  std::map<std::string, platform::TreeEntry::Kind> seen;
  std::int64_t allocated = 0;
  auto r = platform::walkTree(
      s.path + "/lib",
      [&](const platform::TreeEntry& e) {
        seen[e.relative] = e.kind;
        if (e.kind == platform::TreeEntry::Kind::regular) allocated += e.allocated;
        return platform::WalkStep::enter;
      },
      [&](const std::string& p, int) { ADD_FAILURE() << p; });
  ASSERT_TRUE(r.has_value());
  using K = platform::TreeEntry::Kind;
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
  s.write("lib/.hidden", "h");
  s.write("outside/dir/kept.txt", "keep");
  s.write("outside/file.txt", "keep too");
  fs::create_symlink(s.path + "/outside/dir", s.path + "/lib/db/dirlink");
  fs::create_symlink(s.path + "/outside/file.txt", s.path + "/lib/filelink");
  auto identity = platform::directoryIdentity(s.path + "/lib");
  ASSERT_TRUE(identity.has_value());
  auto removed = platform::removeTree(s.path + "/lib", *identity);
  ASSERT_TRUE(removed.has_value()) << removed.error();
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
  EXPECT_FALSE(platform::removeTree(s.path + "/up/lib.moved").has_value());
  EXPECT_FALSE(platform::directoryIdentity(s.path + "/up/lib.moved").has_value());
  EXPECT_TRUE(fs::exists(s.path + "/lib.moved/a.txt"));

  // Another real folder in its place.
  fs::create_directories(s.path + "/lib");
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
  auto made = platform::zipFolderFiles(s.path + "/stage", zip, [] { return false; });
  ASSERT_TRUE(made.has_value()) << made.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string listing = s.path + "/listing.txt";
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
  EXPECT_FALSE(platform::makeDirectories(s.path + "/a/link/").has_value());
  auto file = platform::makeDirectories(s.path + "/a/file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "cannot create " + s.path + "/a/file: Not a directory");

  // Folders that are there, and new ones, also below a link on the way.
  EXPECT_TRUE(platform::makeDirectories(s.path + "/a").has_value());
  EXPECT_TRUE(platform::makeDirectories(s.path + "/via/new/deeper").has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.path + "/a/new/deeper")));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.path + "/elsewhere"), fs::directory_iterator()), 1);
}
