/*
 * Runs a window that shows one tab's view at a time inside a scroll area, with a toolbar for
 * switching. Toolbar clicks, present and select all go to core_, which acts on the window through
 * the private SettingsWindowView overrides. A tab's view has to be built before it is installed,
 * because install looks it up in views_. Views swapped out stay children of container_, so they
 * keep their state until they are shown again.
 */
#include "qt/settings/SettingsWindowController.hpp"
#include "qt/window/WindowPlacement.hpp"

#include "qt/settings/SettingsPanes.hpp"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QCoreApplication>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace shell::qt {

SettingsWindowController::SettingsWindowController(std::map<SettingsTab, SettingsPane> panes, QWidget* parent)
    : QMainWindow(parent), panes_(std::move(panes)) {
  std::map<SettingsTab, SettingsPaneHooks> hooks;
  // The core gets copies of the two callbacks; panes_ stays whole because build still needs make
  // from it.
  for (const auto& [tab, pane] : panes_) hooks[tab] = {pane.didShow, pane.didHide};
  core_ = std::make_unique<SettingsWindow>(static_cast<SettingsWindowView&>(*this), std::move(hooks));

  setWindowTitle(QStringLiteral("Settings"));
  container_ = new QWidget;
  containerLayout_ = new QVBoxLayout(container_);
  containerLayout_->setContentsMargins(0, 0, 0, 0);
  // A tab taller than the window scrolls, rather than squeezing its wrapped
  // notes below the height of their lines.
  auto* scroll = scroll_ = new QScrollArea(this);
  scroll->setWidget(container_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setCentralWidget(scroll);
  resize(680, 620);
  setMinimumSize(640, 460);

  toolbar_ = new QToolBar(QStringLiteral("net.ombrel.vesk.settings"), this);
  toolbar_->setObjectName(QStringLiteral("net.ombrel.vesk.settings"));
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
  group_ = new QActionGroup(this);
  group_->setExclusive(true);
  for (auto tab : kSettingsTabs) {
    const QString name = QString::fromUtf8(std::string(label(tab)).c_str());
    auto* action = new QAction(QIcon::fromTheme(QString::fromUtf8(std::string(iconName(tab)).c_str())), name, group_);
    // selectToolbarItem finds the action by this name, so it must be the same identifier the click
    // passes to the core.
    action->setObjectName(QString::fromStdString(identifier(tab)));
    action->setToolTip(name);
    action->setCheckable(true);
    const std::string id = identifier(tab);
    // A click emits triggered but setChecked does not, so selectToolbarItem can tick an action
    // without calling choose again.
    connect(action, &QAction::triggered, this, [this, id] { core_->choose(id); });
    toolbar_->addAction(action);
  }
  addToolBar(Qt::TopToolBarArea, toolbar_);

  // Centres on the area the desktop leaves free: with 1920 by 1080 at the origin, a 680 by 620
  // window lands at 620, 230.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  created_ = true;
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::present(std::optional<SettingsTab> tab) { core_->present(tab); }

void SettingsWindowController::select(SettingsTab tab) { core_->select(tab); }

// The core hears of the close while the window is still visible, since Qt hides it only after this
// event is accepted.
void SettingsWindowController::closeEvent(QCloseEvent* event) {
  core_->windowWillClose();
  event->accept();  // hides; the window and its views stay
}

void SettingsWindowController::showWindow() { showOver(*this, owner_); }

bool SettingsWindowController::isOnScreen() const { return created_ && isVisible(); }

// A tab with no entry, an empty make or a null result gets the missing-pane note, so views_ never
// holds null. The view is hidden until install puts it in the layout.
void SettingsWindowController::build(SettingsTab tab) {
  auto pane = panes_.find(tab);
  QWidget* view = pane != panes_.end() && pane->second.make ? pane->second.make() : nullptr;
  if (!view) view = SettingsPanes::note(QString::fromUtf8(SettingsWindow::missingPane));
  view->setParent(container_);
  view->hide();
  views_[tab] = view;
}

// Taking a view out of the layout neither hides nor deletes it, hence the separate hide. at()
// throws for a tab that was not built.
void SettingsWindowController::install(SettingsTab tab) {
  for (auto& [other, view] : views_) {
    if (other == tab) continue;
    containerLayout_->removeWidget(view);
    view->hide();
  }
  QWidget* view = views_.at(tab);
  containerLayout_->addWidget(view);
  view->show();
}

void SettingsWindowController::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void SettingsWindowController::selectToolbarItem(const std::string& id) {
  for (auto* action : group_->actions())
    if (action->objectName().toStdString() == id) action->setChecked(true);
}

// Call this once the tab is in place; an unknown name does nothing. The delayed focus is dropped
// if the widget is destroyed first.
void SettingsWindowController::reveal(const QString& objectName) {
  auto* widget = container_->findChild<QWidget*>(objectName);
  if (!widget) return;
  // The tab may have been put in place just now: where the widget lies is
  // known once its layout has run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  scroll_->ensureWidgetVisible(widget);
  widget->setFocus(Qt::OtherFocusReason);
  // The window coming forward gives the focus to what it had before: the
  // widget takes it again once that is done.
  QTimer::singleShot(0, widget, [widget] { widget->setFocus(Qt::OtherFocusReason); });
}

}  // namespace shell::qt
