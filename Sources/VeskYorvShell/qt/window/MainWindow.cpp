/*
 * Stacks the find bar, the sign-in line and the page view in one dark column, and reports closing,
 * activation and appearing through callbacks that may be unset. The window's place goes round in a
 * circle: `closeEvent` saves the geometry and the constructor reads it back through
 * `restorePlace`, fitted to the primary screen. Closing only hides the window, so the same object
 * can be shown again with its contents intact. Done and Escape in the find bar come back through
 * `onClose` to `hideFindBar`.
 */
#include "qt/window/MainWindow.hpp"

#include "product/ProductName.hpp"
#include "qt/window/FindBar.hpp"
#include "qt/window/WindowPlaces.hpp"


#include <QCloseEvent>
#include <QShowEvent>
#include <QWindowStateChangeEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace shell::qt {

namespace {

const QColor background(7, 9, 13);

constexpr const char* copySignInLinkTitle = "Copy Sign-In Link";

// The content's dark palette, every background with its own foreground: the
// find bar sits on it, whatever the desktop's theme. The menu bar is not
// part of it and follows the desktop.
QPalette contentPalette(QPalette palette) {
  const QColor text(230, 233, 239), muted(150, 156, 168), field(22, 26, 34), button(34, 39, 49);
  // Inactive gets the same colours as Active, so the content looks the same when the window loses
  // the focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Window, background);
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Base, field);
    palette.setColor(group, QPalette::AlternateBase, button);
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::Button, button);
    palette.setColor(group, QPalette::ButtonText, text);
    palette.setColor(group, QPalette::PlaceholderText, muted);
    palette.setColor(group, QPalette::ToolTipBase, field);
    palette.setColor(group, QPalette::ToolTipText, text);
  }
  palette.setColor(QPalette::Disabled, QPalette::Window, background);
  palette.setColor(QPalette::Disabled, QPalette::Base, field);
  palette.setColor(QPalette::Disabled, QPalette::Button, button);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
    palette.setColor(QPalette::Disabled, role, muted);
  return palette;
}

}  // namespace

// Qualified, because plain `background` in here would name this function itself.
QColor MainWindow::background() { return shell::qt::background; }

MainWindow::MainWindow(QWidget* view, QWidget* parent)
    : QMainWindow(parent), view_(view), findBar_(new FindBar) {
  setWindowTitle(QString::fromStdString(ProductName::visible()));
  auto* content = new QWidget(this);
  // A plain child widget does not paint its palette's background unless told to; the children
  // inherit the palette set next.
  content->setAutoFillBackground(true);
  content->setPalette(contentPalette(content->palette()));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  findBar_->setParent(content);
  findBar_->setFixedHeight(0);
  findBar_->hide();
  column->addWidget(findBar_);
  signInLine_ = new QWidget(content);
  auto* line = new QHBoxLayout(signInLine_);
  line->setContentsMargins(12, 6, 12, 6);
  line->setSpacing(8);
  auto* text = new QLabel(QString::fromStdString(
                              "Your browser is signing in to " + ProductName::visible() +
                              ". If it shows an error, copy the sign-in link and paste it into its address bar. "
                              "The link works once."),
                          signInLine_);
  text->setWordWrap(true);
  copySignInLink_ = new QPushButton(QString::fromUtf8(copySignInLinkTitle), signInLine_);
  line->addWidget(text, 1);
  line->addWidget(copySignInLink_);
  QObject::connect(copySignInLink_, &QPushButton::clicked, this, [this] {
    if (onCopySignInLink) onCopySignInLink();
  });
  signInLine_->hide();
  column->addWidget(signInLine_);
  view_->setParent(content);
  column->addWidget(view_, 1);
  setCentralWidget(content);
  // Setting `onClose` anew from outside replaces this, and Done would then no longer hide the bar.
  findBar_->onClose = [this] { hideFindBar(); };
  restorePlace();
}

void MainWindow::restorePlace() {
  auto store = windowPlaces();
  const QByteArray saved = store.value(QString::fromLatin1(geometryKey)).toByteArray();
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Nothing saved, or data Qt rejects, falls through to the first-time placement below.
  if (!saved.isEmpty() && restoreGeometry(saved)) {
    // A place saved on a larger screen, or at a smaller scale, is fitted in.
    if (screen) {
      const QRect area = screen->availableGeometry();
      // A top-left corner outside the free area is enough to recentre a window that would fit.
      // With a free area of 1366 × 728 at 0,0, a saved 1600 × 900 becomes 1366 × 688 and moves to
      // 0,0. The resize must come first: the move reads the new width and height.
      if (width() > area.width() || height() + titleBarAllowance > area.height() ||
          !area.contains(frameGeometry().topLeft())) {
        resize(std::min(width(), area.width()), std::min(height(), area.height() - titleBarAllowance));
        move(area.left() + (area.width() - width()) / 2,
             area.top() + (area.height() - height() - titleBarAllowance) / 2);
      }
    }
    return;
  }
  QSize size(contentWidth, contentHeight);
  if (screen) {
    // The window and its title bar fit the screen's free area at any scale.
    const QRect area = screen->availableGeometry();
    // On a free area of 1920 × 1040 the size stays 1180 × 800, placed 370 from the left and 100
    // from the top; on 1280 × 680 the height drops to 640 and the top offset is 0.
    size = size.boundedTo(QSize(area.width(), area.height() - titleBarAllowance));
    resize(size);
    move(area.left() + (area.width() - size.width()) / 2,
         area.top() + (area.height() - size.height() - titleBarAllowance) / 2);
    return;
  }
  resize(size);
}

void MainWindow::savePlace() const {
  auto store = windowPlaces();
  store.setValue(QString::fromLatin1(geometryKey), saveGeometry());
}

void MainWindow::showFindBar() {
  // As tall as its field and buttons need at the font in use, never less.
  findBar_->setFixedHeight(std::max(findBarHeight, findBar_->sizeHint().height()));
  findBar_->show();
  findBar_->field()->setFocus();
  findBar_->field()->selectAll();
}

void MainWindow::showSignInLine(bool shown) {
  // Each showing starts with the original title, even if the line is already visible; hiding
  // leaves "Copied" in place.
  if (shown) copySignInLink_->setText(QString::fromUtf8(copySignInLinkTitle));
  signInLine_->setVisible(shown);
}

void MainWindow::signInLinkCopied() { copySignInLink_->setText(QStringLiteral("Copied")); }

void MainWindow::hideFindBar() {
  findBar_->hide();
  findBar_->setFixedHeight(0);
  // The count label is emptied by the bar's own `done`, so a direct call here leaves the last
  // outcome in it.
  view_->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The place is saved while the window is still on the screen. Ignoring the event stops Qt from
  // carrying out the close, so hiding is done by hand, and `onClosed` runs last, with the window
  // already hidden.
  savePlace();
  hide();
  event->ignore();
  if (onClosed) onClosed();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // This event comes for losing activation too, hence the check that the window is now active.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && onActivated) onActivated();
  // Only leaving the minimized state counts: going from normal to maximized is not reported, nor
  // is a change while the window is hidden.
  if (event->type() == QEvent::WindowStateChange && onShown &&
      (static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized) && onScreen())
    onShown();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window shown minimized is not reported here but by `changeEvent`, once it is restored.
  if (onShown && onScreen()) onShown();
}

}  // namespace shell::qt
