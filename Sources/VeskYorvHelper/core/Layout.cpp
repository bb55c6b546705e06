/*
 * Prepares the app home on disk and keeps the records that say which library it serves. prepare()
 * reads library.json and picks a socket folder before it makes any folder, then creates the
 * folders and, for a managed library, the marker. The two writers of library.json share one mutex
 * across their read, check and publish. Readers take no lock and keep "not there" apart from
 * "there but unreadable" where a wrong guess could replace or misname a library. The payload
 * folder is resolved once, behind its own mutex, with an override for tests.
 */
#include "core/AppHome.hpp"
#include "YorvJSON.hpp"
#include "core/Clock.hpp"
#include "core/Log.hpp"

#include "Bundle.hpp"
#include "Crypto.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "YorvCoder.hpp"
#include "YorvFormat.hpp"
#include "YorvNames.hpp"
#include "YorvSafeWrite.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace helper {

namespace {

// Follows links, so a link whose target is gone counts as absent, as does a path that stat cannot
// reach.
bool layoutPathPresent(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/", and "library.json" gives ".", so the result is never empty.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with every new folder 0700.
YorvResult<> makeFolders(const std::string& path) {
  // Starting at 1 skips the leading slash: "/a/b" is made as "/a", then "/a/b".
  std::size_t i = 1;
  for (;;) {
    auto next = path.find('/', i);
    std::string part = path.substr(0, next);
    // EEXIST lets the parts already there pass with their mode unchanged, which also covers
    // another process making one at the same moment.
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, because building the message may change errno.
      int e = errno;
      return yorvFail("could not create " + part + ": " + platform::errnoText(e), e);
    }
    if (next == std::string::npos) return {};
    i = next + 1;
  }
}

// A folder of the app home: made owner-only, or created so.
YorvResult<> ownerOnlyFolder(const std::string& path) {
  if (!layoutPathPresent(path))
    if (auto r = makeFolders(path); !r) return r;
  // Runs for a folder that was already there too, so looser permissions from earlier are tightened
  // at each start.
  if (::chmod(path.c_str(), 0700) != 0) {
    int e = errno;
    return yorvFail("could not make " + path + " owner-only: " + platform::errnoText(e), e);
  }
  return {};
}

// A socket folder outside the app home, where someone else may have put
// something first: it must be a real folder of this user, changed only
// through a descriptor that cannot have followed a link.
YorvResult<> privateSocketFolder(const std::string& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST here means that something appeared after the first open. It is not accepted as it is:
    // the second open and the checks below decide.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      return yorvFail("could not create " + path + ": " + platform::errnoText(e), e);
    }
    fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) {
    int e = errno;
    return yorvFail(path + " cannot be used as the database's socket folder: " + platform::errnoText(e), e);
  }
  struct stat st{};
  // Checked on the descriptor, so the folder tested is the one that fchmod changes, even if the
  // name is swapped in between. A folder of another user is refused even when this user could
  // write in it.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return yorvFail(path + " is not a folder of this user, so it is not used as the database's socket folder",
                    EPERM);
  }
  if (::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return yorvFail("could not make " + path + " owner-only: " + platform::errnoText(e), e);
  }
  ::close(fd);
  return {};
}

// Missing and failed stay apart because writeLibraryState() may start a new record for the first
// but must not replace a file it could not read.
enum class ReadOutcome { read, missing, failed };
struct WholeFile {
  ReadOutcome outcome;
  std::string bytes;
};

// The whole file, symbolic links followed.
WholeFile readLayoutFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // ENOTDIR means that a parent of the path is not a folder, so the file cannot exist there.
  if (fd < 0) return {errno == ENOENT || errno == ENOTDIR ? ReadOutcome::missing : ReadOutcome::failed, {}};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; it is no failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {ReadOutcome::failed, {}};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {ReadOutcome::read, std::move(out)};
}

