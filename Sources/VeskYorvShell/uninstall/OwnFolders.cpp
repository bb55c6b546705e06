// The folders the app makes for itself outside the library, and their
// removal when the app goes: what the app wrote there is removed, and each
// folder is named with what stays in it and why.
#include "uninstall/Uninstall.hpp"

#include "product/AppHomePath.hpp"

#include "YorvBackup.hpp"
#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include "Descriptor.hpp"
#include "FileTree.hpp"
#include "Files.hpp"
#include "PathWalk.hpp"
#include "SecretStore.hpp"
#include "System.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

std::atomic<bool> sweepAtExit{false};

// "${XDG_CACHE_HOME:-~/.cache}", as the private temporary folder's fallback
// is placed.
std::string cacheHome() {
  const char* set = std::getenv("XDG_CACHE_HOME");
  return set && set[0] == '/' ? std::string(set) : platform::homeDirectory() + "/.cache";
}

// Where the folder held by `fd` is now, as the kernel names it.
std::optional<std::string> pinnedPath(int fd) { return platform::realPath("/proc/self/fd/" + std::to_string(fd)); }

// The names in the folder held by `fd`, which stays open.
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(::dup(fd));
  if (!dir) return names;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool madeByName(const std::vector<std::string>& made, const std::string& name) {
  for (const auto& m : made)
    if (m.ends_with('*') ? name.starts_with(m.substr(0, m.size() - 1)) : name == m) return true;
  return false;
}

// The backup folder the library's backups were set to go to, as the helper
// recorded it, by its identity; none when none was chosen or it is not there.
struct BackupFolder {
  std::string path;
  platform::FileIdentity identity;
};

std::optional<BackupFolder> recordedBackupFolder(const std::string& appHome = AppHomePath::root()) {
  auto text = platform::readFileBounded(appHome + "/" + yorv::YorvBackupPolicy::configName, 1 << 20, false);
  if (!text) return std::nullopt;
  auto json = yorv::parseJson(*text);
  if (!json || !json->is_object() || !json->contains("dest") || !(*json)["dest"].is_string()) return std::nullopt;
  const std::string dest = (*json)["dest"].get<std::string>();
  struct stat st {};
  if (dest.empty() || dest.front() != '/' || ::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return BackupFolder{platform::realPath(dest).value_or(dest), {st.st_dev, st.st_ino}};
}

// "it is your backup folder, with its 2 backups 20261217T010000Z and
// 20261218T010000Z", naming at most three.
std::string backupFolderWords(int fd) {
  std::vector<std::string> backups;
  for (const auto& name : namesIn(fd))
    if (yorv::YorvBackupPolicy::isBackupID(name)) backups.push_back(name);
  std::sort(backups.begin(), backups.end());
  if (backups.empty()) return "it is your backup folder, with no backup in it yet";
  std::string named;
  const std::size_t shown = std::min<std::size_t>(backups.size(), 3);
  for (std::size_t i = 0; i < shown; ++i)
    named += (i == 0 ? "" : i + 1 == shown && shown == backups.size() ? " and " : ", ") + backups[i];
  if (shown < backups.size()) named += " and " + std::to_string(backups.size() - shown) + " more";
  return backups.size() == 1 ? "it is your backup folder, with its backup " + named
                             : "it is your backup folder, with its " + std::to_string(backups.size()) + " backups " +
                                   named;
}

std::string leftWords(const platform::LeftEntry& e) {
  switch (e.why) {
    case platform::LeftEntry::Why::asked: return e.reason;
    case platform::LeftEntry::Why::anotherUser: return "it belongs to another user";
    case platform::LeftEntry::Why::anotherDisk: return "another file system is mounted there";
    case platform::LeftEntry::Why::failed: return "it could not be removed: " + platform::errnoText(e.error);
  }
  return "";
}

// One folder's report: a whole-folder line, with what stays in it below.
Uninstall::OwnFolderReport report(const std::string& label, const std::string& path, const std::string& what,
                                  const std::string& why, const std::vector<platform::LeftEntry>& inside,
                                  bool partly) {
  Uninstall::OwnFolderReport r;
  const std::string head = label + path + "  (" + what + (why.empty() ? "" : "; " + why) + ")";
  r.lines.push_back(head);
  for (const auto& e : inside) r.lines.push_back("             kept " + e.path + "  (" + leftWords(e) + ")");
  if (label.starts_with("removed")) return r;
  std::string sentence;
  if (partly) sentence = path + " (" + what + ") was partly removed: what this app made in it is gone, and this stays:";
  else if (!inside.empty()) sentence = path + " (" + what + ") stays, with what this app did not make in it:";
  else sentence = path + " (" + what + ") stays: " + why + ".";
  for (const auto& e : inside) sentence += "\n" + e.path + " stays: " + leftWords(e) + ".";
  r.left = sentence;
  return r;
}

Uninstall::OwnFolderReport keptWhole(const std::string& path, const std::string& what, const std::string& why) {
  return report("kept         ", path, what, why, {}, false);
}

// Whether one of the two paths is the other or lies inside it.
bool overlaps(const std::string& a, const std::string& b) {
  return Uninstall::relativePath(a, b).has_value() || Uninstall::relativePath(b, a).has_value();
}

// The words for what another user could have put in a folder.
std::string putThere(const platform::TrustRefusal& refusal) {
  return "another user could have put it there: " + refusal.reason;
}

// Why the app removes nothing from the folder held last in `chain` (its
// walk from "/"): it or a folder above it, up to the person's home (when it
// lies there) or "/", is another user's or open to others.
std::optional<std::string> placeRefusal(const std::vector<platform::WalkedPlace>& chain) {
  struct stat home {};
  const std::string homePath = platform::homeDirectory();
  const bool homeKnown = homePath.starts_with("/") && ::stat(homePath.c_str(), &home) == 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto refusal = platform::placeRefusal(*it)) return putThere(*refusal);
    if (homeKnown && it->st.st_dev == home.st_dev && it->st.st_ino == home.st_ino) break;
  }
  return std::nullopt;
}

