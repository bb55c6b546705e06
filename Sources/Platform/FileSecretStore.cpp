// The file backend of the secret store, for systems where no Secret Service
// answers: one folder owned by the user with mode 0700, one 0600 file per item.
// An item file is put in place by replaceFile: written whole unnamed, then
// linked into place for an add (which fails when the item exists, so two adds
// never both succeed), or renamed over the old item for a replace (so the old
// item stays until the new one is complete).
#include "Crypto.hpp"
#include "FileReplace.hpp"
#include "Files.hpp"
#include "SecretStore.hpp"
#include "System.hpp"
#include "TextFields.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Opens an item file; decodeItem refuses a file that starts with anything else, so changing it
// makes stored items unreadable.
constexpr std::string_view kMagic = "vesk-secret-item 1\n";
// 64 MiB, the most readItem will hold in memory for one item.
constexpr std::size_t kMaxItemFile = 64u << 20;

// Sole owner of a descriptor: moving leaves -1 behind, so it is closed once.
struct StoreFd {
  int fd = -1;
  explicit StoreFd(int f = -1) : fd(f) {}
  StoreFd(StoreFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  StoreFd& operator=(StoreFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~StoreFd() { if (fd >= 0) ::close(fd); }
};

// "abc" becomes "3:abc" and a newline. The length comes first, so a field may itself hold colons,
// newlines or null bytes.
void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += '\n';
}

// Reads one "<length>:<bytes>\n" field at `pos`.
bool readField(std::string_view in, std::size_t& pos, std::string& out) {
  auto colon = in.find(':', pos);
  // Refuses an empty length and one over 20 digits, the most a 64-bit number needs.
  if (colon == std::string_view::npos || colon == pos || colon - pos > 20) return false;
  std::size_t len = 0;
  auto [end, ec] = std::from_chars(in.data() + pos, in.data() + colon, len);
  // The digits must reach right up to the colon, so "3x:" fails, as does a number too large for
  // size_t.
  if (ec != std::errc() || end != in.data() + colon) return false;
  std::size_t start = colon + 1;
  // `len` is compared with what remains before it is added to `start`, so the sum cannot wrap. For
  // "3:abc" and a newline from position 0, `start` is 2, the newline is found at 5 and `pos` moves
  // to 6.
  if (len > in.size() - start || start + len >= in.size() || in[start + len] != '\n') return false;
  out.assign(in.substr(start, len));
  pos = start + len + 1;
  return true;
}

struct Item {
  std::string service, account, label, data;
};

std::string encodeItem(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data) {
  // The field order here is the one decodeItem reads back; the two must change together.
  std::string out(kMagic);
  appendField(out, service);
  appendField(out, account);
  appendField(out, label);
  appendField(out, data);
  return out;
}

bool decodeItem(std::string_view in, Item& item) {
  if (in.substr(0, kMagic.size()) != kMagic) return false;
  std::size_t pos = kMagic.size();
  // Bytes left over after the fourth field make the whole item invalid.
  return readField(in, pos, item.service) && readField(in, pos, item.account) && readField(in, pos, item.label) &&
         readField(in, pos, item.data) && pos == in.size();
}

// The file of an item: a digest of both names, so that no name can reach
// outside the folder and every (service, account) pair has exactly one file.
std::string itemFileName(std::string_view service, std::string_view account) {
  // Length prefixes keep pairs apart that would join to the same text: ("ab", "c") and ("a", "bc")
  // give different keys. The label is not part of the key, so changing it keeps the same file.
  std::string key;
  appendField(key, service);
  appendField(key, account);
  return sha256Hex(key) + ".item";
}

// Makes each leading part in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root
// slash. Folders that already exist are accepted and keep their mode.
bool makeParents0700(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Holds only the folder's path: each operation opens and checks the folder afresh, then works
// relative to that descriptor. Reads and removals never create the folder; add and replace do. The
// SecretInteraction argument is ignored, as nothing here prompts.
class FileSecretStore final : public SecretStore {
 public:
  // Without trailing slashes the last slash separates the folder from its parent, which
  // openDirectory relies on.
  explicit FileSecretStore(const std::string& directory) : dir_(withoutTrailingSlashes(directory)) {}

  std::string description() const override { return "the owner-only file store in " + dir_; }

  SecretStatus add(std::string_view service, std::string_view account, std::string_view label,
                   std::string_view data, SecretInteraction) override {
    return publish(service, account, label, data, false);
  }

  // Also succeeds when there is no such item yet, since the rename needs no old file.
  SecretStatus replace(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, SecretInteraction) override {
    return publish(service, account, label, data, true);
  }

  std::expected<std::string, SecretStatus> copyData(std::string_view service, std::string_view account,
                                                    SecretInteraction) override {
    // publish refuses such names, so no item can be stored under them and "not found" is the true
    // answer.
    if (!isSecretStoreText(service) || !isSecretStoreText(account))
      return std::unexpected(SecretStatusCode::itemNotFound);
    auto dir = openDirectory(false);
    if (!dir) return std::unexpected(dir.error());
    auto item = readItem(dir->fd, itemFileName(service, account));
    if (!item) return std::unexpected(item.error());
    // The names inside the file must match those asked for, so an item file copied or renamed to
    // another item's file name does not hand out the wrong secret.
    if (item->service != service || item->account != account) return std::unexpected(SecretStatusCode::ioError);
    return std::move(item->data);
  }

  std::expected<bool, SecretStatus> holdsAnyOf(const std::vector<std::string>& services) override {
    auto dir = openDirectory(false);
    if (!dir) {
      // No folder means that nothing was ever stored, which is a plain no, not an error.
      if (dir.error() == SecretStatusCode::itemNotFound) return false;
      return std::unexpected(dir.error());
    }
    // Opened separately because closedir closes the descriptor it was given, while dir->fd is
    // still needed to read the items.
    StoreFd listing(::openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing.fd < 0 ? nullptr : ::fdopendir(listing.fd);
    if (!d) return std::unexpected(SecretStatusCode::ioError);
    listing.fd = -1;  // the listing owns it now
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // Skips dot names, which staging files have, and a bare ".item" with nothing before it.
      if (name.size() > 5 && name.substr(name.size() - 5) == ".item" && name.front() != '.') names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) {
      auto item = readItem(dir->fd, name);
      // An item that cannot be read is still an item of this app's own folder.
      if (!item) {
        // Removed between the listing and the read, so it no longer counts.
        if (item.error() == SecretStatusCode::itemNotFound) continue;
        return true;
      }
      for (const auto& service : services)
        if (item->service == service) return true;
    }
    return false;
  }

  // Looks only at the name, without opening the file: a damaged item exists here, though copyData
  // answers ioError for it.
  SecretStatus exists(std::string_view service, std::string_view account, SecretInteraction) override {
    if (!isSecretStoreText(service) || !isSecretStoreText(account)) return SecretStatusCode::itemNotFound;
    auto dir = openDirectory(false);
    if (!dir) return dir.error();
    struct stat st{};
    if (::fstatat(dir->fd, itemFileName(service, account).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? SecretStatusCode::itemNotFound : SecretStatusCode::ioError;
    return SecretStatusCode::success;
  }

  SecretStatus remove(std::string_view service, std::string_view account, SecretInteraction) override {
    if (!isSecretStoreText(service) || !isSecretStoreText(account)) return SecretStatusCode::itemNotFound;
    auto dir = openDirectory(false);
    if (!dir) return dir.error();
    if (::unlinkat(dir->fd, itemFileName(service, account).c_str(), 0) != 0)
      return errno == ENOENT ? SecretStatusCode::itemNotFound : SecretStatusCode::ioError;
    ::fsync(dir->fd);
    return SecretStatusCode::success;
  }

 private:
  // One item file of the folder, read whole (bounded) and decoded.
  static std::expected<Item, SecretStatus> readItem(int dir, const std::string& name) {
    // With O_NOFOLLOW a link in the item's place fails to open and reads as ioError.
    StoreFd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0)
      return std::unexpected(errno == ENOENT ? SecretStatusCode::itemNotFound : SecretStatusCode::ioError);
    struct stat st{};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::size_t>(st.st_size) > kMaxItemFile)
      return std::unexpected(SecretStatusCode::ioError);
    std::string bytes;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SecretStatusCode::ioError);
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // Checked again while reading, because the file may grow after fstat gave its size.
      if (bytes.size() > kMaxItemFile) return std::unexpected(SecretStatusCode::ioError);
    }
    Item item;
    if (!decodeItem(bytes, item)) return std::unexpected(SecretStatusCode::ioError);
    return item;
  }

