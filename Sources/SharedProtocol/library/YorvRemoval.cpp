/*
 * Decides whether a path may be removed as the library, removed as the application bundle, or
 * written to as an export, and answers its canonical form or the sentence that refuses it. The
 * checks share one course: trim the input, demand an absolute path, look for symbolic links in the
 * path as named, then make it canonical and compare it with other canonical paths. The two removal
 * checks also hold the result against a list of protected folders built from the home, the XDG
 * variables and user-dirs.dirs. The first test that fails ends a check, so the order of tests
 * decides which refusal the user reads.
 */
#include "YorvRemoval.hpp"

#include "YorvLibraryConfig.hpp"
#include "TextFields.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace yorv {

namespace {

// White space and line breaks at both ends, then trailing "/" ("/" stays "/").
std::string trimmedPath(const std::string& path) {
  return YorvLibrary::trimmed(std::string(platform::trimmed(path, platform::UnicodeTrim::whitespaceAndNewlines)));
}

std::string canonicalPath(const std::string& path) { return YorvLibrary::canonical(path); }

// The library rules compare pieces without regard to letter case; removal
// compares them exactly, as Linux file systems tell "Lib" from "lib".
bool isExactPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The size test must come first, because std::equal reads as many pieces from b as a has. Equal
  // lists also count as a prefix.
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool sameDirectory(const std::string& a, const std::string& b) {
  return YorvLibrary::components(canonicalPath(a)) == YorvLibrary::components(canonicalPath(b));
}

// Tells how two paths collide, in either direction, or nothing when they are apart. Whole pieces
// are compared, so /data/lib and /data/library do not overlap while /data/lib and /data/lib/x do.
// Equality is tested first because isExactPrefix holds for equal lists too.
std::optional<std::string> overlap(const std::string& a, const std::string& b) {
  auto pa = YorvLibrary::components(canonicalPath(a));
  auto pb = YorvLibrary::components(canonicalPath(b));
  if (pa == pb) return "are the same directory";
  if (isExactPrefix(pa, pb) || isExactPrefix(pb, pa)) return "would nest one inside the other";
  return std::nullopt;
}

std::string xdgFolder(const char* variable, const std::string& home, const char* fallback) {
  const char* v = std::getenv(variable);
  // An unset or empty variable falls back as well: the first character of an empty string is the
  // terminator, not "/".
  if (v && v[0] == '/') return v;  // relative values are ignored
  return home + fallback;
}

// Plain text comparison that knows nothing of path pieces. Callers testing for containment append
// "/" to the prefix, or /data/lib would match /data/library.
bool removalStartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

const char* kRemovalDash = " \u2014 ";

// The folders user-dirs.dirs names: lines XDG_<NAME>_DIR="$HOME/<folder>" or
// ="/<folder>"; anything else is passed over.
std::vector<std::string> userDirsFile(const std::string& file, const std::string& home) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  // Reads at most 256 lines. A file that cannot be opened fails the first getline and yields an
  // empty list.
  for (int count = 0; count < 256 && std::getline(in, line); ++count) {
    if (!line.starts_with("XDG_")) continue;
    const auto eq = line.find("_DIR=\"");
    // The opening _DIR=" takes 6 characters and the closing quote 1, so a complete line has at
    // least eq + 7. In XDG_X_DIR=" the one quote is both opening and last: eq is 5 and the size
    // 11, below 12. Without this test the length computed next would wrap below zero.
    if (eq == std::string::npos || !line.ends_with("\"") || line.size() < eq + 7) continue;
    std::string value = line.substr(eq + 6, line.size() - eq - 7);
    // Dropping 5 characters removes $HOME but keeps the slash, so $HOME/Music becomes
    // /home/u/Music for the home /home/u.
    if (value.starts_with("$HOME/")) value = home + value.substr(5);
    if (value.starts_with("/") && value.find('"') == std::string::npos) out.push_back(trimmedPath(value));
  }
  return out;
}

}  // namespace

// Depends on the process environment and on user-dirs.dirs, which is looked up under the
// configuration folder just worked out. The usual names are kept even when that file names others,
// so both sets end up protected. A folder listed twice does no harm, as the list is just searched.
YorvRemoval::Folders YorvRemoval::Folders::forHome(const std::string& home) {
  Folders f{xdgFolder("XDG_DATA_HOME", home, "/.local/share"), xdgFolder("XDG_CONFIG_HOME", home, "/.config"),
            xdgFolder("XDG_CACHE_HOME", home, "/.cache"), {}};
  for (const char* name : {"/Desktop", "/Documents", "/Downloads", "/Music", "/Pictures", "/Public", "/Templates",
                           "/Videos"})
    f.userFolders.push_back(home + name);
  for (auto& named : userDirsFile(f.configHome + "/user-dirs.dirs", home)) f.userFolders.push_back(std::move(named));
  return f;
}

std::vector<std::string> YorvRemoval::sensitiveRoots(const std::string& home, const Folders& folders) {
  return {home + "/vesk-memory", home + "/.claude",  home + "/claude-backups",
          home + "/.codex",      home + "/.factory", folders.configHome + "/Claude"};
}

