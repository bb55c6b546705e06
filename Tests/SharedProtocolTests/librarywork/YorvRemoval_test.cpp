/*
 * Runs the removal and export checks against real folders and links in a scratch tree, and
 * compares the accepted path or the whole refusal text. The library and app checks take the home
 * folder and a folder set, from which the protected and sensitive roots are built; the export
 * check needs only the destination and the library. Each test starts from a fresh tree and spoils
 * one thing at a time, so a refusal can be traced to one rule. Some tests also change the process
 * environment, which the folder set reads.
 */
#include "Files.hpp"
#include "YorvRemoval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

using namespace yorv;
namespace fs = std::filesystem;

namespace {

// A scratch tree with a home folder in it:
//   <base>/home/{Documents,.claude,.codex,.config/Claude,.local/share/app/db}
//   <base>/elsewhere, <base>/link -> <base>/home
class YorvRemovalTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, so it needs a writable string and not a literal.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "yorv-removal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The base must hold no symlink of its own. Where the system's temp folder lies behind a link,
    // as on macOS, the unresolved path would make the checks refuse at that link instead of at the
    // rule under test.
    base = *platform::realPath(tmpl);
    home = base + "/home";
    // create_directories makes the parents too, so "/Documents/lib" also gives the tests a real
    // Documents folder.
    for (const char* d : {"/Documents/lib", "/.claude/lib", "/.codex/lib", "/.factory/lib", "/claude-backups/lib",
                          "/vesk-memory/lib", "/.config/Claude/lib", "/.local/share/app/db", "/Lib", "/x"})
      fs::create_directories(home + d);
    fs::create_directories(base + "/elsewhere");
    fs::create_symlink(home, base + "/link");
    std::ofstream(home + "/file.txt") << "x";
    // Set by hand instead of through forHome, so the XDG variables of the machine running the
    // tests have no effect here.
    folders = {home + "/.local/share", home + "/.config"};
  }
  void TearDown() override { fs::remove_all(base); }

  // Builds a request that agrees with itself: the path, the typed text and the recorded root are
  // the same, both sizes match and the export is settled. A test then changes just the field whose
  // rule it wants to see refuse.
  YorvRemoval::LibraryRemoval removal(const std::string& path, std::int64_t bytes = 1000) {
    return {path, path, path, bytes, bytes, true};
  }
  YorvRemoval::Result check(const YorvRemoval::LibraryRemoval& r) {
    return YorvRemoval::checkLibrary(r, home, folders);
  }

  std::string base, home;
  YorvRemoval::Folders folders;
};

