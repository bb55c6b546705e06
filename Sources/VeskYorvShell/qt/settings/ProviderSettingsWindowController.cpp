/*
 * Lets the user store, test and remove an OpenAI key and choose its region without blocking the
 * window. Each action goes through ask, which locks the controls, runs the request against the
 * model on a serial queue, then returns to the main queue to unlock them and call showResult. One
 * request runs at a time, so showResult can read the model on the main thread while no queued work
 * is changing it. The constructor ends by asking for the current state.
 */
#include "qt/settings/ProviderSettingsWindowController.hpp"

#include "queues/MainQueue.hpp"
#include "queues/SerialQueue.hpp"
#include "log/AppLog.hpp"
#include "qt/settings/SettingsPanes.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace shell::qt {

namespace {

// The order is part of the logic. chooseRegion turns a row into a region through this array, so
// row 1 is `us`, while showResult turns a region into a row by casting the enum. The array must
// therefore follow the enum's numeric values, or the box would show a different region from the
// one set.
constexpr std::array<yorv::YorvProviderRegion, 3> kRegions = {
    yorv::YorvProviderRegion::global, yorv::YorvProviderRegion::us, yorv::YorvProviderRegion::eu};

QString shown(const std::string& text) { return QString::fromStdString(text); }

QColor colourOf(ActionResult::Kind kind) {
  switch (kind) {
    case ActionResult::Kind::ok: return QColor(0x28, 0xa7, 0x45);
    case ActionResult::Kind::warning: return QColor(0xff, 0x95, 0x00);
    case ActionResult::Kind::failure: return QColor(0xff, 0x3b, 0x30);
    case ActionResult::Kind::working: break;  // the provider's actions answer at once
  }
  return {};
}

}  // namespace