// Where the recorded backup folder lies against the folder at `real`: the
// words that keep it whole, or nothing when they are apart.
std::optional<std::string> backupFolderIn(const std::string& real, int fd, const std::optional<BackupFolder>& backups) {
  if (!backups) return std::nullopt;
  if (backups->path == real) return backupFolderWords(fd);
  if (Uninstall::relativePath(backups->path, real)) return "it holds your backup folder " + backups->path;
  if (Uninstall::relativePath(real, backups->path)) return "it lies inside your backup folder " + backups->path;
  return std::nullopt;
}

Uninstall::OwnFolderReport removeOne(const Uninstall::OwnFolder& folder, const std::optional<std::string>& library,
                                     const std::optional<platform::FileIdentity>& libraryIdentity,
                                     const std::optional<BackupFolder>& backups, bool keepApp, bool& absent) {
  using Holds = Uninstall::OwnFolder::Holds;
  const std::string& path = folder.path;
  const auto slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // The way to the folder: links of this user's or root's are followed, as
  // the person's own ~/.config may be one; another user's never. Every
  // folder on it stays held, so what is judged below is what is used.
  auto walked = platform::walkPath(slash == 0 ? "/" : path.substr(0, slash));
  if (walked && walked->file) walked = std::unexpected(platform::PathWalkStop{{}, ENOTDIR, {}, {}});
  if (!walked) {
    const auto& stop = walked.error();
    if (stop.why == platform::PathWalkStop::Why::failed && stop.error == ENOENT) {
      absent = true;
      return {};
    }
    if (stop.why == platform::PathWalkStop::Why::anotherUsers)
      return report("not checked  ", path, folder.what,
                    "the way to it goes through a link of another user's, so this app did not look there", {}, false);
    return keptWhole(path, folder.what, "the way to it cannot be opened: " + platform::errnoText(stop.error));
  }
  platform::Descriptor up(platform::openHeldFolder(walked->folders.back().fd.get()));
  if (!up.valid()) return keptWhole(path, folder.what, "the way to it cannot be opened: " + platform::errnoText(errno));
  platform::Descriptor own(::openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own.valid()) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT) {
      absent = true;
      return {};
    }
    // A link or a file in the app's place was not made by the app: what it
    // leads to may be anyone's.
    if (::fstatat(up.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return keptWhole(path, folder.what, "it is a link, and where it leads is not this app's to remove");
    if (::fstatat(up.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return keptWhole(path, folder.what, "it is not a folder, so this app did not make it");
    return keptWhole(path, folder.what, "it cannot be opened: " + platform::errnoText(err));
  }
  // Every check runs on the folder as it is held now.
  struct stat st {};
  if (::fstat(own.get(), &st) != 0) return keptWhole(path, folder.what, "it cannot be read: " + platform::errnoText(errno));
  if (st.st_uid != ::getuid()) return keptWhole(path, folder.what, "it belongs to another user");
  const auto real = pinnedPath(own.get());
  if (!real) return keptWhole(path, folder.what, "where it is cannot be read");
  // Whatever the backup folder is, holds or lies inside stays whole.
  if (auto words = backupFolderIn(*real, own.get(), backups)) return keptWhole(path, folder.what, *words);
  if (library && overlaps(*real, *library)) return keptWhole(path, folder.what, "the library is there");
  // Only where no one else could have put what is there: the folder and
  // every folder above it, up to the home or "/", the person's or root's
  // and closed to others.
  {
    platform::WalkedPlace held{platform::Descriptor(::dup(own.get())), st, *real};
    walked->folders.push_back(std::move(held));
    if (auto why = placeRefusal(walked->folders)) return keptWhole(path, folder.what, *why);
  }
  if (keepApp) return keptWhole(path, folder.what, "the app stays, with --keep-app");
  if (folder.holds == Holds::keyringItems && !namesIn(own.get()).empty())
    return keptWhole(path, folder.what, "it still holds keyring items; removing the folder removes them all");

  const auto pruned = platform::pruneFolder(
      own.get(), path, [&](const std::string& relative, const struct stat& entry, int fd) -> std::optional<std::string> {
        const bool top = relative.find('/') == std::string::npos;
        if (fd >= 0) {
          const platform::FileIdentity id{entry.st_dev, entry.st_ino};
          if (libraryIdentity && id == *libraryIdentity) return "the library is there";
          struct stat marker {};
          if ((backups && id == backups->identity) ||
              ::fstatat(fd, yorv::YorvBackupPolicy::markerName, &marker, AT_SYMLINK_NOFOLLOW) == 0)
            return backupFolderWords(fd);
          const auto at = pinnedPath(fd);
          if (backups && at && Uninstall::relativePath(backups->path, *at))
            return "it holds your backup folder " + backups->path;
          if (library && at && Uninstall::relativePath(*library, *at)) return "the library is there";
          // What another user could have put in a folder is not the app's.
          const platform::WalkedPlace inside{platform::Descriptor(::dup(fd)), entry, at.value_or(path + "/" + relative)};
          if (auto refusal = platform::placeRefusal(inside)) return putThere(*refusal);
        }
        if (top && folder.holds == Holds::namedEntries && !madeByName(folder.made, relative))
          return std::string("this app did not make it");
        return std::nullopt;
      });
  if (pruned.left.empty()) {
    // The name must still lead to the folder just emptied.
    struct stat now {};
    if (::fstatat(up.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
      return keptWhole(path, folder.what, "it was replaced while it was being emptied");
    if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0)
      return report(pruned.removed > 0 ? "part removed " : "kept         ", path, folder.what,
                    "it could not be removed: " + platform::errnoText(errno), {}, pruned.removed > 0);
    return report("removed      ", path, folder.what, "", {}, false);
  }
  if (pruned.removed > 0) return report("part removed ", path, folder.what, "", pruned.left, true);
  return report("kept         ", path, folder.what, "", pruned.left, false);
}

}  // namespace

std::vector<Uninstall::OwnFolder> Uninstall::ownFolders() {
  const std::string id = yorv::YorvNames::bundleID();
  return {
      {platform::applicationSupportDirectory() + "/" + id + ".web", "the page engine's storage and cache",
       OwnFolder::Holds::itsMakersOnly, {}},
      // The window places' settings file, and the lock and temporary files
      // its writer makes beside it under its name.
      {AppHomePath::configFolder(), "the windows' places", OwnFolder::Holds::namedEntries, {"window.ini", "window.ini.*"}},
      {cacheHome() + "/" + id, "the app's private temporary files", OwnFolder::Holds::namedEntries, {"tmp"}},
      {platform::fileSecretStoreDirectory(id), "the keyring's file store", OwnFolder::Holds::keyringItems, {}},
  };
}

std::vector<Uninstall::OwnFolderReport> Uninstall::removeOwnFolders(const std::vector<OwnFolder>& folders,
                                                                    const std::string& libraryRoot, bool keepApp) {
  std::vector<OwnFolderReport> out;
  const auto library = platform::realPath(libraryRoot);
  std::optional<platform::FileIdentity> libraryIdentity;
  if (struct stat st {}; ::stat(libraryRoot.c_str(), &st) == 0) libraryIdentity = platform::FileIdentity{st.st_dev, st.st_ino};
  const auto backups = recordedBackupFolder();
  for (const auto& folder : folders) {
    bool absent = false;
    auto r = removeOne(folder, library, libraryIdentity, backups, keepApp, absent);
    if (!absent) out.push_back(std::move(r));
  }
  return out;
}

std::optional<Uninstall::BackupsKept> Uninstall::backupsKept() { return backupsKept(AppHomePath::root()); }

std::optional<Uninstall::BackupsKept> Uninstall::backupsKept(const std::string& appHome) {
  const auto recorded = recordedBackupFolder(appHome);
  if (!recorded) return std::nullopt;
  BackupsKept kept{recorded->path, {}};
  const int fd = ::open(recorded->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kept;
  for (const auto& name : namesIn(fd))
    if (yorv::YorvBackupPolicy::isBackupID(name)) kept.backups.push_back(name);
  ::close(fd);
  std::sort(kept.backups.begin(), kept.backups.end());
  return kept;
}

void Uninstall::sweepOwnFoldersAtExit(bool sweep) { sweepAtExit = sweep; }

void Uninstall::sweepOwnFoldersIfAsked() {
  if (!sweepAtExit) return;
  // The page engine writes its last files as it ends, after the uninstall
  // removed its folder; nothing reports now, the report was shown.
  (void)removeOwnFolders(ownFolders(), library().root, false);
}

}  // namespace shell
