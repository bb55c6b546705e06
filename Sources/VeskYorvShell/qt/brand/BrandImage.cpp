/*
 * Paints the two-chevron mark and builds the menu-bar and tray images from it. Control runs from
 * trayIcon through menuBarImage to drawMono, then back through outlined, once for each scale.
 * Sizes are in points, and an image's device pixel ratio ties them to its pixels. No state is kept
 * between calls.
 */
#include "qt/brand/BrandImage.hpp"

#include "html/BrandMark.hpp"

#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace shell::qt {

namespace {

template <std::size_t N>
QPolygonF polygon(const std::array<BrandMark::Point, N>& points) {
  QPolygonF out;
  for (const auto& p : points) out << QPointF(p.x, p.y);
  return out;
}

}  // namespace

void BrandImage::drawMono(QPainter& painter, const QColor& color) {
  if (!painter.isActive()) return;
  // A layer of its own, so that erasing the band cuts only the rear chevron.
  QPaintDevice* device = painter.device();
  const qreal ratio = device->devicePixelRatioF();
  // The layer has the device's ratio and the painter's transform, so the mark lands on it exactly
  // where the caller would have drawn it.
  QImage layer(QSize(static_cast<int>(std::ceil(device->width() * ratio)),
                     static_cast<int>(std::ceil(device->height() * ratio))),
               QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  layer.fill(Qt::transparent);
  {
    QPainter mark(&layer);
    mark.setRenderHint(QPainter::Antialiasing);
    mark.setTransform(painter.transform());
    mark.setPen(Qt::NoPen);
    mark.setBrush(color);
    mark.drawPolygon(polygon(BrandMark::rear), Qt::WindingFill);
    mark.save();
    // DestinationOut erases by the source's alpha and ignores its colour. The pen is centred on
    // the front chevron's edge, so half the band falls outside it and becomes the gap.
    mark.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    QPen band(Qt::black, BrandMark::gapStroke);
    band.setJoinStyle(Qt::MiterJoin);
    band.setMiterLimit(4);
    mark.setPen(band);
    mark.setBrush(Qt::black);
    mark.drawPolygon(polygon(BrandMark::front), Qt::WindingFill);
    // Brings back normal composition, no pen and the mark's colour, so the front chevron is filled
    // again where it was just erased.
    mark.restore();
    mark.drawPolygon(polygon(BrandMark::front), Qt::WindingFill);
  }
  painter.save();
  // The layer already holds the transformed mark; keeping the transform would apply it twice.
  painter.resetTransform();
  painter.drawImage(QPointF(0, 0), layer);
  painter.restore();
}

QImage BrandImage::menuBarImage(const std::optional<QImage>& badge, const QString& description, qreal scale) {
  constexpr qreal markWidth = 22, height = 16, gap = 4;
  const QSizeF badgeSize = badge ? badge->deviceIndependentSize() : QSizeF();
  // The badge is measured in points whatever its own ratio. One 10 points wide gives 22 + 4 + 10 =
  // 36, so at scale 2 the image is 72 × 32 pixels.
  const qreal width = badge ? markWidth + gap + badgeSize.width() : markWidth;
  QImage image(QSize(static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::ceil(height * scale))),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = markWidth / BrandMark::boxWidth;
    painter.save();
    // With the 186 × 100 box, s is about 0.118 and the mark about 11.8 points high, which leaves
    // about 2.1 above and below.
    painter.translate(0, (height - BrandMark::boxHeight * s) / 2);
    painter.scale(s, s);
    drawMono(painter, Qt::black);
    painter.restore();
    if (badge) painter.drawImage(QPointF(markWidth + gap, (height - badgeSize.height()) / 2), *badge);
  }
  image.setText(QStringLiteral("Description"), description);
  return image;
}

QImage BrandImage::outlined(const QImage& shape) {
  QImage light = shape;
  {
    QPainter tint(&light);
    // SourceIn keeps the shape's alpha and replaces its colour, so soft edges stay soft.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(light.rect(), QColor(250, 250, 250));
  }
  QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(shape.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  // Device pixels: the outline is one point wide at every scale.
  painter.scale(1 / shape.devicePixelRatio(), 1 / shape.devicePixelRatio());
  const int reach = std::max(1, static_cast<int>(std::lround(shape.devicePixelRatio())));
  // The shifted copies keep the shape's own colours; the mark's outline is dark because
  // menuBarImage draws it in black. At ratio 1 there are eight copies.
  for (int dx = -reach; dx <= reach; ++dx)
    for (int dy = -reach; dy <= reach; ++dy)
      if (dx != 0 || dy != 0) painter.drawImage(QPoint(dx, dy), shape);
  // Last, so that the light shape covers the copies and only their rim shows.
  painter.drawImage(QPoint(0, 0), light);
  return out;
}

QIcon BrandImage::trayIcon(const std::optional<QImage>& badge, const QString& description) {
  // Panels are light or dark and the icon is not tinted for them (a mask
  // icon is a macOS notion): a light mark inside a dark outline reads on both.
  QIcon icon;
  for (qreal scale : {1.0, 2.0}) {
    QImage image = outlined(menuBarImage(badge, description, scale));
    image.setText(QStringLiteral("Description"), description);
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace shell::qt
