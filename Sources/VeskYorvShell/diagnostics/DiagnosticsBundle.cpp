/*
 * Builds a small zip of plain-text summaries about the app, its helper and its logs, and puts it
 * at a chosen path. The way through it is save: it stages one text file per summary in a private
 * folder, adds a manifest with the notes logSummary left, zips the folder beside the destination
 * and renames the result into place. Narrow gates stand on the way: secureRead limits which files
 * are opened, versionLike and allowedWords limit which strings are copied out of them. A failing
 * step returns an Error, and the Cleanup object removes the intermediate files.
 */
#include "diagnostics/DiagnosticsBundle.hpp"

#include "state/ShellState.hpp"

#include "YorvJSON.hpp"
#include "YorvNames.hpp"

#include "Archive.hpp"
#include "Crypto.hpp"
#include "FileReplace.hpp"
#include "FileTree.hpp"
#include "Descriptor.hpp"
#include "Files.hpp"
#include "System.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kReadCap = 32 * kMiB;
constexpr std::size_t kMemberCap = 2 * kMiB;
constexpr const char* kDomain = "DiagnosticsBundle";

using Error = DiagnosticsBundle::Error;

// Codes given with this domain: 2 archive too large, 3 destination exists, 4 member too large, 5
// zip timed out, 6 app data directory not usable. Other zip failures pass on the archiver's own
// err.
Error bundleError(int code, std::string description) { return {kDomain, code, std::move(description)}; }
Error filesError(int err, const std::string& what) { return {"Files", err, what + ": " + platform::errnoText(err)}; }
Error posix(const std::string& step, int err) { return {"POSIX", err, step + " failed: " + platform::errnoText(err)}; }

// A set exists with empty data means that something has the name but was not read, such as a link,
// a folder or an oversized file; logSummary tells this from a missing slot.
struct SafeRead {
  bool exists = false;
  std::optional<std::string> data;
};

// A name inside a folder, read without following a link, only when it is a
// regular file of at most 32 MiB.
SafeRead secureRead(const std::string& folder, const std::string& name) {
  SafeRead out;
  if (name.find('/') != std::string::npos || name == "." || name == "..") return out;
  platform::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return out;
  struct stat there {};
  out.exists = ::fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check after it
  // then turns the FIFO away.
  platform::Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return out;
  struct stat st {};
  // Checked on the open descriptor, so type and size belong to the very file that is read,
  // whatever happens to the name.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kReadCap)
    return out;
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // A log may grow after fstat, so the cap is held while reading too; exactly 32 MiB passes, one
    // byte more gives no data.
    if (data.size() > kReadCap) return out;
  }
  out.data = std::move(data);
  return out;
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string checked(const std::string& value) {
  return DiagnosticsBundle::versionLike(value) ? value : std::string("unknown");
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Exact, case-sensitive words that structuredSummary may copy from the JSON files; adding one here
// lets it into the archive.
const std::set<std::string>& allowedWords() {
  static const std::set<std::string> words{
      "absent",  "legacy",       "unreadable", "invalid",  "ok",       "managed",    "existing",
      "uninitialized", "initializing", "ready", "failed", "role",     "database",   "extensions",
      "migrations", "machine", "files",      "verify"};
  return words;
}

std::expected<void, Error> writeMember(const std::string& text, const std::string& name, const std::string& folder) {
  if (text.size() > kMemberCap)
    return std::unexpected(bundleError(
        4, "the " + name + " summary is larger than the 2 MiB limit for one member of the archive"));
  if (!ShellStateStore::publish(text, folder + "/" + name))
    return std::unexpected(filesError(errno ? errno : EIO, "writing " + name));
  return {};
}

double systemUptime() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Accepts one to four dot-separated groups of 1 to 8 digits, so at most 35 characters. "16.4"
// passes with two groups; "16." fails because the last group has no digit, "1.2.3.4.5" because it
// has five groups, and an empty string at the first group.
bool DiagnosticsBundle::versionLike(const std::string& value) {
  int groups = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i, ++digits;
    if (digits < 1 || digits > 8) return false;
    ++groups;
    if (i == value.size()) return groups <= 4;
    if (value[i] != '.') return false;
    ++i;
  }
}

