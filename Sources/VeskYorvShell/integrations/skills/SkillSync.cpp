// Bringing one client's skills folder in line with what it should have.
//
// Checks go by path (the rules speak of paths), but every write and deletion
// works from descriptors opened from the skill's folder down without
// following a link, so a link swapped in after a check is refused rather
// than written through.
#include "integrations/skills/SkillInstall.hpp"

#include "Files.hpp"
#include "YorvPages.hpp"
#include "YorvSafeWrite.hpp"
#include "integrations/MCPClientFiles.hpp"
#include "integrations/skills/SkillWalk.hpp"
#include "log/AppLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace shell {

using yorv::YorvMCPClient;

namespace {

// Brings a client's skills folder to the wanted state and records every file it can claim. sync
// holds one lock from reading the ledger to its last write, claims new folders in the ledger
// first, and then calls install or remove for each skill. Those two change files but only return
// outcomes and records; sync alone saves the ledger. Ownership rests on digests: a file is
// replaced or deleted only if its bytes match what this client, or another client sharing the
// folder, recorded. The mutex is not recursive, so code that holds it must not call sync.
std::mutex& installLock() {
  static std::mutex lock;
  return lock;
}

// One install step that failed: the clause for the person.
struct Failure {
  std::string why;
};

using Fd = yorv::YorvDescriptor;

// lstat does not follow the last step, so a link to nowhere counts as existing and is not taken
// for a free name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A link to a folder is not a folder here, which keeps the clean-up steps from working through
// one.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, Failure> makeSkillFolders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    // Each round extends the prefix to the next slash. For "/a/b" the search from 1 stops at 2 and
    // makes "/a"; the search from 3 finds none, so the whole path is made. Starting at 1 skips the
    // root slash.
    i = path.find('/', i);
    if (i == std::string::npos) i = path.size();
    const std::string part = path.substr(0, i);
    // The umask may trim the mode given to mkdir, so a folder made here has it set again. Folders
    // that already existed keep their modes.
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      return std::unexpected(Failure{"could not make " + part + ": " + platform::errnoText(errno)});
    }
  }
  // EEXIST is also what mkdir says when a plain file or a dangling link has the name, so the end
  // result is checked. stat follows links, so a skills folder that is a link to a real folder is
  // accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(Failure{"could not make " + path + ": " + platform::errnoText(ENOTDIR)});
  return {};
}