// Being on this list protects a folder and its ancestors, not its contents. With the home /home/u,
// both /home/u and /home are refused while /home/u/lib can pass. The entries are not canonical
// yet; the checks convert them before comparing.
std::vector<std::string> YorvRemoval::protectedRoots(const std::string& home, const Folders& folders) {
  std::vector<std::string> roots{home};
  for (auto& s : sensitiveRoots(home, folders)) roots.push_back(std::move(s));
  for (const char* inHome : {"/Documents", "/Desktop", "/Library"}) roots.push_back(home + inHome);
  roots.push_back(folders.dataHome);
  roots.push_back(folders.configHome);
  for (const char* system :
       {"/", "/Applications", "/Library", "/System", "/Users", "/home", "/private", "/tmp", "/var"})
    roots.emplace_back(system);
  // What the same places are on Linux: the keys and keyrings in the home,
  // its hidden data, cache and user folders, and the system's own.
  for (const char* inHome : {"/.ssh", "/.gnupg", "/.local", "/.cache"}) roots.push_back(home + inHome);
  roots.push_back(folders.dataHome + "/keyrings");
  if (!folders.cacheHome.empty()) roots.push_back(folders.cacheHome);
  for (const auto& folder : folders.userFolders) roots.push_back(folder);
  for (const char* system : {"/etc", "/usr", "/opt", "/srv", "/boot", "/root", "/run/media", "/media", "/mnt"})
    roots.emplace_back(system);
  return roots;
}

std::vector<std::string> YorvRemoval::protectedRoots(const std::string& home) {
  return protectedRoots(home, Folders::forHome(home));
}

// Tests growing prefixes from the root: for /home/u/lib these are /home, /home/u and /home/u/lib.
// lstat is needed because stat would follow the link and hide it. A component that does not exist
// ends the walk, since nothing can lie below it, which lets an export folder that is still to be
// created through. The exempt system paths are matched whole, so a link at /tmp/x is still
// reported.
std::optional<std::string> YorvRemoval::symlinkComponent(const std::string& path) {
  std::string built;
  for (const auto& piece : YorvLibrary::components(path)) {
    built += "/" + piece;
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode) && built != "/tmp" && built != "/var" && built != "/etc") return built;
  }
  return std::nullopt;
}

// Overlap is true in both directions, so the final prefix test settles which path is the inner
// one: for /lib/x in /lib the base is /lib/ and matches, the other way round it does not. That
// test uses the text as given, so pass canonical paths. A base of "/" gets no second slash.
bool YorvRemoval::isInside(const std::string& a, const std::string& b) {
  if (sameDirectory(a, b)) return false;
  if (!overlap(b, a)) return false;
  std::string base = (!b.empty() && b.back() == '/') ? b : b + "/";
  return removalStartsWith(a, base);
}

YorvRemoval::Result YorvRemoval::checkLibrary(const LibraryRemoval& removal, const std::string& home) {
  return checkLibrary(removal, home, Folders::forHome(home));
}

