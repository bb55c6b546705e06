/*
 * Checks the path rules that keep self-tests and harness runs away from the app's real data. One
 * half asks whether an override variable, read from an environment map, leads into the product's
 * own data folder. The other validates a scratch root with an app home inside it, then judges
 * single paths against the canonical form of that root. The default data folder depends on
 * XDG_DATA_HOME, so the fixture clears that variable before a test starts and builds its paths on
 * a fake home.
 */
#include "ScratchDir.hpp"
#include "System.hpp"
#include "YorvNames.hpp"
#include "YorvSelfTestHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace yorv;
using yorvtest::ScratchDir;

namespace {

namespace fs = std::filesystem;

const std::string kAdvice = "Set VESK_YORV_APP_HOME to a scratch folder (for example under $TMPDIR) and run it again.";

// A fake home folder; the application-support folder is taken from it, so the
// process's XDG_DATA_HOME is set aside for the test.
class SelfTestHomeTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string home, real;
  std::optional<std::string> savedXdg;

  void SetUp() override {
    // The text is copied into a string before unsetenv, because the pointer from getenv need not
    // outlive a change to the environment.
    if (const char* v = std::getenv("XDG_DATA_HOME")) savedXdg = v;
    ::unsetenv("XDG_DATA_HOME");
    home = scratch / "home";
    fs::create_directories(home);
    // Computed but not created: a test that needs the folder makes it, and
    // RealHomeIsRecognisedBeforeItExists relies on its absence.
    real = home + "/.local/share/net.ombrel.vesk.yorv";
  }
  void TearDown() override {
    if (savedXdg) ::setenv("XDG_DATA_HOME", savedXdg->c_str(), 1);
  }
  static YorvSelfTestHome::Environment env(const std::string& value) {
    return {{"VESK_YORV_APP_HOME", value}, {"PATH", "/usr/bin"}};
  }
};

}  // namespace

TEST_F(SelfTestHomeTest, ProductHomeFollowsTheDataFolder) {
  EXPECT_EQ(YorvSelfTestHome::productDefault(home), real);
  EXPECT_EQ(YorvSelfTestHome::productDefault(home + "/"), real);
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  // An absolute XDG_DATA_HOME wins over the home argument. A relative one, tried next, is ignored
  // and gives the same answer as an unset variable.
  EXPECT_EQ(YorvSelfTestHome::productDefault(home), "/srv/data/net.ombrel.vesk.yorv");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(YorvSelfTestHome::productDefault(home), real);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(YorvSelfTestHome::exitCode, 78);
}

TEST_F(SelfTestHomeTest, OnlyTestBuildsHonourTheOverride) {
  // The leading spaces and trailing newline are trimmed when the override is honoured. A value
  // made only of blanks trims to nothing and counts as unset.
  const auto set = env("  " + scratch.path() + "/apphome\n");
  EXPECT_EQ(YorvSelfTestHome::appHomeOverride(set, YorvBuildKind::product), std::nullopt);
  EXPECT_EQ(YorvSelfTestHome::appHomeOverride(set, YorvBuildKind::selfTest), scratch.path() + "/apphome");
  EXPECT_EQ(YorvSelfTestHome::appHomeOverride(env(" \t "), YorvBuildKind::selfTest), std::nullopt);
  EXPECT_EQ(YorvSelfTestHome::appHomeOverride({}, YorvBuildKind::selfTest), std::nullopt);
#ifdef YORV_SELF_TEST_BUILD
  EXPECT_EQ(YorvSelfTestHome::thisBuild, YorvBuildKind::selfTest);
#else
  EXPECT_EQ(YorvSelfTestHome::thisBuild, YorvBuildKind::product);
  EXPECT_EQ(YorvSelfTestHome::appHomeOverride(set), std::nullopt);
#endif
  // Holds in both kinds of build: the second argument defaults to thisBuild.
  EXPECT_EQ(YorvSelfTestHome::appHomeOverride(set), YorvSelfTestHome::appHomeOverride(set, YorvSelfTestHome::thisBuild));
}

TEST_F(SelfTestHomeTest, CurrentEnvironmentIsRead) {
  ::setenv("YORV_CONTRACT_TEST_VALUE", "a=b", 1);
  auto e = YorvSelfTestHome::currentEnvironment();
  ::unsetenv("YORV_CONTRACT_TEST_VALUE");
  // The entry has to be split at its first equals sign; splitting at the last would give the value
  // "b" and a name ending in "=a". The map is a snapshot, so it still holds the value after
  // unsetenv.
  EXPECT_EQ(e["YORV_CONTRACT_TEST_VALUE"], "a=b");
}

