/*
 * Draws numbered, time-stamped pictures, lays them out in memory as camera video frames, and
 * measures how far two pictures differ. picture() makes an RGB image, and frame() converts it to
 * the wanted pixel format and wraps the bytes in a PlanesBuffer, whose map() later hands out plane
 * pointers and strides. Planes lie either in one buffer each or back to back in a single one, so
 * code that reads frames can be tried with both layouts. psnr() stands apart and compares any two
 * images.
 */
#include "TestPictures.h"

#include "FrameStamp.h"

#include <QAbstractPlanarVideoBuffer>
#include <QPainter>
#include <QVector>

#include <cmath>

namespace {

// Planes in buffers of our own, each with its own stride.
class PlanesBuffer : public QAbstractPlanarVideoBuffer
{
public:
    // Without offsets each plane has its own buffer, marked by -1. With offsets there is a single
    // buffer, and each offset is where a plane starts in it.
    PlanesBuffer(QVector<QByteArray> planes, QVector<int> strides, int offsetsIntoFirst[3])
        : QAbstractPlanarVideoBuffer(NoHandle)
        , m_planes(std::move(planes))
        , m_strides(std::move(strides))
    {
        for (int i = 0; i < 3; ++i)
            m_offsets[i] = offsetsIntoFirst ? offsetsIntoFirst[i] : -1;
    }

    MapMode mapMode() const override { return m_mode; }
    int map(MapMode mode, int *numBytes, int bytesPerLine[4], uchar *data[4]) override
    {
        m_mode = mode;
        int total = 0;
        // In a joined buffer m_planes has one entry whatever the format, so the number of planes
        // comes from the strides: a joined NV12 frame has one buffer but maps as two planes.
        const int count = m_offsets[0] >= 0 ? m_strides.size() : m_planes.size();
        for (int i = 0; i < count; ++i) {
            bytesPerLine[i] = m_strides[i];
            if (m_offsets[0] >= 0) // all planes in the first buffer
                data[i] = reinterpret_cast<uchar *>(m_planes[0].data()) + m_offsets[i];
            else
                data[i] = reinterpret_cast<uchar *>(m_planes[i].data());
        }
        for (const QByteArray &plane : qAsConst(m_planes))
            total += plane.size();
        *numBytes = total;
        return count;
    }
    void unmap() override { m_mode = NotMapped; }

private:
    QVector<QByteArray> m_planes;
    QVector<int> m_strides;
    int m_offsets[3];
    MapMode m_mode = NotMapped;
};

struct Yuv {
    int y, u, v;
};

Yuv toYuv(QRgb c)
{
    const int r = qRed(c), g = qGreen(c), b = qBlue(c);
    // BT.601 in limited range, in integers scaled by 256, with 128 added to round. White gives y =
    // 16 + (56228 >> 8) = 235 and u = v = 128; black gives 16, 128, 128.
    return {16 + ((66 * r + 129 * g + 25 * b + 128) >> 8), 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8),
            128 + ((112 * r - 94 * g - 18 * b + 128) >> 8)};
}

} // namespace

namespace TestPictures {

QImage picture(int width, int height, int n)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // Red runs from 40 to at most 199 and green from 60 to at most 179, so nothing needs
        // clamping. Blue shifts by 4 a frame and repeats every 16 frames.
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(40 + 160 * x / width, 60 + 120 * y / height, 90 + (x + y + 4 * n) % 64);
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(220, 200, 40));
    // At 0.2 radians a frame the disc goes round once in about 31 frames.
    const double angle = n * 0.2;
    painter.drawEllipse(QPointF(width / 2 + std::cos(angle) * width / 4, height / 2 + std::sin(angle) * height / 4),
                        height / 8.0, height / 8.0);
    const int side = frame_stamp_cell(width);
    // The low half is the frame number modulo 65536, the high half the low 16 bits of the
    // millisecond clock; higher clock bits fall off in the shift.
    const quint32 bits = quint32(n & 0xffff) | (quint32(FrameStamp::nowMillis()) << 16);
    // Bit 0 is the leftmost cell. The row below holds the inverse of each bit, and both are drawn
    // last so that the disc cannot cover them. A cell size of 0 leaves the stamp out.
    for (int i = 0; i < FRAME_STAMP_BITS && side > 0; ++i) {
        const bool set = (bits >> i) & 1u;
        painter.fillRect(i * side, 0, side, side, set ? Qt::white : Qt::black);
        painter.fillRect(i * side, side, side, side, set ? Qt::black : Qt::white);
    }
    return image;
}