// The text is complete before anything is published, so a configuration that cannot be encoded
// leaves the file as it was.
YorvResult<> publishConfig(const yorv::YorvLibraryConfig& config, const std::string& target) {
  auto json = yorv::toJson(config);
  std::optional<std::string> text = json ? yorv::dumpJson(*json) : std::nullopt;
  if (!text) return yorvFail("the library configuration for " + target + " could not be encoded");
  return AppHome::publish(*text, target, true);
}

// Every write of library.json runs here, one at a time.
std::mutex& libraryWriteQueue() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------- socket folder

std::expected<SunPath::Choice, std::string> SunPath::choose(const std::vector<Candidate>& candidates, int limit) {
  // The first candidate that fits wins, so the order of the list is the order of preference.
  // Lengths are bytes, and a path of exactly the limit fits: with a limit of 90 and paths of 95
  // and 40 bytes, the second is chosen with length 40. The listing of lengths is used only when
  // none fits.
  std::string listing;
  for (const auto& [origin, path] : candidates) {
    int length = static_cast<int>(path.size());
    if (length <= limit) return Choice{path, limit, length, origin};
    if (!listing.empty()) listing += "; ";
    listing += origin + " " + path + " is " + std::to_string(length) + " bytes";
  }
  return std::unexpected("no socket path fits sun_path's " + std::to_string(limit) + "-byte budget: " + listing);
}

std::string AppHome::shortDigest(std::string_view text) {
  auto d = platform::sha256(text);
  // Four bytes give eight hex digits: enough to tell homes apart in a name, and short enough for a
  // socket path.
  return platform::hexLower(d.data(), 4);
}

std::vector<SunPath::Candidate> AppHome::pgSocketCandidates() {
  const std::string home = root();
  // The user id and the home's digest keep two users, or two homes of one user, from sharing a
  // folder. The name's length does not depend on the home's: for user 1000 it is 26 bytes, so the
  // last candidate, under /tmp, takes 31 however deep the home lies.
  const std::string name = "vesk-yorv-pg-" + std::to_string(::getuid()) + "-" + shortDigest(home);
  std::vector<SunPath::Candidate> out{{"app-home", home + "/run"}};
  if (auto tmp = platform::privateTemporaryDirectory(yorv::YorvNames::bundleID()))
    out.emplace_back("tmpdir", *tmp + "/" + name);
  out.emplace_back("tmp", "/tmp/" + name);
  return out;
}

std::expected<SunPath::Choice, std::string> AppHome::pgSocketDirChoice() {
  return SunPath::choose(pgSocketCandidates(), SunPath::maxDirectoryLength);
}

YorvResult<std::string> AppHome::pgSocketDirectory() {
  auto c = pgSocketDirChoice();
  if (!c) return yorvFail("PostgreSQL socket directory: " + c.error());
  return c->path;
}

std::string AppHome::managedDataDirectory() { return yorv::YorvLibrary::managedDataDirectory(root()); }

// ---------------------------------------------------------------- preparing

bool AppHome::shield() {
  const std::string marker = root() + "/.metadata_never_index";
  if (layoutPathPresent(marker)) return true;
  // O_EXCL and O_NOFOLLOW refuse a link at this name, including a dangling one that the check
  // above took for absent, so no file is created elsewhere. Failure is only logged, since the
  // marker merely keeps indexers away.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log::write("could not write " + marker + "; a desktop search may index the app home");
    return false;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

YorvResult<> AppHome::writeAppManagedMarker() {
  const std::string home = root();
  const std::string marker = home + "/.app-managed";
  // A marker from an earlier start is kept and only has its mode set again.
  if (!layoutPathPresent(marker)) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return yorvFail("could not create " + marker + ", the marker that says this library belongs to the app",
                      errno);
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return yorvFail("could not fsync " + marker + ": " + platform::errnoText(e), e);
    }
    ::close(fd);
  }
  if (::chmod(marker.c_str(), 0600) != 0) {
    int e = errno;
    return yorvFail("could not make " + marker + " owner-only: " + platform::errnoText(e), e);
  }
  // Syncing the folder makes the marker's name durable, not just the file. It also runs when the
  // marker was there already, which covers an earlier start that ended before this step.
  if (auto unsynced = yorv::YorvDurable::sync(home)) return yorvFail(*unsynced);
  return {};
}

