// The bounded measurement of the data directory.
#include "postgres/PgSizing.hpp"

#include "Files.hpp"
#include "System.hpp"
#include "YorvFormat.hpp"
#include "postgres/PgText.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace helper {

// Adds up the sizes of the regular files below a directory. It is all or nothing: an error, the
// entry cap, the deadline or a cancellation gives a failure, not a partial sum. A file with
// several hard links counts once for each name.
PgSizing::Measurement PgSizing::walk(const std::string& directory, double endTime, int entryCap,
                                     const std::function<bool()>& cancelled) {
  const std::string name = pgtext::lastComponent(directory);
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0)
    return Measurement::failed("cannot stat " + name + ": " + platform::errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Measurement::failed(name + " is not a directory");

  std::uint64_t sum = 0;
  long long count = 0;
  // Directories still to be read wait on this stack instead of in nested calls, so depth costs no
  // call stack and only one directory is open at a time.
  std::vector<std::string> pending{directory};
  bool root = true;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW matters even though links were skipped when listed: a directory exchanged for a
    // link since then fails to open instead of leading the walk elsewhere.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      // The error is saved before close, which may change errno. The descriptor is closed by hand
      // only here; after fdopendir succeeds, closedir does it.
      int err = errno;
      if (fd >= 0) ::close(fd);
      if (root) return Measurement::failed("cannot open " + name);
      return Measurement::failed("cannot read " + pgtext::lastComponent(dir) + ": " + platform::errnoText(err));
    }
    root = false;
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error. Only errno tells them apart, so it
      // must be zero before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          int err = errno;
          ::closedir(d);
          return Measurement::failed("cannot read " + pgtext::lastComponent(dir) + ": " + platform::errnoText(err));
        }
        break;
      }
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
    // The descriptor belongs to d and is valid until closedir, so each way out of the loop closes
    // d only once it is done with dfd.
    int dfd = ::dirfd(d);
    for (const auto& n : names) {
      // The count runs over the whole walk and includes directories and links. With a cap of 100,
      // the hundredth entry is still taken and the next one fails.
      if (++count > entryCap) {
        ::closedir(d);
        return Measurement::failed("more than " + std::to_string(entryCap) + " entries");
      }
      if (cancelled() || platform::uptimeSeconds() >= endTime) {
        ::closedir(d);
        return Measurement::failed("the walk passed its deadline");
      }
      struct stat est{};
      // An entry removed between the listing and this call also fails the whole walk.
      if (::fstatat(dfd, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return Measurement::failed("cannot read " + n + ": " + platform::errnoText(err));
      }
      if (S_ISREG(est.st_mode)) {
        std::uint64_t size = est.st_size > 0 ? static_cast<std::uint64_t>(est.st_size) : 0;
        // On overflow the builtin stores the wrapped sum, so it is replaced by the largest value.
        if (__builtin_add_overflow(sum, size, &sum)) sum = UINT64_MAX;
      } else if (S_ISDIR(est.st_mode)) {
        pending.push_back(dir + "/" + n);
      }
      // Links are not followed and add nothing; neither do other kinds.
    }
    ::closedir(d);
  }
  return Measurement::measured(sum);
}

namespace {

// Shared by the waiting caller and the detached worker; the last of them to let go frees it. The
// lock guards all the other fields.
struct WalkBox {
  std::mutex lock;
  std::condition_variable done;
  bool cancelled = false;
  std::optional<PgSizing::Measurement> result;
  bool finished = false;
};

}  // namespace

// Runs the walker on its own thread, so that a file system call that hangs cannot hold the caller
// past the limit.
PgSizing::Measurement PgSizing::directoryBytes(const std::string& directory, double deadline, int entryCap,
                                               const Walker& walker) {
  auto box = std::make_shared<WalkBox>();
  const double endTime = platform::uptimeSeconds() + deadline;
  // Everything is captured by value, because the worker may still run after the caller has
  // returned and its arguments are gone.
  std::thread worker([box, directory, endTime, entryCap, walker] {
    pthread_setname_np(pthread_self(), "pg-sizing-walk");
    auto cancelled = [box] {
      std::lock_guard g(box->lock);
      return box->cancelled;
    };
    Measurement m = walker(directory, endTime, entryCap, cancelled);
    std::lock_guard g(box->lock);
    box->result = std::move(m);
    box->finished = true;
    box->done.notify_all();
  });
  // The walk is not waited for past the limit: it ends at its next item and
  // only touches the box, which it shares.
  worker.detach();

  std::unique_lock g(box->lock);
  // The extra half second lets a walker that notices the deadline itself report its own reason:
  // with a deadline of 2 seconds, the caller waits up to 2.5.
  auto limit = std::chrono::duration<double>(deadline + 0.5);
  // Testing finished covers wakeups without cause and a worker that was done before the wait
  // began. On a timeout the lock is held again, so cancelled can be set directly.
  if (!box->done.wait_for(g, limit, [&] { return box->finished; })) {
    box->cancelled = true;
    return Measurement::failed("the walk did not finish within " + yorv::formatDouble("%.1f", deadline) + "s");
  }
  if (!box->result) return Measurement::failed("the walk returned nothing");
  return *box->result;
}

}  // namespace helper
