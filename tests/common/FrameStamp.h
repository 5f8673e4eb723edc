#pragma once

/* The number stamp the test camera draws into the top of every picture, shared by the camera
 * plugin (C) and the tests that read it back from decoded pictures (C++).
 *
 * Two rows of kFrameStampBits square cells across the picture's width: the first row holds the
 * frame number in its low 16 cells and the capture time (CLOCK_REALTIME milliseconds modulo
 * 65536) in its high 16, lowest bit first, a set bit white and a clear one black; the second row
 * holds the complement, so that a reader can tell a clean stamp from a picture damaged by loss.
 * Cells are wide and flat enough to survive JPEG at low quality and H.264 at 1 Mbit/s. */

#define FRAME_STAMP_BITS 32
#define FRAME_STAMP_ROWS 2

/* Side of one cell in pixels for a picture of the given width. */
static inline int frame_stamp_cell(int width)
{
    return width / FRAME_STAMP_BITS;
}

#ifdef __cplusplus
#include <QImage>
#include <QtGlobal>

namespace FrameStamp {

struct Stamp {
    bool valid = false;
    quint16 frame = 0;
    quint16 millis = 0;
};

// Reads the stamp of a decoded picture; invalid when any cell pair disagrees.
Stamp read(const QImage &image);
// The capture clock of the stamp: CLOCK_REALTIME milliseconds modulo 65536.
quint16 nowMillis();
// Milliseconds from a stamp's capture time to now, across the 65536 ms wrap.
int ageMillis(quint16 stampMillis);

} // namespace FrameStamp
#endif
