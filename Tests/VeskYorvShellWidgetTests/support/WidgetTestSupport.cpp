/*
 * Lets a test watch live widgets and pages from its own thread: waitUntil runs the event loop
 * between checks, and script evaluation and both screenshot helpers are built on it, so they need
 * a QApplication. The image helpers judge a grab by its pixels alone. The two text checks walk the
 * widgets under a root and return their findings as strings, while ScaledFont changes the
 * application's font, which those checks then measure with.
 */
#include "support/WidgetTestSupport.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QTextDocument>
#include <QFontMetrics>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "ForeignWords.hpp"

#include <cstdio>
#include <map>
#include <memory>

namespace widgettest {

// The condition is tested before the clock, so one that already holds gives true however short the
// limit is. Signal handlers and page callbacks run inside this call.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
    QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

std::optional<QVariant> evaluate(QWebEnginePage& page, const QString& script, double seconds) {
  // Shared with the callback: after a timeout the script may still answer, and then writes here
  // and not into a stack frame that is gone.
  auto result = std::make_shared<std::optional<QVariant>>();
  page.runJavaScript(script, [result](const QVariant& value) { *result = value; });
  // The optional tells "no answer yet" from an answer that is an invalid QVariant, as a script
  // yielding undefined gives.
  if (!waitUntil([&] { return result->has_value(); }, seconds)) return std::nullopt;
  return **result;
}

double contrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    // Undoes the sRGB curve, which is linear near black: a channel of 0.5 becomes about 0.214.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // White has luminance 1 and black 0, so they give 1.05 / 0.05 = 21. Taking the larger over the
  // smaller makes the order of the arguments irrelevant.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor backgroundOf(const QImage& image) {
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  // On a tie the lowest pixel value wins, since the map is ordered and max_element keeps the
  // first. An image without pixels gives an invalid colour.
  const auto most = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return most == counts.end() ? QColor() : QColor::fromRgb(most->first);
}

double textContrast(const QImage& image) {
  const QColor background = backgroundOf(image);
  // 1 is the lowest ratio there is. Smoothed glyph edges blend towards the background, so the
  // maximum comes from the most fully inked pixels.
  double best = 1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      best = std::max(best, contrastRatio(background, QColor::fromRgb(image.pixel(x, y))));
  return best;
}

bool oneColour(const QImage& image) {
  // Also keeps pixel(0, 0) from being read where there is none.
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != first) return false;
  return true;
}

QString keepGrab(QWidget& widget, const QString& name, double seconds) {
  QImage image;
  waitUntil(
      [&] {
        // Taken anew at each check; the last one is what gets judged and saved below.
        image = widget.grab().toImage();
        return !oneColour(image);
      },
      seconds);
  if (oneColour(image)) return {};
  const QString folder = QString::fromUtf8(YORV_WIDGET_GRAB_DIR);
  QDir().mkpath(folder);
  const QString path = folder + "/" + name + ".png";
  // A folder that could not be made shows up here, as a failed save.
  if (!image.save(path)) return {};
  std::printf("grab kept: %s\n", path.toUtf8().constData());
  return path;
}

QString keepPaintedGrab(QWebEngineView& view, const QString& name) {
  QWebEnginePage& page = *view.page();
  // The flag is cleared in the same script that asks for the frames, so a true left by an earlier
  // grab cannot end the wait. The second callback runs a frame after the first, when the pending
  // change has had a frame to be drawn in.
  evaluate(page, "window.__painted=false;requestAnimationFrame(function(){requestAnimationFrame(function(){"
                 "window.__painted=true;});});");
  waitUntil([&] { return evaluate(page, "window.__painted===true").value_or(false).toBool(); }, 30);
  QImage last = view.grab().toImage();
  // Each grab is compared with the one before it, so the view has to hold still between two
  // checks.
  waitUntil(
      [&] {
        QImage now = view.grab().toImage();
        const bool same = now == last;
        last = now;
        return same;
      },
      10);
  return keepGrab(view, name);
}

namespace {

// Empty for rich text, whose markup plain font metrics would measure wrongly; the caller then
// skips the size check for that label.
QString plainText(const QLabel& label) {
  if (label.textFormat() == Qt::PlainText) return label.text();
  if (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(label.text())) return label.text();
  return {};
}

std::string describe(const QWidget& widget, const QString& text) {
  QString name = text;
  if (name.isEmpty()) name = widget.objectName();
  if (name.isEmpty()) name = QString::fromLatin1(widget.metaObject()->className());
  return name.toStdString();
}

// Where `widget` shows inside `root`: its own rectangle cut by every
// ancestor's up to the root (a scroll area's viewport among them).
QRect shownPart(const QWidget& widget, const QWidget& root) {
  QRect shown = widget.rect();
  QPoint offset(0, 0);
  for (const QWidget* w = &widget; w && w != &root; w = w->parentWidget()) {
    // The offset is the widget's place in the current parent, so each ancestor's rectangle is
    // moved back into the widget's own coordinates. A widget 50 wide at x 80 in a parent 100 wide
    // keeps x 0 to 19, so 20 show.
    offset += w->pos();
    if (const QWidget* parent = w->parentWidget()) shown &= parent->rect().translated(-offset);
  }
  return shown;
}

}  // namespace