// Safe to repeat: folders and markers that exist are kept. An undecodable library.json or a socket
// path that fits nowhere ends it before any of the folders below is made.
YorvResult<> AppHome::prepare() {
  auto config = library();
  if (!config) return std::unexpected(config.error());
  auto socket = pgSocketDirectory();
  if (!socket) return std::unexpected(socket.error());

  const std::string home = root();
  const bool managed = config->mode == yorv::YorvLibraryMode::managed;
  // The home comes first, since the others lie in it. The socket folder may be run/ itself; it is
  // then handled twice, with the same result.
  std::vector<std::string> folders{home, home + "/logs", home + "/run", *socket};
  if (managed) folders.push_back(managedDataDirectory());

  for (const auto& folder : folders) {
    // Only a socket folder other than the home's own run/ gets the strict checks, because others
    // can write where it lies.
    const bool outside = folder == *socket && folder != home + "/run";
    auto made = outside ? privateSocketFolder(folder) : ownerOnlyFolder(folder);
    if (!made) return made;
    // Done as soon as the home exists, before the remaining folders are made; its result does not
    // stop the start.
    if (folder == home) shield();
  }
  // Last, so the marker is written only once all folders of the managed library are in place.
  if (managed) return writeAppManagedMarker();
  return {};
}

// ---------------------------------------------------------------- library.json

std::string AppHome::libraryFile() { return root() + "/library.json"; }

// Built in memory only; it reaches the disk when a caller publishes it.
yorv::YorvLibraryConfig AppHome::defaultLibraryConfig(const std::string& managedRoot) {
  yorv::YorvLibraryConfig c;
  c.mode = yorv::YorvLibraryMode::managed;
  c.managedRoot = managedRoot;
  c.recordedAt = yorv::iso8601(Clock::now());
  return c;
}

YorvResult<yorv::YorvLibraryConfig> AppHome::library() {
  const std::string path = libraryFile();
  auto bytes = boundedRead(path, boundedReadCeiling);
  if (!bytes) return defaultLibraryConfig(root());
  // Bytes that do not decode are an error, not the default: a managed default could stand in for a
  // record that names an existing installation.
  auto config = yorv::YorvCoder::decode<yorv::YorvLibraryConfig>(*bytes);
  if (!config)
    return yorvFail(path +
                    " is not a readable library configuration \u2014 refusing to guess which library this is");
  return *config;
}

YorvResult<> AppHome::writeLibrary(const yorv::YorvLibraryConfig& config) {
  // Held from the read to the publish. Otherwise two writers could both validate against the same
  // old record, and the second would make a transition nobody checked. library() does not take
  // this mutex, so calling it here cannot deadlock.
  std::lock_guard serial(libraryWriteQueue());
  auto current = library();
  if (!current) return std::unexpected(current.error());
  if (auto ok = yorv::YorvLibrary::validateTransition(*current, config); !ok) return yorvFail(ok.error());
  return publishConfig(config, libraryFile());
}

// Changes the state alone: mode, roots and the rest come from the file at target. No transition is
// validated, since the mode stays as recorded.
YorvResult<> AppHome::writeLibraryState(const yorv::YorvLibraryState& state, const std::string& target) {
  std::lock_guard serial(libraryWriteQueue());
  yorv::YorvLibraryConfig config;
  auto file = readLayoutFile(target);
  switch (file.outcome) {
    case ReadOutcome::missing:
      // The new record's root is the folder of the file: "/h/library.json" gives "/h".
      config = defaultLibraryConfig(parentOf(target));
      break;
    case ReadOutcome::failed:
      return yorvFail(target + " exists but could not be read \u2014 refusing to replace it with a new state");
    case ReadOutcome::read: {
      auto decoded = yorv::YorvCoder::decode<yorv::YorvLibraryConfig>(file.bytes);
      // Possibly a newer build's record (an existing-mode choice among
      // others): never replaced by a guess.
      if (!decoded)
        return yorvFail(target + " is not a library configuration this build can decode \u2014 refusing to "
                                 "replace it with a new state");
      config = std::move(*decoded);
      break;
    }
  }
  config.state = state;
  return publishConfig(config, target);
}

