/*
 * Turns a folder into the backup a restore may use, and words the reason when it may not.
 * Manifests decide which backups count: candidates are sorted newest first by id, and the first
 * complete one of a library wins, both for a picked folder and for a known library id. The refusal
 * checks are separate and look at file types, owners and write permissions, so choosing a backup
 * does not tell whether others could have changed it.
 */
#include "backup/RestoreChoice.hpp"

#include "core/AppHome.hpp"

#include "Accounts.hpp"
#include "Files.hpp"
#include "YorvBackup.hpp"
#include "YorvJSON.hpp"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace helper {

using yorv::Json;
using yorv::YorvBackupPolicy;

namespace {

constexpr std::size_t kManifestLimit = 1048576;
// How many libraries a refusal lists to pick from.
constexpr std::size_t kListed = 5;

// A value of another type counts as missing, so callers handle both alike.
std::optional<std::string> text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The backup in `folder` named `name`, when its manifest says it is complete
// and this app's; its library's id beside it.
std::optional<std::pair<RestoreChoice, std::string>> complete(const std::string& folder, const std::string& name) {
  auto bytes = AppHome::boundedRead(folder + "/manifest.json", kManifestLimit);
  if (!bytes) return std::nullopt;
  auto manifest = yorv::parseJson(*bytes);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const Json& m = *manifest;
  auto done = m.find("complete");
  if (done == m.end() || !done->is_boolean() || !done->get<bool>()) return std::nullopt;
  if (text(m, "format") != std::optional<std::string>(YorvBackupPolicy::format)) return std::nullopt;
  auto id = text(m, "backup_id");
  // A backup found by scanning must carry its folder's name as its id, so a renamed copy is passed
  // over. An empty name skips this test for a folder picked directly.
  if (!id || (!name.empty() && *id != name)) return std::nullopt;
  // An encryption this app does not know is the backup script's to refuse.
  RestoreChoice choice{folder, *id, text(m, "created_utc").value_or(""), m.contains("encryption")};
  // Entries without an integer size add nothing: 100, a missing size and 50 give 150.
  if (auto artifacts = m.find("artifacts"); artifacts != m.end() && artifacts->is_array())
    for (const auto& a : *artifacts)
      if (auto size = a.is_object() ? a.find("bytes") : a.end(); a.is_object() && size != a.end() &&
                                                                 size->is_number_integer())
        choice.bytes += size->get<std::int64_t>();
  // A backup without a library id is filed under the empty text, so all such backups form one
  // group in of().
  return std::pair{std::move(choice), text(m, "library_id").value_or("")};
}

std::vector<std::string> backupNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (YorvBackupPolicy::isBackupID(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // Ids begin with the date, so descending text order puts 20261113T031500Z before
  // 20261112T235900Z; callers take the first match as the newest.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// A path as it is typed after chmod in a terminal.
std::string typed(const std::string& path) {
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+@%,:").find(c) != std::string_view::npos;
  });
  if (plain && !path.empty()) return path;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text reopened: it's becomes 'it'\''s'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An empty openToOthers means there is no path to run chmod on, so the advice is to copy the
// backups instead.
std::string refusalSentence(const std::string& folder, const platform::TrustRefusal& refusal, const std::string& then) {
  std::string out = "The backup folder " + folder + " is not yours alone: " + refusal.reason + ".";
  if (!refusal.openToOthers.empty())
    return out + " Take the write permission of group and others away with chmod go-w " + typed(refusal.openToOthers) +
           ", then " + then + ".";
  return out + " Backups are read only from a folder of yours that no other user can change: copy them into one, "
               "then " + then + ".";
}

}  // namespace

// The length is tested first, which keeps the index and back() in range for an empty or short
// text. The digits themselves are not checked.
std::string RestoreChoice::madeAt() const {
  // "2026-12-18T07:12:09Z"
  const bool readable = createdUTC.size() == 20 && createdUTC[10] == 'T' && createdUTC.back() == 'Z';
  if (readable) return "made " + createdUTC.substr(0, 10) + " " + createdUTC.substr(11, 5) + " UTC";
  return "named " + backupID;
}

std::expected<RestoreChoice, std::string> RestoreChoice::of(const std::string& picked,
                                                           const std::optional<std::string>& libraryID) {
  const std::string folder = picked.size() > 1 && picked.back() == '/' ? picked.substr(0, picked.size() - 1) : picked;
  struct stat st {};
  // A manifest here means one backup was picked; if it is not complete, the search ends instead of
  // scanning the folder's entries.
  if (::lstat((folder + "/manifest.json").c_str(), &st) == 0) {
    if (auto one = complete(folder, "")) return std::move(one->first);
    return std::unexpected(folder + " holds no complete backup of this app.");
  }
  // The backup folder itself: the newest complete backup of each library in it.
  std::map<std::string, RestoreChoice> newest;
  // Names come newest first, so the first complete backup kept for a library is its newest; an
  // incomplete one gives way to an older one.
  for (const auto& name : backupNames(folder))
    if (auto found = complete(folder + "/" + name, name); found && !newest.contains(found->second))
      newest.emplace(found->second, std::move(found->first));
  if (newest.empty())
    return std::unexpected(folder + " holds no complete backup of this app. Pick the backup folder you chose for "
                                    "backups, or one backup inside it: a folder named like 20261113T031500Z.");
  // A single library is accepted even when it is not libraryID, which only labels the list below.
  if (newest.size() == 1) return std::move(newest.begin()->second);
  std::vector<std::pair<RestoreChoice, bool>> listed;
  for (auto& [library, choice] : newest) listed.emplace_back(choice, libraryID && library == *libraryID);
  // The map is ordered by library id, so the list is sorted by backup id before it is cut to
  // kListed.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first.backupID > b.first.backupID; });
  std::string choices;
  for (std::size_t i = 0; i < listed.size() && i < kListed; ++i) {
    if (i) choices += "; ";
    choices += listed[i].first.backupID + " (" + (listed[i].second ? "this library" : "another library") + ", " +
               listed[i].first.madeAt() + ")";
  }
  return std::unexpected(folder + " holds backups of more than one library. Click Restore\u2026 again and pick the "
                                  "backup to restore inside it; the newest of each library: " + choices + ".");
}

std::optional<RestoreChoice> RestoreChoice::newestOf(const std::string& dest, const std::string& libraryID) {
  for (const auto& name : backupNames(dest))
    if (auto found = complete(dest + "/" + name, name); found && found->second == libraryID) return found->first;
  return std::nullopt;
}

std::optional<std::string> RestoreChoice::folderRefusal(const std::string& folder, const std::string& then) {
  struct stat st {};
  // stat follows links, so a link to a folder gets past this test, unlike a link inside a backup,
  // which backupRefusal turns down.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "The folder " + folder + " is not there, or is not a folder. Check the drive it is on, then " + then + ".";
  if (auto refusal = platform::trustRefusal(folder)) return refusalSentence(folder, *refusal, then);
  return std::nullopt;
}

std::optional<std::string> RestoreChoice::backupRefusal(const std::string& folder, const std::string& then) {
  if (auto refused = folderRefusal(folder, then)) return refused;
  const auto groups = platform::GroupMembers::system();
  const uid_t self = ::geteuid();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return "The backup " + folder + " cannot be read. Check that it is there, then " + then + ".";
  std::optional<platform::TrustRefusal> refusal;
  while (auto* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused here, as are a subfolder and an
    // entry that can no longer be examined.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      refusal = platform::TrustRefusal{"it holds " + path + ", which is not a plain file", {}};
    } else if (st.st_uid != self && st.st_uid != 0) {
      refusal = platform::TrustRefusal{"its file " + path + " belongs to another user", {}};
    } else if (platform::othersMayWrite(path, st, groups)) {
      // Of the three cases only this one passes a path on, so only it leads to the chmod advice.
      refusal = platform::TrustRefusal{"others may change its file " + path, path};
    }
    // Leaves the loop instead of returning, so that the directory is closed.
    if (refusal) break;
  }
  ::closedir(d);
  if (refusal) return refusalSentence(folder, *refusal, then);
  return std::nullopt;
}

}  // namespace helper
