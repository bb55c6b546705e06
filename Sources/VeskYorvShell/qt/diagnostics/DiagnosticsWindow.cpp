/*
 * Shows a text report, a keyring test and a switch for the background item. What it shows comes
 * through the callbacks in sources_, and decisions about the switch come from controller_. Present
 * and Re-check read everything anew, while redraw updates an open window with an item the caller
 * already has. All switch updates end in showSwitch. The keyring test alone leaves the main
 * thread, and its result is posted back.
 */
#include "qt/diagnostics/DiagnosticsWindow.hpp"
#include "qt/window/WindowPlacement.hpp"
#include "qt/window/WindowPlaces.hpp"

#include "queues/GlobalQueue.hpp"
#include "queues/MainQueue.hpp"
#include "product/ProductName.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>

namespace shell::qt {

namespace {

QString shown(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The window keeps its own share of the client. controller_ is built from client_ because the
// parameter has been moved from by then.
DiagnosticsWindow::DiagnosticsWindow(std::shared_ptr<HelperClient> client, Sources sources, QWidget* parent)
    : QWidget(parent, Qt::Window),
      client_(std::move(client)),
      controller_(*client_),
      sources_(std::move(sources)),
      text_(new QPlainTextEdit(this)),
      keyring_(new QLabel(shown(DiagnosticsController::untestedLabel), this)),
      switch_(new QCheckBox(QStringLiteral("Background item"), this)),
      switchNote_(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Diagnostics"));
  resize(720, 460);
  // Applied after the default size, so 720 × 460 holds only until a geometry has been saved.
  if (const auto saved = windowPlaces().value(QString::fromLatin1(geometryKey)).toByteArray(); !saved.isEmpty())
    restoreGeometry(saved);

  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(12);
  text_->setReadOnly(true);
  text_->setFont(mono);
  text_->document()->setDocumentMargin(12);
  QFont small = mono;
  small.setPointSize(11);
  keyring_->setFont(small);
  keyring_->setForegroundRole(QPalette::PlaceholderText);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(text_, 1);
  auto* label = new QHBoxLayout;
  label->setContentsMargins(12, 6, 12, 0);
  label->addWidget(keyring_);
  column->addLayout(label);
  auto* buttons = new QVBoxLayout;
  buttons->setContentsMargins(12, 8, 12, 8);
  buttons->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->addWidget(switch_);
  switchNote_->setWordWrap(true);
  switchNote_->setForegroundRole(QPalette::PlaceholderText);
  switchNote_->hide();
  first->addWidget(switchNote_, 1);
  first->addStretch(0);
  roundTrip_ = new QPushButton(shown("Keyring round-trip"), this);
  first->addWidget(roundTrip_);
  auto* second = new QHBoxLayout;
  second->addStretch(1);
  auto* logs = new QPushButton(QStringLiteral("Open logs"), this);
  auto* copy = new QPushButton(QStringLiteral("Copy diagnostics"), this);
  auto* recheck = new QPushButton(QStringLiteral("Re-check"), this);
  second->addWidget(logs);
  second->addWidget(copy);
  second->addWidget(recheck);
  buttons->addLayout(first);
  buttons->addLayout(second);
  column->addLayout(buttons);

  connect(recheck, &QPushButton::clicked, this, [this] { refresh(); });
  connect(copy, &QPushButton::clicked, this, [this] {
    // Asks for the raw report at the click, so the copied text can be newer than the text on
    // display.
    if (sources_.rawReport) QApplication::clipboard()->setText(QString::fromStdString(sources_.rawReport()));
  });
  connect(logs, &QPushButton::clicked, this, [this] {
    if (sources_.revealLogs) sources_.revealLogs();
  });
  connect(roundTrip_, &QPushButton::clicked, this, [this] { runRoundTrip(); });
  // toggled fires on every change of the box, from code as well as from a click, which is why
  // showSwitch blocks it.
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    auto toggle = controller_.toggleBackgroundItem(on);
    if (!toggle) return;
    if (toggle->refusal) {
      QMessageBox box(QMessageBox::Warning, windowTitle(), shown(toggle->refusal->message), QMessageBox::Ok, this);
      box.setInformativeText(shown(toggle->refusal->informative));
      box.exec();
    }
    // Runs after a refusal too, once its message is dismissed, so the box ends on the state the
    // controller answers rather than the one clicked.
    showSwitch(toggle->shown);
  });
}

void DiagnosticsWindow::runRoundTrip() {
  roundTrip_->setEnabled(false);
  // The button stays off until the trip ends, so only this trip's timer can
  // find it off.
  QTimer::singleShot(static_cast<int>(DiagnosticsController::waitingAfter * 1000), this, [this] {
    if (!roundTrip_->isEnabled()) keyring_->setText(shown(DiagnosticsController::waitingLabel));
  });
  // The worker touches no widget: it builds a controller of its own, and the captured client stays
  // alive even if the window is destroyed meanwhile.
  GlobalQueue::userInitiated()->post([client = client_, window = QPointer<DiagnosticsWindow>(this)] {
    const std::string label = DiagnosticsController(*client).runKeychainRoundTrip();
    MainQueue::post([window, label] {
      // Checked on the main queue, because the window may have gone while the test ran.
      if (!window) return;
      window->keyring_->setText(QString::fromStdString(label));
      window->roundTrip_->setEnabled(true);
    });
  });
}

void DiagnosticsWindow::reflect(yorv::YorvBackgroundItem item) {
  controller_.reflect(item, [this](const DiagnosticsController::Switch& shownSwitch) { showSwitch(shownSwitch); });
}

void DiagnosticsWindow::showSwitch(const DiagnosticsController::Switch& shownSwitch) {
  // Without the blocker, setChecked would emit toggled and send a state that is merely being
  // displayed to the controller as a request to change it.
  QSignalBlocker block(switch_);
  switch_->setChecked(shownSwitch.on);
  switch_->setText(shown(shownSwitch.title));
  switch_->setEnabled(shownSwitch.enabled);
  switchNote_->setText(QString::fromStdString(shownSwitch.note));
  switchNote_->setVisible(!shownSwitch.note.empty());
}

void DiagnosticsWindow::refresh() {
  // A missing managerRuns callback counts as a running manager. The controller is told before
  // reflect hands it the item.
  controller_.setManagerRuns(!sources_.managerRuns || sources_.managerRuns());
  if (sources_.report) text_->setPlainText(QString::fromStdString(sources_.report()));
  // Without a source for the item the switch is still updated, from unknown.
  reflect(sources_.backgroundItem ? sources_.backgroundItem() : yorv::YorvBackgroundItem::unknown);
}

void DiagnosticsWindow::present(QWidget* owner) {
  refresh();
  showOver(*this, owner);
}

void DiagnosticsWindow::redraw(yorv::YorvBackgroundItem item) {
  // A hidden window can skip the work because present refreshes before showing it.
  if (!isVisible()) return;
  if (sources_.report) text_->setPlainText(QString::fromStdString(sources_.report()));
  reflect(item);
}

void DiagnosticsWindow::closeEvent(QCloseEvent* event) {
  // Closing only hides the window, so its widgets and controller remain for the next present. The
  // geometry is saved here, and the ignored event keeps Qt from carrying out the close itself.
  windowPlaces().setValue(QString::fromLatin1(geometryKey), saveGeometry());
  hide();
  event->ignore();
}

}  // namespace shell::qt
