#pragma once

#include <QImage>
#include <QQuickPaintedItem>

// Paints a screenshot stretched over the whole item: the thumbnails of the screen chooser.
class VideoScreenItem : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)

public:
    explicit VideoScreenItem(QQuickItem *parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage &image);

    void paint(QPainter *painter) override;

signals:
    void imageChanged();

private:
    QImage m_image;
};
