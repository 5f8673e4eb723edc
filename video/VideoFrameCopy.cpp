/*
 * A table of tightly packed plane sizes drives both functions here: planesFit() holds a mapped
 * frame's strides against it, and owned() sizes and fills the copy from it. owned() maps the
 * source and has planesFit() accept it before a pixel is read, then copies row by row, since the
 * two strides may differ. Both round the size down to even first, which keeps the halved chroma
 * sizes exact.
 */
#include "VideoFrameCopy.h"

#include <cstring>

namespace {

struct Layout {
    int planes = 0;
    int rowBytes[3] = {};  // bytes of one row of each plane, for an even width
    int rows[3] = {};      // rows of each plane, for an even height
};

// No planes in the result means a format not listed: planesFit() then refuses the frame, while
// owned() hands it back unchanged.
Layout layoutOf(QVideoFrame::PixelFormat format, int width, int height)
{
    Layout layout;
    switch (format) {
    case QVideoFrame::Format_RGB32:
    case QVideoFrame::Format_ARGB32:
    case QVideoFrame::Format_ARGB32_Premultiplied:
    case QVideoFrame::Format_BGRA32:
    case QVideoFrame::Format_BGR32:
        layout.planes = 1;
        layout.rowBytes[0] = width * 4;
        layout.rows[0] = height;
        break;
    case QVideoFrame::Format_YUYV:
    case QVideoFrame::Format_UYVY:
        layout.planes = 1;
        layout.rowBytes[0] = width * 2;
        layout.rows[0] = height;
        break;
    case QVideoFrame::Format_YUV420P:
    case QVideoFrame::Format_YV12:
        layout.planes = 3;
        layout.rowBytes[0] = width;
        layout.rows[0] = height;
        layout.rowBytes[1] = layout.rowBytes[2] = width / 2;
        layout.rows[1] = layout.rows[2] = height / 2;
        break;
    case QVideoFrame::Format_NV12:
    case QVideoFrame::Format_NV21:
        layout.planes = 2;
        // Chroma samples are interleaved in pairs, so half as many pairs still fill a full-width
        // row.
        layout.rowBytes[0] = layout.rowBytes[1] = width;
        layout.rows[0] = height;
        layout.rows[1] = height / 2;
        break;
    default:
        break;
    }
    return layout;
}

} // namespace

bool VideoFrameCopy::planesFit(const QVideoFrame &mapped)
{
    const Layout layout = layoutOf(mapped.pixelFormat(), mapped.width() & ~1, mapped.height() & ~1);
    if (layout.planes == 0 || layout.rows[0] <= 0 || layout.rowBytes[0] <= 0 || !mapped.isMapped())
        return false;
    bool fits = mapped.planeCount() >= layout.planes;
    for (int p = 0; fits && p < layout.planes; ++p)
        fits = mapped.bits(p) && mapped.bytesPerLine(p) >= layout.rowBytes[p];
    // The last row needs its pixels but not its padding: 640x480 YUYV at stride 1344 needs 1344 *
    // 479 + 1280 = 645056 bytes. The 64-bit product cannot overflow.
    if (fits && layout.planes == 1)
        fits = qint64(mapped.bytesPerLine(0)) * (layout.rows[0] - 1) + layout.rowBytes[0]
            <= mapped.mappedBytes();
    return fits;
}

QVideoFrame VideoFrameCopy::owned(const QVideoFrame &frame)
{
    const int width = frame.width() & ~1;
    const int height = frame.height() & ~1;
    const Layout layout = layoutOf(frame.pixelFormat(), width, height);
    if (layout.planes == 0)
        return frame;
    if (width <= 0 || height <= 0)
        return QVideoFrame();

    // Mapping is not const, so it goes through a second handle that shares the same pixels.
    QVideoFrame source(frame);
    if (!source.map(QAbstractVideoBuffer::ReadOnly))
        return QVideoFrame();
    if (!planesFit(source)) {
        source.unmap();
        return QVideoFrame();
    }

    // For 640x480 YUV420P this gives 307200 + 2 * 76800 = 460800 bytes.
    int total = 0;
    for (int p = 0; p < layout.planes; ++p)
        total += layout.rowBytes[p] * layout.rows[p];
    QVideoFrame copy(total, QSize(width, height), layout.rowBytes[0], frame.pixelFormat());
    if (!copy.map(QAbstractVideoBuffer::WriteOnly)) {
        source.unmap();
        return QVideoFrame();
    }
    // Qt places the chroma planes within the single buffer when the copy is mapped, so their
    // addresses and strides are asked of it.
    for (int p = 0; p < layout.planes; ++p) {
        const uchar *from = source.bits(p);
        uchar *to = copy.bits(p);
        for (int row = 0; row < layout.rows[p]; ++row)
            std::memcpy(to + row * copy.bytesPerLine(p), from + row * source.bytesPerLine(p),
                        size_t(layout.rowBytes[p]));
    }
    copy.unmap();
    source.unmap();
    copy.setStartTime(frame.startTime());
    return copy;
}