// The order of the rules matters as much as their texts, because only the first broken rule is
// reported. Later cases keep the earlier rules satisfied, so moving a check changes which message
// comes back.
TEST_F(YorvRemovalTest, LibraryRefusalsInOrder) {
  const std::string lib = home + "/Documents/lib";
  const std::string dash = " \u2014 ";

  // Breaks three rules at once: no settled export, a relative path and no recorded root. The
  // export refusal must win.
  auto unsettled = removal("relative", 1);
  unsettled.recordedRoot = "";
  unsettled.exportSettled = false;
  EXPECT_EQ(check(unsettled).error(),
            "no export has been taken and none has been declined" + dash +
                "export the library first, or say explicitly that you do not want one. Removing a library nobody "
                "copied is the one step of this that cannot be undone.");

  auto relative = removal("lib");
  relative.recordedRoot = lib;
  EXPECT_EQ(check(relative).error(), "the library path must be absolute, got lib");

  // A blank recorded root and a relative one get the same answer, since neither can prove which
  // library is meant.
  auto unrecorded = removal(lib);
  unrecorded.recordedRoot = "  ";
  EXPECT_EQ(check(unrecorded).error(),
            "this app has no recorded library path, so there is nothing it can prove you are naming. Nothing was "
            "removed.");
  unrecorded.recordedRoot = "relative/root";
  EXPECT_EQ(check(unrecorded).error(),
            "this app has no recorded library path, so there is nothing it can prove you are naming. Nothing was "
            "removed.");

  // Blanks trim to nothing, which asks for the path instead of reporting a mismatch with an empty
  // one.
  auto untyped = removal(lib);
  untyped.typed = " \n";
  EXPECT_EQ(check(untyped).error(), "name the library to remove it: type its full path back");

  // Differs from the real path only in the "d" of "documents", which is enough to refuse.
  auto mistyped = removal(lib);
  mistyped.typed = home + "/documents/lib";
  EXPECT_EQ(check(mistyped).error(),
            "the path you typed (" + home + "/documents/lib) is not the path being removed (" + lib + ")");

  // Trimming makes a trailing "/" and surrounding blanks harmless.
  auto spaced = removal("  " + lib + "/\n");
  // The path and the recorded root are both "  <lib>/\n" here, and the typed text ends in two
  // slashes. All three trim to the same path, and the trimmed form is what comes back.
  spaced.typed = lib + "//";
  EXPECT_EQ(check(spaced).value(), lib);

  // The recorded root is the real path, so this request also differs from it as text. The link
  // must be reported first, since that is the reason the two differ.
  auto linked = removal(base + "/link/Documents/lib");
  linked.recordedRoot = lib;
  EXPECT_EQ(check(linked).error(), base + "/link/Documents/lib passes through a symlink at " + base + "/link" + dash +
                                       "refusing. A link means the bytes being deleted are somewhere other than the "
                                       "path you named. Remove the library by its real path.");

  // The recorded root carries a trailing slash, yet the message prints it without one, so it is
  // trimmed before it is compared and shown.
  auto other = removal(base + "/elsewhere");
  other.recordedRoot = lib + "/";
  EXPECT_EQ(check(other).error(), base + "/elsewhere is not this app's library. The library it recorded is " + lib +
                                      dash + "nothing else is removable from here.");

  // Letter case counts: "Lib" is not "lib".
  auto otherCase = removal(home + "/Lib");
  otherCase.recordedRoot = home + "/lib";
  EXPECT_EQ(check(otherCase).error(), home + "/Lib is not this app's library. The library it recorded is " + home +
                                          "/lib" + dash + "nothing else is removable from here.");

  // As text this is not the recorded root, but it resolves to it: "x/.." cancels out and "." drops
  // away. It therefore passes the comparison with the recorded root and is refused for its form
  // alone.
  auto dotted = removal(home + "/x/../Documents/./lib");
  dotted.recordedRoot = lib;
  EXPECT_EQ(check(dotted).error(), home + "/x/../Documents/./lib resolves to " + lib + dash +
                                       "refusing a path that is not already its own canonical form. Name the library "
                                       "by that path.");

  // The recorded root names the same missing folder, so only the look at the disk can refuse.
  auto missing = removal(home + "/Documents/gone");
  EXPECT_EQ(check(missing).error(), "there is nothing at " + home + "/Documents/gone to remove");

  auto file = removal(home + "/file.txt");
  EXPECT_EQ(check(file).error(), home + "/file.txt is not a directory");

  // A difference of one byte refuses; there is no tolerance. The size rule comes into play only
  // once the path itself has passed.
  auto sizes = removal(lib);
  sizes.confirmedBytes = 1000;
  sizes.measuredBytes = 1001;
  EXPECT_EQ(check(sizes).error(),
            "the size you confirmed (1000 bytes) is not the size measured now (1001 bytes). Re-measure and confirm "
            "the number this app prints.");

  EXPECT_EQ(check(removal(lib)).value(), lib);
  // Lies inside the data home, which may not be removed itself but whose subfolders may.
  EXPECT_EQ(check(removal(home + "/.local/share/app")).value(), home + "/.local/share/app");
}

