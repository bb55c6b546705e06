/*
 * Keeps a symbolic link under the app home pointing at the launcher executable of a bundle.
 * refreshLauncherLink works out link and target, makes the link's folder, checks the target and
 * then links anew; the first step that fails ends the call with its sentence. The overloads
 * without a root take it from AppHome and hand on to the ones that do the work.
 */
#include "MCPCredential.hpp"

#include "Bundle.hpp"
#include "Files.hpp"
#include "YorvNames.hpp"
#include "core/AppHome.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". The last two are
// where makeDirectories stops climbing.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for every folder it makes.
std::expected<void, std::string> makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected("cannot create " + dir + ": " + platform::errnoText(EEXIST));
  }
  if (dir != "/" && dir != ".") {
    auto up = makeDirectories(parentOf(dir));
    if (!up) return up;
  }
  // EEXIST counts as success, since another process may make the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir + ": " + platform::errnoText(errno));
  return {};
}

std::string linkPath(const std::string& appHomeRoot) {
  return appHomeRoot + "/" + yorv::YorvNames::mcpLauncherLinkPath;
}

}  // namespace

std::string MCPCredential::launcherBundlePath(const std::optional<std::string>& bundle) {
  if (bundle) return *bundle + "/Contents/MacOS/" + yorv::YorvNames::mcpLauncherName;
  if (auto b = platform::mainBundle()) return b->macOS() + "/" + yorv::YorvNames::mcpLauncherName;
  return parentOf(platform::selfExecutablePath()) + "/" + yorv::YorvNames::mcpLauncherName;
}

std::optional<std::string> MCPCredential::launcherLinkTarget(const std::string& appHomeRoot) {
  auto link = linkPath(appHomeRoot);
  struct stat st {};
  // lstat looks at the link itself, so a link whose launcher is gone still reports its
  // destination.
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return platform::readLink(link);
}

std::expected<std::string, std::string> MCPCredential::refreshLauncherLink(const std::string& appHomeRoot,
                                                                         const std::optional<std::string>& bundle) {
  const auto link = linkPath(appHomeRoot);
  const auto target = launcherBundlePath(bundle);
  if (auto made = makeDirectories(parentOf(link)); !made) return std::unexpected(made.error());
  // Must stay ahead of the unlink below: a refusal here leaves the old link untouched.
  if (!isExecutableFile(target)) return std::unexpected("no launcher at " + target + " \u2014 this build does not carry one");
  struct stat st {};
  // symlink fails on a name that is taken, so the old entry goes first. lstat also finds a
  // dangling link, which stat would report as absent.
  if (::lstat(link.c_str(), &st) == 0) ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return std::unexpected("cannot link " + link + " \u2192 " + target + ": " + platform::errnoText(errno));
  return link;
}

}  // namespace helper

namespace helper {

std::optional<std::string> MCPCredential::launcherLinkTarget() { return launcherLinkTarget(AppHome::root()); }

std::expected<std::string, std::string> MCPCredential::refreshLauncherLink(const std::optional<std::string>& bundle) {
  return refreshLauncherLink(AppHome::root(), bundle);
}

}  // namespace helper