TEST_F(SelfTestHomeTest, UnsetOrBlankOverrideIsRefused) {
  const std::string expected = "refusing to run a self-test: VESK_YORV_APP_HOME is not set, so this build would use "
                               "the app's real home, " +
                               real + ". " + kAdvice;
  EXPECT_EQ(YorvSelfTestHome::refusal({}, home), expected);
  EXPECT_EQ(YorvSelfTestHome::refusal(env("   \n\t"), home), expected);
}

TEST_F(SelfTestHomeTest, OverrideInsideTheRealHomeIsRefused) {
  fs::create_directories(real + "/logs");
  fs::create_directories(scratch / "harness/home");
  ASSERT_EQ(::symlink(real.c_str(), (scratch / "to-real").c_str()), 0);
  ASSERT_EQ(::symlink((real + "/logs").c_str(), (scratch / "to-logs").c_str()), 0);

  // These spellings lead to the real home or below it: links are followed, ~ stands for the home
  // argument, and a part that does not exist yet still counts. In the last one the first ..
  // returns from logs to the real home, the second goes up to .local/share, and the final name
  // leads back in.
  const std::string refused[] = {real, real + "/", real + "/logs", real + "/not/yet/made", scratch / "to-real",
                                 scratch / "to-real/logs", scratch / "to-logs", "~/.local/share/net.ombrel.vesk.yorv",
                                 real + "/logs/../../net.ombrel.vesk.yorv/."};
  for (const auto& value : refused) {
    auto r = YorvSelfTestHome::refusal(env(value), home);
    ASSERT_TRUE(r) << value;
    // The message repeats the value as it was given, not the folder it resolves to.
    EXPECT_EQ(*r, "refusing to run a self-test: VESK_YORV_APP_HOME (" + value + ") is the app's real home, " + real +
                      ". " + kAdvice);
  }
  // Folders above the real home, such as home itself, are accepted, and so is a neighbour whose
  // name merely starts with the same text.
  for (const auto& value : {scratch / "harness/home", scratch / "harness/not-made", home, home + "/.local/share",
                            real + "-other"})
    EXPECT_EQ(YorvSelfTestHome::refusal(env(value), home), std::nullopt) << value;
}

TEST_F(SelfTestHomeTest, RealHomeIsRecognisedBeforeItExists) {
  ASSERT_FALSE(fs::exists(real));
  std::string upper = real;
  // Used to show that letter case is ignored in the comparison. The lambda takes an unsigned char
  // because toupper is undefined for negative values other than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(YorvSelfTestHome::isProductHome(real, home));
  EXPECT_TRUE(YorvSelfTestHome::isProductHome(real + "/run", home));
  EXPECT_TRUE(YorvSelfTestHome::isProductHome(upper, home));
  // On macOS the data volume is also reachable under this prefix, so the longer path names the
  // same folder.
  EXPECT_TRUE(YorvSelfTestHome::isProductHome("/System/Volumes/Data" + real, home));
  EXPECT_FALSE(YorvSelfTestHome::isProductHome(real + "x", home));
  EXPECT_FALSE(YorvSelfTestHome::isProductHome(scratch / "elsewhere", home));
}

TEST_F(SelfTestHomeTest, BuildRefusal) {
  EXPECT_EQ(YorvSelfTestHome::buildRefusal(real + "/db", home),
            "a test or harness build refuses the app's real home (" + real + "/db). " + kAdvice);
  EXPECT_EQ(YorvSelfTestHome::buildRefusal(scratch / "apphome", home), std::nullopt);
}

namespace {

// Builds tmp/run/apphome inside the scratch folder and hands tmp to validate as the temporary
// directory, so the rules can be tried without the system's own. With root and appHome in place
// the plain call succeeds, and a test can then spoil one argument at a time.
class HarnessScopeTest : public SelfTestHomeTest {
 protected:
  std::string temp, root, appHome;
  void SetUp() override {
    SelfTestHomeTest::SetUp();
    temp = scratch / "tmp";
    root = temp + "/run";
    appHome = root + "/apphome";
    fs::create_directories(appHome);
  }
  std::expected<std::string, std::string> validate(const std::string& r, const std::string& a,
                                                   const std::string& h) {
    return YorvHarnessScope::validate(r, a, h, temp);
  }
};

}  // namespace

