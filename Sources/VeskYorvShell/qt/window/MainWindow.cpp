#include "qt/window/MainWindow.hpp"

#include "app/ProductName.hpp"
#include "qt/window/FindBar.hpp"

#include "YorvNames.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

namespace shell::qt {

namespace {

const QColor background(7, 9, 13);

// The window's place is a preference of this user's desktop, kept with the
// other settings files (~/.config/<bundle id>/window.ini), not in the app home.
QSettings settings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QString::fromLatin1(yorv::YorvNames::productBundleID),
                   QStringLiteral("window"));
}

}  // namespace

MainWindow::MainWindow(QWidget* view, QWidget* parent)
    : QMainWindow(parent), view_(view), findBar_(new FindBar) {
  setWindowTitle(QString::fromStdString(ProductName::visible()));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, background);
  setPalette(palette);
  setAutoFillBackground(true);

  auto* content = new QWidget(this);
  content->setAutoFillBackground(true);
  content->setPalette(palette);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  findBar_->setParent(content);
  findBar_->setFixedHeight(0);
  findBar_->hide();
  column->addWidget(findBar_);
  view_->setParent(content);
  column->addWidget(view_, 1);
  setCentralWidget(content);
  findBar_->onClose = [this] { hideFindBar(); };
  restorePlace();
}

void MainWindow::restorePlace() {
  auto store = settings();
  const QByteArray saved = store.value(QString::fromLatin1(geometryKey)).toByteArray();
  if (!saved.isEmpty() && restoreGeometry(saved)) return;
  resize(contentWidth, contentHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(contentWidth / 2, contentHeight / 2));
  }
}

void MainWindow::savePlace() const {
  auto store = settings();
  store.setValue(QString::fromLatin1(geometryKey), saveGeometry());
}

void MainWindow::showFindBar() {
  findBar_->setFixedHeight(findBarHeight);
  findBar_->show();
  findBar_->field()->setFocus();
  findBar_->field()->selectAll();
}

void MainWindow::hideFindBar() {
  findBar_->hide();
  findBar_->setFixedHeight(0);
  view_->setFocus();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  savePlace();
  hide();
  event->ignore();
  if (onClosed) onClosed();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && onActivated) onActivated();
}

}  // namespace shell::qt