// Two rules meet here. A protected root refuses itself and the folders above it, with "is ... or
// contains it"; a sensitive root also refuses what lies below it, with "is inside". So .claude/lib
// is refused while Documents/lib is allowed.
TEST_F(YorvRemovalTest, ProtectedAndSensitiveFolders) {
  const std::string dash = " \u2014 ";
  struct Case {
    std::string path;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {home, home + " is " + home + " or contains it" + dash + "refusing."},
      {home + "/Documents", home + "/Documents is " + home + "/Documents or contains it" + dash + "refusing."},
      {home + "/.claude", home + "/.claude is " + home + "/.claude or contains it" + dash + "refusing."},
      {home + "/.claude/lib", home + "/.claude/lib is inside " + home + "/.claude" + dash + "refusing."},
      {home + "/.codex/lib", home + "/.codex/lib is inside " + home + "/.codex" + dash + "refusing."},
      {home + "/.factory/lib", home + "/.factory/lib is inside " + home + "/.factory" + dash + "refusing."},
      {home + "/vesk-memory/lib", home + "/vesk-memory/lib is inside " + home + "/vesk-memory" + dash + "refusing."},
      {home + "/claude-backups/lib",
       home + "/claude-backups/lib is inside " + home + "/claude-backups" + dash + "refusing."},
      {home + "/.config/Claude/lib",
       home + "/.config/Claude/lib is inside " + home + "/.config/Claude" + dash + "refusing."},
      {home + "/.local/share", home + "/.local/share is " + home + "/.local/share or contains it" + dash + "refusing."},
      // The first root in order that it is or contains names the refusal.
      {home + "/.config", home + "/.config is " + home + "/.config/Claude or contains it" + dash + "refusing."},
      {"/", "/ is / or contains it" + dash + "refusing."},
      {"/Users", "/Users is /Users or contains it" + dash + "refusing."},
      // A folder that holds the home folder: the refusal names the home.
      {base, base + " is " + home + " or contains it" + dash + "refusing."},
      // Inside a protected folder that is not sensitive: allowed.
      {home + "/Documents/lib", ""},
      {home + "/.local/share/app/db", ""},
      {home + "/x", ""},
  };
  for (const auto& c : cases) {
    // The request names each path as its own recorded root, so the earlier rules pass and the
    // folder rules decide.
    auto r = check(removal(c.path));
    // Both outcomes become one string, so a failure shows either the path that was wrongly allowed
    // or the refusal that came instead.
    std::string got = r ? "allowed " + *r : r.error();
    EXPECT_EQ(got, c.refusal.empty() ? "allowed " + c.path : c.refusal);
  }
}

