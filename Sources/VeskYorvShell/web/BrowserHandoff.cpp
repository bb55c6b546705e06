/*
 * Puts a link into a small HTML page on disk and takes the page away again. write checks the
 * folders above, makes the folder, clears old pages, creates the file and returns an object that
 * owns it; the caller then passes on address() and calls check with times from the clock it used
 * for write. Ownership of the page moves with the object, and the destructor removes what is still
 * owned. remove clears only the path, while expiry in check clears the link too.
 */
#include "web/BrowserHandoff.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "Text.hpp"
#include "html/ShellHTML.hpp"
#include "product/ProductName.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace shell {

namespace {

constexpr const char* pagePrefix = "sign-in-";
constexpr const char* pageSuffix = ".html";

// Reads errno, so it has to be called before anything else that may set it.
std::string reason(const std::string& what) { return what + ": " + platform::errnoText(errno); }

// Pages an earlier run left (it ended before removing them).
void removeLeftPages(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The name is looked up in the directory already open, and both prefix and suffix must match,
    // so other files in the folder stay.
    if (name.starts_with(pagePrefix) && name.ends_with(pageSuffix)) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace

std::string BrowserHandoff::page(const std::string& link) {
  // The link stands only in attributes, so attribute escaping is enough: the script reads it back
  // from the anchor and needs no quoting of its own. The refresh and the anchor work without
  // scripts.
  const std::string href = ShellHTML::attribute(link);
  const std::string product = ShellHTML::escape(ProductName::visible());
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + href + "\">"
         "<title>" + product + "</title></head>\n"
         "<body><p>Signing in to " + product + "\u2026 <a href=\"" + href +
         "\">Continue</a></p>\n"
         "<script>location.replace(document.querySelector('a').href);</script></body></html>\n";
}

std::expected<BrowserHandoff, BrowserHandoff::Failure> BrowserHandoff::write(const std::string& folder,
                                                                             const std::string& link, double now) {
  const auto failed = [](std::string why) { return std::unexpected(Failure{std::move(why), std::nullopt}); };
  // The folder is only as private as the folders above it.
  const std::string above = folder.substr(0, std::max<std::size_t>(folder.rfind('/'), 1));
  // For "/home/a/pages" the last slash is at 7 and the folder above is "/home/a"; for "/pages" the
  // minimum of 1 keeps "/". The check comes before the folder is made, so nothing is created under
  // a refused one.
  if (auto refused = platform::trustRefusal(above))
    return std::unexpected(Failure{"the folder " + above + " is not private: " + refused->reason, std::move(refused)});
  if (auto made = platform::makePrivateDirectory(folder); !made) return failed(made.error());
  // This takes every page with a matching name, including one that a live object still owns, so a
  // folder serves one hand-over at a time.
  removeLeftPages(folder);
  const std::string path =
      folder + "/" + pagePrefix + platform::base64url(platform::randomBytes(12)) + pageSuffix;
  // O_EXCL makes the open fail if the name exists, so no existing file is written to, and the mode
  // is 0600 from the moment of creation. The 12 random bytes become 16 characters of the name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(reason("cannot write " + path));
  if (!platform::writeAll(fd, page(link))) {
    // Built before close and unlink, as either may change errno.
    const std::string why = reason("cannot write " + path);
    ::close(fd);
    ::unlink(path.c_str());
    return failed(why);
  }
  ::close(fd);
  return BrowserHandoff(path, link, now);
}

// std::exchange leaves the other path surely empty, which a plain string move does not promise;
// otherwise both destructors could remove the same page.
BrowserHandoff::BrowserHandoff(BrowserHandoff&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      link_(std::exchange(other.link_, {})),
      createdAt_(other.createdAt_) {}

BrowserHandoff& BrowserHandoff::operator=(BrowserHandoff&& other) noexcept {
  if (this != &other) {
    // The old page goes before its path is overwritten. If the new page lies in the same folder,
    // rmdir fails there and the folder stays.
    remove();
    path_ = std::exchange(other.path_, {});
    link_ = std::exchange(other.link_, {});
    createdAt_ = other.createdAt_;
  }
  return *this;
}

BrowserHandoff::~BrowserHandoff() { remove(); }

std::string BrowserHandoff::address() const { return platform::fileAddress(path_); }

BrowserHandoff::State BrowserHandoff::check(double now) {
  if (link_.empty()) return State::gone;
  // No timer runs here: the page goes at the first check after its time, or with the object.
  // Created at 100, it is still offered at 159 and gone at 160.
  if (now - createdAt_ >= lifetime) {
    remove();
    link_.clear();
    return State::gone;
  }
  return State::offered;
}

void BrowserHandoff::remove() {
  // An empty path means there is no page to remove, so repeated calls and moved-from objects do
  // nothing.
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    // The folder goes with its last page; one holding anything else stays.
    ::rmdir(path_.substr(0, path_.rfind('/')).c_str());
  }
  path_.clear();
}

}  // namespace shell
