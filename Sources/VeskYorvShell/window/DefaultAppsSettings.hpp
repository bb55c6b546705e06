// Where a person chooses the default browser: the desktop's own settings of
// default applications, opened when Open in Browser finds no browser, and
// the xdg-settings command the dialog gives to type instead.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct DefaultAppsSettings {
  // What the dialog tells the person to type, the browser's desktop file
  // name after it.
  static constexpr const char* command = "xdg-settings set default-web-browser";

  // A settings program found, and the whole argument vector that opens its
  // default applications (the program's name first).
  struct Opener {
    std::string executable;
    std::vector<std::string> arguments;
    bool operator==(const Opener&) const = default;
  };

  // The full path of a program of that name, or nothing.
  using Find = std::function<std::optional<std::string>(const std::string& program)>;

  // For the desktops named in `currentDesktop` (XDG_CURRENT_DESKTOP: names
  // joined by ":", the most specific first), in order: the first program
  // known to open that desktop's default applications that `find` locates.
  // Nothing for a desktop none is known for, or whose programs are missing.
  static std::optional<Opener> opener(std::string_view currentDesktop, const Find& find);

  // opener() for this session: XDG_CURRENT_DESKTOP, and the programs on PATH
  // that MCPClientPaths::executableOnPath accepts. Where none is found but
  // one was passed over, `notStarted` gets the sentence that says why.
  static std::optional<Opener> here(std::string* notStarted = nullptr);

  // Starts it on the person's behalf (startOnPersonsBehalf: detached, in
  // the home, with a client tool's environment, collected when it ends).
  // The sentence of a start that failed.
  static std::expected<void, std::string> start(const Opener& opener);
};

}  // namespace shell
