#include "FrameStamp.h"

#include <QColor>

#include <ctime>

namespace FrameStamp {

namespace {

// Mean brightness of the middle half of a cell: edges blur under compression.
int cellLevel(const QImage &image, int x0, int y0, int side)
{
    const int margin = side / 4;
    long sum = 0;
    int n = 0;
    for (int y = y0 + margin; y < y0 + side - margin; ++y) {
        for (int x = x0 + margin; x < x0 + side - margin; ++x) {
            sum += qGray(image.pixel(x, y));
            ++n;
        }
    }
    return n ? int(sum / n) : 0;
}

} // namespace

Stamp read(const QImage &image)
{
    Stamp stamp;
    const int side = frame_stamp_cell(image.width());
    if (image.isNull() || side < 4 || image.height() < FRAME_STAMP_ROWS * side)
        return stamp;
    quint32 bits = 0;
    for (int i = 0; i < FRAME_STAMP_BITS; ++i) {
        const int top = cellLevel(image, i * side, 0, side);
        const int bottom = cellLevel(image, i * side, side, side);
        // A clean cell pair is one bright and one dark cell, far apart.
        if (qAbs(top - bottom) < 64)
            return stamp;
        if (top > bottom)
            bits |= 1u << i;
    }
    stamp.valid = true;
    stamp.frame = quint16(bits & 0xffffu);
    stamp.millis = quint16(bits >> 16);
    return stamp;
}

quint16 nowMillis()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return quint16((qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000) & 0xffff);
}

int ageMillis(quint16 stampMillis)
{
    return quint16(nowMillis() - stampMillis);
}

} // namespace FrameStamp
