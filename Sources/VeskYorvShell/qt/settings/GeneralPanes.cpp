/*
 * Builds settings widgets and ties three of the groups to Qt-free panes; the data folder rows have
 * no pane and call their ports directly. Clicks go to the pane, and the pane's draw callback sets
 * the checks, texts and enabled states. The check boxes are connected through `clicked`, which
 * setChecked does not emit, so drawing a state never sends it back as a request. The widgets a
 * callback touches are made before the pane that holds it.
 */
#include "qt/settings/GeneralPanes.hpp"

#include "desktop/FolderHandoff.hpp"
#include "log/AppLog.hpp"
#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"
#include "qt/settings/SettingsPanes.hpp"
#include "window/WindowPorts.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace shell::qt {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Adding a widget to the installed layout gives it to the container, so one returned pointer
// carries the whole row. The closing stretch takes the spare width and keeps the widgets to the
// left.
QWidget* row(const std::vector<QWidget*>& widgets) {
  auto* container = new QWidget;
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  for (auto* w : widgets) layout->addWidget(w);
  layout->addStretch(1);
  return container;
}

// A caption (secondary colour, wrapping at 560) in another size.
QLabel* secondary(double points) {
  QLabel* label = SettingsPanes::caption(QString());
  QFont font = label->font();
  font.setPointSizeF(points);
  label->setFont(font);
  return label;
}

}  // namespace

// The returned widgets have no parent yet; the caller must place them in a layout or delete them.
// `workspace` and `dialogs` are kept by address in the reveal button and must outlive it, while
// `appHome` is copied.
std::vector<QWidget*> dataFolderViews(const std::string& appHome, WorkspacePort& workspace, DialogsPort* dialogs,
                                      std::function<void()> openLogs) {
  auto* path = new QLabel;
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(11);
  path->setFont(mono);
  path->setTextFormat(Qt::PlainText);
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  const QString full = QString::fromStdString(appHome);
  // Measured once, with the same font the label was given; another font would make the 560 pixel
  // limit wrong. A path that fits is shown whole.
  path->setText(QFontMetrics(mono).elidedText(full, Qt::ElideMiddle, 560));
  path->setToolTip(full);
  WorkspacePort* desktop = &workspace;
  auto* reveal = new ClosureButton(q("Show in File Manager"), [desktop, dialogs, appHome] {
    FolderHandoff::show(*desktop, dialogs, appHome, [](const std::string& line) { AppLog::write(line); });
  });
  auto* logs = new ClosureButton(QStringLiteral("Open Logs"), std::move(openLogs));
  return {SettingsPanes::heading(QStringLiteral("Data folder")),
          SettingsPanes::caption(QString::fromStdString(ShownWords::fill(
              "Where {} keeps its settings and logs, and its own library when it runs one.", {ProductName::visible()}))),
          path, row({reveal, logs})};
}

PagesPaneView::PagesPaneView(PagesPane::Ports ports) {
  everyPage = new QCheckBox(QStringLiteral("Show every page"));
  atlas = new QCheckBox(QStringLiteral("Atlas"));
  wiki = new QCheckBox(QStringLiteral("Wiki"));
  browser = new QCheckBox(QStringLiteral("Open in browser on port"));
  browser->setObjectName(QString::fromLatin1(browserSwitchName));
  port = new QLineEdit;
  port->setPlaceholderText(QStringLiteral("8484"));
  port->setFixedWidth(70);
  note = SettingsPanes::caption(QString());

  // Whatever draw the caller put in the ports is replaced here. It must be set before the ports
  // are moved into the pane.
  ports.draw = [this](const PagesPane::Drawing& d) { draw(d); };
  pane_ = PagesPane::make(std::move(ports));
  // The host's column owns the widgets, so they can outlive this view. Holding the pane weakly
  // means a late click neither keeps it alive nor reaches it once it is gone.
  std::weak_ptr<PagesPane> weak = pane_;
  // Made after the pane because its action needs the weak pointer; until then `save` is null,
  // which draw allows for.
  save = new ClosureButton(QStringLiteral("Save Port"), [weak, this] {
    if (auto p = weak.lock()) p->saveBrowser(browser->isChecked(), port->text().toStdString());
  });
  QObject::connect(atlas, &QCheckBox::clicked, atlas, [weak](bool on) {
    if (auto p = weak.lock()) p->toggle(yorv::YorvFeature::atlas, on);
  });
  QObject::connect(wiki, &QCheckBox::clicked, wiki, [weak](bool on) {
    if (auto p = weak.lock()) p->toggle(yorv::YorvFeature::wiki, on);
  });
  QObject::connect(everyPage, &QCheckBox::clicked, everyPage, [weak](bool on) {
    if (auto p = weak.lock()) p->toggleEveryPage(on);
  });
  // The switch and the port are saved as a pair from either control. Turning the switch on with
  // 9000 in the field calls saveBrowser(true, "9000"); Save Port sends the same two values with
  // the switch as it stands.
  QObject::connect(browser, &QCheckBox::clicked, browser, [weak, this](bool on) {
    if (auto p = weak.lock()) p->saveBrowser(on, port->text().toStdString());
  });

  views_ = {SettingsPanes::heading(QStringLiteral("Pages")),
            atlas,
            SettingsPanes::caption(QStringLiteral("Maps of how a repository fits together, drawn by your agent with "
                                                  "the atlas skill. Off hides the pages and removes the skill.")),
            wiki,
            SettingsPanes::caption(QStringLiteral(
                "Pages your agent writes from your own words, each quote checked against its session and served once "
                "you approve it. Off hides the pages and removes the vesk-wiki skill.")),
            everyPage,
            SettingsPanes::caption(q("Lists Stream, Entities, Assemble, Signals, Stats and every other page in the "
                                     "Go menu and the command palette (Ctrl+K).")),
            row({browser, port, save}),
            SettingsPanes::caption(QStringLiteral(
                "View > Open in Browser opens the page you are on in your default browser, signed in by a one-time "
                "link. Loopback only: nothing else on the network can reach it.")),
            note};
  // Puts the pane's current state on the finished set of widgets, including the Save button, which
  // did not exist while the pane was being made.
  draw(pane_->shown());
}

