/*
 * Shows folders and their projects as check boxes in a scrolling list, above a fixed footer with
 * the buttons and the status lines. A SourcesTab does the thinking: it gets the Save and Look
 * again clicks, and reaches this window through the SourcesTabView interface to draw rows, set
 * buttons and show results. The ticks live only in the boxes, and rootTicks and uncheckedProjects
 * read them from there. Each draw replaces every row, so ticks not yet saved are lost with the old
 * boxes.
 */
#include "qt/sources/SourcesSettingsWindowController.hpp"

#include "qt/settings/SettingsPanes.hpp"

#include "YorvSources.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace shell::qt {

namespace {

const QColor green(0x34, 0xc7, 0x59), orange(0xff, 0x95, 0x00), red(0xff, 0x3b, 0x30);

// A line in a wider layout still wraps at `width`, and is measured at the
// width it is drawn at.
QLabel* wrapped(const QString& text, int width) {
  // A width of 0 means no limit, as the footer lines use it; the list rows pass 500 or 480.
  auto* label = new WrappingLabel(text, width > 0 ? width : QWIDGETSIZE_MAX);
  label->setContentsMargins(0, 0, 0, 0);
  return label;
}

// Starts from the label's current font and changes only the size, so a special font must be set
// before this call.
void small(QLabel* label, const QColor& colour) {
  QFont font = label->font();
  font.setPointSizeF(11);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

QColor secondary(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

// Unlike small, this leaves the font alone, so the result line keeps its normal size when its
// colour changes.
void colour(QLabel* label, const QColor& c) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, c);
  label->setPalette(palette);
}

}  // namespace

SourcesSettingsWindowController::SourcesSettingsWindowController(SourcesModel::Send send, Executor& main,
                                                                 QWidget* parent)
    : QMainWindow(parent), work_(SourcesTab::queueLabel) {
  setWindowTitle(QStringLiteral("Sources"));
  resize(560, 520);

  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* list = new QWidget;
  stack_ = new QVBoxLayout(list);
  stack_->setSpacing(8);
  stack_->setContentsMargins(18, 16, 18, 16);  // insets top 16, left 18, bottom 16, right 18
  // Without this, a list shorter than the window would spread its rows over the spare height.
  stack_->setAlignment(Qt::AlignTop);
  auto* scroll = new QScrollArea;
  scroll->setWidget(list);
  scroll->setWidgetResizable(true);
  // A folder's or project's row wraps at the list's width, a long path
  // inside itself; nothing is wider than the list.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll, 1);

  state_ = wrapped(QStringLiteral("reading\u2026"), 0);
  state_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Comes after setFont, which would otherwise put back the fixed font's own size.
  small(state_, secondary(state_));
  result_ = wrapped(QString(), 0);
  effect_ = wrapped(QString::fromStdString(yorv::YorvSourcesCopy::takesEffect), 0);
  small(effect_, secondary(effect_));

  save_ = new QPushButton(QStringLiteral("Save"));
  save_->setDefault(true);
  save_->setAutoDefault(true);
  reload_ = new QPushButton(QStringLiteral("Look again"));
  auto* footer = new QWidget;
  auto* footerLayout = new QVBoxLayout(footer);
  footerLayout->setSpacing(8);
  footerLayout->setContentsMargins(18, 10, 18, 16);  // insets top 10, left 18, bottom 16, right 18
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addWidget(save_);
  row->addWidget(reload_);
  row->addStretch(1);
  footerLayout->addLayout(row);
  footerLayout->addWidget(effect_);
  footerLayout->addWidget(state_);
  footerLayout->addWidget(result_);
  // The footer keeps the height its wrapped lines need; the list scrolls.
  footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  outer->addWidget(footer);
  setCentralWidget(content);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  // The tab is made only after all the widgets exist, because it can draw into them from here on.
  tab_ = SourcesTab::make(std::move(send), work_, main, static_cast<SourcesTabView&>(*this));
  connect(save_, &QPushButton::clicked, this, [this] { tab_->saveTapped(); });
  connect(reload_, &QPushButton::clicked, this, [this] { tab_->reload(); });
  // Rows for the state with nothing read yet; they stand until the reload below brings an answer.
  draw(SourcesTab::plan(std::nullopt));
  tab_->reload();
}