  // The folder, checked to be a real folder of this user and narrowed to 0700.
  // Without `create` a missing folder reads as "no such item".
  std::expected<StoreFd, SecretStatus> openDirectory(bool create) const {
    // A relative path would depend on the working directory of the moment, so it counts as no
    // store at all.
    if (dir_.empty() || dir_.front() != '/') return std::unexpected(SecretStatusCode::notAvailable);
    if (create) {
      auto slash = dir_.rfind('/');
      // A folder directly under the root, such as "/x", has its slash at 0 and no parent to make.
      if (slash > 0 && !makeParents0700(dir_.substr(0, slash))) return std::unexpected(SecretStatusCode::notAvailable);
      if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SecretStatusCode::notAvailable);
    }
    StoreFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0)
      return std::unexpected(errno == ENOENT && !create ? SecretStatusCode::itemNotFound
                                                         : SecretStatusCode::notAvailable);
    struct stat st{};
    if (::fstat(d.fd, &st) != 0 || st.st_uid != ::geteuid()) return std::unexpected(SecretStatusCode::notAvailable);
    // Changed through the descriptor, so it applies to the very folder whose owner was just
    // checked; one found at 0755 becomes 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(d.fd, 0700) != 0)
      return std::unexpected(SecretStatusCode::notAvailable);
    return d;
  }

  SecretStatus publish(std::string_view service, std::string_view account, std::string_view label,
                       std::string_view data, bool replacing) {
    // The label is checked like the names; `data` is not, as any bytes can be stored.
    if (!isSecretStoreText(service) || !isSecretStoreText(account) || !isSecretStoreText(label))
      return SecretStatusCode::paramError;
    auto dir = openDirectory(true);
    if (!dir) return dir.error();
    const std::string name = itemFileName(service, account);
    const std::string bytes = encodeItem(service, account, label, data);
    auto written = replaceFile(dir->fd, name, bytes, {.mode = 0600, .replace = replacing});
    if (written) return SecretStatusCode::success;
    // Only EEXIST at the publish step means that the item exists; the same error at the stage step
    // would concern the staging name.
    if (written.error().step == ReplaceFailure::Step::publish && written.error().error == EEXIST && !replacing)
      return SecretStatusCode::duplicateItem;
    return SecretStatusCode::ioError;
  }

  std::string dir_;
};

}  // namespace