ProviderSettingsWindowController::ProviderSettingsWindowController(ProviderSettingsModel::Send send, QWidget* parent)
    : QMainWindow(parent),
      model_(std::make_shared<ProviderSettingsModel>(std::move(send),
                                                     [](const std::string& line) { AppLog::write(line); })),
      queue_(std::make_shared<SerialQueue>("net.ombrel.vesk.yorv.provider-settings")) {
  setWindowTitle(QStringLiteral("OpenAI key"));
  resize(460, 300);

  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setSpacing(12);
  stack->setContentsMargins(20, 18, 20, 18);

  auto* boundary = new QLabel(shown(ProviderSettingsModel::dataBoundary()));
  boundary->setWordWrap(true);
  boundary->setTextFormat(Qt::PlainText);
  QFont small = boundary->font();
  small.setPointSizeF(11);
  boundary->setFont(small);
  QPalette secondary = boundary->palette();
  // Borrows the theme's placeholder colour, so the quieter text follows light and dark palettes.
  // The state line below uses the same palette.
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
  boundary->setPalette(secondary);

  field_ = new QLineEdit;
  field_->setEchoMode(QLineEdit::Password);
  field_->setPlaceholderText(QStringLiteral("sk-\u2026"));
  field_->setFixedWidth(400);

  auto* buttons = new QWidget;
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  buttonRow->setSpacing(8);
  for (auto* button : {new ClosureButton(QStringLiteral("Save key"), [this] { save(); }),
                       new ClosureButton(QStringLiteral("Test"), [this] { test(); }),
                       new ClosureButton(QStringLiteral("Remove"), [this] { remove(); }),
                       new ClosureButton(QStringLiteral("Refresh"), [this] { refresh(); })}) {
    buttonRow->addWidget(button);
    // Whatever is in `controls_` is disabled during a request; a control left out of it would stay
    // clickable, and its click would be dropped by ask.
    controls_.push_back(button);
  }
  buttonRow->addStretch(1);

  auto* regions = new QWidget;
  auto* regionRow = new QHBoxLayout(regions);
  regionRow->setContentsMargins(0, 0, 0, 0);
  regionRow->setSpacing(8);
  auto* regionLabel = new QLabel(QStringLiteral("OpenAI region:"));
  QFont twelve = regionLabel->font();
  twelve.setPointSizeF(12);
  regionLabel->setFont(twelve);
  region_ = new QComboBox;
  for (auto region : kRegions) region_->addItem(QString::fromStdString(yorv::YorvProviderRegions::display(region)));
  // No region is selected until the model reports one, so the box doesn't suggest a choice nobody
  // made.
  region_->setCurrentIndex(-1);
  // `activated` comes from the user's choice only, not from setCurrentIndex, so showing the stored
  // region doesn't send it back.
  connect(region_, &QComboBox::activated, this, [this](int index) { chooseRegion(index); });
  regionRow->addWidget(regionLabel);
  regionRow->addWidget(region_);
  regionRow->addStretch(1);

  state_ = new QLabel(QStringLiteral("checking\u2026"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(11);
  state_->setFont(mono);
  state_->setPalette(secondary);
  state_->setTextFormat(Qt::PlainText);

  result_ = new WrappingLabel(QString(), 420);
  result_->setFont(twelve);

  // The wrapping labels take the width, so that their height follows the text.
  for (QWidget* w : std::initializer_list<QWidget*>{boundary, field_, buttons, regions, state_, result_})
    stack->addWidget(w, 0, w == boundary || w == result_ ? Qt::Alignment() : Qt::AlignLeft);
  stack->addStretch(1);
  setCentralWidget(content);
  if (auto* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());

  controls_.push_back(field_);
  controls_.push_back(region_);
  // Comes last because ask disables everything in `controls_` and the answer is written to labels
  // made above.
  refresh();
}

// The caller takes over the content, while the members keep pointing into it, so it must not be
// deleted while a result can still arrive. The blank replacement has no layout, which makes
// showResult skip resizing a window that no longer holds the text.
QWidget* ProviderSettingsWindowController::takeContent() {
  QWidget* content = takeCentralWidget();
  setCentralWidget(new QWidget);
  return content;
}

// A call made while another is pending is dropped, not queued. `request` runs off the main thread
// and must touch only the model it is given, never the widgets.
void ProviderSettingsWindowController::ask(std::function<ActionResult(ProviderSettingsModel&)> request,
                                           bool changesKey) {
  if (asking_) return;
  asking_ = true;
  for (auto* control : controls_) control->setEnabled(false);
  // The queued work shares ownership of the model, so a request already posted completes even if
  // the window is destroyed meanwhile. The window pointer is only looked at back on the main
  // queue, where widgets live.
  queue_->post([model = model_, request = std::move(request), window = QPointer(this), changesKey] {
    const auto result = request(*model);
    MainQueue::post([window, result, changesKey] {
      // With the window gone the outcome is not shown and `onKeyChanged` is not called, though the
      // request itself has run.
      if (!window) return;
      window->asking_ = false;
      for (auto* control : window->controls_) control->setEnabled(true);
      window->showResult(result);
      // Called after the controls are unlocked and the result is shown. The result's kind is not
      // checked, so a failed store or removal notifies the listener too.
      if (changesKey && window->onKeyChanged) window->onKeyChanged();
    });
  });
}

void ProviderSettingsWindowController::save() {
  const std::string key = field_->text().toStdString();
  // The field is emptied before the outcome is known, so the key doesn't linger in the window;
  // after a failed save it has to be entered again.
  field_->clear();
  ask([key](ProviderSettingsModel& model) { return model.store(key); }, true);
}

void ProviderSettingsWindowController::test() {
  ask([](ProviderSettingsModel& model) { return model.validate(); });
}
void ProviderSettingsWindowController::remove() {
  ask([](ProviderSettingsModel& model) { return model.clear(); }, true);
}
void ProviderSettingsWindowController::refresh() {
  ask([](ProviderSettingsModel& model) { return model.refresh(); });
}

void ProviderSettingsWindowController::chooseRegion(int index) {
  // A combo box uses -1 for no selection, which would otherwise index outside `kRegions`.
  if (index < 0 || index >= static_cast<int>(kRegions.size())) return;
  ask([region = kRegions[static_cast<std::size_t>(index)]](ProviderSettingsModel& model) {
    return model.setRegion(region);
  });
}

void ProviderSettingsWindowController::showResult(const ActionResult& result) {
  result_->setText(shown(result.headline + ". " + result.detail));
  QPalette palette = result_->palette();
  palette.setColor(QPalette::WindowText, colourOf(result.kind));
  result_->setPalette(palette);
  // Shown on its own, the window grows to the height its wrapped lines need.
  if (auto* layout = centralWidget() ? centralWidget()->layout() : nullptr)
    resize(width(), std::max(height(), layout->totalHeightForWidth(width())));
  // The model is read directly here, on the main thread. That holds only because its request has
  // finished and no new one can be posted until this method returns, so call showResult from
  // nowhere but the main thread.
  state_->setText(QString::fromStdString(model_->stateLine()));
  const QSignalBlocker quiet(region_);
  if (auto region = model_->region()) {
    region_->setCurrentIndex(static_cast<int>(*region));
    region_->setEnabled(true);
  } else {
    // With no known region the box goes back to blank instead of keeping the last one shown.
    region_->setCurrentIndex(-1);
  }
  // The kind and headline are logged here; the detail goes to the window alone.
  AppLog::write("provider settings: " + std::string(ActionResult::rawValue(result.kind)) + " — " +
                result.headline);
}

}  // namespace shell::qt
