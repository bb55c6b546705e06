#include "qt/settings/SettingsPanes.hpp"

#include <QHBoxLayout>

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace shell::qt {

ClosureButton::ClosureButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QPushButton(title, parent), action_(std::move(action)) {
  connect(this, &QPushButton::clicked, this, [this] {
    if (action_) action_();
  });
}

WrappingLabel::WrappingLabel(const QString& text, int widest, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(true);
  setTextFormat(Qt::PlainText);
  setMaximumWidth(widest);
}

// A layout offers its own width, which may be more than the label will take.
int WrappingLabel::heightForWidth(int width) const { return QLabel::heightForWidth(std::min(width, maximumWidth())); }

namespace {

QLabel* wrapping(const QString& text, double points) {
  auto* label = new WrappingLabel(text);
  QFont font = label->font();
  font.setPointSizeF(points);
  label->setFont(font);
  return label;
}

}  // namespace

QHBoxLayout* SettingsPanes::buttonRow(std::initializer_list<QWidget*> widgets) {
  auto* layout = new QHBoxLayout;
  layout->setSpacing(8);
  for (auto* w : widgets) layout->addWidget(w);
  layout->addStretch(1);
  return layout;
}

void SettingsPanes::paint(QLabel* label, PaneTone tone) {
  static const QColor green(0x34, 0xc7, 0x59), orange(0xff, 0x95, 0x00), red(0xff, 0x3b, 0x30);
  QPalette palette = label->palette();
  QColor colour = palette.color(QPalette::PlaceholderText);
  if (tone == PaneTone::label) colour = QGuiApplication::palette().color(QPalette::WindowText);
  if (tone == PaneTone::ok) colour = green;
  if (tone == PaneTone::warning) colour = orange;
  if (tone == PaneTone::failure) colour = red;
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

QLabel* SettingsPanes::caption(const QString& text) {
  QLabel* label = wrapping(text, 11);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  return label;
}

QWidget* SettingsPanes::note(const QString& text) { return column({wrapping(text, 12)}); }

QLabel* SettingsPanes::heading(const QString& text) {
  QLabel* label = wrapping(text, 15);
  QFont font = label->font();
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

QWidget* SettingsPanes::column(const std::vector<QWidget*>& views) {
  auto* container = new QWidget;
  auto* layout = new QVBoxLayout(container);
  layout->setSpacing(12);
  // Insets top 20, left 24, bottom 20, right 24, in Qt's (left, top, right, bottom).
  layout->setContentsMargins(24, 20, 24, 20);
  for (QWidget* view : views) {
    if (!view) continue;
    // A view holding wrapped text (a wrapping label, or a section with one)
    // takes the column's width: the column gives it the height its text needs
    // at that width, and an aligned one gets less width than that and cuts
    // its last lines off.
    const auto* label = qobject_cast<QLabel*>(view);
    if (view->hasHeightForWidth() || (label && label->wordWrap()))
      layout->addWidget(view);
    else
      layout->addWidget(view, 0, Qt::AlignLeft);
  }
  layout->addStretch(1);  // the column hugs the top of the tab
  return container;
}

QWidget* SettingsPanes::library(QLabel* current, std::function<void()> choose, QWidget* topics) {
  const QString product = QString::fromStdString(ProductName::visible());
  return column({heading(QStringLiteral("Library")),
                 wrapping(QString::fromStdString(ShownWords::fill(
                              "Which library {} opens: the one it keeps itself, or an existing installation already "
                              "on this Mac.",
                              {product.toStdString()})),
                          12),
                 current, new ClosureButton(QStringLiteral("Choose Library\u2026"), std::move(choose)),
                 caption(QStringLiteral("The choice opens in the main window.")), topics});
}

QWidget* SettingsPanes::semantic(QWidget* key, QWidget* indexing) {
  auto* container = new QWidget;
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(4);
  // The box takes the height its text needs at the width it has.
  auto* box = new QGroupBox(QStringLiteral("OpenAI key"));
  auto* boxLayout = new QVBoxLayout(box);
  if (key) boxLayout->addWidget(key);
  auto* boxRow = new QHBoxLayout;
  boxRow->setContentsMargins(12, 0, 12, 0);
  boxRow->addWidget(box);
  layout->addLayout(boxRow);
  // The tab scrolls as a whole: a scrolling view of the indexing section
  // inside it would get the height of a few lines and cut off the rest.
  if (auto* scroll = qobject_cast<QScrollArea*>(indexing)) {
    QWidget* inner = scroll->takeWidget();
    delete scroll;
    indexing = inner;
  }
  if (indexing) layout->addWidget(indexing, 1);
  return container;
}

}  // namespace shell::qt
