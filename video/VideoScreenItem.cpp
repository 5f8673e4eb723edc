#include "VideoScreenItem.h"

#include <QPainter>

VideoScreenItem::VideoScreenItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
}

void VideoScreenItem::setImage(const QImage &image)
{
    m_image = image;
    update();
    emit imageChanged();
}

void VideoScreenItem::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    const QRectF bounds = boundingRect();
    const QSize size(int(bounds.width()), int(bounds.height()));
    if (size.isEmpty())
        return;
    // A thumbnail is small: nearest-pixel scaling is fast and good enough at that size.
    QImage scaled = m_image.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    scaled.setDevicePixelRatio(1);
    // Centred by exact centres: QRect::center() lies half a pixel up and left of the middle,
    // which would leave an empty line at the top and left and cut one at the bottom and right.
    const QPointF offset = bounds.center() - QRectF(scaled.rect()).center();
    painter->drawImage(QPointF(qMax(0.0, offset.x()), qMax(0.0, offset.y())), scaled);
}
