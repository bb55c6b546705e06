// The folders the app makes for itself outside the library, and their
// removal when the app goes: each one is removed, or named with why it stays.
#include "uninstall/Uninstall.hpp"

#include "product/AppHomePath.hpp"

#include "YorvNames.hpp"

#include "FileTree.hpp"
#include "Files.hpp"
#include "SecretStore.hpp"
#include "System.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace shell {

namespace {

std::atomic<bool> sweepAtExit{false};

// `folder` in its parent's real place: the person's own links above the
// data, configuration and cache homes are followed, the folder's name never.
std::string inRealParent(const std::string& folder) {
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return folder;
  const auto parent = platform::realPath(folder.substr(0, slash));
  return parent ? *parent + folder.substr(slash) : folder;
}

// "${XDG_CACHE_HOME:-~/.cache}", as the private temporary folder's fallback
// is placed.
std::string cacheHome() {
  const char* set = std::getenv("XDG_CACHE_HOME");
  return set && set[0] == '/' ? std::string(set) : platform::homeDirectory() + "/.cache";
}

bool isEmptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Whether one of the two paths is the other or lies inside it.
bool overlaps(const std::string& a, const std::string& b) {
  return Uninstall::relativePath(a, b).has_value() || Uninstall::relativePath(b, a).has_value();
}

}  // namespace

std::vector<Uninstall::OwnFolder> Uninstall::ownFolders() {
  const std::string id = yorv::YorvNames::bundleID();
  return {
      {platform::applicationSupportDirectory() + "/" + id + ".web", "the page engine's storage and cache", false},
      {AppHomePath::configFolder(), "the windows' places", false},
      {cacheHome() + "/" + id, "the app's private temporary files", false},
      {platform::fileSecretStoreDirectory(id), "the keyring's file store", true},
  };
}

std::vector<std::string> Uninstall::removeOwnFolders(const std::vector<OwnFolder>& folders,
                                                     const std::string& libraryRoot, bool keepApp) {
  std::vector<std::string> out;
  const std::string library = platform::realPath(libraryRoot).value_or(libraryRoot);
  for (const auto& folder : folders) {
    const std::string path = inRealParent(folder.path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) out.push_back("kept         " + path + "  (it cannot be read: " + platform::errnoText(errno) + ")");
      continue;
    }
    auto kept = [&](const std::string& why) { out.push_back("kept         " + path + "  (" + folder.what + "; " + why + ")"); };
    // A link or a file in the app's place was not made by the app: what it
    // leads to may be anyone's.
    if (S_ISLNK(st.st_mode)) {
      kept("it is a link, and where it leads is not this app's to remove");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      kept("it is not a folder, so this app did not make it");
      continue;
    }
    if (st.st_uid != ::getuid()) {
      kept("it belongs to another user");
      continue;
    }
    if (overlaps(path, library)) {
      kept("the library is there");
      continue;
    }
    if (keepApp) {
      kept("the app stays, with --keep-app");
      continue;
    }
    if (folder.keptWhileItHoldsFiles && !isEmptyFolder(path)) {
      kept("it still holds keyring items; removing the folder removes them all");
      continue;
    }
    auto identity = platform::directoryIdentity(path);
    if (!identity) {
      kept("it cannot be opened without following a link: " + platform::errnoText(identity.error()));
      continue;
    }
    if (auto removed = platform::removeTree(path, *identity); !removed) {
      kept("it could not be removed: " + removed.error());
      continue;
    }
    out.push_back("removed      " + path + "  (" + folder.what + ")");
  }
  return out;
}

void Uninstall::sweepOwnFoldersAtExit(bool sweep) { sweepAtExit = sweep; }

void Uninstall::sweepOwnFoldersIfAsked() {
  if (!sweepAtExit) return;
  // The page engine writes its last files as it ends, after the uninstall
  // removed its folder; nothing reports now, the report was shown.
  (void)removeOwnFolders(ownFolders(), library().root, false);
}

}  // namespace shell
