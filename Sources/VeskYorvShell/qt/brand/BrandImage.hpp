// The brand mark drawn with QPainter: one colour, and for the tray a light
// mark in a dark outline, which reads on light and dark panels alike.
#pragma once
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

class QPainter;

namespace shell::qt {

struct BrandImage {
  // Draws the mark in one colour through the painter's transform, which maps
  // the 186 × 100 box where the caller wants it. The rear chevron loses a band
  // 5.5 units wide around the front one; the cut touches nothing else the
  // painter drew. Nothing is drawn on an inactive painter.
  static void drawMono(QPainter& painter, const QColor& color = Qt::black);
  // 16 points high; 22 wide, or 22 + 4 + the badge's width with a badge drawn
  // at x 26, centred vertically. The description is kept as the image's text.
  static QImage menuBarImage(const std::optional<QImage>& badge, const QString& description, qreal scale = 1);
  // A shape (any colour, on transparent) in near-white, inside a black
  // outline one point wide.
  static QImage outlined(const QImage& shape);
  // The menu-bar image outlined, at one and two device pixels per point.
  static QIcon trayIcon(const std::optional<QImage>& badge, const QString& description);
};

}  // namespace shell::qt
