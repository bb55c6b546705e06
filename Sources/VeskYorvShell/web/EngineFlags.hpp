// The web engine's switches as this process hands them over. The person's
// own switches (QTWEBENGINE_CHROMIUM_FLAGS, or what follows --webEngineArgs
// on the command line) are kept, except those that decide proxies or
// WebRTC's addresses: those are the window's, since they alone keep a page's
// peer connections from reaching other programs on this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EngineFlags {
  // Where the engine reads the person's switches from.
  static constexpr const char* variable = "QTWEBENGINE_CHROMIUM_FLAGS";
  // The engine takes the arguments after the first one that reads so
  // (in any case) as its own.
  static constexpr const char* marker = "--webEngineArgs";

  // The variable's switches, split as the engine splits them: on spaces
  // only (a tab or a line break belongs to the switch it stands in), with
  // double quotes, wherever they stand, holding spaces together (and
  // dropped).
  static std::vector<std::string> split(std::string_view text);

  // An argument as the engine reads it: without the blanks (space, tab,
  // line feed, vertical tab, form feed, carriage return) at either end.
  static std::string_view trimmed(std::string_view argument);

  // The switch an argument sets for the engine, as the engine names it once
  // it has trimmed the argument: "proxy-server" for "--proxy-server=…",
  // " -proxy-server" or "\t--proxy-server"; none when the argument is not a
  // switch.
  static std::optional<std::string_view> switchName(std::string_view argument);

  // Whether a switch decides proxies or WebRTC's addresses.
  static bool decidedByTheWindow(std::string_view name);

  struct Arguments {
    // The program's arguments: the person's own before the marker, then the
    // marker, `ours`, and the person's engine switches that are kept.
    std::vector<std::string> arguments;
    // Each left-out switch once, as the person wrote it up to any "=" (its
    // value may hold a password: a proxy's address does).
    std::vector<std::string> leftOut;
  };
  // `argv` is the program's arguments (its path first), `flags` the
  // variable's text when it is set. The window's switches come straight
  // after the marker, so nothing the person wrote (a "--" that ends the
  // switches, a second value) stands before them or overrides them.
  static Arguments arguments(const std::vector<std::string>& argv, const std::optional<std::string>& flags,
                             const std::vector<std::string>& ours);

  // What the engine reads of the application's arguments (those after the
  // first marker), and whether that holds `ours` first with nothing after
  // them that decides proxies or WebRTC's addresses.
  static std::vector<std::string> engineView(const std::vector<std::string>& applicationArguments);
  static bool holds(const std::vector<std::string>& view, const std::vector<std::string>& ours);

  // The one log line naming the left-out switches; empty when none was.
  static std::string leftOutLine(const std::vector<std::string>& leftOut);

  // The variable as this process was started with it, before its switches
  // moved into the arguments; a relaunch hands it on as it was. Set once,
  // before any thread starts.
  static void rememberAsStarted(std::optional<std::string> value);
  static const std::optional<std::string>& asStarted();
};

}  // namespace shell