// The folder dest/<folders of relative>, opened from dest's parent without
// following a link below it; with `create`, missing folders are made (0755).
std::expected<Fd, Failure> openFolderOf(const std::string& dest, const std::string& relative, bool create) {
  // For dest /c/skills/atlas and refs/a.md the parent is /c/skills and the chain is atlas, refs.
  // The file's own name is dropped, as only its folder is opened.
  const auto slash = dest.rfind('/');
  const std::string parent = slash == 0 ? "/" : dest.substr(0, slash);
  std::vector<std::string> chain{dest.substr(slash + 1)};
  auto pieces = SkillWalk::pieces(relative);
  if (!pieces.empty()) pieces.pop_back();
  chain.insert(chain.end(), pieces.begin(), pieces.end());

  // Links at or above the parent are followed, which agrees with linkOnTheWay starting its checks
  // at dest. The parent must exist already, since create applies only to the chain.
  Fd current(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return std::unexpected(Failure{"could not make " + parent + ": " + platform::errnoText(errno)});
  std::string path = parent;
  for (const auto& piece : chain) {
    path += "/" + piece;
    // O_NOFOLLOW guards only the last step of a path, so the pieces are opened one at a time, each
    // from the descriptor of the folder above it.
    int next = ::openat(current.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open.
      // The second open still refuses a link or a plain file under that name.
      if (::mkdirat(current.get(), piece.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(Failure{"could not make " + path + ": " + platform::errnoText(errno)});
      next = ::openat(current.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Sets the mode again because the umask may have trimmed it.
      if (next >= 0) ::fchmod(next, 0755);
    }
    if (next < 0) return std::unexpected(Failure{"could not make " + path + ": " + platform::errnoText(errno)});
    current.reset(next);
  }
  return current;
}

std::string lastPiece(const std::string& relative) {
  auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Deletes dest/relative when it is still a regular file with this digest.
bool deleteIfDigest(const std::string& dest, const std::string& relative, const std::string& digest) {
  // Nothing is created here: if the folder is missing there is nothing to delete, and the answer
  // is false.
  auto folder = openFolderOf(dest, relative, false);
  if (!folder) return false;
  const std::string name = lastPiece(relative);
  // The read and the unlink below use the same descriptor, so both act in the same folder even if
  // its path is renamed or replaced in between.
  auto read = MCPConfigFile::readAt(folder->get(), name);
  const auto* bytes = std::get_if<std::string>(&read);
  if (!bytes || MCPDigest::sha256(*bytes) != digest) return false;
  // False therefore covers a missing, unreadable or changed file and a failed unlink alike; remove
  // counts each of these as kept.
  return ::unlinkat(folder->get(), name.c_str(), 0) == 0;
}

SkillInstall::Outcome foreignFolder(const std::string& skill, const std::string& dest, const std::string& clause) {
  SkillInstall::Outcome o;
  o.skill = skill;
  o.state = SkillInstall::State::foreign;
  const auto slash = dest.rfind('/');
  o.reason = clause + "; nothing in it was changed. To use this app's copy, move that folder out of " +
             (slash == std::string::npos ? std::string() : dest.substr(0, slash));
  return o;
}

std::string linkReason(const std::string& link) { return link + " is a link this app did not make; left as it is"; }

// Whether the folder holds anything of the app's.
bool holdsOurs(const std::string& folder, const SkillInstall::Record& want,
               const std::function<bool(const std::string&, const std::optional<std::string>&)>& ours) {
  // One match decides for the app. Without one, a readable file that does not match, or a name
  // that is not text, decides against it.
  bool found = false, othersSeen = false;
  const bool walked = SkillWalk::walk(folder, [&](const SkillWalk::Entry& entry) {
    if (found) return false;
    if (!entry.text) {
      // A name that is not text cannot be the app's: someone else's file.
      othersSeen = true;
      return false;
    }
    if (entry.type != SkillWalk::Type::file) return true;
    auto digest = SkillInstall::sha256(folder + "/" + entry.relative);
    // A file that cannot be hashed is no evidence for either side.
    if (!digest) return true;
    auto w = want.find(entry.relative);
    // Matching the shipped digest is proof too, so a current copy counts even when the record
    // holds an older digest.
    if (ours(entry.relative, digest) || (w != want.end() && w->second == *digest))
      found = true;
    else
      othersSeen = true;
    return true;
  });
  if (found) return true;
  if (!walked && !othersSeen) return true;  // a folder that cannot be walked counts as ours
  // Reached with no match found: an empty folder has shown no one else's file and so counts as the
  // app's.
  return !othersSeen;
}

void removeEmptyRoot(const std::string& root) {
  // Together with rmdir, which refuses a folder that still has entries, this leaves links and
  // folders in use alone.
  if (!isFolder(root)) return;
  if (::rmdir(root.c_str()) == 0) AppLog::write("skills: removed the empty " + root);
}

}  // namespace

// Settles whether the whole folder may be touched first, then goes file by file through the
// shipped set, then through retired files. The record it returns is what sync saves as this
// client's claim, and an empty one drops the claim.
std::pair<SkillInstall::Outcome, SkillInstall::Record> SkillInstall::install(const std::string& skill,
                                                                             const std::string& dest,
                                                                             const Record& recorded,
                                                                             const std::string& source,
                                                                             const Record& shared) {
  Outcome outcome;
  outcome.skill = skill;
  if (auto link = linkOnTheWay(dest, "")) {
    outcome.state = State::foreign;
    outcome.reason = linkReason(*link);
    // The old record goes back unchanged, so the claim is still there if the link is later
    // replaced by the folder.
    return {outcome, recorded};
  }
  // A folder that neither this client nor a sharer has recorded belongs to someone else. The empty
  // record keeps the ledger from claiming it.
  if (exists(dest) && recorded.empty() && shared.empty())
    return {foreignFolder(skill, dest, dest + " was not made by this app"), {}};
  auto want = shipped(skill, source);
  if (!want) {
    outcome.state = State::failed;
    outcome.reason = "this copy of the app does not hold the " + skill + " skill";
    return {outcome, recorded};
  }
  // The client's own record decides when it lists the path, and the shared one is asked only when
  // it does not. With 1 recorded and 2 shared for a.md, a file with digest 2 is not ours.
  auto ours = [&](const std::string& p, const std::optional<std::string>& h) {
    if (!h) return false;
    if (auto r = recorded.find(p); r != recorded.end()) return r->second == *h;
    if (auto s = shared.find(p); s != shared.end()) return s->second == *h;
    return false;
  };
  const bool somethingMissing = std::any_of(want->begin(), want->end(), [&](const auto& entry) {
    return !exists(dest + "/" + entry.first);
  });
  // Catches a claimed folder that was replaced by someone else's. The files are hashed for this
  // only if a shipped one is missing; a full set is judged file by file below. A dest that does
  // not exist passes and is filled afresh.
  if (somethingMissing && isFolder(dest) && !holdsOurs(dest, *want, ours))
    return {foreignFolder(skill, dest, dest + " holds nothing this app wrote"), {}};

  // Starts from the sharers' digests and lets the client's own override them, so the result covers
  // all files known in this folder.
  Record working = shared;
  for (const auto& [p, d] : recorded) working[p] = d;
  outcome.state = State::installed;

  auto write = [&](const std::string& p) -> std::expected<void, Failure> {
    auto bytes = platform::readFileBounded(source + "/" + skill + "/" + p, MCPConfigFile::readBound);
    if (!bytes) return std::unexpected(Failure{"could not read the shipped " + skill + "/" + p});
    const auto slash = dest.rfind('/');
    // openFolderOf needs dest's parent to exist, so the skills folder is made first; dest and the
    // folders below it are then made through descriptors.
    if (auto made = makeSkillFolders(dest.substr(0, slash)); !made) return std::unexpected(made.error());
    auto folder = openFolderOf(dest, p, true);
    if (!folder) return std::unexpected(folder.error());
    // The path of the folder just opened: dest for SKILL.md, dest/refs for refs/a.md.
    const std::string inside = p.find('/') == std::string::npos ? dest : dest + "/" + p.substr(0, p.rfind('/'));
    auto published = MCPAtomicWrite::publishAt(folder->get(), inside, lastPiece(p), *bytes, 0644);
    if (!published) return std::unexpected(Failure{published.error()});
    return {};
  };

  for (const auto& [p, d] : *want) {
    const std::string file = dest + "/" + p;
    if (linkOnTheWay(dest, p)) {
      outcome.foreign.push_back(p);
      continue;
    }
    if (exists(file)) {
      auto h = sha256(file);
      // The bytes are already right, so the file is claimed without being written, even if no
      // record named it before.
      if (h == d) {
        working[p] = d;
        continue;
      }
      // A changed file stays as it is. If a record held its path, working keeps that old digest,
      // so status goes on reporting the skill as partial, and the file counts as ours again if the
      // old bytes return. Something that cannot be hashed, such as a folder under this name, also
      // ends here.
      if (!ours(p, h)) {
        outcome.foreign.push_back(p);
        continue;
      }
    }
    if (auto written = write(p); !written) {
      Outcome failed;
      failed.skill = skill;
      failed.state = State::failed;
      failed.reason = written.error().why;
      failed.wrote = outcome.wrote;
      // The record includes the files written before the failure, so the next sync knows them as
      // its own and can carry on.
      return {failed, working};
    }
    working[p] = d;
    outcome.wrote.push_back(p);
  }

  // What is left in working but no longer shipped is retired. The iterator moves on through erase
  // or the increment, never both.
  for (auto it = working.begin(); it != working.end();) {
    const std::string p = it->first;
    if (want->count(p)) {
      ++it;
      continue;
    }
    if (!linkOnTheWay(dest, p)) {
      std::optional<std::string> mine;
      if (auto r = recorded.find(p); r != recorded.end())
        mine = r->second;
      else if (auto s = shared.find(p); s != shared.end())
        mine = s->second;
      // Deletes only a file that still has the recorded digest. The entry is erased below either
      // way, so a retired file that was changed stays on disk and is no longer claimed.
      if (mine) deleteIfDigest(dest, p, *mine);
    }
    it = working.erase(it);
  }
  if (!outcome.foreign.empty()) {
    outcome.state = State::partial;
    outcome.reason = std::to_string(outcome.foreign.size()) + " file(s) in " + dest +
                     " were changed or not written by this app; left as they are";
  }
  return {outcome, working};
}

// Deletes the recorded files that are unchanged, then the folders this leaves empty. Files outside
// the record are not touched, and they keep their folders in place.
SkillInstall::Outcome SkillInstall::remove(const std::string& skill, const std::string& dest, const Record& recorded) {
  Outcome outcome;
  outcome.skill = skill;
  if (auto link = linkOnTheWay(dest, "")) {
    outcome.state = State::foreign;
    outcome.reason = linkReason(*link);
    return outcome;
  }
  for (const auto& [p, d] : recorded) {
    if (linkOnTheWay(dest, p)) {
      outcome.kept.push_back(p);
      continue;
    }
    // A file that is already gone is neither removed nor kept, so a skill whose files have all
    // vanished still ends as removed.
    if (!exists(dest + "/" + p)) continue;
    if (deleteIfDigest(dest, p, d))
      outcome.removed.push_back(p);
    else
      outcome.kept.push_back(p);
  }
  if (isFolder(dest)) {
    std::vector<std::string> folders;
    SkillWalk::walk(dest, [&](const SkillWalk::Entry& entry) {
      if (entry.type == SkillWalk::Type::folder) folders.push_back(dest + "/" + entry.relative);
      return true;
    });
    // Deepest first, because rmdir refuses a folder that still holds another: a/b must go before
    // a. All paths share the dest prefix, so counting pieces compares depth.
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
      return SkillWalk::pieces(a).size() > SkillWalk::pieces(b).size();
    });
    // The results are ignored on purpose: a folder that still holds a file makes rmdir fail and so
    // remains.
    for (const auto& f : folders) ::rmdir(f.c_str());
    ::rmdir(dest.c_str());
  }
  if (!outcome.kept.empty()) {
    outcome.state = State::kept;
    outcome.reason = std::to_string(outcome.kept.size()) + " file(s) changed since this app wrote them; left in " + dest;
  } else {
    outcome.state = State::removed;
  }
  return outcome;
}

std::expected<std::vector<SkillInstall::Outcome>, std::string> SkillInstall::sync(YorvMCPClient client, bool connected,
                                                                                  const Place& place) {
  auto skillsRoot = root(client, place.environment);
  // The wiki command has no skills folder and returns before the lock or the ledger is touched.
  if (!skillsRoot) return std::vector<Outcome>{};
  // Held until return, so the ledger read here is still current when it is written; otherwise two
  // syncs in this process could undo each other's entries.
  std::lock_guard guard(installLock());
  auto ledger = readLedger(place);
  if (!ledger) return std::unexpected(ledger.error());
  const Ledger asRead = *ledger;
  const auto pages = yorv::YorvPages::load(place.appHome);
  const auto want = wanted(pages, connected);
  const std::string me(yorv::rawValue(client));
  // The index adds an empty entry for a new client, which is erased at the end if it is still
  // empty. mine is a copy, so changes to it reach the ledger only where it is assigned back.
  auto mine = (*ledger)[me];
  const std::string ledgerFile = place.appHome + "/state/skills.json";

  auto sharersOf = [&](const std::string& skill) {
    std::vector<std::string> out;
    // Folders are compared after resolving links. If CLAUDE_CONFIG_DIR and CODEX_HOME are both /x,
    // both clients use /x/skills/atlas, and each is the other's sharer once it has a record.
    const std::string here = canonical(*skillsRoot + "/" + skill);
    for (auto other : yorv::YorvMCPClients::harnesses) {
      const std::string name(yorv::rawValue(other));
      if (other == client) continue;
      auto entry = ledger->find(name);
      if (entry == ledger->end()) continue;
      auto record = entry->second.find(skill);
      // An empty record is no claim, so that client cannot hold the folder in place.
      if (record == entry->second.end() || record->second.empty()) continue;
      auto otherRoot = root(other, place.environment);
      if (otherRoot && canonical(*otherRoot + "/" + skill) == here) out.push_back(name);
    }
    return out;
  };
  // The at calls cannot fail for names from sharersOf, which has just found both entries. Where
  // sharers disagree on a file, the later one in harness order wins.
  auto sharedOf = [&](const std::vector<std::string>& sharers, const std::string& skill) {
    Record merged;
    for (const auto& s : sharers)
      for (const auto& [p, d] : ledger->at(s).at(skill)) merged[p] = d;
    return merged;
  };

  // Write-ahead: a folder about to be made is claimed before its first file.
  bool claimed = false;
  for (const char* skill : skills) {
    if (!want.count(skill)) continue;
    if (auto r = mine.find(skill); r != mine.end() && !r->second.empty()) continue;
    // A folder already on disk is not claimed here, since the record would then make a stranger's
    // folder look like the app's. One with a sharer needs no claim, as the sharer's record already
    // covers it.
    if (!sharersOf(skill).empty() || exists(*skillsRoot + "/" + skill)) continue;
    if (auto map = shipped(skill, place.source); map && !map->empty()) {
      // Claims the full shipped set before any of it is on disk. If the process stops halfway, the
      // files already written match this record and the next sync completes the set.
      mine[skill] = *map;
      claimed = true;
    }
  }
  if (claimed) {
    (*ledger)[me] = mine;
    // If the claim cannot be saved, the sync ends before any skill file has been written.
    if (auto written = writeLedger(*ledger, place); !written)
      return std::unexpected("could not write " + ledgerFile + " (" + written.error() + ")");
  }

  std::vector<Outcome> outcomes;
  for (const char* skill : skills) {
    const std::string dest = *skillsRoot + "/" + skill;
    // Includes a claim made just above, so install sees a new skill with a record that is not
    // empty.
    const Record recorded = mine.count(skill) ? mine[skill] : Record{};
    const auto sharers = sharersOf(skill);
    const Record shared = sharedOf(sharers, skill);
    Record next;
    if (want.count(skill)) {
      auto [outcome, record] = install(skill, dest, recorded, place.source, shared);
      // The files sharers had recorded may just have been replaced. Without the new record their
      // old digests would no longer match and their skills would show as partial.
      if ((outcome.state == State::installed || outcome.state == State::partial) && !sharers.empty())
        for (const auto& s : sharers) (*ledger)[s][skill] = record;
      outcomes.push_back(std::move(outcome));
      next = std::move(record);
    } else if (!recorded.empty() && !sharers.empty()) {
      // Only this client's claim ends: next stays empty, so its record is dropped while the files
      // remain for the sharers.
      Outcome kept;
      kept.skill = skill;
      kept.state = State::kept;
      std::string names;
      for (const auto& s : sharers) names += (names.empty() ? "" : ", ") + s;
      kept.reason = dest + " is also " + names + "'s folder, which still uses it; left in place";
      outcomes.push_back(std::move(kept));
    } else if (!recorded.empty()) {
      // next stays empty here too, so the claim ends even for files that remove kept; from then on
      // they belong to the person.
      outcomes.push_back(remove(skill, dest, recorded));
    } else {
      Outcome off;
      off.skill = skill;
      off.state = State::off;
      outcomes.push_back(std::move(off));
    }
    if (next.empty())
      mine.erase(skill);
    else
      mine[skill] = std::move(next);
  }
  // A client without records leaves the ledger altogether, so connectedClients no longer finds it
  // there.
  if (mine.empty())
    ledger->erase(me);
  else
    (*ledger)[me] = mine;
  // An unchanged ledger is not written again: a sync that finds nothing to do
  // (an uninstall of a copy that never ran, say) leaves no app home behind.
  if (*ledger != asRead)
    if (auto written = writeLedger(*ledger, place); !written)
      return std::unexpected("could not write " + ledgerFile + " (" + written.error() + ")");
  // The skills folder itself goes only on a disconnect that removed something, so an empty folder
  // the app took nothing from is left.
  if (!connected && std::any_of(outcomes.begin(), outcomes.end(),
                                [](const Outcome& o) { return o.state == State::removed; }))
    removeEmptyRoot(*skillsRoot);
  return outcomes;
}

std::vector<std::pair<YorvMCPClient, std::expected<std::vector<SkillInstall::Outcome>, std::string>>>
SkillInstall::syncConnected(const Place& place) {
  std::vector<std::pair<YorvMCPClient, std::expected<std::vector<Outcome>, std::string>>> out;
  // Each call takes the lock and reads the ledger anew, so a later client sees the records an
  // earlier one saved. An error is stored beside its client and does not stop the rest.
  for (auto client : connectedClients(place)) out.emplace_back(client, sync(client, true, place));
  return out;
}

}  // namespace shell
