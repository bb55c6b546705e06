/*
 * Builds the Integrations pane as one scrolling column of widgets and keeps it in step with a
 * presenter. Building creates the controls and stores pointers to them; draw() then writes a whole
 * view state into them, once from the constructor and again whenever the presenter sends a view.
 * Clicks go the other way, into the presenter, and their outcome comes back through draw(). So the
 * rows must exist before the presenter is made, and the widgets must live as long as draw() can
 * run.
 */
#include "qt/integrations/MCPSettingsWindowController.hpp"

#include "YorvCopy.hpp"
#include "log/AppLog.hpp"
#include "qt/reveal/QtFileManager.hpp"
#include "qt/settings/SettingsPanes.hpp"
#include "qt/web/QtStatusWindow.hpp"
#include "qt/window/QtDialogs.hpp"
#include "desktop/workspace/DesktopHandoffs.hpp"

#include <QAbstractItemView>
#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace shell::qt {

using yorv::YorvMCPClient;
using Action = ConnectionRowPlan::Action;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Width 0 means no cap, and the label is then a plain QLabel even when it wraps. The plain text
// format keeps a "<" in a path or message from being read as markup.
QLabel* label(const QString& text, double points, bool mono = false, int width = 560, bool wrap = true) {
  QLabel* l = wrap && width > 0 ? new WrappingLabel(text, width) : new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  if (width > 0) l->setMaximumWidth(width);
  QFont font = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : l->font();
  font.setPointSizeF(points);
  l->setFont(font);
  return l;
}

void paint(QLabel* l, PaneTone tone) { SettingsPanes::paint(l, tone); }

QLabel* secondary(QLabel* l) {
  paint(l, PaneTone::secondary);
  return l;
}

// Text and tone change together, so a new sentence never keeps the tone of the one before it.
void showText(QLabel* l, const PaneText& text) {
  l->setText(q(text.text));
  paint(l, text.tone);
}

QLabel* title(const QString& text) {
  auto* l = label(text, 13, false, 0, false);
  QFont font = l->font();
  font.setBold(true);
  l->setFont(font);
  return l;
}

// A button that carries its client's tag and hands it back.
QPushButton* tagged(const QString& title, int tag, QObject* owner, std::function<void(int)> action) {
  auto* b = new QPushButton(title);
  b->setProperty("clientTag", tag);
  // The owner is the connection's context: the handler goes when the owner does, even if the
  // button has moved to another window by then.
  QObject::connect(b, &QPushButton::clicked, owner, [b, action = std::move(action)] {
    action(b->property("clientTag").toInt());
  });
  return b;
}

int tagOf(YorvMCPClient client) { return static_cast<int>(client); }

}  // namespace

