/*
 * Turns menu data into Qt menus and routes their actions to a target by selector name and optional
 * path. Each action carries its selector, path and tag as properties, and the later steps read
 * only those, not the data. The state is refreshed when a menu opens, and the target is asked
 * again when an action fires, because a shortcut can fire without the menu being opened.
 * Visibility in the Go menu follows a shared rule, applied on building, on opening and through
 * refreshGo().
 */
#include "qt/menu/QtMenuBar.hpp"

#include "menu/GoMenuVisibility.hpp"

#include <QAction>
#include <QMenu>

namespace shell::qt {

namespace {

// No property gives nullopt, which is distinct from a path that is present but empty.
std::optional<std::string> pathOf(const QAction& action) {
  const auto path = action.property(QtMenuBar::pathProperty);
  if (!path.isValid()) return std::nullopt;
  return path.toString().toStdString();
}

}  // namespace

// A key "r" with shift gives Ctrl+Shift+R; "+" gives both Ctrl++ and Ctrl+=; an empty key gives no
// shortcut.
QList<QKeySequence> QtMenuBar::shortcuts(const ShellMenu::Command& command) {
  if (command.key.empty()) return {};
  const QString prefix = command.shift ? QStringLiteral("Ctrl+Shift+") : QStringLiteral("Ctrl+");
  const QString key = QString::fromStdString(command.key).toUpper();
  QList<QKeySequence> out{QKeySequence(prefix + key)};
  // Zoom In sits on the same key as "=" on most keyboards.
  if (command.key == "+") out.append(QKeySequence(prefix + QStringLiteral("=")));
  return out;
}

void QtMenuBar::validate(QMenu& menu, const Target& target) {
  for (auto* action : menu.actions()) {
    const auto selector = action->property(selectorProperty);
    const auto tag = action->property(tagProperty).toInt();
    const auto path = pathOf(*action);
    if (action->isSeparator() || !selector.isValid()) {
      // Separators have no selector, so the tag alone decides whether the rule is asked. Where the
      // rule has no answer, the visibility stays as it is.
      if (tag == ShellMenu::everyPageTag)
        if (auto hidden = GoMenuVisibility::shared().hidden({path, true})) action->setVisible(!*hidden);
      continue;
    }
    const auto name = selector.toString().toStdString();
    if (name == "goToLocation:")
      if (auto hidden = GoMenuVisibility::shared().hidden({path, tag == ShellMenu::everyPageTag}))
        action->setVisible(!*hidden);
    // An empty selector is disabled whatever the target says; without a validate function, any
    // named one is enabled.
    action->setEnabled(!name.empty() && (!target.validate || target.validate(name, path)));
    if (action->isCheckable() && target.checked) action->setChecked(target.checked(name, path).value_or(false));
  }
}

// The handlers hold copies of the target, so whatever its functions refer to must outlive the
// menus. Building again on the same bar adds the menus a second time.
void QtMenuBar::build(QMenuBar& bar, const std::vector<ShellMenu::Menu>& menus, Target target) {
  for (const auto& data : menus) {
    auto* menu = bar.addMenu(QString::fromStdString(data.title));
    if (data.title == "Go") menu->menuAction()->setProperty(goMenuProperty, true);
    menu->setToolTipsVisible(true);
    for (const auto& command : data.commands) {
      // No selector means a separator; an empty one still makes a titled item, which gets no
      // handler.
      if (!command.selector) {
        auto* separator = menu->addSeparator();
        if (command.everyPage) separator->setProperty(tagProperty, ShellMenu::everyPageTag);
        continue;
      }
      auto* action = menu->addAction(QString::fromStdString(command.title));
      action->setProperty(selectorProperty, QString::fromStdString(*command.selector));
      if (command.path) action->setProperty(pathProperty, QString::fromStdString(*command.path));
      if (command.everyPage) action->setProperty(tagProperty, ShellMenu::everyPageTag);
      if (command.tooltip) action->setToolTip(QString::fromStdString(*command.tooltip));
      action->setShortcuts(shortcuts(command));
      action->setEnabled(command.enabled);
      // Only a command the target gives a mark for here becomes checkable; validate() later
      // updates just those.
      if (target.checked)
        if (const auto mark = target.checked(*command.selector, command.path)) {
          action->setCheckable(true);
          action->setChecked(*mark);
        }
      if (!command.enabled || command.selector->empty()) continue;
      QObject::connect(action, &QAction::triggered, menu, [target, selector = *command.selector, path = command.path] {
        if (target.validate && !target.validate(selector, path)) return;
        if (target.perform) target.perform(selector, path);
      });
    }
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, target] { validate(*menu, target); });
    // Closed again: shortcuts must reach the target, which validates itself.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] {
      for (auto* action : menu->actions()) {
        const auto selector = action->property(selectorProperty);
        if (selector.isValid() && !selector.toString().isEmpty()) action->setEnabled(true);
      }
    });
    // The rule applies at once, before the menu is first opened.
    if (data.title == "Go") applyGoVisibility(*menu);
  }
}

void QtMenuBar::applyGoVisibility(QMenu& go) {
  for (auto* action : go.actions()) {
    const auto tag = action->property(tagProperty).toInt();
    if (auto hidden = GoMenuVisibility::shared().hidden({pathOf(*action), tag == ShellMenu::everyPageTag}))
      action->setVisible(!*hidden);
  }
}

void QtMenuBar::refreshGo(QMenuBar& bar) {
  for (auto* top : bar.actions())
    if (top->menu() && top->property(goMenuProperty).toBool()) applyGoVisibility(*top->menu());
}

// Without a path, the first action with the selector matches, whatever its path. Only the menus
// directly on the bar are searched, and null means no match.
QAction* QtMenuBar::find(QMenuBar& bar, const QString& selector, const std::optional<QString>& path) {
  for (auto* top : bar.actions()) {
    if (!top->menu()) continue;
    for (auto* action : top->menu()->actions())
      if (action->property(selectorProperty).toString() == selector &&
          (!path || action->property(pathProperty).toString() == *path))
        return action;
  }
  return nullptr;
}

}  // namespace shell::qt
