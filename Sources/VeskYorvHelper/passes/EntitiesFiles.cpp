/*
 * Reads the topics switch, assembles the topics report and deletes the downloaded model, all from
 * files directly under the app home. The report joins three independent sources: the setting file,
 * the "model" object of the status file and a walk over the model folder, so trouble in one leaves
 * the others' fields intact. Deletion takes the topics lock, measures the folder, renames it aside
 * and then sweeps whatever carries the moved-aside prefix. The walks use lstat, so a link counts
 * as an entry but is not entered.
 */
#include "passes/EntitiesFiles.hpp"

#include "YorvSafeWrite.hpp"
#include "core/AppHome.hpp"
#include "passes/PassFiles.hpp"

#include "Files.hpp"
#include "YorvJSON.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace helper {

namespace {

// Collects the names before the caller acts on them, so removing entries cannot disturb a
// directory stream still being read. A folder that cannot be opened looks empty unless the caller
// passes `failed`.
std::vector<std::string> entriesOf(const std::string& folder, bool* failed = nullptr) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (failed) *failed = true;
    return names;
  }
  while (struct dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// Sums regular files below `folder` (an lstat walk); counts the entries seen.
void measure(const std::string& folder, std::int64_t& total, std::int64_t& entries) {
  for (const auto& name : entriesOf(folder)) {
    // Counted before lstat and whatever the type, so a folder holding just a link yields 0 bytes
    // from bytes(), not nothing.
    ++entries;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode))
      total += st.st_size;
    else if (S_ISDIR(st.st_mode))
      measure(path, total, entries);
  }
}

// Removes an entry and, for a real folder, everything below it; a link is
// unlinked, never followed. False when anything stayed.
bool removeEntry(const std::string& path) {
  struct stat st {};
  // An entry that is already gone counts as removed; any other lstat error means it may still be
  // there.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  bool ok = true;
  bool listFailed = false;
  // The call stands left of && so that it runs even after an earlier failure; the other way round,
  // the first entry that stayed would end the removal of its siblings.
  for (const auto& name : entriesOf(path, &listFailed)) ok = removeEntry(path + "/" + name) && ok;
  return ::rmdir(path.c_str()) == 0 && ok && !listFailed;
}

std::string settingSentence(const std::string& tail) { return std::string(yorv::YorvEntitiesSetting::fileName) + tail; }

}  // namespace

