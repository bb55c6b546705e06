// "Open in Browser" hands the browser the one-time sign-in link without
// putting it on any command line or in any environment: a program started
// with an argument (the desktop's opener, the browser) shows it to every
// user of this machine. The link goes into a small page in a folder of the
// person's own (0700, every folder above it theirs or root's and closed to
// others, the page 0600); the browser is given that page's file: address,
// and the page sends it on to the link. The folder is a visible one of the
// home, the one place confined browsers (snap) may read. The page goes after
// `lifetime`, and when the shell quits; the folder goes with its last page.
//
// Whether the browser could read the page, the window cannot tell: the
// desktop's opener may read it first (GNOME's does, to learn its type), and
// a confined browser may start long after. So the page stays its whole
// minute, and from the hand-over until then the link is offered to copy too.
#pragma once
#include "Files.hpp"

#include <expected>
#include <optional>
#include <string>

namespace shell {

class BrowserHandoff {
 public:
  // Seconds the page stays, and the link is offered.
  static constexpr double lifetime = 60;

  // `offered`: the page is there and the link offered to copy.
  enum class State { offered, gone };

  // Why the page was not written: a clause for the log, and what the trust
  // walk said when a folder above the page's is not the person's alone.
  struct Failure {
    std::string reason;
    std::optional<platform::TrustRefusal> notPrivate;
  };

  // The page that sends the browser on to `link`.
  static std::string page(const std::string& link);
  // Writes the page for `link` into `folder` (made 0700 when missing; refused
  // when it is a link, another user's, cannot be made private, or a folder
  // above it is one others may change), after removing pages an earlier run
  // left there. `now`: seconds on the shell's uptime clock.
  static std::expected<BrowserHandoff, Failure> write(const std::string& folder, const std::string& link,
                                                          double now);

  BrowserHandoff(BrowserHandoff&& other) noexcept;
  BrowserHandoff& operator=(BrowserHandoff&& other) noexcept;
  BrowserHandoff(const BrowserHandoff&) = delete;
  BrowserHandoff& operator=(const BrowserHandoff&) = delete;
  ~BrowserHandoff();

  const std::string& path() const { return path_; }
  // The page's file: address (platform::fileAddress), the only thing the
  // browser is given.
  std::string address() const;
  const std::string& link() const { return link_; }

  // Where the hand-over stands at `now`; removes the page when its minute
  // is up.
  State check(double now);
  // Removes the page (and the folder, when nothing else is left in it).
  void remove();

 private:
  BrowserHandoff(std::string path, std::string link, double createdAt)
      : path_(std::move(path)), link_(std::move(link)), createdAt_(createdAt) {}

  std::string path_;
  std::string link_;
  double createdAt_ = 0;
};

}  // namespace shell