// The order matters: the ports are completed, the widgets built, the press handlers attached, and
// only then is the presenter made, drawn and started. Button handlers made earlier look presenter_
// up at the click, so it may still be null while they are built.
MCPSettingsWindowController::MCPSettingsWindowController(MCPSettingsPresenter::Ports ports,
                                                         MCPRegistrationModel::Send send,
                                                         std::shared_ptr<WorkspacePort> workspace, QWidget* parent)
    : QMainWindow(parent), background_(std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.integrations")) {
  setWindowTitle(QStringLiteral("Integrations"));
  resize(620, 520);
  // Centres the window by its size, so resize() has to come first. With an available area of 1920
  // × 1040 at the origin, 620 × 520 lands at (650, 260).
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  // The only use of `send`: when the caller brings a model, it is ignored.
  if (!ports.model) ports.model = std::make_shared<LiveMCPPaneModel>(std::move(send));
  if (!ports.background) ports.background = background_;
  if (!ports.copy) {
    ports.copy = [](const std::string& text) { QtPasteboard().setText(text); };
  }
  if (!ports.reveal) {
    if (!workspace) workspace = std::make_shared<DesktopWorkspace>();
    auto fileManager = std::make_shared<QtFileManager>();
    // A folder nothing showed is named in an alert on this window.
    auto dialogs = std::make_shared<QtDialogs>(this);
    ports.reveal = [fileManager, workspace, dialogs](const std::string& path) {
      ConfigReveal::reveal(path, fileManager.get(), workspace, dialogs,
                           [](const std::string& line) { AppLog::write(line); });
    };
  }

  auto* document = new QWidget;
  auto* stack = new QVBoxLayout(document);
  stack->setSpacing(8);
  stack->setContentsMargins(20, 18, 20, 18);  // insets top 18, left 20, bottom 18, right 20
  stack->setAlignment(Qt::AlignTop);
  stack->addWidget(secondary(label(
      q("Claude Code and Codex reach this library through a launcher inside the app. Their "
                          "configuration holds one path and nothing else \u2014 no port, no repository path, and no "
                          "token. Ombrel Viraro reads their configuration to check it and never changes it on its own."),
      11, false, 580)));
  pathLabel_ = secondary(label(QString(), 10, true, 580));
  stack->addWidget(pathLabel_);
  notify_ = new QCheckBox(QStringLiteral("Notify if an agent connection stops working"));
  allowNotifications_ = new QPushButton(QStringLiteral("Allow notifications"));
  allowNotifications_->hide();
  stack->addLayout(SettingsPanes::buttonRow({notify_, allowNotifications_}));
  // draw() finds rows with at(), which throws for an unknown client, so each client the presenter
  // lists in view.rows needs its row built here.
  for (auto client : yorv::YorvMCPClients::harnesses) stack->addWidget(buildRow(client));
  stack->addWidget(buildWiki());

  auto* scroll = new QScrollArea;
  scroll->setWidget(document);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setCentralWidget(scroll);
  scroll_ = scroll;
  // Pressed comes before the click's work locks the rows.
  for (auto* button : document->findChildren<QAbstractButton*>())
    connect(button, &QAbstractButton::pressed, this, [this, button] {
      // The buttons are searched for once, so one added to the document later would not be
      // remembered when pressed.
      actedOn_ = button;
      actedAt_ = scroll_->verticalScrollBar()->value();
    });

  presenter_ = MCPSettingsPresenter::make(std::move(ports), [this](const MCPPaneView& view) { draw(view); });
  // clicked() rather than toggled(): draw() sets this box with setChecked(), which emits only
  // toggled(), so a redraw is not taken for the user's choice.
  connect(notify_, &QCheckBox::clicked, this, [this](bool on) { presenter_->toggleNotify(on); });
  connect(allowNotifications_, &QPushButton::clicked, this, [this] { presenter_->askForNotifications(); });
  draw(presenter_->view());
  presenter_->start();
}

MCPSettingsWindowController::~MCPSettingsWindowController() {
  // Work already queued holds the presenter weakly: drop it, then let the queue finish.
  presenter_.reset();
  // Waiting here lets a task that is already running finish before the members it may lead to are
  // destroyed.
  background_->drain();
}

// Ownership passes to the caller, but scroll_, rows_ and the other pointers still point into the
// content. This window goes on drawing it, so the caller must keep it alive while views can
// arrive. A second call would hand out the empty widget set here.
QWidget* MCPSettingsWindowController::takeContent() {
  QWidget* content = takeCentralWidget();
  setCentralWidget(new QWidget);
  return content;
}