// Writes fixed keys with enum names, counts and checked versions; the lanes' reason, recovery and
// detail and the library's path are left out, since they are free text or name places on the
// machine.
std::string DiagnosticsBundle::healthSummary(const std::optional<yorv::YorvStatus>& status,
                                             const std::string& appBuild, yorv::YorvBackgroundItem background) {
  std::vector<std::string> l;
  l.push_back("app_build: " + checked(appBuild));
  l.push_back("background: " + std::string(yorv::rawValue(background)));
  if (!status) {
    l.push_back("helper: unknown");
    return joinLines(l);
  }
  l.push_back("helper_build: " + checked(status->helperBuild));
  l.push_back("phase: " + std::string(yorv::rawValue(status->phase)));
  l.push_back("library_mode: " + std::string(yorv::rawValue(status->libraryMode)));
  for (const auto& s : status->services) {
    const std::string role(yorv::rawValue(s.role));
    l.push_back("service_" + role + ": " + std::string(yorv::rawValue(s.lane.health)));
    l.push_back("service_" + role + "_restarts: " +
                (s.lane.restarts ? std::to_string(*s.lane.restarts) : std::string("unknown")));
  }
  if (status->stamp) {
    l.push_back("postgres: " + checked(status->stamp->postgresVersion));
    l.push_back("pgvector: " + checked(status->stamp->pgvectorVersion));
    l.push_back("schema: " + std::to_string(status->stamp->schemaVersion));
  }
  return joinLines(l);
}

// Copies the listed keys of a JSON object by type: true becomes 1, numbers stay, strings pass only
// as versions or allowed words. Nulls, arrays, objects and other strings drop the whole line, key
// included.
std::string DiagnosticsBundle::structuredSummary(const std::string& folder, const std::string& name,
                                                 const std::vector<std::string>& keys) {
  auto read = secureRead(folder, name);
  if (!read.data) return "unavailable\n";
  auto json = yorv::parseJson(*read.data);
  if (!json || !json->is_object()) return "unavailable\n";
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> l;
  for (const auto& key : sorted) {
    if (!json->contains(key)) continue;
    const auto& v = (*json)[key];
    if (v.is_boolean()) l.push_back(key + ": " + (v.get<bool>() ? "1" : "0"));
    else if (v.is_number_integer()) l.push_back(key + ": " + std::to_string(v.get<std::int64_t>()));
    else if (v.is_number()) l.push_back(key + ": " + v.dump());
    else if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (versionLike(s) || allowedWords().contains(s)) l.push_back(key + ": " + s);
    }
  }
  if (l.empty()) return "\n";
  return joinLines(l);
}

std::string DiagnosticsBundle::sourceSummary(const std::optional<yorv::YorvSourcesReport>& sources) {
  if (!sources) return "unavailable\n";
  static const std::set<std::string> approvals{"absent", "legacy", "unreadable", "invalid", "ok"};
  std::vector<std::string> l;
  l.push_back("schema: " + std::to_string(sources->version));
  l.push_back("approval: " + (approvals.contains(sources->approvalState) ? sources->approvalState : "unknown"));
  l.push_back("roots: " + std::to_string(sources->roots.size()));
  l.push_back("excluded projects: " + std::to_string(sources->excludedProjects.size()));
  std::map<std::string, std::size_t> kinds;
  for (const auto& r : sources->roots) kinds[std::string(yorv::rawValue(r.kind))] += 1;
  for (const auto& [kind, count] : kinds) l.push_back("kind " + kind + ": " + std::to_string(count));
  return joinLines(l);
}