QVideoFrame frame(const QImage &picture, QVideoFrame::PixelFormat format, int padding, bool split)
{
    const int w = picture.width(), h = picture.height();
    // Chroma sizes round up, so an odd last column or row still gets a sample: a width of 5 gives
    // 3.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto px = [&picture](int x, int y) { return toYuv(picture.pixel(x, y)); };

    switch (format) {
    case QVideoFrame::Format_RGB32:
    case QVideoFrame::Format_ARGB32: {
        const int stride = w * 4 + padding;
        QByteArray bytes(stride * h, '\x7f');
        // Lines are copied as they are, so the picture must have 32 bits per pixel. The padding
        // keeps its 0x7f fill.
        for (int y = 0; y < h; ++y)
            memcpy(bytes.data() + y * stride, picture.constScanLine(y), size_t(w * 4));
        return QVideoFrame(new PlanesBuffer({bytes}, {stride}, nullptr), picture.size(), format);
    }
    case QVideoFrame::Format_YUYV:
    case QVideoFrame::Format_UYVY: {
        const int stride = cw * 4 + padding;
        QByteArray bytes(stride * h, '\x7f');
        const bool yuyv = format == QVideoFrame::Format_YUYV;
        for (int y = 0; y < h; ++y) {
            auto *line = reinterpret_cast<uchar *>(bytes.data() + y * stride);
            for (int x = 0; x < w; x += 2) {
                // Two pixels share four bytes and one averaged chroma pair. At an odd width the
                // last pixel is paired with itself.
                const Yuv a = px(x, y), b = px(std::min(x + 1, w - 1), y);
                const int u = (a.u + b.u) / 2, v = (a.v + b.v) / 2;
                uchar *p = line + x * 2;
                if (yuyv) {
                    p[0] = uchar(a.y); p[1] = uchar(u); p[2] = uchar(b.y); p[3] = uchar(v);
                } else {
                    p[0] = uchar(u); p[1] = uchar(a.y); p[2] = uchar(v); p[3] = uchar(b.y);
                }
            }
        }
        return QVideoFrame(new PlanesBuffer({bytes}, {stride}, nullptr), picture.size(), format);
    }
    case QVideoFrame::Format_YUV420P:
    case QVideoFrame::Format_NV12: {
        const bool nv12 = format == QVideoFrame::Format_NV12;
        const int ys = w + padding;
        const int cs = (nv12 ? cw * 2 : cw) + padding;
        QByteArray yPlane(ys * h, '\x7f');
        QByteArray uPlane(cs * ch, '\x7f');
        QByteArray vPlane(cs * ch, '\x7f');
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                yPlane[y * ys + x] = char(px(x, y).y);
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                int u = 0, v = 0;
                // k walks the 2x2 block, its low bit choosing the column and k / 2 the row.
                // Clamping repeats edge pixels: in a 5x5 picture, block (2, 2) reads pixel (4, 4)
                // four times.
                for (int k = 0; k < 4; ++k) {
                    const Yuv c = px(std::min(2 * x + (k & 1), w - 1), std::min(2 * y + k / 2, h - 1));
                    u += c.u;
                    v += c.v;
                }
                if (nv12) {
                    uPlane[y * cs + 2 * x] = char(u / 4);
                    uPlane[y * cs + 2 * x + 1] = char(v / 4);
                } else {
                    uPlane[y * cs + x] = char(u / 4);
                    vPlane[y * cs + x] = char(v / 4);
                }
            }
        }
        QVector<QByteArray> planes = nv12 ? QVector<QByteArray>{yPlane, uPlane}
                                          : QVector<QByteArray>{yPlane, uPlane, vPlane};
        QVector<int> strides = nv12 ? QVector<int>{ys, cs} : QVector<int>{ys, cs, cs};
        if (split)
            return QVideoFrame(new PlanesBuffer(planes, strides, nullptr), picture.size(), format);
        // For a 4x4 YUV420P picture without padding these are 0, 16 and 20. NV12 has only two
        // strides, so map() does not reach the third.
        int offsets[3] = {0, int(yPlane.size()), int(yPlane.size() + uPlane.size())};
        QByteArray joined;
        for (const QByteArray &plane : qAsConst(planes))
            joined += plane;
        return QVideoFrame(new PlanesBuffer({joined}, strides, offsets), picture.size(), format);
    }
    default:
        return QVideoFrame();
    }
}

double psnr(const QImage &a, const QImage &b)
{
    const int w = std::min(a.width(), b.width()), h = std::min(a.height(), b.height());
    // No common area counts as the worst result.
    if (w <= 0 || h <= 0)
        return 0;
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int dr = qRed(p) - qRed(q), dg = qGreen(p) - qGreen(q), db = qBlue(p) - qBlue(q);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * w * h);
    // Equal pictures would divide by zero, so they score a fixed 100. A difference of 1 in every
    // channel gives about 48.1 dB.
    return mse <= 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace TestPictures
