// The main menu bar as data: the application menu, Edit, View, History, Go,
// Window and Help, each item with its title, the selector it sends to the
// window, its key ("command" is Ctrl here) and the page path it carries. The
// Qt layer turns it into menus once at start.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct ShellMenu {
  // The tag of the Go menu's every-page separator and of every item below it.
  static constexpr int everyPageTag = 180;

  struct Command {
    std::string title;
    std::optional<std::string> selector;  // none: a separator; empty: no action
    std::string key;                      // empty: no key
    bool shift = false;                   // with Shift as well as Ctrl
    std::optional<std::string> path;      // an in-app page the item opens
    bool everyPage = false;               // carries the every-page tag
    bool enabled = true;
    std::optional<std::string> tooltip;
    bool operator==(const Command&) const = default;

    static Command separator(bool everyPage = false) {
      Command c;
      c.everyPage = everyPage;
      return c;
    }
  };

  struct Menu {
    std::string title;  // the application menu carries the application's name
    std::vector<Command> commands;
    bool operator==(const Menu&) const = default;
  };

  // `updatesUnavailable`: why updates are off in this build, when they are.
  static std::vector<Menu> build(const std::string& appName, const std::optional<std::string>& updatesUnavailable);
  static std::vector<Command> application(const std::string& appName,
                                          const std::optional<std::string>& updatesUnavailable);
  static std::vector<Command> edit();
  static std::vector<Command> view();
  static std::vector<Command> history();
  static std::vector<Command> primaryDestinations();
  static std::vector<Command> everyPageDestinations();
  // The whole Go menu: primary items, the tagged separator, every page.
  static std::vector<Command> go();
  static std::vector<Command> window();
  static std::vector<Command> help();
};

}  // namespace shell