std::string DiagnosticsBundle::logSummary(const std::string& appHome, std::vector<std::string>& notes) {
  const std::string logs = appHome + "/logs";
  // A linked folder would be refused by secureRead too, but every slot would then look missing and
  // the answer would be "none" instead of "unavailable".
  if (isSymlink(logs)) return "unavailable\n";
  std::vector<std::string> l;
  std::size_t total = 0;
  bool unsafe = false;
  bool capped = false;
  for (const char* slot : {"shell", "helper", "postgres", "ingest", "derive", "web", "library-init"}) {
    for (const char* suffix : {".log", ".log.1", ".log.2"}) {
      const std::string name = std::string(slot) + suffix;
      auto read = secureRead(logs, name);
      if (!read.data) {
        unsafe = unsafe || read.exists;
        continue;
      }
      // With 20 MiB counted, a log of 13 MiB would make 33, so the scan ends: that log and the
      // slots after it are left out, and the note tells the manifest's reader that it stopped.
      if (total + read.data->size() > kReadCap) {
        notes.push_back("Stopped log scan at the 32 MiB input cap.");
        capped = true;
        break;
      }
      total += read.data->size();
      // Counts newlines, so a last line without one is not included: "a\nb" gives bytes=3 lines=1.
      l.push_back(name + ": bytes=" + std::to_string(read.data->size()) +
                  " lines=" + std::to_string(std::count(read.data->begin(), read.data->end(), '\n')));
    }
    if (capped) break;
  }
  if (unsafe) notes.push_back("One or more known log slots were unsafe or oversized and were omitted.");
  if (l.empty()) return "none\n";
  return joinLines(l);
}

