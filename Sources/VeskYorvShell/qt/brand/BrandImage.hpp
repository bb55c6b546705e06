// The brand mark drawn with QPainter: one colour, for the tray, where the
// desktop tints it (a mask icon).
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
  // The same at one and two device pixels per point, as a mask icon.
  static QIcon trayIcon(const std::optional<QImage>& badge, const QString& description);
};

}  // namespace shell::qt