TEST_F(YorvRemovalTest, TheLinuxKeysCachesUserFoldersAndSystemFoldersAreProtected) {
  // With these variables unset, the folder set falls back to the defaults under the scratch home,
  // which the expected paths rely on.
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  fs::create_directories(home + "/.config");
  // One entry uses $HOME and must expand to <home>/Fotos; the other is an absolute path outside
  // the home. The usual Pictures and Music folders stay protected beside the configured ones.
  std::ofstream(home + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n"
                                                  << "XDG_MUSIC_DIR=\"" << base << "/elsewhere\"\n";
  // Must come after the variables are cleared, because forHome reads them.
  const auto onLinux = YorvRemoval::Folders::forHome(home);
  // Several of these, such as .ssh, do not exist in the scratch tree. They must still be refused
  // as protected, so that rule has to run before the one that reports a missing folder.
  const std::string protectedOnes[] = {
      home + "/.ssh",     home + "/.gnupg",   home + "/.local/share/keyrings", home + "/.local", home + "/.cache",
      home + "/.config",  home + "/Downloads", home + "/Music",                home + "/Pictures", home + "/Videos",
      home + "/Public",   home + "/Templates", home + "/Fotos",                base + "/elsewhere", "/home",
      "/etc",             "/usr",             "/var",                          "/opt",           "/srv",
      "/boot",            "/root",            "/run/media",                    "/media",         "/mnt",
  };
  for (const auto& p : protectedOnes) {
    auto r = YorvRemoval::checkLibrary(removal(p), home, onLinux);
    // Stops the test at once, because there is no error to read below when the path was allowed.
    ASSERT_FALSE(r.has_value()) << p << " was allowed";
    // Only the two ends of the message are compared, since the root named in between may be one
    // inside the path and not the path itself.
    EXPECT_TRUE(r.error().starts_with(p + " is ") && r.error().ends_with(" or contains it \u2014 refusing."))
        << p << ": " << r.error();
  }
  // Inside them a library may still live, as the app's own does.
  fs::create_directories(home + "/.cache/lib");
  for (const auto& p : {home + "/.local/share/app/db", home + "/.cache/lib"})
    EXPECT_EQ(YorvRemoval::checkLibrary(removal(p), home, onLinux).value_or("refused"), p);
}

// The two lists must agree: the home folder leads the protected roots, and a root that is
// sensitive must be protected too. Otherwise a folder could be closed to what lies inside it and
// yet be removable itself.
TEST_F(YorvRemovalTest, RootLists) {
  auto roots = YorvRemoval::protectedRoots(home, folders);
  auto sensitive = YorvRemoval::sensitiveRoots(home, folders);
  EXPECT_EQ(roots.front(), home);
  for (const auto& s : sensitive) EXPECT_NE(std::find(roots.begin(), roots.end(), s), roots.end()) << s;
  EXPECT_NE(std::find(sensitive.begin(), sensitive.end(), home + "/.codex"), sensitive.end());
  // The app's own data folder lies inside the data home and stays removable.
  for (const auto& s : sensitive) EXPECT_NE(s, folders.dataHome);
}

// An absolute variable replaces the default, and a relative one is ignored in favour of the
// default below the given home. The variables belong to the whole process, so they are cleared as
// soon as the folder set is built, before an expectation can fail.
TEST_F(YorvRemovalTest, FoldersFollowTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  auto f = YorvRemoval::Folders::forHome("/h");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(f.configHome, "/cfg");
  EXPECT_EQ(f.dataHome, "/h/.local/share");
}

TEST_F(YorvRemovalTest, SymlinkComponent) {
  // The answer is the link itself, not the full path given and not the link's target; the refusal
  // texts print it.
  EXPECT_EQ(YorvRemoval::symlinkComponent(base + "/link/Documents"), base + "/link");
  EXPECT_FALSE(YorvRemoval::symlinkComponent(home + "/Documents/lib"));
  // A missing parent ends the search without a link, even though another folder has a link of that
  // name.
  EXPECT_FALSE(YorvRemoval::symlinkComponent(base + "/missing/link"));
  EXPECT_FALSE(YorvRemoval::symlinkComponent("/"));
  // A dangling link is still a link.
  fs::create_symlink(base + "/nowhere", home + "/dangling");
  // The link's target does not exist, so a test that followed it would see nothing there. The
  // component itself has to be examined.
  EXPECT_EQ(YorvRemoval::symlinkComponent(home + "/dangling/x"), home + "/dangling");
}

// A removable app must have an absolute path ending in .app with no link on the way, must hold the
// named executable, and must not contain a protected folder. Each refusal below breaks one of
// these.
TEST_F(YorvRemovalTest, App) {
  const std::string dash = " \u2014 ";
  // The space inside the name must survive, so trimming may touch only the ends of the path.
  const std::string bundle = base + "/Applications/Ombrel Viraro.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/MacOS/VeskYorvShell") << "#!";

  EXPECT_EQ(YorvRemoval::checkApp(" " + bundle + "/ ", "VeskYorvShell", home, folders).value(), bundle);
  EXPECT_EQ(YorvRemoval::checkApp("Ombrel Viraro.app", "VeskYorvShell", home, folders).error(),
            "the app path must be absolute, got Ombrel Viraro.app");
  EXPECT_EQ(YorvRemoval::checkApp(base + "/Applications", "VeskYorvShell", home, folders).error(),
            base + "/Applications is not an .app bundle" + dash + "refusing to remove it");
  // The bundle is the one just accepted; asking for another executable name is enough to refuse
  // it.
  EXPECT_EQ(YorvRemoval::checkApp(bundle, "Other", home, folders).error(),
            bundle + " has no Contents/MacOS/Other" + dash + "refusing to remove a bundle that is not this app");

  // The bundle is real and only its parent is reached through a link, so the whole path has to be
  // searched and not just its last part.
  fs::create_symlink(base + "/Applications", base + "/Apps");
  EXPECT_EQ(YorvRemoval::checkApp(base + "/Apps/Ombrel Viraro.app", "VeskYorvShell", home, folders).error(),
            base + "/Apps/Ombrel Viraro.app passes through a symlink at " + base + "/Apps" + dash + "refusing");

  // A "bundle" that holds the home folder is refused.
  const std::string odd = base + "/Odd.app";
  // Gives this bundle the right name and executable, so the home folder inside it is the only
  // ground for refusing.
  fs::create_directories(odd + "/Contents/MacOS");
  std::ofstream(odd + "/Contents/MacOS/VeskYorvShell") << "#!";
  fs::create_directories(odd + "/home");
  EXPECT_EQ(YorvRemoval::checkApp(odd, "VeskYorvShell", odd + "/home", folders).error(),
            odd + " is " + odd + "/home or contains it" + dash + "refusing");
}