std::vector<std::string> clippedLabels(QWidget& root) {
  std::vector<std::string> clipped;
  auto report = [&](const QWidget& w, const QString& text, const QString& what) {
    clipped.push_back(describe(w, text) + " (" + what.toStdString() + ")");
  };
  for (auto* widget : root.findChildren<QWidget*>()) {
    // Visibility is asked relative to the root, so the root itself need not be on screen. Child
    // windows are skipped, as the root's edges do not cut them.
    if (!widget->isVisibleTo(&root) || widget->isWindow()) continue;
    auto* label = qobject_cast<QLabel*>(widget);
    const QString text = label ? plainText(*label) : QString();
    // Cut at the right by what holds it: the text or control runs on past
    // the edge the person sees (a scroll area never scrolls sideways here).
    // Only a widget holding its own content counts, not a layout's filler.
    const QRect shown = shownPart(*widget, root);
    const bool holds = label || qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                       qobject_cast<QComboBox*>(widget) || qobject_cast<QGroupBox*>(widget);
    // One pixel of loss is tolerated: of a widget 50 wide, 49 showing passes and 48 is reported.
    // One wholly out of view is passed over.
    if (holds && !shown.isEmpty() && shown.right() < widget->rect().right() - 1)
      report(*widget, text, QStringLiteral("%1 of %2 wide shown").arg(shown.width()).arg(widget->width()));
    if (label) {
      if (text.isEmpty()) continue;
      // What the label draws its text into, and the room the text takes
      // there, measured as a plain-text label lays it out.
      const QRect box = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                       -label->margin());
      const QFontMetrics metrics(label->font());
      if (label->wordWrap()) {
        // The height given is practically unlimited, so the box's width alone decides where lines
        // break and every line counts.
        const int needed =
            metrics.boundingRect(QRect(0, 0, box.width(), 1 << 20), Qt::TextWordWrap | Qt::AlignLeft, text).height();
        if (needed > box.height())
          report(*label, text, QStringLiteral("%1 high, needs %2").arg(box.height()).arg(needed));
      } else {
        // Line breaks in the text count here, so a label of two lines needs the height of both.
        const QSize needed = metrics.size(0, text);
        if (needed.width() > box.width() || needed.height() > box.height())
          report(*label, text,
                 QStringLiteral("%1x%2, needs %3x%4")
                     .arg(box.width())
                     .arg(box.height())
                     .arg(needed.width())
                     .arg(needed.height()));
      }
      continue;
    }
    // A control squeezed below the least its text is drawn in (a button
    // with only an icon has no text to cut; a list shortens its entry by
    // design).
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if ((button && !button->text().isEmpty()) || qobject_cast<QLineEdit*>(widget)) {
      const QSize least = widget->minimumSizeHint();
      const QString title = button ? button->text() : QString();
      if (widget->height() < least.height() || widget->width() < least.width())
        report(*widget, title,
               QStringLiteral("%1x%2, needs %3x%4")
                   .arg(widget->width())
                   .arg(widget->height())
                   .arg(least.width())
                   .arg(least.height()));
    }
  }
  return clipped;
}

std::vector<std::string> foreignTexts(QWidget& root) {
  // findChildren leaves out the root itself, so its texts go in first.
  std::vector<QString> texts{root.windowTitle(), root.toolTip()};
  for (auto* w : root.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&root)) continue;
    texts.push_back(w->toolTip());
    if (auto* label = qobject_cast<QLabel*>(w)) texts.push_back(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts.push_back(button->text());
    if (auto* box = qobject_cast<QGroupBox*>(w)) texts.push_back(box->title());
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) texts.push_back(edit->toPlainText());
  }
  std::vector<std::string> found;
  for (const auto& text : texts)
    for (const auto& word : yorvtest::foreignWordsIn(text.toStdString()))
      found.push_back(word + " in " + text.toStdString());
  return found;
}

ScaledFont::ScaledFont(double scale) : scale_(scale), original_(QApplication::font()) {
  // Scaled from the saved font: 10 points at 1.25 become 12.5.
  QFont font = original_;
  font.setPointSizeF(original_.pointSizeF() * scale);
  QApplication::setFont(font);
}

// Puts back the font found at construction, so nested instances must end in reverse order.
ScaledFont::~ScaledFont() { QApplication::setFont(original_); }

}  // namespace widgettest
