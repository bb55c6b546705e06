/*
 * Checks the symlink at bin/vesk-mcp in a home folder, which refreshLauncherLink points at the
 * launcher inside an app bundle and launcherLinkTarget reads back. The fixture builds a scratch
 * home and a bundle with no launcher in it, so a test decides with putLauncher what a bundle
 * carries. A refresh that succeeds returns the link's path and replaces a regular file or an older
 * link; one that finds no usable launcher returns a sentence and leaves the older link alone.
 */
#include "mcp/MCPCredential.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace helper;
namespace fs = std::filesystem;

namespace {

struct LauncherLinkTest : ::testing::Test {
  fs::path scratch;
  std::string home, bundle;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "launcher-link-XXXXXX").string();
    // mkdtemp writes the real name over the X's in the buffer it is given, so tmpl must be
    // writable and names the folder only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch = tmpl;
    home = (scratch / "home").string();
    bundle = (scratch / "Ombrel Viraro.app").string();
    fs::create_directories(home);
    fs::create_directories(bundle + "/Contents/MacOS");
  }
  void TearDown() override { fs::remove_all(scratch); }

  void putLauncher(const std::string& inBundle, bool executable = true) {
    fs::create_directories(inBundle + "/Contents/MacOS");
    std::string p = inBundle + "/Contents/MacOS/vesk-mcp";
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  }
  std::string link() const { return home + "/bin/vesk-mcp"; }
};

TEST_F(LauncherLinkTest, CreatesPrivateBinFolderAndLink) {
  putLauncher(bundle);
  auto made = MCPCredential::refreshLauncherLink(home, bundle);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, link());
  struct stat st {};
  ASSERT_EQ(::stat((home + "/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(MCPCredential::launcherLinkTarget(home), bundle + "/Contents/MacOS/vesk-mcp");
}

TEST_F(LauncherLinkTest, ReplacesARegularFileAndAnOldLink) {
  putLauncher(bundle);
  fs::create_directories(home + "/bin");
  std::ofstream(link()) << "not a link";
  // A regular file in the link's place has no target, so the answer is nullopt, the same as when
  // nothing can be there at all.
  EXPECT_EQ(MCPCredential::launcherLinkTarget(home), std::nullopt);
  ASSERT_TRUE(MCPCredential::refreshLauncherLink(home, bundle));
  EXPECT_EQ(MCPCredential::launcherLinkTarget(home), bundle + "/Contents/MacOS/vesk-mcp");

  std::string moved = (scratch / "Moved.app").string();
  putLauncher(moved);
  ASSERT_TRUE(MCPCredential::refreshLauncherLink(home, moved));
  EXPECT_EQ(MCPCredential::launcherLinkTarget(home), moved + "/Contents/MacOS/vesk-mcp");
}

TEST_F(LauncherLinkTest, BundleWithoutLauncherKeepsTheOldLink) {
  putLauncher(bundle);
  ASSERT_TRUE(MCPCredential::refreshLauncherLink(home, bundle));
  std::string bare = (scratch / "Bare.app").string();
  // The file is there but has mode 0644, so the refusal below turns on the missing execute
  // permission and not on a missing file.
  putLauncher(bare, /*executable=*/false);
  auto r = MCPCredential::refreshLauncherLink(home, bare);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no launcher at " + bare + "/Contents/MacOS/vesk-mcp \u2014 this build does not carry one");
  EXPECT_EQ(MCPCredential::launcherLinkTarget(home), bundle + "/Contents/MacOS/vesk-mcp");
}

TEST_F(LauncherLinkTest, UncreatableFolderIsReported) {
  putLauncher(bundle);
  std::ofstream(home + "/bin") << "a file where the folder belongs";
  auto r = MCPCredential::refreshLauncherLink(home, bundle);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot create " + home + "/bin: ")) << r.error();
  EXPECT_EQ(MCPCredential::launcherLinkTarget(home), std::nullopt);
}

}  // namespace