// The destination need not exist yet, so its place relative to the library is judged from the path
// alone. The library itself and what lies inside it are refused, while a folder that contains the
// library is fine.
TEST_F(YorvRemovalTest, ExportDestination) {
  const std::string dash = " \u2014 ";
  const std::string lib = home + "/Documents/lib";
  fs::create_directories(lib + "/inner");
  EXPECT_EQ(YorvRemoval::checkExportDestination(" \t", lib).error(), "the export destination is empty");
  // The message shows "exports", without the leading blank and trailing slash, so trimming comes
  // before the test for an absolute path.
  EXPECT_EQ(YorvRemoval::checkExportDestination(" exports/", lib).error(),
            "the export destination must be an absolute path, got exports");
  EXPECT_EQ(YorvRemoval::checkExportDestination(base + "/link/out", lib).error(),
            "the export destination passes through a symlink at " + base + "/link");
  EXPECT_EQ(YorvRemoval::checkExportDestination(lib + "/", lib).error(),
            "the export destination is the library itself (" + lib + ")" + dash +
                "copying a directory into itself never finishes. Name a directory outside the library.");
  EXPECT_EQ(YorvRemoval::checkExportDestination(lib + "/inner/new", lib).error(),
            "the export destination " + lib + "/inner/new is inside the library " + lib + dash +
                "the copy would keep finding the files it has just written. Name a directory outside the library.");
  // Containing the library, beside it, or not yet existing: allowed, canonical.
  EXPECT_EQ(YorvRemoval::checkExportDestination(home + "/Documents", lib).value(), home + "/Documents");
  // Unlike a library path, a destination with ".." is tidied and not refused: "new/.." cancels out
  // although neither new nor copy exists.
  EXPECT_EQ(YorvRemoval::checkExportDestination("  " + base + "/elsewhere/new/../copy/ ", lib).value(),
            base + "/elsewhere/copy");
  // Letter case counts: a sibling that differs only in case is outside.
  EXPECT_EQ(YorvRemoval::checkExportDestination(home + "/Documents/LIB/x", lib).value(), home + "/Documents/LIB/x");
}

// Inside means strictly below, so a folder is not inside itself. A trailing slash on the outer
// folder makes no difference.
TEST_F(YorvRemovalTest, IsInside) {
  EXPECT_TRUE(YorvRemoval::isInside(home + "/Documents/lib", home));
  EXPECT_TRUE(YorvRemoval::isInside(home + "/Documents/lib", home + "/"));
  EXPECT_FALSE(YorvRemoval::isInside(home, home + "/Documents/lib"));
  EXPECT_FALSE(YorvRemoval::isInside(home, home));
  // Begins with the same characters as the home folder but is its sibling, so the comparison must
  // end at a slash.
  EXPECT_FALSE(YorvRemoval::isInside(home + "x", home));
  EXPECT_FALSE(YorvRemoval::isInside(base + "/elsewhere", home));
}

}  // namespace
