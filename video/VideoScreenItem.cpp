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
    const QRect pixels = scaled.rect();
    const QPoint centre = bounds.center().toPoint();
    const QPoint topLeft(qMax(0, centre.x() - pixels.center().x()),
                         qMax(0, centre.y() - pixels.center().y()));
    painter->drawImage(topLeft, scaled);
}
