// The main window's menu bar from the menu's data: each action carries its
// selector and page path (and the every-page tag) as properties and sends
// them to one target. A menu about to show asks the target which of its
// actions are enabled, which carry a check mark and, for Go, which show; while no menu is open every
// action stays enabled, so its shortcut reaches the target, which checks
// again before it acts.
#pragma once
#include "menu/ShellMenu.hpp"

#include <QMenuBar>

#include <functional>
#include <optional>
#include <string>

class QAction;
class QMenu;

namespace shell::qt {

class QtMenuBar {
 public:
  struct Target {
    std::function<bool(const std::string& selector, const std::optional<std::string>& path)> validate;
    std::function<void(const std::string& selector, const std::optional<std::string>& path)> perform;
    // An item's check mark; none for an item that never carries one.
    std::function<std::optional<bool>(const std::string& selector, const std::optional<std::string>& path)> checked;
  };

  static constexpr const char* selectorProperty = "veskSelector";
  static constexpr const char* pathProperty = "veskPath";
  static constexpr const char* tagProperty = "veskTag";
  static constexpr const char* goMenuProperty = "veskGoMenu";

  // Fills `bar` with the menus.
  static void build(QMenuBar& bar, const std::vector<ShellMenu::Menu>& menus, Target target);
  // The shortcuts of a key: Ctrl (and Shift) with it; "+" also as "=".
  static QList<QKeySequence> shortcuts(const ShellMenu::Command& command);
  // Validation and, for Go, visibility, as when the menu is about to show.
  static void validate(QMenu& menu, const Target& target);
  static QAction* find(QMenuBar& bar, const QString& selector, const std::optional<QString>& path = std::nullopt);
  // Applies the Go menu's visibility rule to its items (and with it their
  // shortcuts, which a hidden item does not answer); nothing without a Go menu.
  static void refreshGo(QMenuBar& bar);
  static void applyGoVisibility(QMenu& go);
};

}  // namespace shell::qt