// Makes one client's section and files its widgets under that client. Nothing is known yet, so the
// lines start empty or as "checking", and the write box stays locked until draw() has a state for
// it.
QWidget* MCPSettingsWindowController::buildRow(YorvMCPClient client) {
  auto* section = new QWidget;
  auto* v = new QVBoxLayout(section);
  v->setContentsMargins(0, 8, 0, 0);
  v->setSpacing(8);
  RowViews r;
  // Turns a presenter method into a handler that takes a tag. It uses .get() because shared_ptr
  // has no ->* operator.
  auto act = [this](void (MCPSettingsPresenter::*method)(YorvMCPClient)) {
    return [this, method](int tag) { (presenter_.get()->*method)(MCPSettingsPresenter::client(tag)); };
  };
  const int tag = tagOf(client);
  r.headline = label(QStringLiteral("Checking\u2026"), 12);
  r.entries = secondary(label(QString(), 10, true));
  r.actions[Action::connect] = tagged(QStringLiteral("Connect"), tag, this, act(&MCPSettingsPresenter::connect));
  r.actions[Action::testLauncher] = tagged(QStringLiteral("Test launcher"), tag, this, act(&MCPSettingsPresenter::test));
  r.actions[Action::rotate] = tagged(QStringLiteral("Rotate"), tag, this, act(&MCPSettingsPresenter::rotate));
  r.actions[Action::remove] = tagged(QStringLiteral("Remove"), tag, this, act(&MCPSettingsPresenter::remove));
  r.actions[Action::refresh] = tagged(QStringLiteral("Refresh"), tag, this, act(&MCPSettingsPresenter::refreshScan));
  r.actions[Action::revealConfig] =
      tagged(QStringLiteral("Reveal config file"), tag, this, act(&MCPSettingsPresenter::reveal));
  // Both reveal buttons call the same presenter method; the visible map in draw() decides which of
  // them shows.
  r.actions[Action::revealInFinder] =
      tagged(q("Show in File Manager"), tag, this, act(&MCPSettingsPresenter::reveal));
  r.actions[Action::copyInstructions] =
      tagged(QStringLiteral("Copy instructions"), tag, this, act(&MCPSettingsPresenter::copyInstructions));
  r.actions[Action::notNow] = tagged(QStringLiteral("Not now"), tag, this, act(&MCPSettingsPresenter::notNow));
  r.copy = r.actions[Action::copyInstructions];
  r.copy->setEnabled(false);
  // A result takes the lines its sentence needs.
  r.result = label(QString(), 11, false, 580);
  r.times = secondary(label(QString(), 10));
  r.profile = secondary(label(QString(), 10));
  r.write = new QCheckBox(QString::fromUtf8(yorv::YorvCopy::mcpGrantTitle));
  r.write->setProperty("clientTag", tag);
  r.write->setEnabled(false);
  // The box is captured by itself because `r` is a local that ends with this method.
  connect(r.write, &QCheckBox::clicked, this, [this, box = r.write](bool on) {
    presenter_->toggleWrite(MCPSettingsPresenter::client(box->property("clientTag").toInt()), on);
  });
  r.writeNote = secondary(label(QString(), 10));
  // The registration line runs long (scopes, the last connection's time):
  // it wraps, as every line of the row does.
  r.state = secondary(label(QStringLiteral("checking\u2026"), 10, true));
  r.skills = secondary(label(QString(), 10));

  v->addWidget(title(q(yorv::YorvMCPClients::display(client))));
  v->addWidget(r.headline);
  v->addWidget(r.entries);
  v->addLayout(SettingsPanes::buttonRow({r.actions[Action::connect], r.actions[Action::testLauncher], r.actions[Action::rotate],
                    r.actions[Action::remove], r.actions[Action::refresh]}));
  // The second row is a view of its own, so that it takes no room when
  // none of its buttons shows.
  auto* secondRow = new QWidget;
  auto* secondLayout = SettingsPanes::buttonRow(
      {r.actions[Action::revealConfig], r.actions[Action::revealInFinder], r.copy, r.actions[Action::notNow]});
  secondLayout->setContentsMargins(0, 0, 0, 0);
  // This makes secondRow the parent of the four buttons, and draw() relies on it: it finds the row
  // again through r.copy->parentWidget().
  secondRow->setLayout(secondLayout);
  v->addWidget(secondRow);
  v->addWidget(r.result);
  v->addWidget(r.times);
  v->addWidget(r.profile);
  // In the other rows the coverage and chooseFolders pointers stay null, which is why draw() tests
  // them.
  if (client == YorvMCPClient::claudeCode) {
    r.coverage = secondary(label(QString(), 10));
    v->addWidget(r.coverage);
    r.chooseFolders = new QPushButton(QStringLiteral("Choose project folders\u2026"));
    connect(r.chooseFolders, &QPushButton::clicked, this, [this] { chooseFolders(); });
    v->addWidget(r.chooseFolders, 0, Qt::AlignLeft);
  }
  v->addWidget(r.write);
  v->addWidget(r.writeNote);
  v->addWidget(r.state);
  v->addWidget(r.skills);
  rows_[client] = r;
  return section;
}