SourcesSettingsWindowController::~SourcesSettingsWindowController() {
  // The queued work holds the tab weakly: drop it, then let the queue finish.
  tab_.reset();
  // Runs while the widgets still exist: members and the base class are destroyed only after this
  // body ends.
  work_.drain();
}

// The caller owns the content from here on, but stack_, the labels and the buttons still point
// into it and the tab goes on drawing there. Keep the content alive as long as this window can
// draw.
QWidget* SourcesSettingsWindowController::takeContent() {
  QWidget* content = takeCentralWidget();
  setCentralWidget(new QWidget);
  return content;
}

void SourcesSettingsWindowController::draw(const std::vector<SourcesTabRow>& rows) {
  // Deleting a layout item does not delete its widget, so both are released. The widget goes
  // later, from the event loop, in case one of its own signals is still being handled.
  while (QLayoutItem* item = stack_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old boxes are on their way out, so the maps must let go of them before anything reads the
  // ticks.
  rootBoxes_.clear();
  projectBoxes_.clear();
  using T = SourcesTabRow::Type;
  // Order matters: with rows root A, project a, root B, project b, box a follows A and box b
  // follows B. A project before the first root follows none.
  QCheckBox* folder = nullptr;  // the folder the next project rows belong to
  for (const auto& row : rows) {
    const QString text = QString::fromStdString(row.text);
    switch (row.type) {
      case T::boundary: {
        QLabel* label = wrapped(text, 500);
        small(label, secondary(label));
        stack_->addWidget(label);
        break;
      }
      case T::names:
      case T::more: {
        QLabel* label = wrapped(text, 500);
        small(label, label->palette().color(QPalette::Disabled, QPalette::WindowText));
        stack_->addWidget(label);
        break;
      }
      case T::root:
      case T::project: {
        auto* box = new WrappingCheckBox(text);
        box->setChecked(row.on);
        // The toggled link made below reports changes only, so the starting state has to come from
        // the row.
        box->setEnabled(row.enabled);
        stack_->addWidget(box);
        if (row.type == T::root) {
          rootBoxes_[row.key] = box;
          folder = box;
        } else {
          projectBoxes_.emplace_back(row.key, box);
          // A project can be changed while its folder is ticked.
          if (folder) QObject::connect(folder, &QCheckBox::toggled, box, &QWidget::setEnabled);
        }
        break;
      }
      case T::rootDetail: {
        QLabel* label = wrapped(text, 480);
        small(label, row.warn ? orange : secondary(label));
        stack_->addWidget(label);
        break;
      }
    }
  }
}

void SourcesSettingsWindowController::setButtons(bool saveEnabled, bool reloadEnabled) {
  save_->setEnabled(saveEnabled);
  reload_->setEnabled(reloadEnabled);
}

void SourcesSettingsWindowController::showBusy(const std::string& word) {
  result_->setText(QString::fromStdString(word));
  colour(result_, secondary(result_));
}

// The headline and detail are joined into one sentence pair: "Saved" and "Two folders" read
// "Saved. Two folders". Any kind other than ok and warning is drawn red.
void SourcesSettingsWindowController::showResult(const ActionResult& result, const std::string& stateLine) {
  result_->setText(QString::fromStdString(result.headline + ". " + result.detail));
  colour(result_, result.kind == ActionResult::Kind::ok        ? green
                  : result.kind == ActionResult::Kind::warning ? orange
                                                                : red);
  state_->setText(QString::fromStdString(stateLine));
}

// Holds every folder drawn, ticked or not, keyed by the row's key; it is empty before the first
// folder rows arrive.
std::map<std::string, bool> SourcesSettingsWindowController::rootTicks() const {
  std::map<std::string, bool> out;
  for (const auto& [path, box] : rootBoxes_) out[path] = box->isChecked();
  return out;
}

// Goes by the tick alone: a project greyed out because its folder is unticked keeps its own tick
// and is not listed. With a ticked and b unticked, the result is just b.
std::set<std::string> SourcesSettingsWindowController::uncheckedProjects() const {
  std::set<std::string> out;
  for (const auto& [dir, box] : projectBoxes_)
    if (!box->isChecked()) out.insert(dir);
  return out;
}

}  // namespace shell::qt
