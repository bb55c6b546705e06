/*
 * Shows a SemanticSettingsPane as a scrolling column of labels, a limit field and buttons. A click
 * calls the pane, the pane answers with a SemanticPaneView, and draw copies that view onto the
 * widgets, so what the window shows is decided in the pane. The constructor makes the widgets
 * before the pane because the pane is given draw as its callback. A host may lift the column out
 * with takeContent; the members still point at the same widgets, and the pane goes on drawing into
 * them.
 */
#include "qt/semantic/SemanticSettingsWindowController.hpp"

#include "qt/settings/ProviderSettingsWindowController.hpp"
#include "qt/settings/SettingsPanes.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace shell::qt {

namespace {

// Plain text keeps wording that looks like markup from being rendered as such. `wrap` is false for
// a caption that shares a row with a field, where a wrapping label would claim width.
QLabel* label(const QString& text, double points, bool wrap = true) {
  QLabel* l = wrap ? new WrappingLabel(text, 520) : new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  QFont font = l->font();
  font.setPointSizeF(points);
  l->setFont(font);
  return l;
}

void paint(QLabel* l, PaneTone tone) { SettingsPanes::paint(l, tone); }

}  // namespace

std::unique_ptr<SemanticActionRunner> SemanticSettingsWindowController::liveRunner(SemanticSettingsModel::Send send) {
  return std::make_unique<SemanticActionRunner>(std::make_unique<SemanticSettingsModel>(std::move(send)));
}

SemanticSettingsWindowController::SemanticSettingsWindowController(std::unique_ptr<SemanticActionRunner> runner,
                                                                   std::function<void()> openLogs, QWidget* parent)
    : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Semantic search"));
  resize(560, 660);
  // Centres the window in the area the desktop leaves free; with no primary screen the position
  // stays as it was. For a free area of 1920 by 1080 at the origin, the 560 by 660 frame lands at
  // (680, 210).
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  auto* explanation = label(QStringLiteral("Semantic search needs search data for each record. Turning it on sends the "
                                           "text of each eligible record to OpenAI under your key. Full-text search "
                                           "stays on this computer and needs none of this."),
                            11);
  paint(explanation, PaneTone::secondary);
  headline_ = label(QString(), 20);
  QFont big = headline_->font();
  big.setWeight(QFont::DemiBold);
  headline_->setFont(big);
  ready_ = label(QString(), 12);
  terms_ = label(QString(), 11);
  paint(terms_, PaneTone::secondary);
  state_ = label(QStringLiteral("checking\u2026"), 12);
  refresh_ = label(QString(), 11);
  paint(refresh_, PaneTone::secondary);
  result_ = label(QString(), 12);
  progress_ = label(QStringLiteral("Progress: \u2014"), 12);
  capField_ = new QLineEdit;
  capField_->setFixedWidth(80);
  capField_->setPlaceholderText(QStringLiteral("5"));

  using B = SemanticPaneView;
  // The titles are matched to SemanticPaneView::Button by position, so both must keep the same
  // order. A button added to the enum without a title here still compiles, since the array pads
  // with null, and comes out blank.
  const std::array<const char*, B::buttonCount> titles = {
      "Estimate cost", "Turn on", "Run now", "Pause", "Retry failed rows", "Check again", "Turn off", "Refresh",
      "Open logs"};
  for (int i = 0; i < B::buttonCount; ++i) buttons_[i] = new QPushButton(QString::fromUtf8(titles[i]));
  // The actions read `pane_` when clicked, not when connected, which is why they can be wired
  // before the pane is made further down.
  auto on = [this](SemanticPaneView::Button which, std::function<void()> action) {
    connect(buttons_[which], &QPushButton::clicked, this, std::move(action));
  };
  on(B::estimate, [this] { pane_->estimate(); });
  // The text goes to the pane as typed, with no parsing here. The placeholder 5 is not text: a
  // field that still shows it passes an empty string.
  on(B::turnOn, [this] { pane_->confirm(capField_->text().toStdString()); });
  on(B::runNow, [this] { pane_->runNow(); });
  on(B::pause, [this] { pane_->pauseOrResume(); });
  on(B::retry, [this] { pane_->retry(); });
  on(B::checkAgain, [this] { pane_->checkAgain(); });
  on(B::turnOff, [this] { pane_->turnOff(); });
  on(B::refresh, [this] { pane_->refresh(); });
  on(B::openLogs, [this] { pane_->openLogs(); });

  auto* column = new QWidget;
  auto* v = new QVBoxLayout(column);
  v->setSpacing(10);
  v->setContentsMargins(20, 18, 20, 18);  // insets top 18, left 20, bottom 18, right 20
  v->setAlignment(Qt::AlignTop);
  v->addWidget(explanation);
  v->addWidget(headline_);
  v->addWidget(ready_);
  v->addWidget(terms_);
  v->addLayout(SettingsPanes::buttonRow({label(QStringLiteral("Monthly limit, US$ (renews on the 1st, UTC):"), 12, false), capField_}));
  v->addLayout(SettingsPanes::buttonRow({buttons_[B::estimate], buttons_[B::turnOn], buttons_[B::turnOff], buttons_[B::refresh],
                          buttons_[B::openLogs]}));
  v->addWidget(state_);
  v->addWidget(progress_);
  v->addLayout(SettingsPanes::buttonRow({buttons_[B::runNow], buttons_[B::pause], buttons_[B::retry], buttons_[B::checkAgain]}));
  v->addWidget(result_);
  v->addWidget(refresh_);
  auto* scroll = new QScrollArea;
  scroll->setWidget(column);
  // The column follows the viewport's width, so with the horizontal bar off, long lines wrap again
  // instead of being cut at the side.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setCentralWidget(scroll);

  SemanticSettingsPane::Ports ports;
  ports.windowVisible = [this] { return isVisible(); };
  ports.openLogs = std::move(openLogs);
  pane_ = SemanticSettingsPane::make(std::move(runner), std::move(ports),
                                     [this](const SemanticPaneView& view) { draw(view); });
}

