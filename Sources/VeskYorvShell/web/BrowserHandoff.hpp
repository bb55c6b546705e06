// "Open in Browser" hands the browser the one-time sign-in link without
// putting it on any command line or in any environment: a program started
// with an argument (the desktop's opener, the browser) shows it to every
// user of this machine. The link goes into a small page in a folder of the
// person's own (0700, the page 0600); the browser is given that page's
// file: address, and the page sends it on to the link. The page goes once
// the browser had time to read it (`afterOpen`), at the latest after
// `lifetime`, and when the shell quits.
//
// A browser that may not read the folder (some confined browsers) never
// opens the page: when nothing opened it within `openWait`, it goes at once
// and the window offers the link to copy instead (`unopened`).
#pragma once
#include "OpenWatch.hpp"

#include <expected>
#include <optional>
#include <string>

namespace shell {

class BrowserHandoff {
 public:
  // Seconds the browser has to open the page before the copy is offered.
  static constexpr double openWait = 20;
  // Seconds the page stays once it was opened (the browser reads it at once).
  static constexpr double afterOpen = 10;
  // Seconds the page stays at most.
  static constexpr double lifetime = 60;

  enum class State { waiting, opened, unopened, gone };

  // The page that sends the browser on to `link`.
  static std::string page(const std::string& link);
  // Writes the page for `link` into `folder` (made 0700 when missing; refused
  // when it is a link, another user's, or cannot be made private), after
  // removing pages an earlier run left there. `now`: seconds on the shell's
  // uptime clock.
  static std::expected<BrowserHandoff, std::string> write(const std::string& folder, const std::string& link,
                                                          double now);

  BrowserHandoff(BrowserHandoff&& other) noexcept;
  BrowserHandoff& operator=(BrowserHandoff&& other) noexcept;
  BrowserHandoff(const BrowserHandoff&) = delete;
  BrowserHandoff& operator=(const BrowserHandoff&) = delete;
  ~BrowserHandoff();

  const std::string& path() const { return path_; }
  // The page's file: address, the only thing the browser is given.
  std::string address() const;
  const std::string& link() const { return link_; }

  // Where the page stands at `now`; removes it when its time is up.
  State check(double now);
  void remove();

 private:
  BrowserHandoff(std::string path, std::string link, double createdAt, std::optional<platform::OpenWatch> watch)
      : path_(std::move(path)), link_(std::move(link)), createdAt_(createdAt), watch_(std::move(watch)) {}

  std::string path_;
  std::string link_;
  double createdAt_ = 0;
  std::optional<platform::OpenWatch> watch_;
  bool opened_ = false;
  double openedAt_ = 0;
};

}  // namespace shell