void PagesPaneView::draw(const PagesPane::Drawing& d) {
  if (!atlas || !wiki || !everyPage || !browser || !port || !note) return;  // being built, or gone
  everyPage->setChecked(d.everyPage);
  atlas->setChecked(d.atlas);
  wiki->setChecked(d.wiki);
  browser->setChecked(d.browser);
  // Without a port in the drawing the field keeps its text, so a redraw does not wipe a number
  // being typed.
  if (d.port) port->setText(QString::fromStdString(*d.port));
  everyPage->setEnabled(d.editable);
  browser->setEnabled(d.editable);
  port->setEnabled(d.editable);
  if (save) save->setEnabled(d.editable);
  note->setText(q(d.note));
}

PRSyncToggleView::PRSyncToggleView(PRSyncToggle::Send send, std::shared_ptr<Executor> background, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  box_ = new WrappingCheckBox(QString::fromUtf8(PRSyncToggle::title), this);
  // Stays disabled until a display from the pane enables it, so the switch can't be clicked before
  // there is a state to show.
  box_->setEnabled(false);
  note_ = secondary(11);
  layout->addWidget(box_);
  layout->addWidget(note_);
  // The display callback holds guarded pointers instead of `this`. If the pane reports after the
  // view has been destroyed, both are null and the display is dropped.
  QPointer<QCheckBox> box = box_;
  QPointer<QLabel> note = note_;
  toggle_ = PRSyncToggle::make(std::move(send), std::move(background), [box, note](const PRSyncToggle::Display& d) {
    if (!box || !note) return;
    box->setEnabled(d.enabled);
    box->setChecked(d.on);
    note->setText(q(d.note));
  });
  std::weak_ptr<PRSyncToggle> weak = toggle_;
  connect(box_, &QCheckBox::clicked, this, [weak](bool on) {
    if (auto t = weak.lock()) t->switched(on);
  });
}

// The pane and the widgets refer to each other through `this`, which works because the view owns
// both. On destruction `pane_`, a member, goes before QWidget deletes the child widgets, so its
// callback can't meet deleted ones.
UpdatesPaneView::UpdatesPaneView(std::function<UpdatesPaneState()> state, std::function<void()> check,
                                 std::function<void()> toggleAutomatic, QWidget* parent)
    : QWidget(parent) {
  check_ = new ClosureButton(QStringLiteral("Check for Updates\u2026"), [this] { pane_->checkClicked(); });
  toggle_ = new QCheckBox(QStringLiteral("Check for Updates Automatically"));
  note_ = secondary(12);
  // The box's new position is ignored: the click only asks the pane to toggle. What the box ends
  // up showing comes from `toggleOn` in the state the pane draws.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool) { pane_->toggleClicked(); });
  auto* column = SettingsPanes::column({SettingsPanes::heading(QStringLiteral("Updates")), check_, toggle_, note_});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(column);
  // Made last, so the button, switch and note exist whenever the callback runs. The closures above
  // read `pane_` only on a click, by which time it is set.
  pane_ = std::make_unique<UpdatesPane>(std::move(state), std::move(check), std::move(toggleAutomatic),
                                        [this](const UpdatesPaneState& s) {
                                          check_->setEnabled(s.checkEnabled);
                                          toggle_->setEnabled(s.toggleEnabled);
                                          toggle_->setChecked(s.toggleOn);
                                          note_->setText(q(s.note));
                                        });
}

}  // namespace shell::qt
