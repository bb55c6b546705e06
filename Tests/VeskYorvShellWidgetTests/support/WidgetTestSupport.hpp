// What the widget and engine tests share: waiting on the event loop for a
// condition, running a script in a page and reading its value, and keeping a
// screenshot in the build folder.
#pragma once
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWebEnginePage;
class QWebEngineView;
class QWidget;

namespace widgettest {

// Runs the event loop until `done` holds or `seconds` pass; whether it held.
bool waitUntil(const std::function<bool()>& done, double seconds = 90);
// The script's value in the page's main world; none when it did not finish.
std::optional<QVariant> evaluate(QWebEnginePage& page, const QString& script, double seconds = 90);
// Whether every pixel has the colour of the first (a null image counts).
bool oneColour(const QImage& image);
// Waits until the widget paints more than one colour, saves it as
// <build folder>/widget-grabs/<name>.png and prints the path; the path, or
// empty when it never painted.
QString keepGrab(QWidget& widget, const QString& name, double seconds = 90);
// keepGrab of a view once its page has painted its last change: two
// animation frames after it, once two grabs in a row agree.
QString keepPaintedGrab(QWebEngineView& view, const QString& name);
// The contrast ratio of two colours as the web's accessibility rules define
// it: 1 for the same colour, 21 for black on white.
double contrastRatio(const QColor& a, const QColor& b);
// The most common colour of an image (its background, for a grab of a bar),
// and the highest contrast any pixel has against it (its text's).
QColor backgroundOf(const QImage& image);
double textContrast(const QImage& image);
// The shown texts under `root` that are cut off, each as its text (or the
// control's name) and the room it has and needs: a wrapped plain-text label
// given less height than its lines need at its width; an unwrapped one
// given less width or height than its text; a button with a title or a
// field given less than the least it is drawn in; and any of these (or a
// list or a group box) running past the right edge of what holds it.
// Empty when every text shows whole.
std::vector<std::string> clippedLabels(QWidget& root);
// The shown texts under `root` (labels, buttons, group boxes' titles, text
// views, tool tips, the window's title) that hold a word of another system, each as the
// word and the text.
std::vector<std::string> foreignTexts(QWidget& root);

// The application's font at `scale` times its size for as long as this
// lives, as a person who reads larger text sets it; the size's name for a
// screenshot ("" at 1, "-larger" above).
class ScaledFont {
 public:
  explicit ScaledFont(double scale);
  ~ScaledFont();
  ScaledFont(const ScaledFont&) = delete;
  ScaledFont& operator=(const ScaledFont&) = delete;
  QString suffix() const { return scale_ == 1.0 ? QString() : QStringLiteral("-larger"); }

 private:
  double scale_;
  QFont original_;
};
// The two sizes every window is checked at.
inline constexpr double fontScales[] = {1.0, 1.25};

}  // namespace widgettest
