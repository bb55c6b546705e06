/*
 * Draws the state a TopicsPane reports and passes the clicks back to it. The pane gets two
 * callbacks: one greys out the controls, the other fills in the state and the note and sets each
 * control's enabled flag again. The view keeps no state of its own beyond its widgets.
 */
#include "qt/settings/TopicsView.hpp"

#include "qt/settings/SettingsPanes.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace shell::qt {

namespace {
QString shownText(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

TopicsView::TopicsView(TopicsSettingsModel model, std::shared_ptr<Executor> queue, QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  toggle_ = new WrappingCheckBox(shownText(yorv::YorvEntitiesCopy::toggleTitle));
  line_ = SettingsPanes::caption(QStringLiteral("Checking\u2026"));
  note_ = SettingsPanes::caption(QString());
  // pane_ is still null here; the lambda reads it only on a click, after the constructor has set
  // it.
  retry_ = new ClosureButton(QStringLiteral("Download Again"), [this] { pane_->downloadAgain(); });
  delete_ = new ClosureButton(QStringLiteral("Delete Downloaded Model"), [this] { pane_->deleteModel(); });
  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(retry_);
  row->addWidget(delete_);
  row->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{SettingsPanes::heading(QStringLiteral("Topics")), toggle_,
                                                    SettingsPanes::caption(shownText(yorv::YorvEntitiesCopy::sizeNote)),
                                                    line_, buttons, note_}) {
    // Wrapping texts take the width, so that their height follows the text.
    auto* label = qobject_cast<QLabel*>(w);
    // An empty alignment lets the widget fill the row; the button row, which has no wrapped text,
    // stays at its own width on the left.
    stack->addWidget(w, 0, (label && label->wordWrap()) || w->hasHeightForWidth() ? Qt::Alignment() : Qt::AlignLeft);
  }

  // The pane is shared and may outlive this view, so both callbacks hold a guarded pointer and do
  // nothing once it is null.
  QPointer<TopicsView> self = this;
  pane_ = TopicsPane::make(
      std::move(model), std::move(queue),
      [self] {
        if (!self) return;
        self->toggle_->setEnabled(false);
        self->retry_->setEnabled(false);
        self->delete_->setEnabled(false);
      },
      [self](const yorv::YorvEntitiesPaneState& state, const std::string& note) {
        if (!self) return;
        self->toggle_->setChecked(state.toggleOn);
        self->toggle_->setEnabled(state.toggleEnabled);
        self->retry_->setEnabled(state.retryEnabled);
        self->delete_->setEnabled(state.deleteEnabled);
        self->line_->setText(shownText(state.line));
        self->note_->setText(shownText(note));
      });
  // clicked fires for the user only, so the setChecked in the drawing callback does not come back
  // as a new request.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { pane_->toggled(on); });
}

}  // namespace shell::qt