TEST_F(HarnessScopeTest, CanonicalDirectory) {
  ASSERT_EQ(::symlink(root.c_str(), (scratch / "root-link").c_str()), 0);
  yorvtest::writeFile(root + "/file", "x");
  const std::string canonicalRoot = fs::canonical(root).string();
  EXPECT_EQ(YorvHarnessScope::canonicalDirectory(root), canonicalRoot);
  EXPECT_EQ(YorvHarnessScope::canonicalDirectory(scratch / "root-link"), canonicalRoot);
  EXPECT_EQ(YorvHarnessScope::canonicalDirectory("tmp/run"), std::nullopt);
  // The path names an existing folder, yet it is refused for the .. in its text, whereas the link
  // above is followed.
  EXPECT_EQ(YorvHarnessScope::canonicalDirectory(root + "/apphome/.."), std::nullopt);
  EXPECT_EQ(YorvHarnessScope::canonicalDirectory(root + "/file"), std::nullopt);
  EXPECT_EQ(YorvHarnessScope::canonicalDirectory(root + "/missing"), std::nullopt);
}

TEST_F(HarnessScopeTest, ValidateWalksItsRulesInOrder) {
  auto ok = validate(root, appHome, home);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(root).string());

  // Through a link the canonical root is answered.
  ASSERT_EQ(::symlink(root.c_str(), (temp + "/link").c_str()), 0);
  auto viaLink = validate(temp + "/link", appHome, home);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*viaLink, fs::canonical(root).string());

  // The message tells which rule refused: the root must exist, then lie below the temporary
  // directory, then hold the app home. A missing temporary directory gives the same message as a
  // missing root.
  EXPECT_EQ(validate(temp + "/missing", appHome, home).error(), "scratch root must be an existing, resolved directory");
  EXPECT_EQ(YorvHarnessScope::validate(root, appHome, home, scratch / "no-tmp").error(),
            "scratch root must be an existing, resolved directory");
  EXPECT_EQ(validate(temp, appHome, home).error(), "scratch root must be a child of the system temporary directory");
  fs::create_directories(scratch / "outside/apphome");
  EXPECT_EQ(validate(scratch / "outside", scratch / "outside/apphome", home).error(),
            "scratch root must be a child of the system temporary directory");

  // Child is meant strictly: the root cannot be its own app home, just as the temporary directory
  // above could not be the scratch root.
  EXPECT_EQ(validate(root, root, home).error(), "app home must be an existing child of the declared scratch root");
  EXPECT_EQ(validate(root, root + "/missing", home).error(),
            "app home must be an existing child of the declared scratch root");
  fs::create_directories(temp + "/other");
  EXPECT_EQ(validate(root, temp + "/other", home).error(),
            "app home must be an existing child of the declared scratch root");
}

TEST_F(HarnessScopeTest, ValidateKeepsOffProtectedRoots) {
  const std::string touches = "scratch root touches an operator or product data root";
  // A home inside the temporary folder, so only the protected-root rule can refuse.
  const std::string userHome = temp + "/user";
  // The scratch root may be one of these folders itself, as with .claude, or lie one or two levels
  // below it; both are refused.
  for (const std::string& inside : std::vector<std::string>{"/.codex/s", "/.claude", "/.factory/x/y", "/vesk-memory/s",
                             "/.local/share/" + YorvNames::bundleID() + "/scratch"}) {
    fs::create_directories(userHome + inside + "/apphome");
    auto r = validate(userHome + inside, userHome + inside + "/apphome", userHome);
    ASSERT_FALSE(r) << inside;
    EXPECT_EQ(r.error(), touches) << inside;
  }
  // A scratch root that holds the user's folders contains a protected root.
  fs::create_directories(temp + "/wide/apphome");
  // The folder wide/user is not created, so protected folders are compared by path and need not
  // exist.
  auto wide = validate(temp + "/wide", temp + "/wide/apphome", temp + "/wide/user");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), touches);
  // A sibling whose name only begins like a protected root is fine.
  fs::create_directories(userHome + "/.codex-scratch/apphome");
  EXPECT_TRUE(validate(userHome + "/.codex-scratch", userHome + "/.codex-scratch/apphome", userHome));
}

