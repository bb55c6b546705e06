/*
 * Lays the controls out in one row and reduces them to two callbacks. Return and Next lead to a
 * forward search and Previous to a backward one, all through `search`, which hands the field's
 * text to `onSearch`. Done and Escape meet in `done`, which calls `onClose`; hiding the bar is
 * left to whoever set it. Either callback may be unset, and the request then ends here.
 */
#include "qt/window/FindBar.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

namespace shell::qt {

namespace {

QFont monospaced(int points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(points);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace

FindBar::FindBar(QWidget* parent)
    : QWidget(parent),
      field_(new QLineEdit(this)),
      countLabel_(new QLabel(this)),
      previous_(new QPushButton(QStringLiteral("Previous"), this)),
      next_(new QPushButton(QStringLiteral("Next"), this)),
      done_(new QPushButton(QStringLiteral("Done"), this)) {
  // The field searches when Return is pressed, never on each keystroke.
  field_->setPlaceholderText(QStringLiteral("Find on this page"));
  field_->setFont(monospaced(12));
  field_->setClearButtonEnabled(true);
  field_->setMinimumWidth(240);
  connect(field_, &QLineEdit::returnPressed, this, [this] { searchForward(); });

  countLabel_->setFont(monospaced(11));
  countLabel_->setForegroundRole(QPalette::PlaceholderText);

  // Tab reaches the buttons but a click does not focus them: after a click on Next the cursor is
  // still in the field.
  for (QPushButton* button : {previous_, next_, done_}) {
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::TabFocus);
  }
  connect(previous_, &QPushButton::clicked, this, [this] { searchBackward(); });
  connect(next_, &QPushButton::clicked, this, [this] { searchForward(); });
  connect(done_, &QPushButton::clicked, this, [this] { done(); });

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(8);
  row->addWidget(field_, 0, Qt::AlignVCenter);
  row->addWidget(countLabel_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(previous_, 0, Qt::AlignVCenter);
  row->addWidget(next_, 0, Qt::AlignVCenter);
  row->addWidget(done_, 0, Qt::AlignVCenter);
}

void FindBar::searchForward() { search(true); }

void FindBar::searchBackward() { search(false); }

void FindBar::search(bool forward) {
  const QString text = field_->text();
  // The label is left alone here, so an earlier outcome stays visible.
  if (text.isEmpty()) return;
  if (onSearch) onSearch(text.toStdString(), forward);
}

void FindBar::done() {
  // Only the outcome goes; the search text stays for the next showing.
  countLabel_->clear();
  if (onClose) onClose();
}

void FindBar::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    done();
    // Accepting keeps Escape from travelling on to the parent widget.
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace shell::qt