// The wiki's widgets live in wiki_, not in rows_, yet its push box goes through the same
// toggleWrite() as the client rows, told apart by the wiki tag. The three buttons ignore the tag
// they are handed, since each calls a method of the wiki's own.
QWidget* MCPSettingsWindowController::buildWiki() {
  auto* section = new QWidget;
  auto* v = new QVBoxLayout(section);
  v->setContentsMargins(0, 8, 0, 0);
  v->setSpacing(8);
  const int tag = tagOf(YorvMCPClient::wiki);
  auto& w = wiki_;
  w.turnOn = tagged(QString::fromUtf8(yorv::YorvCopy::wikiTurnOn), tag, this, [this](int) { presenter_->turnOnWiki(); });
  w.turnOff =
      tagged(QString::fromUtf8(yorv::YorvCopy::wikiTurnOff), tag, this, [this](int) { presenter_->turnOffWiki(); });
  w.copyCommand = tagged(QString::fromUtf8(yorv::YorvCopy::wikiCopyCommand), tag, this,
                         [this](int) { presenter_->copyWikiCommand(); });
  w.result = label(QString(), 11, false, 580);
  w.commandIntro = secondary(label(q(yorv::YorvCopy::wikiCommandIntro), 11));
  w.command = label(QString(), 11, true);
  w.command->setTextInteractionFlags(Qt::TextSelectableByMouse);
  w.push = new QCheckBox(QString::fromUtf8(yorv::YorvCopy::wikiAllowPush));
  w.push->setProperty("clientTag", tag);
  w.push->setEnabled(false);
  connect(w.push, &QCheckBox::clicked, this, [this, box = w.push](bool on) {
    presenter_->toggleWrite(MCPSettingsPresenter::client(box->property("clientTag").toInt()), on);
  });
  w.pushNote = secondary(label(QString(), 10));
  w.state = secondary(label(QStringLiteral("checking\u2026"), 10, true));
  wikiCaveat_ = secondary(label(QString(), 10));

  v->addWidget(title(QStringLiteral("Wiki (command line)")));
  v->addWidget(secondary(label(q(yorv::YorvCopy::wikiAbout), 11)));
  v->addLayout(SettingsPanes::buttonRow({w.turnOn, w.turnOff, w.copyCommand}));
  v->addWidget(w.result);
  v->addWidget(w.commandIntro);
  v->addWidget(w.command);
  v->addWidget(w.push);
  v->addWidget(w.pushNote);
  v->addWidget(wikiCaveat_);
  v->addWidget(w.state);
  return section;
}

void MCPSettingsWindowController::draw(const MCPPaneView& view) {
  // A control that is hidden or locked while it has the keyboard hands it to
  // the next one, and the scroll area scrolls to that one (often in another
  // section): the place the person was looking at is kept.
  const int place = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
  pathLabel_->setText(q(view.pathLabel));
  notify_->setChecked(view.notify);
  allowNotifications_->setVisible(view.allowNotificationsVisible);
  allowNotifications_->setEnabled(view.allowNotificationsEnabled);
  for (const auto& [client, state] : view.rows) {
    auto& r = rows_.at(client);
    showText(r.state, state.state);
    showText(r.result, state.result);
    showText(r.headline, state.headline);
    r.times->setText(q(state.times));
    r.profile->setText(q(state.profile));
    // When the view brings no coverage, the label keeps its last text.
    if (r.coverage && state.coverage) r.coverage->setText(q(*state.coverage));
    r.entries->setText(q(state.entries));
    r.entries->setVisible(!state.entries.empty());
    // Unknown is the partial tick, never a click's stop: once known, a click
    // goes between on and off only.
    r.write->setTristate(state.writeUnknown);
    // Unknown wins over writeOn: with both true the box is partial, and only a known state shows
    // as on or off.
    r.write->setCheckState(state.writeUnknown ? Qt::PartiallyChecked : state.writeOn ? Qt::Checked : Qt::Unchecked);
    r.write->setEnabled(state.writeEnabled);
    r.writeNote->setText(q(state.writeNote));
    r.skills->setText(q(state.skills));
    for (auto& [action, button] : r.actions) {
      // An action missing from the map is shown: with an empty map all nine buttons appear, and an
      // entry of false hides its button. The enabled state is one value for the whole row.
      auto visible = state.visible.find(action);
      button->setVisible(visible == state.visible.end() || visible->second);
      button->setEnabled(state.enabled);
    }
    // Has to follow the loop: the copy button is also in r.actions and has just been given the
    // row's enabled state.
    r.copy->setEnabled(state.copyEnabled);
    QWidget* secondRow = r.copy->parentWidget();
    // isHidden() asks whether the button itself was hidden. isVisible() is also false while
    // secondRow is hidden, so with it a row hidden once would never come back.
    secondRow->setVisible(std::ranges::any_of(secondRow->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly),
                                              [](const QPushButton* b) { return !b->isHidden(); }));
    r.actions.at(Action::notNow)->setText(q(state.notNowTitle));
    if (r.chooseFolders) r.chooseFolders->setEnabled(state.enabled);
  }
  const auto& w = view.wiki;
  showText(wiki_.state, w.state);
  showText(wiki_.result, w.result);
  // Without a command the label is emptied and hidden together with its intro and copy button, so
  // no earlier command lingers.
  wiki_.command->setText(q(w.command.value_or("")));
  wiki_.command->setVisible(w.command.has_value());
  wiki_.commandIntro->setVisible(w.command.has_value());
  wiki_.copyCommand->setVisible(w.command.has_value());
  wiki_.copyCommand->setEnabled(w.copyCommandEnabled);
  wiki_.turnOn->setVisible(w.turnOnVisible);
  wiki_.turnOff->setVisible(w.turnOffVisible);
  wiki_.turnOn->setEnabled(w.enabled);
  wiki_.turnOff->setEnabled(w.enabled);
  wiki_.push->setChecked(w.pushOn);
  wiki_.push->setEnabled(w.pushEnabled);
  wiki_.pushNote->setText(q(w.pushNote));
  wikiCaveat_->setText(q(view.wikiCaveat));
  // After a press the position remembered then wins; otherwise the bar returns to where it stood
  // when this draw began.
  if (actedOn_) keepActedOnInView();
  else if (scroll_) scroll_->verticalScrollBar()->setValue(place);
}