yorv::YorvEntitiesSetting EntitiesSettingFile::read(const std::string& home) {
  using Setting = yorv::YorvEntitiesSetting;
  const std::string path = home + "/" + Setting::fileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Setting::on();
    return Setting::unreadable(settingSentence(" could not be read: " + platform::errnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Setting::unreadable(settingSentence(" is not a plain file"));
  // The size from lstat turns away an oversized file without opening it. The read carries the same
  // bound and refuses links again, because the file may grow or be replaced between the two steps.
  auto bytes = static_cast<std::size_t>(st.st_size) > Setting::maximumBytes
                   ? std::nullopt
                   : platform::readFileBounded(path, Setting::maximumBytes, /*followLinks=*/false);
  if (!bytes) return Setting::unreadable(settingSentence(" could not be read"));
  return Setting::decode(bytes);
}

std::optional<std::int64_t> EntitiesModelFiles::bytes(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::int64_t total = 0, entries = 0;
  measure(folder, total, entries);
  if (entries == 0) return std::nullopt;
  return total;
}

yorv::YorvEntitiesReport EntitiesModelFiles::report(const std::string& home, yorv::YorvLibraryMode mode, bool running,
                                                    const std::optional<std::string>& note) {
  yorv::YorvEntitiesReport r;
  r.libraryMode = mode;
  // An unreadable setting fills settingError and leaves `enabled` at its default, so the report
  // does not claim either position of the switch.
  auto setting = EntitiesSettingFile::read(home);
  if (setting.kind == yorv::YorvEntitiesSetting::Kind::unreadable)
    r.settingError = setting.reason;
  else
    r.enabled = setting.kind == yorv::YorvEntitiesSetting::Kind::on;

  // A missing or unparsable status file is no error: the model fields keep their defaults. Inside
  // the object, a value of the wrong type drops out alone, for example a numeric "state" leaves
  // the phase absent while "bytes" is still read.
  if (auto text = platform::readFileBounded(home + "/" + statusFile, 1048576, /*followLinks=*/false)) {
    auto parsed = yorv::parseJson(*text);
    if (parsed && parsed->is_object()) {
      auto model = parsed->find("model");
      if (model != parsed->end() && model->is_object()) {
        auto text = [&](const char* key) -> std::optional<std::string> {
          auto it = model->find(key);
          return it != model->end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        };
        // An integer in range, also written as 100.0; anything else is absent.
        auto number = [&](const char* key) -> std::optional<std::int64_t> {
          auto it = model->find(key);
          std::int64_t n = 0;
          if (it == model->end() || !yorv::JsonCodec<std::int64_t>::read(*it, n)) return std::nullopt;
          return n;
        };
        r.phase = text("state");
        r.bytes = number("bytes");
        r.total = number("total");
        if (auto e = text("error")) r.error = PassFiles::prefixCharacters(*e, 400);
        r.errorKind = text("error_kind");
        auto stopped = model->find("stopped");
        r.stopped = stopped != model->end() && stopped->is_boolean() && stopped->get<bool>();
      }
    }
  }
  // Judged from the disk and not from the status file's phase, so a folder with any entry in it
  // counts as a model on disk.
  if (auto size = bytes(home + "/" + modelFolder)) {
    r.modelOnDisk = true;
    r.modelBytes = *size;
  }
  r.running = running;
  r.note = note;
  return r;
}

std::expected<std::string, std::string> EntitiesModelFiles::remove(const std::string& home, std::int32_t helperPID,
                                                                   double now) {
  const std::string lockPath = home + "/" + lockFile;
  // The lock file is created when absent and stays in place afterwards: lockers must meet on the
  // same file, and a deleted and recreated one would let two of them hold a lock at once.
  // O_NOFOLLOW refuses a link in its place.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected("The topics lock could not be opened: " + platform::errnoText(errno) +
                           ". Open Logs, then try again.");
  // LOCK_NB because the caller sits on the runtime queue, which waiting for a long pass would
  // stall.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(yorv::YorvEntitiesCopy::stillStopping);
  }
  // Once the lock is held, each return goes through here to release it. The sentence is built
  // before the call, so closing cannot change the errno it quotes.
  auto done = [fd](std::expected<std::string, std::string> result) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return result;
  };

  const std::string models = home + "/" + modelFolder;
  // Measured before the rename, since afterwards nothing is left at this path; a missing or empty
  // folder counts as 0.
  const std::int64_t size = bytes(models).value_or(0);
  struct stat st {};
  if (::lstat(models.c_str(), &st) == 0) {
    // The rename is a single step within one folder, so an interruption leaves either a whole
    // models folder or an aside one that a later sweep finds by its prefix. Helper 512 at 1000.9
    // seconds gives ".models-deleting-512-1000".
    const std::string aside = home + "/" + deletingPrefix + std::to_string(helperPID) + "-" +
                              std::to_string(static_cast<long long>(now));
    if (::rename(models.c_str(), aside.c_str()) != 0)
      return done(std::unexpected("The downloaded model could not be moved for deletion: " +
                                  platform::errnoText(errno) + ". Open Logs, then try again."));
    (void)yorv::YorvDurable::sync(home);
  } else if (errno != ENOENT) {
    return done(std::unexpected("The model folder could not be read: " + platform::errnoText(errno) +
                                ". Open Logs, then try again."));
  }

  // Runs even when there was no models folder, which clears what an interrupted deletion left. One
  // failure does not stop the sweep.
  bool failed = false;
  for (const auto& name : entriesOf(home))
    if (name.starts_with(deletingPrefix)) failed = !removeEntry(home + "/" + name) || failed;
  if (failed)
    return done(std::unexpected(
        std::string("Some of the downloaded model could not be removed. Open Logs, then click Delete Downloaded Model "
                    "again.")));
  if (size == 0) return done(std::string("There was no downloaded model to delete."));
  // Whole decimal megabytes, rounded down: 2,999,999 bytes reads as 2 MB.
  return done("Deleted the downloaded model (" + std::to_string(size / 1000000) +
              " MB). Turning Topics on downloads it again.");
}

}  // namespace helper
