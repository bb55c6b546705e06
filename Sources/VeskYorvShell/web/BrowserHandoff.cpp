#include "web/BrowserHandoff.hpp"

#include "Crypto.hpp"
#include "Files.hpp"
#include "System.hpp"
#include "html/ShellHTML.hpp"
#include "product/ProductName.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace shell {

namespace {

constexpr const char* pagePrefix = "sign-in-";
constexpr const char* pageSuffix = ".html";

std::string reason(const std::string& what) { return what + ": " + platform::errnoText(errno); }

// Pages an earlier run left (it ended before removing them).
void removeLeftPages(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(pagePrefix) && name.ends_with(pageSuffix)) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace

std::string BrowserHandoff::page(const std::string& link) {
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

std::expected<BrowserHandoff, std::string> BrowserHandoff::write(const std::string& folder, const std::string& link,
                                                                 double now) {
  if (auto made = platform::makePrivateDirectory(folder); !made) return std::unexpected(made.error());
  removeLeftPages(folder);
  const std::string path =
      folder + "/" + pagePrefix + platform::base64url(platform::randomBytes(12)) + pageSuffix;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(reason("cannot write " + path));
  if (!platform::writeAll(fd, page(link))) {
    const std::string why = reason("cannot write " + path);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(why);
  }
  ::close(fd);
  // Without a watch the page is taken as opened: no copy is offered, and it
  // still goes after its lifetime.
  std::optional<platform::OpenWatch> watch;
  if (auto w = platform::OpenWatch::on(path)) watch = std::move(*w);
  BrowserHandoff handoff(path, link, now, std::move(watch));
  if (!handoff.watch_) {
    handoff.opened_ = true;
    handoff.openedAt_ = now;
  }
  return handoff;
}

BrowserHandoff::BrowserHandoff(BrowserHandoff&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      link_(std::exchange(other.link_, {})),
      createdAt_(other.createdAt_),
      watch_(std::move(other.watch_)),
      opened_(other.opened_),
      openedAt_(other.openedAt_) {}

BrowserHandoff& BrowserHandoff::operator=(BrowserHandoff&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    link_ = std::exchange(other.link_, {});
    createdAt_ = other.createdAt_;
    watch_ = std::move(other.watch_);
    opened_ = other.opened_;
    openedAt_ = other.openedAt_;
  }
  return *this;
}

BrowserHandoff::~BrowserHandoff() { remove(); }

std::string BrowserHandoff::address() const { return "file://" + path_; }

BrowserHandoff::State BrowserHandoff::check(double now) {
  if (path_.empty()) return State::gone;
  if (!opened_ && watch_ && watch_->opened()) {
    opened_ = true;
    openedAt_ = now;
  }
  const double age = now - createdAt_;
  if (!opened_ && age >= openWait) {
    remove();
    return State::unopened;
  }
  if (age >= lifetime || (opened_ && now - openedAt_ >= afterOpen)) {
    remove();
    return State::gone;
  }
  return opened_ ? State::opened : State::waiting;
}

void BrowserHandoff::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  watch_.reset();
}

}  // namespace shell
