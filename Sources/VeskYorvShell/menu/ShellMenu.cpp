/*
 * Builds the whole menu bar as plain data: each menu is a list of commands carrying a title, a
 * selector and, where needed, a key, a path or flags. `build` gathers the menus in bar order. The
 * Go menu joins two lists, the primary destinations and the sorted remaining pages, and its items
 * share one selector and differ by path.
 */
#include "menu/ShellMenu.hpp"

#include "location/AppLocation.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

using Command = ShellMenu::Command;

// An empty key means no shortcut. `shift` tells apart two commands on the same key, such as Undo
// and Redo on "z".
Command item(std::string title, std::string selector, std::string key = {}, bool shift = false) {
  Command c;
  c.title = std::move(title);
  c.selector = std::move(selector);
  c.key = std::move(key);
  c.shift = shift;
  return c;
}

// The openable pages that are not primary sections: label and path.
struct Openable {
  const char* label;
  const char* path;
};
// The order here does not show, because the list is sorted by title later. Each path must also be
// in the page table of AppLocation, or `AppLocation::of` refuses it.
constexpr Openable kEveryPage[] = {
    {"Usage", "/activity/usage"}, {"Arc", "/arc"},           {"Assemble", "/assemble"},
    {"Chronicle", "/chronicle"},  {"Entities", "/entities"}, {"Horizon", "/horizon"},
    {"Notifications", "/notifications"}, {"Plans", "/plans"},
    {"Pulse", "/pulse"},          {"Signals", "/signals"},   {"Stats", "/stats"},
    {"Stream", "/stream"},        {"Trending", "/trending"}, {"Work in flight", "/worklanes"},
};

// This order sets both the menu order and the number keys.
constexpr AppSurface kSurfaces[] = {AppSurface::today,   AppSurface::activity, AppSurface::search,
                                    AppSurface::sessions, AppSurface::threads, AppSurface::files,
                                    AppSurface::atlas,   AppSurface::wiki};

}  // namespace

// `updatesUnavailable` holds the reason as text. When present, one disabled item showing it
// replaces both update commands; the rest of the menu stays the same.
std::vector<Command> ShellMenu::application(const std::string& appName,
                                            const std::optional<std::string>& updatesUnavailable) {
  std::vector<Command> out{item("About " + appName, "orderFrontStandardAboutPanel:"), Command::separator()};
  if (updatesUnavailable) {
    Command off;
    off.title = "Updates unavailable \u2014 " + *updatesUnavailable;
    off.enabled = false;
    // A disabled item without a selector is still an item, not a separator.
    off.selector = "";
    out.push_back(off);
  } else {
    out.push_back(item("Check for Updates\u2026", "checkForUpdates:"));
    out.push_back(item("Check for Updates Automatically", "toggleAutomaticUpdateChecks:"));
  }
  out.push_back(item("Settings\u2026", "showSettings:", ","));
  out.push_back(Command::separator());
  out.push_back(item("Diagnostics\u2026", "showDiagnostics:"));
  out.push_back(Command::separator());
  out.push_back(item("Uninstall " + appName + "\u2026", "showUninstall:"));
  out.push_back(Command::separator());
  out.push_back(item("Hide " + appName, "hide:", "h"));
  auto quit = item("Quit " + appName, "terminate:", "q");
  quit.tooltip = "Quitting stops saving new sessions until " + appName + " starts again. Closing the window does not.";
  out.push_back(quit);
  return out;
}

// The find selectors are the strings MenuCommand compares; renaming one only here would make
// `isEnabled` answer true for it whatever the search text.
std::vector<Command> ShellMenu::edit() {
  return {item("Undo", "undo:", "z"),          item("Redo", "redo:", "z", true),
          Command::separator(),                item("Cut", "cut:", "x"),
          item("Copy", "copy:", "c"),          item("Paste", "paste:", "v"),
          item("Select All", "selectAll:", "a"), Command::separator(),
          item("Find\u2026", "performFind:", "f"), item("Find Next", "findNext:", "g"),
          item("Find Previous", "findPrevious:", "g", true)};
}

// The three zoom selectors are likewise matched by exact text in MenuCommand, including the final
// colon.
std::vector<Command> ShellMenu::view() {
  return {item("Reload", "reloadPage:", "r"),   Command::separator(), item("Actual Size", "actualSize:", "0"),
          item("Zoom In", "zoomIn:", "+"),      item("Zoom Out", "zoomOut:", "-"), Command::separator(),
          item("Open in Browser", "openInBrowser:")};
}

std::vector<Command> ShellMenu::history() {
  return {item("Back", "goBack:", "["), item("Forward", "goForward:", "]")};
}

// Titles and paths both derive from the surface's raw name, so atlas gives "Atlas" and "/atlas".
std::vector<Command> ShellMenu::primaryDestinations() {
  std::vector<Command> out;
  int position = 0;
  for (auto surface : kSurfaces) {
    std::string title(AppSurfaces::rawValue(surface));
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    // The counter is raised before use, so today gets key "1" and wiki, the eighth, gets "8". A
    // tenth surface would get the two-character key "10".
    auto c = item(title, "goToLocation:", std::to_string(++position));
    c.path = AppSurfaces::path(surface);
    out.push_back(std::move(c));
  }
  // The library's own page, where its backups, restores and exports are:
  // always in the menu, whatever the every-page setting.
  auto library = item("Library", "goToLocation:");
  // Set by hand because the library is not an AppSurface; it takes no number key.
  library.path = "/library";
  out.push_back(std::move(library));
  return out;
}

std::vector<Command> ShellMenu::everyPageDestinations() {
  std::vector<Command> out;
  for (const auto& page : kEveryPage) {
    auto c = item(page.label, "goToLocation:");
    c.path = page.path;
    // Marks the item as belonging to the optional part; the primary destinations are not marked.
    c.everyPage = true;
    out.push_back(std::move(c));
  }
  // Sorts by the shown title, not the path: "/worklanes" is placed as "Work in flight". The
  // comparison is by character code, so capitals come before small letters.
  std::ranges::sort(out, {}, &Command::title);
  return out;
}

// The separator stands between the two lists, and the number keys belong to the first list only.
std::vector<Command> ShellMenu::go() {
  auto out = primaryDestinations();
  out.push_back(Command::separator(true));
  auto rest = everyPageDestinations();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<Command> ShellMenu::window() {
  return {item("Close Window", "performClose:", "w"), item("Minimize", "performMiniaturize:", "m"),
          item("Maximize", "performZoom:"), Command::separator(), item("Raise Window", "arrangeInFront:")};
}

std::vector<Command> ShellMenu::help() { return {item("Save Diagnostics\u2026", "saveDiagnostics:")}; }

// The first menu takes the application's name as its title; the vector's order is the order of the
// bar.
std::vector<ShellMenu::Menu> ShellMenu::build(const std::string& appName,
                                              const std::optional<std::string>& updatesUnavailable) {
  return {{appName, application(appName, updatesUnavailable)},
          {"Edit", edit()},
          {"View", view()},
          {"History", history()},
          {"Go", go()},
          {"Window", window()},
          {"Help", help()}};
}

}  // namespace shell
