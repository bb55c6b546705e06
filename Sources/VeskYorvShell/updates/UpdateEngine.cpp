/*
 * Carries one app update from the feed to a swapped bundle, on a worker thread, stopping at the
 * first check that fails. runCycle does the work in a straight line, and each early return goes
 * through its finish or abort helper so the delegate hears the end. Delegate events, the question
 * to the person and the relaunch go through ports that move them to the main queue. Until the swap
 * the running bundle is only read: the download and the unpacked build live in paths owned by
 * Scratch, which removes them however the cycle ends.
 */
#include "updates/UpdateEngine.hpp"

#include "log/AppLog.hpp"

#include "ArchiveExtract.hpp"
#include "Bundle.hpp"
#include "Crypto.hpp"
#include "Files.hpp"
#include "Http.hpp"
#include "FileTree.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {

// "/opt/Foo.app" gives "/opt", "/Foo.app" gives "/", and a bare "Foo.app" gives ".". The path is
// expected without a trailing slash, as the text after the last one is taken for the name.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Four random bytes become eight hex digits for temporary names. A clash is not retried: the
// exclusive open and the mkdir that use the name fail instead of reusing what is there.
std::string randomHex8() {
  auto bytes = platform::randomBytes(4);
  return platform::hexLower(reinterpret_cast<const std::uint8_t*>(bytes.data()), 4);
}

// A descriptor closed and a path removed when the cycle ends.
struct Scratch {
  // Each member has an unset value, -1 or empty, that the destructor skips. Set a path only once
  // this cycle has created it, or the destructor would delete something it does not own.
  int fd = -1;
  std::string file;
  std::string folder;
  // After a successful swap the old bundle sits inside the staging folder, so this is also what
  // deletes the previous build. It runs as runCycle returns, after the relaunch was asked for, and
  // a folder that cannot be removed is only logged.
  ~Scratch() {
    if (fd >= 0) ::close(fd);
    if (!file.empty()) ::unlink(file.c_str());
    if (!folder.empty()) {
      if (auto removed = platform::removeTree(folder); !removed)
        AppLog::write("update: could not remove " + removed.error());
    }
  }
};

// Copies a folder of links (and the folders holding them) as links.
std::optional<std::string> copyAsLinks(const std::string& from, const std::string& to) {
  struct stat st{};
  // lstat looks at the entry itself. With stat a link to a folder would pass for a folder, and its
  // contents would be walked instead of the link being copied.
  if (::lstat(from.c_str(), &st) != 0) return from + ": " + platform::errnoText(errno);
  if (S_ISLNK(st.st_mode)) {
    auto target = platform::readLink(from);
    if (!target) return from + ": the link cannot be read";
    // The link text is copied unchanged, so a relative target resolves as it did before once the
    // new bundle stands at the old path.
    if (::symlink(target->c_str(), to.c_str()) != 0) return to + ": " + platform::errnoText(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return from + " is neither a link nor a folder of links";
  // The target must not exist yet, as mkdir fails on an existing folder. The first failure at any
  // depth ends the whole copy and leaves what was made so far to the caller's cleanup.
  if (::mkdir(to.c_str(), 0755) != 0) return to + ": " + platform::errnoText(errno);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(from, ec))
    if (auto failed = copyAsLinks(e.path().string(), to + "/" + e.path().filename().string())) return failed;
  // An error opening the folder yields an empty range, so the loop does nothing and the error has
  // to be picked up here.
  if (ec) return from + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

UpdateEngine::Ports UpdateEngine::standardPorts() {
  Ports p;
  // Blocking until the task has run is what makes it valid to capture the task and the promise by
  // reference. Calling this on the main thread would wait for a queue that the same thread has to
  // serve.
  p.onMain = [](const Task& task) {
    std::promise<void> done;
    auto finished = done.get_future();
    MainQueue::post([&] {
      task();
      done.set_value();
    });
    finished.wait();
  };
  p.swap = swapBundles;
  return p;
}

// An empty onMain runs tasks inline on the calling thread, and an empty swap gets the real one.
// confirm and relaunch may stay empty: the update then counts as accepted, and nothing is started
// afterwards.
UpdateEngine::UpdateEngine(Setup setup, Ports ports) : setup_(std::move(setup)), ports_(std::move(ports)) {
  if (!ports_.onMain) ports_.onMain = [](const Task& task) { task(); };
  if (!ports_.swap) ports_.swap = swapBundles;
}

// On success the old bundle is normally at the staged path, whichever way was taken, so the
// caller's cleanup can remove it.
std::optional<std::string> UpdateEngine::swapBundles(const std::string& staged, const std::string& bundle) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return std::nullopt;
  const int exchangeError = errno;
  // Only errors that can mean the exchange is not supported here lead to the two renames. Others,
  // such as a missing permission, are returned at once with both bundles where they were.
  if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != EXDEV && exchangeError != ENOTSUP)
    return "the bundles could not be exchanged: " + platform::errnoText(exchangeError);
  // Two renames: the old bundle aside, then the new one in its place.
  const std::string aside = staged + ".old";
  if (::rename(bundle.c_str(), aside.c_str()) != 0)
    return "the old bundle could not be moved aside: " + platform::errnoText(errno);
  if (::rename(staged.c_str(), bundle.c_str()) != 0) {
    // Saved before the old bundle is moved back, because that rename may overwrite errno and hide
    // the real cause.
    const int e = errno;
    ::rename(aside.c_str(), bundle.c_str());
    return "the new bundle could not be put in place: " + platform::errnoText(e);
  }
  // The new bundle is already in place by now, so a failure here is logged and the swap still
  // counts as done.
  if (::rename(aside.c_str(), staged.c_str()) != 0) AppLog::write("update: the old bundle stays at " + aside);
  return std::nullopt;
}