// Runs at the end of each draw() while a pressed control is remembered. Say a button is pressed
// with the bar at 300: the draw that locks it sets the bar back to 300, scrolls further only if
// the button is out of view, and returns with actedOn_ kept. The draw that unlocks it does the
// same, then gives it the focus and forgets it.
void MCPSettingsWindowController::keepActedOnInView() {
  if (!actedOn_ || !scroll_) return;
  scroll_->verticalScrollBar()->setValue(actedAt_);
  scroll_->ensureWidgetVisible(actedOn_);
  if (!actedOn_->isEnabled()) return;
  // Its work is done: the control has the keyboard again.
  if (actedOn_->isVisible() && actedOn_->focusPolicy() != Qt::NoFocus) actedOn_->setFocus();
  // Cleared even when the control is now hidden or takes no focus; otherwise each later draw would
  // pull the pane back to the old position.
  actedOn_.clear();
}

// At most one panel is open: folderPanel_ turns null when the closed panel is deleted, and until
// then another click does nothing. Cancelling emits no filesSelected(), so the presenter hears
// only of an accepted choice.
void MCPSettingsWindowController::chooseFolders() {
  if (folderPanel_) return;
  auto* panel = new QFileDialog(this, QString(), QtDialogs::homeFolder());
  // The steps below reach into the panel's grid layout and item views, which only Qt's own dialog
  // has. The option is set before the other properties, as Qt asks.
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setOption(QFileDialog::ShowDirsOnly, true);
  panel->setFileMode(QFileDialog::Directory);
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  panel->setWindowModality(Qt::NonModal);
  panel->setLabelText(QFileDialog::Accept, QString::fromUtf8(MCPSettingsPresenter::foldersPrompt));
  panel->setWindowTitle(QStringLiteral("Choose project folders"));
  if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
    auto* message = label(QString::fromUtf8(MCPSettingsPresenter::foldersMessage), 11, false, 0);
    // Takes a new row under the last one; the column span of -1 stretches it to the right edge.
    grid->addWidget(message, grid->rowCount(), 0, 1, -1);
  }
  panel->setAttribute(Qt::WA_DeleteOnClose);
  // A directory panel chooses one folder unless its views select several.
  for (auto* view : panel->findChildren<QAbstractItemView*>())
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  folderPanel_ = panel;
  connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList& chosen) {
    std::vector<std::string> paths;
    for (const auto& path : chosen) paths.push_back(path.toStdString());
    presenter_->foldersChosen(paths);
  });
  // Modeless: open() would make it modal to this window.
  panel->show();
}

}  // namespace shell::qt
