#include "qt/brand/BrandImage.hpp"

#include "html/BrandMark.hpp"

#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>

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
    mark.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    QPen band(Qt::black, BrandMark::gapStroke);
    band.setJoinStyle(Qt::MiterJoin);
    band.setMiterLimit(4);
    mark.setPen(band);
    mark.setBrush(Qt::black);
    mark.drawPolygon(polygon(BrandMark::front), Qt::WindingFill);
    mark.restore();
    mark.drawPolygon(polygon(BrandMark::front), Qt::WindingFill);
  }
  painter.save();
  painter.resetTransform();
  painter.drawImage(QPointF(0, 0), layer);
  painter.restore();
}

QImage BrandImage::menuBarImage(const std::optional<QImage>& badge, const QString& description, qreal scale) {
  constexpr qreal markWidth = 22, height = 16, gap = 4;
  const QSizeF badgeSize = badge ? badge->deviceIndependentSize() : QSizeF();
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
    painter.translate(0, (height - BrandMark::boxHeight * s) / 2);
    painter.scale(s, s);
    drawMono(painter, Qt::black);
    painter.restore();
    if (badge) painter.drawImage(QPointF(markWidth + gap, (height - badgeSize.height()) / 2), *badge);
  }
  image.setText(QStringLiteral("Description"), description);
  return image;
}

QIcon BrandImage::trayIcon(const std::optional<QImage>& badge, const QString& description) {
  QIcon icon;
  for (qreal scale : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(menuBarImage(badge, description, scale)));
  icon.setIsMask(true);
  return icon;
}

}  // namespace shell::qt