UpdateEngine::Outcome UpdateEngine::runCycle(YorvUpdaterDelegate& delegate, bool userInitiated) {
  using Kind = Outcome::Kind;
  // Only a failed outcome hands its message to the delegate; being up to date or declined reaches
  // it as a cycle without an error.
  auto finish = [&](Outcome outcome) {
    std::optional<std::string> error;
    if (outcome.kind == Kind::failed) error = outcome.message;
    ports_.onMain([&] { delegate.didFinishUpdateCycle(error); });
    return outcome;
  };
  // Used once the person has accepted, so the delegate hears the abort and then the end. Earlier
  // failures call finish directly.
  auto abort = [&](std::string why) {
    ports_.onMain([&] { delegate.didAbortWithError(why); });
    return finish({Kind::failed, why});
  };

  AppLog::write(std::string("update: checking ") + setup_.feedURL + (userInitiated ? " (asked by the person)" : " (scheduled)"));
  if (setup_.bundlePath.empty() || setup_.bundlePath.front() != '/')
    return finish({Kind::failed, "this program does not run from an application bundle"});
  if (setup_.temporaryFolder.empty() || setup_.temporaryFolder.front() != '/')
    return finish({Kind::failed, "there is no private temporary folder to download into"});
  if (!UpdateFeed::acceptableAddress(setup_.feedURL))
    return finish({Kind::failed, "the update feed " + setup_.feedURL + " is neither https nor loopback \u2014 refusing"});
  // The key is decoded before any request, so a build with an unusable key never contacts the
  // feed.
  auto key = platform::base64Decode(setup_.publicKey);
  if (!key || key->size() != 32)
    return finish({Kind::failed, std::string("the ") + UpdateFeed::publicKeyKey + " in Info.plist is not a 32-byte key"});

  platform::HttpRequest feedRequest;
  feedRequest.url = setup_.feedURL;
  feedRequest.timeoutSeconds = UpdateFeed::feedTimeout;
  feedRequest.maxBodyBytes = UpdateFeed::maxFeedBytes;
  auto feed = platform::httpSend(feedRequest);
  if (!feed) return finish({Kind::failed, "the update feed could not be read: " + feed.error().message});
  if (feed->status != 200)
    return finish({Kind::failed, "the update feed answered HTTP " + std::to_string(feed->status)});
  auto items = UpdateFeed::parse(feed->body);
  if (!items) return finish({Kind::failed, items.error()});
  // Nothing newer is a normal end and not an error; an empty item list ends the same way.
  auto item = UpdateFeed::newest(*items, setup_.currentBuild);
  if (!item) {
    AppLog::write("update: no build newer than " + setup_.currentBuild + " in the feed");
    return finish({Kind::upToDate, "this is the newest build"});
  }
  if (!UpdateFeed::acceptableAddress(item->url))
    return finish({Kind::failed, "the update " + item->url + " is neither https nor loopback \u2014 refusing"});
  auto signature = platform::base64Decode(item->signature);
  if (!signature || signature->size() != 64)
    return finish({Kind::failed, "the update's ed25519 signature is not 64 bytes of base64"});

  ports_.onMain([&] { delegate.didFindValidUpdate(item->version, item->build); });
  // Stays true when there is no confirm port, so such a caller installs without a question.
  bool accepted = true;
  if (ports_.confirm) ports_.onMain([&] { accepted = ports_.confirm(*item); });
  if (!accepted) {
    AppLog::write("update: " + item->version + " declined");
    return finish({Kind::declined, "declined"});
  }

  // The download: a private file nobody else can open or swap, no larger
  // than any build of this app could be, whatever the feed says.
  if (item->length > maxDownloadBytes)
    return abort("the update is " + std::to_string(item->length) + " bytes, more than the " +
                 std::to_string(maxDownloadBytes) + " an update of this app may be");
  // Declared before the first resource is made, so every return below cleans up after itself.
  Scratch scratch;
  scratch.file = setup_.temporaryFolder + "/" + setup_.bundleIdentifier + ".update-" + randomHex8() + ".tar.gz";
  // O_EXCL makes the open fail if anything, even a link, already has this name, and 0600 keeps
  // other users out.
  scratch.fd = ::open(scratch.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (scratch.fd < 0) {
    const std::string why = "the download could not be started: " + platform::errnoText(errno);
    // The open failed, so whatever bears this name was not made here and must not be unlinked by
    // the destructor.
    scratch.file.clear();
    return abort(why);
  }
  AppLog::write("update: downloading " + item->url);
  platform::HttpRequest download;
  download.url = item->url;
  download.timeoutSeconds = 3600;
  // The body may be no longer than the feed announced, and the size check below also catches one
  // that is shorter.
  download.maxBodyBytes = item->length;
  download.bodyFd = scratch.fd;
  auto got = platform::httpSend(download);
  if (!got) return abort("the download failed: " + got.error().message);
  if (got->status != 200) return abort("the download answered HTTP " + std::to_string(got->status));
  struct stat st{};
  if (::fstat(scratch.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != item->length)
    return abort("the download is " + std::to_string(st.st_size) + " bytes, not the feed's " +
                 std::to_string(item->length));
  if (auto bad = platform::ed25519VerifyDescriptor(scratch.fd, *key, *signature))
    return abort("the download's signature does not verify: " + *bad);
  AppLog::write("update: the signature of build " + item->build + " verifies");

  // Unpacked beside the bundle, on its file system, in a folder of our own.
  const std::string parent = parentOf(setup_.bundlePath);
  // For "/opt/Foo.app" this is a hidden folder such as "/opt/.Foo.app.update-1a2b3c4d". Sharing
  // the parent folder is what lets the swap be a rename instead of a copy.
  const std::string staging = parent + "/." + nameOf(setup_.bundlePath) + ".update-" + randomHex8();
  if (::mkdir(staging.c_str(), 0700) != 0)
    return abort("nothing can be unpacked beside " + setup_.bundlePath + ": " + platform::errnoText(errno));
  scratch.folder = staging;
  auto top = platform::extractSingleFolderArchive(scratch.file, staging, ".app");
  if (!top) return abort("the update was refused: " + top.error());
  const std::string staged = staging + "/" + *top;
  auto unpacked = platform::readBundle(staged);
  if (!unpacked) return abort("the update was refused: it holds no bundle with an Info.plist");
  if (unpacked->identifier != setup_.bundleIdentifier)
    return abort("the update was refused: its identifier " + unpacked->identifier + " is not " +
                 setup_.bundleIdentifier);
  // The bundle's version field is compared with the feed's build, not with the version shown to
  // the person.
  if (unpacked->version != item->build)
    return abort("the update was refused: it holds build " + unpacked->version + ", not the feed's " + item->build);
  if (!UpdateFeed::isNewer(unpacked->version, setup_.currentBuild))
    return abort("the update was refused: build " + unpacked->version + " is not newer than " + setup_.currentBuild);
  struct stat exe{};
  // lstat with S_ISREG also turns away a program that is a link, even one whose target exists.
  if (unpacked->executable.empty() || ::lstat(unpacked->executablePath().c_str(), &exe) != 0 || !S_ISREG(exe.st_mode))
    return abort("the update was refused: its program " + unpacked->executable + " is missing");
  // The links are put into the staged bundle before the swap, so the new build is complete the
  // moment it takes its place. A path the running bundle lacks is skipped.
  for (const char* rel : machineLinks) {
    const std::string from = setup_.bundlePath + "/" + rel;
    const std::string to = staged + "/" + rel;
    struct stat there{};
    if (::lstat(to.c_str(), &there) == 0)
      return abort(std::string("the update was refused: it carries ") + rel + ", which belongs to this machine");
    if (::lstat(from.c_str(), &there) != 0) continue;
    std::error_code ec;
    // The error is not read here: if the parent folder could not be made, copyAsLinks fails on the
    // same path and reports it.
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
    if (auto failed = copyAsLinks(from, to)) return abort("this machine's links could not be carried over: " + *failed);
  }

  // The hold: nothing may replace the bundle until the helper has let go.
  ports_.onMain([&] { delegate.willInstallUpdate(item->version, item->build); });
  // Read only after willInstallUpdate has returned, and before the swap, so a failed hold leaves
  // the running bundle as it was.
  if (delegate.gate().seamFailed) return abort(*delegate.gate().seamFailed);
  if (auto failed = ports_.swap(staged, setup_.bundlePath))
    return abort("the new build could not be put in place: " + *failed);
  AppLog::write("update: build " + item->build + " is in place at " + setup_.bundlePath);

  ports_.onMain([&] { delegate.willRelaunchApplication(); });
  bool relaunch = false;
  // The answer is fetched before finish but acted on after it, so the delegate has heard the end
  // of the cycle before the relaunch is arranged.
  ports_.onMain([&] { relaunch = delegate.shouldRelaunchApplication(); });
  auto outcome = finish({Kind::installed, "build " + item->build + " is installed"});
  if (relaunch && ports_.relaunch) ports_.onMain([&] { ports_.relaunch(setup_.bundlePath); });
  return outcome;
}

}  // namespace shell