std::expected<DiagnosticsBundle::Result, DiagnosticsBundle::Error> DiagnosticsBundle::save(
    const std::string& destination, const std::string& appHome, const std::optional<yorv::YorvStatus>& status,
    const std::string& appBuild, yorv::YorvBackgroundItem background,
    const std::optional<yorv::YorvSourcesReport>& sources, Options options) {
  // 1
  struct stat st {};
  // An early answer before any work is done. A file may still appear later, so the built-in rename
  // at the end refuses it again.
  if (!options.replacingExisting && ::lstat(destination.c_str(), &st) == 0)
    return std::unexpected(bundleError(
        3, "a file already exists at " + destination + ", and this save was not asked to replace it"));
  // 2
  auto home = platform::realPath(appHome);
  // The path must be resolved first: secureRead opens its folder with O_NOFOLLOW and would refuse
  // an app home that is itself a link.
  if (!home || ::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(bundleError(6, "the app data directory is missing or unsafe"));
  // 3
  std::string parent = options.stagingParent;
  if (parent.empty()) {
    auto temp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID());
    if (!temp) return std::unexpected(filesError(EACCES, "the private temporary folder"));
    parent = *temp;
  }
  const std::string staging = parent + "/vesk-diagnostics-" + platform::uuidUpper();
  if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(filesError(errno, "creating " + staging));
  // Runs at every return from here on, success included. The partial path stays empty until one is
  // chosen; after the rename that name is gone and the unlink finds nothing.
  struct Cleanup {
    std::string staging, partial;
    ~Cleanup() {
      (void)platform::removeTree(staging);
      if (!partial.empty()) ::unlink(partial.c_str());
    }
  } cleanup{staging, ""};
  // 4
  std::vector<std::string> notes;
  // While this list is built logSummary adds to notes, so the manifest can be put together only
  // afterwards.
  const std::pair<std::string, std::string> members[] = {
      {"health.txt", healthSummary(status, appBuild, background)},
      {"init-summary.txt", structuredSummary(*home, "init.json", {"version", "phase", "complete", "schema_version"})},
      {"library-summary.txt",
       structuredSummary(*home, "library.json", {"version", "mode", "state", "schema_version"})},
      {"sources-summary.txt", sourceSummary(sources)},
      {"logs-summary.txt", logSummary(*home, notes)},
  };
  for (const auto& [name, text] : members)
    if (auto w = writeMember(text, name, staging); !w) return std::unexpected(w.error());
  // 5
  std::vector<std::string> manifestLines{
      "Ombrel Viraro diagnostics", "format: 1",
      "Raw log text, corpus text, paths, project names, and free-form reasons were omitted."};
  manifestLines.insert(manifestLines.end(), notes.begin(), notes.end());
  const std::string manifest = joinLines(manifestLines);
  if (auto w = writeMember(manifest, "MANIFEST.txt", staging); !w) return std::unexpected(w.error());
  // 6
  const auto slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
  const std::string last = slash == std::string::npos ? destination : destination.substr(slash + 1);
  // Beside the destination, because a rename works only within one file system; the staging folder
  // may be on another.
  const std::string partial = folder + "/." + last + ".partial-" + platform::uuidUpper();
  // Set before the zip starts, so that a half-written archive is removed too.
  cleanup.partial = partial;
  // 7
  const std::function<double()> uptime = options.uptime ? options.uptime : systemUptime;
  // Time starts here, without the summaries: at uptime 1000 with zipSeconds 30, zipping is to stop
  // from 1030 on.
  const double deadline = uptime() + options.zipSeconds;
  if (!options.archive) {
    // Fills only this call's copy of the options. A function the caller supplied is not held to
    // the deadline.
    options.archive = [&](const std::string& from, const std::string& to) -> std::expected<void, Error> {
      auto zipped = platform::zipFolderFiles(from, to, [&] { return uptime() >= deadline; });
      if (zipped) return {};
      if (zipped.error().kind == platform::ArchiveFailure::Kind::timedOut)
        return std::unexpected(bundleError(5, "creating the zip timed out"));
      return std::unexpected(
          bundleError(zipped.error().err, "the zip could not be written: " + zipped.error().message));
    };
  }
  if (auto zipped = options.archive(staging, partial); !zipped) return std::unexpected(zipped.error());
  // 8
  if (::chmod(partial.c_str(), 0600) != 0) return std::unexpected(filesError(errno, "setting permissions of " + partial));
  // 9
  if (::stat(partial.c_str(), &st) != 0) return std::unexpected(filesError(errno, "reading " + partial));
  if (static_cast<std::size_t>(st.st_size) > kMemberCap)
    return std::unexpected(bundleError(2, "diagnostics archive exceeds 2 MiB"));
  // 10
  {
    platform::Descriptor f(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (f.get() < 0 || ::fsync(f.get()) != 0) return std::unexpected(filesError(errno, "syncing " + partial));
  }
  // 11: one rename puts it in place, over an existing archive only when asked
  auto rename = options.rename ? options.rename : [](const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str());
    // The error number renameNoReplace hands back is put into errno so that both branches answer
    // like rename(2), which the message below relies on. A supplied rename must do the same.
    errno = platform::renameNoReplace(AT_FDCWD, from, AT_FDCWD, to);
    return errno == 0 ? 0 : -1;
  };
  if (rename(partial, destination, options.replacingExisting) != 0)
    return std::unexpected(filesError(errno, "moving the archive to " + destination));
  // 12
  platform::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new name is an entry of the folder, so the folder is synced as well. An error from here on
  // comes with the archive already at the destination.
  if (dir.get() < 0) return std::unexpected(posix("open destination directory", errno));
  if (::fsync(dir.get()) != 0) return std::unexpected(posix("fsync destination directory", errno));
  // 13
  return Result{destination, manifest};
}

std::expected<DiagnosticsBundle::Result, DiagnosticsBundle::Error> DiagnosticsBundle::save(
    const std::string& destination, const std::string& appHome, const std::optional<yorv::YorvStatus>& status,
    const std::string& appBuild, yorv::YorvBackgroundItem background,
    const std::optional<yorv::YorvSourcesReport>& sources) {
  return save(destination, appHome, status, appBuild, background, sources, Options{});
}

}  // namespace shell