// Tests the request's own facts first, then the file system, and the confirmed size last. Passing
// needs agreement between the requested path, the typed path and the recorded root.
YorvRemoval::Result YorvRemoval::checkLibrary(const LibraryRemoval& removal, const std::string& home,
                                              const Folders& folders) {
  if (!removal.exportSettled)
    return std::unexpected(std::string(
        "no export has been taken and none has been declined \u2014 export the library first, or say explicitly that "
        "you do not want one. Removing a library nobody copied is the one step of this that cannot be undone."));
  const std::string r = trimmedPath(removal.requested);
  const std::string t = trimmedPath(removal.typed);
  const std::string c = trimmedPath(removal.recordedRoot);
  if (!removalStartsWith(r, "/")) return std::unexpected("the library path must be absolute, got " + removal.requested);
  if (c.empty() || !removalStartsWith(c, "/"))
    return std::unexpected(
        std::string("this app has no recorded library path, so there is nothing it can prove you "
                    "are naming. Nothing was removed."));
  if (t.empty()) return std::unexpected(std::string("name the library to remove it: type its full path back"));
  // Both sides are trimmed, so a trailing slash or stray space in one of them is no mismatch.
  // Letter case must agree.
  if (t != r) return std::unexpected("the path you typed (" + t + ") is not the path being removed (" + r + ")");
  if (auto link = symlinkComponent(r))
    return std::unexpected(r + " passes through a symlink at " + *link + kRemovalDash +
                           "refusing. A link means the bytes being deleted are somewhere other than the path you "
                           "named. Remove the library by its real path.");
  const std::string m = canonicalPath(r);
  if (!sameDirectory(m, c))
    return std::unexpected(m + " is not this app's library. The library it recorded is " + canonicalPath(c) + kRemovalDash +
                           "nothing else is removable from here.");
  // Past this point the canonical path is character for character the trimmed path the user typed,
  // so the path returned is the one they confirmed.
  if (r != m)
    return std::unexpected(r + " resolves to " + m + kRemovalDash +
                           "refusing a path that is not already its own canonical form. Name the library by that "
                           "path.");
  std::vector<std::string> sensitive;
  // Made canonical so that they can be matched by text against the canonical protected roots in
  // the loop below.
  for (const auto& s : sensitiveRoots(home, folders)) sensitive.push_back(canonicalPath(s));
  for (const auto& p : protectedRoots(home, folders)) {
    const std::string k = canonicalPath(p);
    // Refuses a protected folder and its ancestors: /home/u is refused for /home/u/.ssh, as that
    // starts with /home/u/. For "/" the added slash gives "//", which is no such prefix, but "/"
    // is itself on the list and caught by equality.
    if (m == k || removalStartsWith(k, m + "/"))
      return std::unexpected(m + " is " + p + " or contains it" + kRemovalDash + "refusing.");
    bool isSensitive = false;
    for (const auto& s : sensitive) isSensitive = isSensitive || s == k;
    // Sensitive roots refuse their contents too. Extending this to every protected root would
    // refuse any library inside the home.
    if (isSensitive && removalStartsWith(m, k + "/")) return std::unexpected(m + " is inside " + p + kRemovalDash + "refusing.");
  }
  struct stat st {};
  if (::stat(m.c_str(), &st) != 0) return std::unexpected("there is nothing at " + m + " to remove");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(m + " is not a directory");
  // Both numbers come from the caller; nothing is measured here. A difference of a single byte
  // refuses, so a library that changed after the user confirmed has to be confirmed again.
  if (removal.measuredBytes != removal.confirmedBytes)
    return std::unexpected("the size you confirmed (" + std::to_string(removal.confirmedBytes) +
                           " bytes) is not the size measured now (" + std::to_string(removal.measuredBytes) +
                           " bytes). Re-measure and confirm the number this app prints.");
  return m;
}

YorvRemoval::Result YorvRemoval::checkApp(const std::string& bundlePath, const std::string& executableName,
                                          const std::string& home) {
  return checkApp(bundlePath, executableName, home, Folders::forHome(home));
}

YorvRemoval::Result YorvRemoval::checkApp(const std::string& bundlePath, const std::string& executableName,
                                          const std::string& home, const Folders& folders) {
  const std::string b = trimmedPath(bundlePath);
  if (!removalStartsWith(b, "/")) return std::unexpected("the app path must be absolute, got " + bundlePath);
  // The length test keeps size() - 4 from wrapping on shorter paths, where compare would throw.
  if (b.size() < 4 || b.compare(b.size() - 4, 4, ".app") != 0)
    return std::unexpected(b + " is not an .app bundle" + kRemovalDash + "refusing to remove it");
  if (auto link = symlinkComponent(b))
    return std::unexpected(b + " passes through a symlink at " + *link + kRemovalDash + "refusing");
  const std::string a = canonicalPath(b);
  struct stat st {};
  // The .app ending alone is not enough: the bundle must hold the named executable.
  if (::stat((a + "/Contents/MacOS/" + executableName).c_str(), &st) != 0)
    return std::unexpected(a + " has no Contents/MacOS/" + executableName + kRemovalDash +
                           "refusing to remove a bundle that is not this app");
  for (const auto& p : protectedRoots(home, folders)) {
    const std::string k = canonicalPath(p);
    // Contents of protected folders are allowed here, so /Applications/X.app can pass while
    // /Applications itself cannot.
    if (a == k || removalStartsWith(k, a + "/"))
      return std::unexpected(a + " is " + p + " or contains it" + kRemovalDash + "refusing");
  }
  return a;
}

// The destination need not exist yet. Unlike the removal checks, this one consults no protected
// folders; what matters is where the destination lies relative to the library.
YorvRemoval::Result YorvRemoval::checkExportDestination(const std::string& destination,
                                                        const std::string& libraryRoot) {
  const std::string d = trimmedPath(destination);
  if (d.empty()) return std::unexpected(std::string("the export destination is empty"));
  if (!removalStartsWith(d, "/")) return std::unexpected("the export destination must be an absolute path, got " + d);
  if (auto link = symlinkComponent(d))
    return std::unexpected("the export destination passes through a symlink at " + *link);
  const std::string e = canonicalPath(d);
  const std::string q = canonicalPath(libraryRoot);
  if (sameDirectory(e, q))
    return std::unexpected("the export destination is the library itself (" + q + ")" + kRemovalDash +
                           "copying a directory into itself never finishes. Name a directory outside the library.");
  if (!overlap(q, e)) return e;
  // The paths overlap but the destination is the outer one, which is allowed: a library at
  // /data/lib may be exported to /data, but not to /data/lib/out.
  if (!isInside(e, q)) return e;
  return std::unexpected("the export destination " + e + " is inside the library " + q + kRemovalDash +
                         "the copy would keep finding the files it has just written. Name a directory outside the "
                         "library.");
}

}  // namespace yorv