// Ownership of the column passes to the caller, and a blank widget takes its place, so a second
// call returns that blank. The column has to stay alive as long as the pane can draw, because draw
// uses plain pointers into it.
QWidget* SemanticSettingsWindowController::takeContent() {
  QWidget* content = takeCentralWidget();
  setCentralWidget(new QWidget);
  return content;
}

// The key window may outlive this one, hence the guarded pointer. Assigning replaces whatever
// handler `onKeyChanged` held before, so one follower is served at a time.
void SemanticSettingsWindowController::follow(ProviderSettingsWindowController& keys) {
  keys.onKeyChanged = [self = QPointer(this)] {
    if (self) self->pane_->keyChanged();
  };
}

// The windowVisible port answers for this QMainWindow only, not for a column placed in another
// window, so the host's word is passed on before refreshing starts.
void SemanticSettingsWindowController::paneDidShow() {
  pane_->setPaneShowing(true);
  pane_->startRefreshing();
}

void SemanticSettingsWindowController::paneDidHide() { pane_->paneDidHide(); }

void SemanticSettingsWindowController::closeEvent(QCloseEvent* event) {
  pane_->windowWillClose();
  QMainWindow::closeEvent(event);
}

void SemanticSettingsWindowController::draw(const SemanticPaneView& view) {
  // A line with nothing to say takes no room: an empty label would still
  // take the column's spacing above and below it.
  auto set = [](QLabel* label, const std::string& text) {
    label->setText(QString::fromStdString(text));
    label->setVisible(!text.empty());
  };
  set(headline_, view.headline);
  set(ready_, view.readyLine);
  set(terms_, view.terms);
  set(state_, view.state.text);
  paint(state_, view.state.tone);
  set(progress_, view.progress);
  set(result_, view.result.text);
  paint(result_, view.result.tone);
  set(refresh_, view.refreshNote);
  for (int i = 0; i < SemanticPaneView::buttonCount; ++i) {
    buttons_[i]->setEnabled(view.buttons[i].enabled);
    buttons_[i]->setVisible(view.buttons[i].visible);
  }
  buttons_[SemanticPaneView::pause]->setText(QString::fromStdString(view.pauseTitle));
  // The field is written only when the view carries a replacement, so the regular refreshes leave
  // a half-typed limit alone.
  if (view.capReplacement) capField_->setText(QString::fromStdString(*view.capReplacement));
}

}  // namespace shell::qt
