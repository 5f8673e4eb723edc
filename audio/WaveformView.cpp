/*
 * Draws an audio file as vertical strokes mirrored about a centre line, sampling the file afresh
 * on every repaint. Repaints come from a new file, its framesChanged signal or the optional timer,
 * and all end in updatePaintNode(), which discards the old node and builds a new one. Nothing is
 * cached between passes, so their cost grows with the item's width.
 */
#include "WaveformView.h"

#include "AudioFile.h"

#include <QSGGeometryNode>
#include <QSGVertexColorMaterial>
#include <QTimerEvent>

#include <algorithm>

WaveformView::WaveformView(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

WaveformView::~WaveformView() = default;

void WaveformView::setFile(AudioFile *file)
{
    // Without this the previous file would go on triggering repaints of this item.
    disconnect(m_framesConnection);
    m_file = file;
    if (file)
        m_framesConnection = connect(file, &AudioFile::framesChanged, this, &QQuickItem::update);
    update();
    emit fileChanged();
}

void WaveformView::setAutoRefresh(bool autoRefresh)
{
    if (autoRefresh && m_timer == -1)
        m_timer = startTimer(30, Qt::CoarseTimer);
    else if (!autoRefresh && m_timer != -1) {
        killTimer(m_timer);
        m_timer = -1;
    }
    emit autoRefreshChanged();
}

void WaveformView::setColor(const QColor &color)
{
    m_color = color;
    emit colorChanged();
}

// The flag counts only while there is no file or the file has no frames; a file with frames gets
// its half-strength centre lines regardless.
void WaveformView::setShowCenterLine(bool show)
{
    m_showCenterLine = show;
    emit showCenterLineChanged();
}

void WaveformView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer)
        update();
    else
        QQuickItem::timerEvent(event);
}

QSGNode *WaveformView::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    // Also frees the geometry and material the node owns. From here on oldNode must not be
    // returned, which is why the early exit gives null.
    delete oldNode;
    const int columns = int(width());
    // Nothing to draw into; also keeps the column step from dividing by zero.
    if (columns <= 0)
        return nullptr;

    const float w = float(width());
    const float h = float(height());
    const int r = m_color.red(), g = m_color.green(), b = m_color.blue(), a = m_color.alpha();

    // Two centre lines take 4 vertices, and each even column takes at most 4. A width of 1 uses
    // all 8; a width of 100 uses at most 204 of 404.
    auto *geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 4 * columns + 4);
    geometry->setDrawingMode(QSGGeometry::DrawLines);
    geometry->setLineWidth(1);
    QSGGeometry::ColoredPoint2D *v = geometry->vertexDataAsColoredPoint2D();
    const int total = geometry->vertexCount();
    // Vertices left unused must still hold values: zeroed, they collapse into transparent,
    // zero-length lines.
    for (int i = 0; i < total; ++i)
        v[i].set(0, 0, 0, 0, 0, 0);

    int next = 0;
    auto line = [&](float x1, float y1, float x2, float y2, bool half) {
        const int d = half ? 2 : 1;
        // The material expects premultiplied colour, so alpha is halved together with the rest:
        // opaque white becomes 127 in all four channels.
        const uchar cr = uchar(r / d), cg = uchar(g / d), cb = uchar(b / d), ca = uchar(a / d);
        v[next++].set(x1, y1, cr, cg, cb, ca);
        v[next++].set(x2, y2, cr, cg, cb, ca);
    };

    const AudioFile *file = m_file;
    if (file && file->frames() > 0) {
        // Rounded down so that the last read stays inside the file: 48000 frames over 400 columns
        // give a step of 120, and column 398 reads frame 47760.
        const int step = int(float(file->frames()) / w);
        const bool mono = file->channels() == 1;
        if (mono) {
            line(0, h / 2, w, h / 2, true);
        } else {
            line(0, h / 4, w, h / 4, true);
            line(0, 3 * h / 4, w, 3 * h / 4, true);
        }
        for (int i = 0; i < columns; i += 2) {
            float left = 0.0f;
            float right = 0.0f;
            file->read(i * step, &left, &right);
            const float x = float(i);
            if (mono) {
                line(x, h / 2 + left * h / 2, x, h / 2 - left * h / 2, false);
            } else {
                // Holds each channel within its own half of the item; at h = 100 a left value of
                // 0.5 spans 12.5 to 37.5.
                left = std::clamp(left, -1.0f, 1.0f);
                right = std::clamp(right, -1.0f, 1.0f);
                line(x, h / 4 + left * h / 4, x, h / 4 - left * h / 4, false);
                line(x, 3 * h / 4 + right * h / 4, x, 3 * h / 4 - right * h / 4, false);
            }
        }
    } else if (m_showCenterLine) {
        line(0, h / 2, w, h / 2, false);
    }

    auto *node = new QSGGeometryNode;
    node->setGeometry(geometry);
    node->setFlag(QSGNode::OwnsGeometry);
    node->setMaterial(new QSGVertexColorMaterial);
    node->setFlag(QSGNode::OwnsMaterial);
    return node;
}
