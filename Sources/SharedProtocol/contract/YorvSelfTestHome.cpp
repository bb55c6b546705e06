/*
 * Decides which app homes and paths a self-test or harness run may use, comparing them both as
 * text and by what they name on disk. The self-test checks refuse a home that is unset or leads
 * into the product's own. The harness checks work the other way round and accept only what
 * resolves into one scratch root. validate() comes first, because the containment checks compare
 * against the canonical root it returns. Answers that consult the file system hold for the moment
 * of the call.
 */
#include "YorvSelfTestHome.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "TextFields.hpp"
#include "YorvNames.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace yorv {

namespace {

// The separator after the prefix keeps siblings apart: "/a/bc" starts with "/a/b" but is not
// inside it, while "/a/b/c" is.
bool insideOrEqual(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

bool strictlyInside(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// An absolute path without "." or ".." components or repeated separators.
std::string standardised(const std::string& absolutePath) {
  std::vector<std::string> kept;
  for (auto& c : components(absolutePath)) {
    if (c == ".") continue;
    // Works on the text alone, without following links. A ".." at the top is dropped, so "/../a"
    // becomes "/a".
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (auto& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::string currentDirectory() { return platform::workingFolder().value_or("/"); }

std::string absolute(const std::string& path, const std::string& home) {
  std::string p = path;
  // Only a bare "~" or a leading "~/" stands for the home; "~x/y" is taken as a relative path.
  if (p == "~" || p.starts_with("~/")) p = home + p.substr(1);
  if (!p.starts_with("/")) p = currentDirectory() + "/" + p;
  return standardised(p);
}

std::string parentOf(const std::string& standardPath) {
  auto slash = standardPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return standardPath.substr(0, slash);
}

// stat follows links, so a link whose target is gone counts as not existing, as does a path that
// cannot be examined.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Resolves a path whose tail may not exist yet: climbs to the nearest existing ancestor, resolves
// that, then puts the missing names back. With only "/a" present, "/a/b/c" collects "c" and "b",
// and the reversed loop appends "/b/c" to the real path of "/a".
std::string canonical(const std::string& path, const std::string& home) {
  std::string current = absolute(path, home);
  std::vector<std::string> missing;
  while (current != "/" && !exists(current)) {
    missing.push_back(current.substr(current.rfind('/') + 1));
    current = parentOf(current);
  }
  std::string out = platform::realPath(current).value_or(current);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out += (out.ends_with("/") ? "" : "/") + *it;
  // Drops the 8 characters of "/private", so "/private/tmp/x" and "/tmp/x" compare equal; on macOS
  // the short names are links to the long ones.
  if (out.starts_with("/private/var/")) out.erase(0, 8);
  if (out.starts_with("/private/tmp/")) out.erase(0, 8);
  while (out.size() > 1 && out.ends_with("/")) out.pop_back();
  return out;
}

// Inode numbers are unique only within one file system, so the device has to be compared too.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Climbs from the path to "/" looking for the target folder itself, whatever name it is reached
// by. Levels that do not exist have no identity and never match, so a path not created yet is
// still recognised by its ancestors. The path must be absolute, or the climb would skip its real
// parents.
bool walkFindsIdentity(std::string path, const Identity& target) {
  for (;;) {
    if (identity(path) == target) return true;
    if (path == "/") return false;
    path = parentOf(path);
  }
}

std::string lowered(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const char* kScratchAdvice = "Set VESK_YORV_APP_HOME to a scratch folder (for example under $TMPDIR) and run it again.";

}  // namespace

std::optional<std::string> YorvSelfTestHome::appHomeOverride(const Environment& environment, YorvBuildKind kind) {
  if (kind != YorvBuildKind::selfTest) return std::nullopt;
  auto it = environment.find(overrideVariable);
  if (it == environment.end()) return std::nullopt;
  std::string value(platform::trimmed(it->second, platform::asciiWhitespace));
  if (value.empty()) return std::nullopt;
  return value;
}

YorvSelfTestHome::Environment YorvSelfTestHome::currentEnvironment() {
  Environment env;
  // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". For a repeated
  // name, emplace keeps the first entry.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string YorvSelfTestHome::productDefault(const std::string& home) {
  return platform::applicationSupportDirectory(home) + "/" + YorvNames::productBundleID;
}

bool YorvSelfTestHome::isProductHome(const std::string& path, const std::string& home) {
  const std::string real = productDefault(home);
  // When the real home exists, folders are compared by identity, which sees through links and
  // differences of letter case. The text comparison further down serves only when there is no such
  // folder to identify.
  if (auto target = identity(real)) {
    if (walkFindsIdentity(absolute(path, home), *target)) return true;
    // Also where the path really leads, so a link to a folder inside the real
    // app home is recognised too.
    if (auto resolved = platform::realPath(absolute(path, home))) return walkFindsIdentity(*resolved, *target);
    return false;
  }
  std::string candidate = lowered(canonical(path, home));
  // Erases 20 of the 21 matched characters and so keeps the last slash:
  // "/system/volumes/data/users/x" becomes "/users/x". The prefix is in lower case because the
  // candidate was lowered first.
  if (candidate.starts_with("/system/volumes/data/")) candidate.erase(0, 20);
  return insideOrEqual(candidate, lowered(canonical(real, home)));
}

std::optional<std::string> YorvSelfTestHome::refusal(const Environment& environment, const std::string& home) {
  auto it = environment.find(overrideVariable);
  const std::string value(it == environment.end() ? std::string_view() : platform::trimmed(it->second, platform::asciiWhitespace));
  // An unset variable and one holding only whitespace are refused alike, since appHomeOverride()
  // ignores both.
  if (value.empty())
    return "refusing to run a self-test: VESK_YORV_APP_HOME is not set, so this build would use the app's real "
           "home, " +
           productDefault(home) + ". " + kScratchAdvice;
  if (isProductHome(value, home))
    return "refusing to run a self-test: VESK_YORV_APP_HOME (" + value + ") is the app's real home, " +
           productDefault(home) + ". " + kScratchAdvice;
  return std::nullopt;
}

std::optional<std::string> YorvSelfTestHome::buildRefusal(const std::string& resolved, const std::string& home) {
  if (!isProductHome(resolved, home)) return std::nullopt;
  return "a test or harness build refuses the app's real home (" + resolved + "). " + kScratchAdvice;
}

std::optional<std::string> YorvHarnessScope::canonicalDirectory(const std::string& path) {
  if (!path.starts_with("/")) return std::nullopt;
  // Refused rather than resolved, because ".." after a link leads to the parent of the link's
  // target, not to the folder the text suggests.
  for (auto& c : components(path))
    if (c == "..") return std::nullopt;
  auto resolved = platform::realPath(path);
  if (!resolved) return std::nullopt;
  struct stat st{};
  if (::lstat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return resolved;
}

std::expected<std::string, std::string> YorvHarnessScope::validate(const std::string& scratchRoot,
                                                                    const std::string& appHome,
                                                                    const std::string& home,
                                                                    const std::optional<std::string>& temporaryDirectory) {
  auto temp = temporaryDirectory ? temporaryDirectory : platform::privateTemporaryDirectory(YorvNames::bundleID());
  auto scratch = canonicalDirectory(scratchRoot);
  auto canonicalTemp = temp ? canonicalDirectory(*temp) : std::nullopt;
  if (!scratch || !canonicalTemp) return std::unexpected("scratch root must be an existing, resolved directory");
  // The temporary directory itself is refused too; the scratch root has to lie below it.
  if (!strictlyInside(*scratch, *canonicalTemp))
    return std::unexpected("scratch root must be a child of the system temporary directory");

  const std::string h = absolute(home, home);
  const std::vector<std::string> protectedRoots = {
      h + "/vesk-memory",
      h + "/.claude",
      h + "/.codex",
      h + "/.factory",
      platform::applicationSupportDirectory(home) + "/" + YorvNames::bundleID(),
  };
  for (const auto& root : protectedRoots) {
    const std::string r = standardised(root);
    // Checked in both directions: scratch may neither lie in a protected root nor contain one. A
    // scratch root that held the home folder would fail the second test, as "/.codex" below that
    // home lies inside it.
    if (insideOrEqual(*scratch, r) || strictlyInside(r, *scratch))
      return std::unexpected("scratch root touches an operator or product data root");
  }

  // Compared after resolving, so a link placed in the scratch root that leads elsewhere is
  // refused, and so is the scratch root itself.
  auto app = canonicalDirectory(appHome);
  if (!app || !strictlyInside(*app, *scratch))
    return std::unexpected("app home must be an existing child of the declared scratch root");
  return *scratch;
}

// A path that does not exist cannot be resolved and gives false; containsProspectiveFile() handles
// files still to be created. `scratch` is compared as given, so it must already be canonical.
bool YorvHarnessScope::contains(const std::string& path, const std::string& scratch) {
  auto resolved = platform::realPath(path);
  return resolved && insideOrEqual(*resolved, scratch);
}

bool YorvHarnessScope::containsDirectory(const std::string& path, const std::string& scratch) {
  if (!contains(path, scratch)) return false;
  auto dir = canonicalDirectory(path);
  return dir && insideOrEqual(*dir, scratch);
}

// The file may be missing, so its parent is resolved in its place and must be the same directory
// as `in`, strictly below the scratch root. A file directly in the scratch root is therefore
// refused.
bool YorvHarnessScope::containsProspectiveFile(const std::string& path, const std::string& named,
                                               const std::string& in, const std::string& scratch) {
  if (!path.starts_with("/")) return false;
  auto parts = components(path);
  for (auto& c : parts)
    if (c == "." || c == "..") return false;
  if (parts.empty() || parts.back() != named) return false;
  std::string parent = "/";
  // Joins all components but the last: "/a/b/c" gives "/a/b", and repeated slashes disappear on
  // the way.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) parent += '/';
    parent += parts[i];
  }
  auto actualParent = canonicalDirectory(parent);
  auto expectedParent = canonicalDirectory(in);
  if (!actualParent || !expectedParent || *actualParent != *expectedParent) return false;
  if (!strictlyInside(*actualParent, scratch)) return false;
  struct stat st{};
  // lstat looks at the entry itself, so a link is refused even when its target is missing. Only
  // ENOENT means the name is free; other errors refuse.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && contains(path, scratch);
}

bool YorvHarnessScope::approvesOnlyScratch(const YorvSourcesDocument& document, const std::string& scratch) {
  if (document.refusal()) return false;
  auto inside = [&](const std::optional<std::string>& p) {
    return p && (*p == scratch || p->starts_with(scratch + "/"));
  };
  for (const auto& root : document.roots) {
    if (!root.real) return false;
    // Both the path as approved and its recorded resolution are resolved again now, so a link that
    // has since been pointed outside the scratch root fails the check.
    for (const std::string& candidate : {root.path, *root.real}) {
      if (!inside(platform::realPath(candidate)) || !inside(canonicalDirectory(candidate))) return false;
    }
  }
  return true;
}

bool YorvOnboardingStatus::accepts(const std::optional<YorvStatus>& status, const std::string& expectedBuild,
                                   const std::string& appHome) {
  // Without the test for an empty build, a status that names no build would match an empty
  // expectation.
  if (!status || expectedBuild.empty()) return false;
  if (status->helperBuild != expectedBuild) return false;
  auto mine = YorvHarnessScope::canonicalDirectory(appHome);
  auto theirs = YorvHarnessScope::canonicalDirectory(status->appHome);
  // Two homes that both fail to resolve do not count as equal; each must be an existing directory.
  return mine && theirs && *mine == *theirs;
}

}  // namespace yorv