TEST_F(HarnessScopeTest, DefaultTemporaryFolderIsTheUsersPrivateOne) {
  auto tmp = platform::privateTemporaryDirectory(YorvNames::bundleID());
  ASSERT_TRUE(tmp);
  std::string made = *tmp + "/yorv-harness-XXXXXX";
  // mkdtemp writes the final name over the X characters, so made must be a writable string and
  // holds the real path afterwards.
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  fs::create_directories(made + "/apphome");
  // No temporary directory is passed, so the default one has to accept a root made under the
  // private folder.
  auto r = YorvHarnessScope::validate(made, made + "/apphome", home);
  EXPECT_TRUE(r) << r.error();
  // The folder lies outside scratch, so it has to be removed here.
  fs::remove_all(made);
}

TEST_F(HarnessScopeTest, Containment) {
  const std::string canonicalRoot = fs::canonical(root).string();
  fs::create_directories(temp + "/outside");
  ASSERT_EQ(::symlink((temp + "/outside").c_str(), (root + "/escape").c_str()), 0);
  yorvtest::writeFile(root + "/file", "x");
  EXPECT_TRUE(YorvHarnessScope::contains(root, canonicalRoot));
  EXPECT_TRUE(YorvHarnessScope::contains(appHome, canonicalRoot));
  EXPECT_TRUE(YorvHarnessScope::contains(root + "/file", canonicalRoot));
  // The text of this path begins with the root, but the link leads to tmp/outside, and where it
  // leads decides.
  EXPECT_FALSE(YorvHarnessScope::contains(root + "/escape", canonicalRoot));
  EXPECT_FALSE(YorvHarnessScope::contains(root + "/missing", canonicalRoot));
  EXPECT_FALSE(YorvHarnessScope::contains(temp, canonicalRoot));

  EXPECT_TRUE(YorvHarnessScope::containsDirectory(appHome, canonicalRoot));
  EXPECT_TRUE(YorvHarnessScope::containsDirectory(root, canonicalRoot));
  EXPECT_FALSE(YorvHarnessScope::containsDirectory(root + "/file", canonicalRoot));
  EXPECT_FALSE(YorvHarnessScope::containsDirectory(root + "/escape", canonicalRoot));
}

TEST_F(HarnessScopeTest, ProspectiveFiles) {
  const std::string canonicalRoot = fs::canonical(root).string();
  const std::string dir = appHome + "/state";
  fs::create_directories(dir);
  auto check = [&](const std::string& path, const std::string& name, const std::string& parent) {
    return YorvHarnessScope::containsProspectiveFile(path, name, parent, canonicalRoot);
  };
  // The file may be absent, as here, or already be a regular file, as in the repeat below.
  EXPECT_TRUE(check(dir + "/pages.json", "pages.json", dir));
  yorvtest::writeFile(dir + "/pages.json", "{}");
  EXPECT_TRUE(check(dir + "/pages.json", "pages.json", dir));

  ASSERT_EQ(::symlink((dir + "/pages.json").c_str(), (dir + "/link.json").c_str()), 0);
  // The link points to a regular file in the same folder and is still refused, because the entry
  // itself is judged and not its target.
  EXPECT_FALSE(check(dir + "/link.json", "link.json", dir));
  fs::create_directories(dir + "/sub.json");
  EXPECT_FALSE(check(dir + "/sub.json", "sub.json", dir));

  EXPECT_FALSE(check(dir + "/pages.json", "other.json", dir));
  // appHome lies inside the root but does not directly hold the file, so it is not accepted as the
  // parent.
  EXPECT_FALSE(check(dir + "/pages.json", "pages.json", appHome));
  // This spelling and the next reach the same file, but a path with dot components is refused
  // rather than tidied up.
  EXPECT_FALSE(check(dir + "/./pages.json", "pages.json", dir));
  EXPECT_FALSE(check(dir + "/../state/pages.json", "pages.json", dir));
  EXPECT_FALSE(check("state/pages.json", "pages.json", dir));
  EXPECT_FALSE(check(dir + "/missing/pages.json", "pages.json", dir + "/missing"));
  // The parent must lie strictly inside the scratch root.
  EXPECT_FALSE(check(root + "/top.json", "top.json", root));
  EXPECT_FALSE(check(temp + "/x.json", "x.json", temp));
}
