/*
 * Parses and writes JSON under size and depth limits, and reads, fingerprints, replaces and
 * deletes single files by name within a folder. An edit can take a snapshot, parse the bytes, dump
 * the changed value and hand text and snapshot to publish, which takes a second snapshot before
 * the swap and refuses if the two differ. Snapshots use the same bounded reader as plain reads,
 * and the dump keeps to that bound. Refusals come back as return values, while the log gets what
 * did not stop the work. Backup copies are found by name alone. The one piece of shared mutable
 * state is the clock that ages leftover temporaries.
 */
#include "integrations/MCPClientFiles.hpp"

#include "Crypto.hpp"
#include "FileReplace.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "YorvJSON.hpp"
#include "YorvSafeWrite.hpp"
#include "log/AppLog.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace shell {

namespace {

// The folder part and the name part of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // A slash at position 0 is the root itself: "/a" gives {"/", "a"}, where a plain substr would
  // give an empty folder name that cannot be opened. "/x/y" gives {"/x", "y"}.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}


// Removes what a write of `name` killed half-way left beside it: that file's
// own staging files (looked at without following a link, never opened) of
// this user with one link, last changed a minute or more ago. Another
// program's temporaries in the folder stay, whatever they look like.
void sweepStaleTemporaries(int folder, const std::string& name) {
  // A sweep that yields no value counts as one that removed nothing, so a failed clean-up does not
  // stop the write that follows.
  auto swept = platform::sweepStaging(folder, {.sharedAt = MCPAtomicWrite::clock(), .of = name});
  // The loop's `name` hides the parameter, so the log line carries the swept entry's name and not
  // the target's.
  for (const auto& name : swept.value_or(std::vector<std::string>{}))
    AppLog::write("removed " + name + ", a temporary file a write that was stopped left");
}

// The client file's bounds: its depth, and no count of values beyond what its
// size already bounds. Any text JSON allows is read, a lone surrogate escape
// (which Node writes for text cut inside an emoji) included.
constexpr yorv::JsonBounds kClientBounds{MCPClientJSON::maxDepth, MCPConfigFile::readBound, true};

// J decides what happens to key order: nlohmann::json sorts keys, ordered_json keeps them as they
// came. Bounds and refusals are the same for both.
template <class J>
std::expected<J, MCPClientJSON::Problem> parseClientJSON(std::string_view bytes) {
  using Kind = yorv::JsonShapeRefusal::Kind;
  auto parsed = yorv::parseJsonWithin<J>(bytes, kClientBounds);
  if (parsed) return std::move(*parsed);
  // Only the two refusals with a sentence of their own keep their kind, and only a duplicate key
  // carries text along. The others, running out of memory included, leave the switch and become
  // the default Problem, which is notJSON.
  switch (parsed.error().kind) {
    case Kind::tooDeep:
      return std::unexpected(MCPClientJSON::Problem{MCPClientJSON::Refusal::tooDeep, {}});
    case Kind::duplicateKey:
      return std::unexpected(MCPClientJSON::Problem{MCPClientJSON::Refusal::duplicateKey, parsed.error().key});
    case Kind::grammar:
    case Kind::tooManyValues:
    case Kind::noMemory:
      break;
  }
  return std::unexpected(MCPClientJSON::Problem{});
}

// Thrown to end the dump as soon as the text would pass the bound, so a
// document whose indentation multiplies its size never takes more memory
// than that.
struct Full {};

template <class J>
void serialise(const J& value, int indent, std::string& out, std::size_t bound) {
  // Compares with the room left instead of adding the sizes, so a huge `more` cannot wrap round.
  // This needs text.size() to stay at or below `bound`, which holds as long as room is asked
  // before each append.
  const std::function<void(std::string&, std::size_t)> room = [bound](std::string& text, std::size_t more) {
    if (more > bound - text.size()) throw Full{};
  };
  yorv::dumpThrough(value, indent, out, room);
  // The closing line feed counts towards the bound too: an indented text of exactly `bound` bytes
  // is refused, while a compact one of that size passes.
  if (indent >= 0) {
    room(out, 1);
    out.push_back('\n');
  }
}

template <class J>
std::expected<std::string, std::string> dumpClientJSON(const J& value, int indent, const std::string& path) {
  // The shift turns bytes into MiB: 16777216 >> 20 is 16.
  const std::string tooLong = path + " would be longer than " + std::to_string(MCPConfigFile::readBound >> 20) +
                              " MiB written back, more than this app reads, so it has not been touched.";
  std::string out;
  try {
    // A lone surrogate the file held goes back as the same escape: through
    // the serializer as a mark (one byte longer than its escape at most).
    if (auto marked = yorv::markLoneSurrogates(value)) {
      // The doubled bound only caps memory while the marks are in. A six-byte escape grows to
      // seven bytes at most, so a marked text past 32 MiB would still be over 27 MiB once unmarked
      // and could not have passed the real limit, which is tested after the marks are turned back.
      serialise(*marked, indent, out, 2 * MCPConfigFile::readBound);
      out = yorv::unmarkLoneSurrogates(out);
      if (out.size() > MCPConfigFile::readBound) return std::unexpected(tooLong);
    } else {
      serialise(value, indent, out, MCPConfigFile::readBound);
    }
  } catch (const Full&) {
    // Full does not derive from std::exception, so without its own handler it would leave this
    // function as an exception.
    return std::unexpected(tooLong);
  } catch (const std::exception& e) {
    // This sentence is the exception's own text and does not name the path, unlike the one for a
    // text that is too long.
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace

std::expected<nlohmann::json, MCPClientJSON::Problem> MCPClientJSON::parse(std::string_view bytes) {
  return parseClientJSON<nlohmann::json>(bytes);
}

// Use this one when the value will be written back: dump takes an ordered_json, and a value read
// through parse has already lost the file's key order.
std::expected<nlohmann::ordered_json, MCPClientJSON::Problem> MCPClientJSON::parseOrdered(std::string_view bytes) {
  return parseClientJSON<nlohmann::ordered_json>(bytes);
}

std::string MCPClientJSON::sentence(const std::string& path, const Problem& problem) {
  switch (problem.refusal) {
    case Refusal::tooDeep:
      return path + " nests its values more than " + std::to_string(maxDepth) +
             " levels deep, deeper than any client writes, so this app does not read it";
    case Refusal::duplicateKey: {
      // Dumping the shortened key as a JSON string quotes and escapes it, so a line feed in a key
      // shows as \n and cannot break the sentence. The replace handler swaps invalid UTF-8 for a
      // replacement character, where the default handler would throw.
      const std::string key = nlohmann::json(platform::prefixCharacters(problem.key, 80))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return path + " has the key " + key +
             " twice in one object, so this app cannot tell which one the client uses and does not read it";
    }
    case Refusal::notJSON:
      break;
  }
  return path + " is not JSON this app can read";
}

// `path` is not opened here; it only names the file in the sentence about length.
std::expected<std::string, std::string> MCPClientJSON::dump(const nlohmann::ordered_json& value, int indent,
                                                            const std::string& path) {
  return dumpClientJSON(value, indent, path);
}

// Called afresh at each sweep, so a function assigned here takes effect with the next publish. It
// must not be left empty, since calling an empty std::function throws.
std::function<double()> MCPAtomicWrite::clock = [] { return platform::unixNow(); };

std::string MCPDigest::sha256(std::string_view data) { return platform::sha256Hex(data); }

// AT_FDCWD makes a relative path start at the current directory, so the path and descriptor forms
// share one implementation.
MCPConfigFile::Read MCPConfigFile::read(const std::string& path) { return readAt(AT_FDCWD, path); }

MCPConfigFile::Read MCPConfigFile::readAt(int folder, const std::string& name) {
  auto file = platform::PlainFile::open(folder, name, false);
  if (!file) {
    // Only a file that does not exist is Missing. Each other failure to open is Unreadable, so a
    // caller cannot mistake a file it may not read for one it is free to create.
    if (file.error() == platform::ReadRefusal::missing) return Missing{};
    return Unreadable{};
  }
  auto bytes = file->read(readBound);
  if (!bytes) return Unreadable{};
  return std::move(*bytes);
}

std::optional<MCPFileSnapshot> MCPFileSnapshot::take(const std::string& path) { return takeAt(AT_FDCWD, path); }

std::optional<MCPFileSnapshot> MCPFileSnapshot::takeAt(int folder, const std::string& name) {
  auto read = MCPConfigFile::readAt(folder, name);
  // Unreadable gives no snapshot at all, whereas absence is a state that can be compared.
  if (std::holds_alternative<MCPConfigFile::Unreadable>(read)) return std::nullopt;
  MCPFileSnapshot snapshot;
  if (std::holds_alternative<MCPConfigFile::Missing>(read)) {
    // The file's numbers stay 0 and the digest is a fixed one, so two snapshots of an absent file
    // are equal. The flag itself keeps them from matching a file that exists.
    snapshot.absent = true;
    snapshot.digest = MCPDigest::sha256("");
    return snapshot;
  }
  struct stat st {};
  // Looks at the name itself, not at a link's target. A file that vanished after the read gives
  // nothing instead of a half-filled snapshot.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Equality compares every field, so the same content is not enough: a copy renamed over the file
  // has another inode and counts as a change. The digest in turn catches new bytes under an old
  // size and time.
  snapshot.device = st.st_dev;
  snapshot.inode = st.st_ino;
  snapshot.size = st.st_size;
  snapshot.modifiedSeconds = st.st_mtim.tv_sec;
  snapshot.modifiedNanoseconds = st.st_mtim.tv_nsec;
  snapshot.digest = MCPDigest::sha256(std::get<std::string>(read));
  return snapshot;
}

std::expected<void, std::string> MCPAtomicWrite::publish(std::string_view data, const std::string& path,
                                                         std::uint16_t mode,
                                                         const std::optional<MCPFileSnapshot>& expecting,
                                                         ExistingMode existing) {
  const auto [folderPath, name] = splitPath(path);
  // Every step works in this one open folder, so a folder swapped for a link
  // half-way cannot send a check to one place and the write to another.
  yorv::YorvDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder is not created here; if it is missing or is not a directory, the open fails and
  // nothing has been touched.
  if (!folder.valid())
    return std::unexpected("cannot create " + (folderPath == "/" ? "" : folderPath) + "/" + platform::stagingName(name) +
                           ": " + platform::errnoText(errno));
  // publishAt borrows the descriptor and does not close it, so `folder` has to live until the call
  // returns.
  return publishAt(folder.get(), folderPath, name, data, mode, expecting, existing);
}

std::expected<void, std::string> MCPAtomicWrite::publishAt(int folder, const std::string& folderPath,
                                                           const std::string& name, std::string_view data,
                                                           std::uint16_t mode,
                                                           const std::optional<MCPFileSnapshot>& expecting,
                                                           ExistingMode existing) {
  const std::string path = (folderPath == "/" ? "" : folderPath) + "/" + name;
  std::uint16_t chosen = mode;
  {
    struct stat st {};
    // If there is no such file, the block is skipped and `mode` stands as given.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return std::unexpected(path +
                               " is a symbolic link. This app replaces files rather than writing through links into "
                               "somewhere else, so nothing was written — point the link's target at this app "
                               "yourself, or replace the link with a regular file.");
      if (S_ISREG(st.st_mode)) {
        if (st.st_nlink != 1)
          return std::unexpected(path + " has " + std::to_string(st.st_nlink) +
                                 " hard links, so replacing it would break it away from its other name(s) and leave "
                                 "them on the old content. Nothing was written.");
        // Only the permission bits: set-user-ID and the like are not carried
        // onto a file this app wrote.
        if (existing == ExistingMode::keep) chosen = static_cast<std::uint16_t>(st.st_mode & 0777);
        // For an existing file of mode 0644, keep gives 0644 and narrow gives 0600. With replace
        // neither line applies and `mode` is used.
        if (existing == ExistingMode::narrow) chosen = static_cast<std::uint16_t>(st.st_mode & 0700);
      }
    }
  }
  // Comes after the refusals for links and hard links, so those leave the folder as it was, and
  // before the new staging file is made. A later refusal because the file changed does not undo
  // the sweep.
  sweepStaleTemporaries(folder, name);

  platform::ReplaceOptions how{.mode = chosen};
  // Without a snapshot there is no hook, and whatever regular file is there gets replaced. The
  // lambda captures by reference, so it may only run while this call lasts.
  if (expecting)
    how.beforePublish = [&]() -> std::optional<std::string> {
      auto now = MCPFileSnapshot::takeAt(folder, name);
      // A file that can no longer be read counts as changed. When the expected snapshot is of an
      // absent file, this lets the write through only if the name is still free.
      if (now && *now == *expecting) return std::nullopt;
      return path + " changed while this app was working on it, so it was left exactly as it is now. Nothing was "
                    "written — read it, and try again if it still needs changing.";
    };
  auto written = platform::replaceFile(folder, name, data, how);
  if (!written) {
    using Step = platform::ReplaceFailure::Step;
    const auto& f = written.error();
    const std::string tempPath = (folderPath == "/" ? "" : folderPath) + "/" + f.staging;
    switch (f.step) {
      case Step::stage: return std::unexpected("cannot create " + tempPath + ": " + platform::errnoText(f.error));
      case Step::examine: return std::unexpected(tempPath + " is not the regular file this process just created");
      case Step::mode:
        return std::unexpected("cannot set the mode of " + tempPath + ": " + platform::errnoText(f.error));
      case Step::write:
      case Step::sync: return std::unexpected("could not write and fsync " + tempPath);
      case Step::refused: return std::unexpected(f.refusal);
      case Step::publish: break;
    }
    return std::unexpected("cannot publish " + path + ": " + platform::errnoText(f.error));
  }
  // Still a success: the new content is already in place, and an error would tell the caller that
  // nothing was written.
  if (written->folderSyncError != 0)
    AppLog::write("wrote " + path + " but could not fsync " + folderPath +
                  " — the content is live, its directory entry is not proved durable");
  return {};
}

std::expected<void, std::string> MCPAtomicWrite::remove(const std::string& path, const MCPFileSnapshot& expecting) {
  const auto [folderPath, name] = splitPath(path);
  yorv::YorvDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected("cannot open " + folderPath + ": " + platform::errnoText(errno));
  struct stat st {};
  // The link count is not part of a snapshot, so the comparison below would not notice an extra
  // name; it needs its own test. A symbolic link is not S_ISREG, passes by here and is refused
  // below as unreadable.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink != 1)
    return std::unexpected(path + " has " + std::to_string(st.st_nlink) +
                           " hard links, so deleting it would leave them on the old content. Nothing was deleted.");
  auto now = MCPFileSnapshot::takeAt(folder.get(), name);
  if (!now || *now != expecting)
    return std::unexpected(path +
                           " changed while this app was working on it, so it was left exactly as it is now. Nothing "
                           "was deleted — read it, and try again if it still needs changing.");
  // The caller expected no file and there is none, so there is nothing to delete or sync.
  if (now->absent) return {};
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
    return std::unexpected("cannot delete " + path + ": " + platform::errnoText(errno));
  syncFolder(folderPath, path, folder.get());
  return {};
}

void MCPAtomicWrite::syncFolder(const std::string& folderPath, const std::string& what, int folder) {
  // 0 is a valid descriptor, so only a negative number, such as the default -1, means the folder
  // is to be reached by its path.
  const auto unsynced = folder >= 0 ? yorv::YorvDurable::sync(folder, folderPath) : yorv::YorvDurable::sync(folderPath);
  if (unsynced)
    AppLog::write("wrote " + what + " but " + *unsynced + " — the content is live, its directory entry is not proved durable");
}

std::string MCPBackups::prefix(const std::string& configName) { return configName + ".vesk-backup-"; }

bool MCPBackups::isBackupSuffix(std::string_view suffix) {
  // Ten is the shortest that fits: one stamp character, the dash and eight digits. The parts are
  // cut from the end because a stamp may hold dashes itself. In "12T34Z-0a1b2c3d", 15 characters
  // long, the dash is at index 6 and the stamp is the six before it.
  if (suffix.size() < 10) return false;
  const std::string_view hex = suffix.substr(suffix.size() - 8);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  if (suffix[suffix.size() - 9] != '-') return false;
  const std::string_view stamp = suffix.substr(0, suffix.size() - 9);
  // Tests the characters only, not whether they form a real time.
  return !stamp.empty() && std::all_of(stamp.begin(), stamp.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == 'T' || c == 'Z' || c == '-' || c == '+' || c == '.';
  });
}

