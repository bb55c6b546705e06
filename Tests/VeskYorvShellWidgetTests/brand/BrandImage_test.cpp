// The brand mark drawn with QPainter: the tray image's sizes and badge, and
// the band cut out of the rear chevron around the front one.
#include "qt/brand/BrandImage.hpp"

#include "html/BrandMark.hpp"

#include "support/WidgetTestSupport.hpp"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace {

using shell::BrandMark;
using shell::qt::BrandImage;

template <std::size_t N>
QPolygonF polygon(const std::array<BrandMark::Point, N>& points) {
  QPolygonF out;
  for (const auto& p : points) out << QPointF(p.x, p.y);
  return out;
}

double distanceToSegment(QPointF p, QPointF a, QPointF b) {
  const QPointF ab = b - a;
  const double t = std::clamp(QPointF::dotProduct(p - a, ab) / QPointF::dotProduct(ab, ab), 0.0, 1.0);
  const QPointF d = p - (a + t * ab);
  return std::hypot(d.x(), d.y());
}

double distanceToOutline(QPointF p, const QPolygonF& shape) {
  double best = 1e9;
  for (int i = 0; i < shape.size(); ++i) best = std::min(best, distanceToSegment(p, shape[i], shape[(i + 1) % shape.size()]));
  return best;
}

TEST(BrandImageTest, TheTrayImageIs22By16AndABadgeWidensItFromX26) {
  const auto plain = BrandImage::menuBarImage(std::nullopt, QStringLiteral("Ombrel Viraro"));
  EXPECT_EQ(plain.deviceIndependentSize(), QSizeF(22, 16));
  EXPECT_EQ(plain.text(QStringLiteral("Description")), QStringLiteral("Ombrel Viraro"));

  QImage badge(10, 10, QImage::Format_ARGB32_Premultiplied);
  badge.fill(Qt::red);
  const auto badged = BrandImage::menuBarImage(badge, QStringLiteral("Ombrel Viraro — needs attention"));
  EXPECT_EQ(badged.deviceIndependentSize(), QSizeF(36, 16));
  EXPECT_EQ(badged.pixelColor(26, 8), QColor(Qt::red));
  EXPECT_EQ(badged.pixelColor(35, 3), QColor(Qt::red));
  EXPECT_EQ(badged.pixelColor(35, 12), QColor(Qt::red));
  EXPECT_EQ(badged.pixelColor(25, 8).alpha(), 0);
  EXPECT_EQ(badged.pixelColor(30, 2).alpha(), 0);  // centred: rows 3 to 12

  // At two pixels a point the image keeps its size in points.
  EXPECT_EQ(BrandImage::menuBarImage(badge, {}, 2).deviceIndependentSize(), QSizeF(36, 16));
  EXPECT_EQ(BrandImage::menuBarImage(badge, {}, 2).size(), QSize(72, 32));
}

// The tray icon is no mask for the desktop to tint: a light mark inside a
// dark outline, which shows on a light panel and on a dark one alike.
TEST(BrandImageTest, TheTrayIconReadsOnLightAndDarkPanels) {
  // A badge comes drawn in black, like the mark.
  QImage mark(12, 16, QImage::Format_ARGB32_Premultiplied);
  mark.fill(Qt::transparent);
  {
    QPainter painter(&mark);
    painter.fillRect(QRect(5, 2, 3, 9), Qt::black);
    painter.fillRect(QRect(5, 12, 3, 3), Qt::black);
  }
  for (const auto& badge : {std::optional<QImage>(), std::optional<QImage>(mark)}) {
    const QIcon icon = BrandImage::trayIcon(badge, QStringLiteral("Vesk"));
    EXPECT_FALSE(icon.isMask());
    const QImage image = icon.pixmap(icon.availableSizes().first()).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull());
    int marked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) marked += qAlpha(image.pixel(x, y)) > 128;
    ASSERT_GT(marked, 40);
    for (const QColor panel : {QColor(242, 242, 242), QColor(30, 30, 30), QColor(0, 0, 0), QColor(255, 255, 255)}) {
      QImage shown(image.size(), QImage::Format_ARGB32);
      shown.fill(panel);
      {
        QPainter painter(&shown);
        painter.drawImage(0, 0, image);
      }
      int readable = 0;
      for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
          readable += widgettest::contrastRatio(panel, QColor::fromRgb(shown.pixel(x, y))) >= 4.5;
      EXPECT_GT(readable, marked / 3) << panel.name().toStdString();
    }
  }
}

TEST(BrandImageTest, TheRearChevronIsClearWithin5Point5UnitsOfTheFrontOutline) {
  // Four pixels per unit; sample pixel centres in mark units.
  constexpr int scale = 4;
  QImage image(186 * scale, 100 * scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.scale(scale, scale);
    BrandImage::drawMono(painter, Qt::black);
  }
  const auto front = polygon(BrandMark::front);
  const auto rear = polygon(BrandMark::rear);
  int clearChecked = 0, rearKept = 0, frontKept = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QPointF p((x + 0.5) / scale, (y + 0.5) / scale);
      const int alpha = qAlpha(image.pixel(x, y));
      const bool inFront = front.containsPoint(p, Qt::WindingFill);
      const bool inRear = rear.containsPoint(p, Qt::WindingFill);
      const double fromFront = distanceToOutline(p, front);
      const double fromRearEdge = distanceToOutline(p, rear);
      if (inFront && fromFront > 1) {
        EXPECT_EQ(alpha, 255) << "front at " << p.x() << "," << p.y();
        ++frontKept;
      } else if (inRear && !inFront && fromFront > 1 && fromFront < 5.5 - 0.5) {
        // (Within a unit of the outline the front's own smoothed edge shows.)
        EXPECT_EQ(alpha, 0) << "band at " << p.x() << "," << p.y();
        ++clearChecked;
      } else if (inRear && !inFront && fromFront > 5.5 + 1 && fromRearEdge > 1 && p.x() > 130) {
        // Right of the front chevron's reach, where no mitred corner cuts in.
        EXPECT_EQ(alpha, 255) << "rear at " << p.x() << "," << p.y();
        ++rearKept;
      }
    }
  }
  EXPECT_GT(clearChecked, 500);
  EXPECT_GT(rearKept, 5000);
  EXPECT_GT(frontKept, 5000);
}

}  // namespace