yorv::YorvLibraryState AppHome::readLibraryState(const std::string& path) {
  struct stat st{};
  // Only a path that is surely absent counts as uninitialized. Other stat errors go on to the
  // read, and a file that vanishes between the two steps is reported as unknown.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return yorv::YorvLibraryState::uninitialized();
  auto file = readLayoutFile(path);
  if (file.outcome != ReadOutcome::read)
    return yorv::YorvLibraryState::unknown(path + " exists but could not be read");
  auto config = yorv::YorvCoder::decode<yorv::YorvLibraryConfig>(file.bytes);
  if (!config)
    return yorv::YorvLibraryState::unknown(path + " is " + std::to_string(file.bytes.size()) +
                                           " bytes and is not a library configuration this build can decode");
  // A record without a state is a valid one in which nothing has been set up yet.
  return config->state.value_or(yorv::YorvLibraryState::uninitialized());
}

// Empty for a missing record and for one that does not decode, whereas library() answers a managed
// default or an error; callers learn only what is really recorded.
std::optional<yorv::YorvLibraryMode> AppHome::recordedLibraryMode(const std::string& appHome) {
  auto bytes = boundedRead(appHome + "/library.json", boundedReadCeiling);
  if (!bytes) return std::nullopt;
  auto config = yorv::YorvCoder::decode<yorv::YorvLibraryConfig>(*bytes);
  if (!config) return std::nullopt;
  return config->mode;
}

// ---------------------------------------------------------------- STAMP.json

AppHome::StampRead AppHome::readStampResultAt(const std::string& directory) {
  const std::string path = directory + "/STAMP.json";
  struct stat st{};
  // lstat sees a link itself, so a link with a lost target is reported as unreadable below and not
  // as an absent stamp.
  if (::lstat(path.c_str(), &st) != 0) return StampRead::absent();
  if (S_ISLNK(st.st_mode)) {
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0)
      return StampRead::unreadable("STAMP.json at " + path + " is a symlink whose target does not resolve");
  }
  auto file = readLayoutFile(path);
  if (file.outcome != ReadOutcome::read)
    return StampRead::unreadable("STAMP.json exists at " + path + " but could not be read");
  auto stamp = yorv::YorvCoder::decode<yorv::YorvStamp>(file.bytes);
  if (!stamp)
    return StampRead::unreadable("STAMP.json at " + path + " is " + std::to_string(file.bytes.size()) +
                                 " bytes and is not a stamp this build can decode");
  return StampRead::present(std::move(*stamp));
}

// ---------------------------------------------------------------- payload

namespace {
// Guards both values below. They are separate so that a test's path never overwrites the resolved
// one.
std::mutex payloadLock;
std::optional<std::string> payloadResolved;
std::optional<std::string> payloadForTesting;
}  // namespace

std::string PayloadRoot::url() {
  std::lock_guard g(payloadLock);
  if (payloadForTesting) return *payloadForTesting;
  // Resolved on first use and then kept, so later calls give the same folder for the life of the
  // process.
  if (!payloadResolved) {
    if (auto bundle = platform::mainBundle())
      payloadResolved = bundle->resources();
    else  // outside a bundle: the folder holding the program
      payloadResolved = parentOf(platform::selfExecutablePath());
  }
  return *payloadResolved;
}

void PayloadRoot::useForTesting(std::optional<std::string> path) {
  std::lock_guard g(payloadLock);
  // An empty value ends the override, and url() returns to the resolved folder.
  payloadForTesting = std::move(path);
}

}  // namespace helper