std::vector<std::string> MCPBackups::list(const std::string& configPath) {
  const auto [folder, name] = splitPath(configPath);
  const std::string head = prefix(name);
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as one without backups.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      // This view points into the directory entry, which the next readdir may overwrite, so a
      // matching name is stored as its own string.
      std::string_view candidate(entry->d_name);
      if (candidate.starts_with(head) && isBackupSuffix(candidate.substr(head.size())))
        names.emplace_back(candidate);
    }
    ::closedir(dir);
  }
  // Names are compared as text, so oldest first holds when the stamps sort in order of time.
  // Between equal stamps the hex digits decide.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back((folder == "/" ? "" : folder) + "/" + n);
  return out;
}

// Each backup ends in exactly one of `removed` and `kept`. One that could not go is in `kept` and
// also has a sentence in `failures`, so `kept` can be longer than `keeping`.
MCPBackups::Prune MCPBackups::prune(const std::string& configPath, int keeping) {
  Prune out;
  const auto backups = list(configPath);
  // With 5 backups and keeping 2, cut is 3: indexes 0 to 2 go, 3 and 4 stay. Keeping 9 is held
  // down to 5, since the unsigned subtraction below would otherwise wrap. Zero or a negative
  // number keeps none, and is tested before the cast for the same reason.
  const std::size_t keep = keeping < 1 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(keeping), backups.size());
  const std::size_t cut = backups.size() - keep;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const std::string& path = backups[i];
    if (i >= cut) {
      out.kept.push_back(path);
      continue;
    }
    struct stat st {};
    // The list matched names only, so the entry itself is examined here. lstat does not follow a
    // link, so a link with a backup's name is kept and reported.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      out.failures.push_back(path + " is not a regular file this user owns");
      out.kept.push_back(path);
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      out.removed.push_back(path);
    } else {
      out.failures.push_back(path + ": " + platform::errnoText(errno));
      out.kept.push_back(path);
    }
  }
  return out;
}

}  // namespace shell
