// The desktop's default web browser: the program the person's XDG defaults
// open https: addresses with (http: where https: names none), as
// `xdg-settings get default-web-browser` reads them, found and started
// through GIO. Never the program that opens the page's file type: a page of
// the person's own goes to their browser, not to whatever opens .html files.
#pragma once
#include "ChildWatch.hpp"

#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// How a program is started on the person's behalf.
struct PersonStart {
  std::vector<std::string> environment;  // "NAME=value": the whole environment it gets
  std::string workingDirectory;          // unless its desktop entry names a folder of its own
};

struct BrowserStarted {
  std::string app;           // its desktop entry ("firefox-esr.desktop")
  std::string name;          // its name as the entry gives it ("Firefox ESR")
  std::optional<pid_t> pid;  // none when the desktop started it over D-Bus
};

struct BrowserFailure {
  enum class Kind {
    noneSet,     // no default browser (or GIO is not installed)
    notStarted,  // it could not be started
  };
  Kind kind = Kind::noneSet;
  std::string reason;  // a sentence's end: "it was not found", ...
  std::string app;     // its desktop entry, where one was found
  std::string name;    // its name as that entry gives it
};

// Starts the default browser on `uri`, with descriptors 0-2 on /dev/null, a
// process group of its own and every signal at its default. The process
// started is handed to `children` before this returns, which reports its
// end through `ended`; nothing is started when `children` cannot collect.
std::expected<BrowserStarted, BrowserFailure> startDefaultBrowser(const std::string& uri, const PersonStart& how,
                                                                  ChildWatch& children,
                                                                  ChildWatch::Ended ended);

}  // namespace platform
