#include "qt/settings/SettingsPanes.hpp"

#include <QHBoxLayout>

#include "product/ProductName.hpp"
#include "product/ShownWords.hpp"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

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

// A title wraps between words, and inside a word (a long path) only when
// the word alone is wider than the line.
QTextOption titleOption() {
  QTextOption option(Qt::AlignLeft | Qt::AlignTop);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  return option;
}

// The size of `text` laid out in lines of `width`, as drawText lays it out.
QSize titleSize(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  layout.setTextOption(titleOption());
  layout.beginLayout();
  qreal height = 0, widest = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, height));
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  return {static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(height))};
}

}  // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  // As wide as its title on one line, or the pane when that is narrower.
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingCheckBox::indent() const {
  return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
         style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

int WrappingCheckBox::heightForWidth(int width) const {
  const int box = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
  return std::max(box, titleSize(text(), font(), std::max(1, width - indent())).height());
}

QSize WrappingCheckBox::sizeHint() const {
  const int width = indent() + fontMetrics().horizontalAdvance(text()) + 1;
  return {width, heightForWidth(width)};
}

QSize WrappingCheckBox::minimumSizeHint() const {
  // A dozen letters wide, or the whole title when it is shorter; one line high.
  const int width = indent() + std::min(fontMetrics().horizontalAdvance(text()) + 1,
                                        12 * fontMetrics().averageCharWidth());
  return {width, std::max(style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this), fontMetrics().height())};
}

// Given more height than its lines, the box and title sit in the middle,
// as an unwrapped check box's do.
QRect WrappingCheckBox::titleRect() const {
  const int top = std::max(0, (height() - heightForWidth(width())) / 2);
  return rect().adjusted(indent(), top, 0, 0);
}

// The box and the title's lines toggle it; the empty width after them not.
bool WrappingCheckBox::hitButton(const QPoint& pos) const {
  const QRect area = titleRect();
  const QSize title = titleSize(text(), font(), std::max(1, area.width()));
  return QRect(0, area.top(), indent(), title.height()).contains(pos) || QRect(area.topLeft(), title).contains(pos);
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // The box beside the first line of the title.
  const int boxWidth = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
  const int boxHeight = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
  option.rect = QRect(0, titleRect().top() + std::max(0, (fontMetrics().height() - boxHeight) / 2), boxWidth, boxHeight);
  painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, option);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  painter.drawText(QRectF(titleRect()), text(), titleOption());
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = titleRect();
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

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

QWidget* SettingsPanes::library(QLabel* current, std::function<void()> choose, std::function<void()> openPage,
                                QWidget* topics) {
  const QString product = QString::fromStdString(ProductName::visible());
  return column({heading(QStringLiteral("Library")),
                 wrapping(QString::fromStdString(ShownWords::fill(
                              "Which library {} opens: the one it keeps itself, or an existing installation already "
                              "on this computer.",
                              {product.toStdString()})),
                          12),
                 current, new ClosureButton(QStringLiteral("Choose Library\u2026"), std::move(choose)),
                 caption(QStringLiteral("The choice opens in the main window.")),
                 heading(QStringLiteral("Backups")),
                 wrapping(QStringLiteral("The library's backups are on its own page in the main window (Go \u203a "
                                         "Library): choose the backup folder there, back up now, print the recovery "
                                         "key, restore a backup or export a copy."),
                          12),
                 new ClosureButton(QStringLiteral("Open the Library Page"), std::move(openPage)), topics});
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