// Opens the folder directly instead of through openDirectory, so it neither creates it nor changes
// its mode. A missing folder counts as zero files removed.
std::expected<std::size_t, std::string> sweepFileSecretStaging(const std::string& directory) {
  StoreFd d(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(directory + ": " + errnoText(errno));
  }
  // Default options treat the folder as this app's own and take staging files of any age, so this
  // must not run beside a write that is using a staging name.
  auto swept = sweepStaging(d.fd);
  if (!swept) return std::unexpected(directory + ": " + errnoText(swept.error()));
  const std::size_t removed = swept->size();
  // Makes the removals last through a crash; with nothing removed there is nothing to sync.
  if (removed > 0) ::fsync(d.fd);
  return removed;
}

std::string fileSecretStoreDirectory(std::string_view bundleId) {
  return applicationSupportDirectory() + "/" + std::string(bundleId) + ".keychain";
}

// Uses the same itemFileName as the store, so it names the file that publish writes when the store
// was made on this directory.
std::string fileSecretStoreItemPath(std::string_view bundleId, std::string_view service, std::string_view account) {
  return fileSecretStoreDirectory(bundleId) + "/" + itemFileName(service, account);
}

// Touches no disk: an unusable directory shows only when the first operation returns notAvailable.
std::unique_ptr<SecretStore> makeFileSecretStore(std::string directory) {
  return std::make_unique<FileSecretStore>(std::move(directory));
}

}  // namespace platform
