/*
 * Takes video frames as a Qt surface, reads the stamp in each picture and queues the result until
 * take() collects it. Size, centre colour and the counters are kept apart from that queue, and
 * take() does not reset them.
 */
#include "StampWatch.h"

#include "FrameStamp.h"

#include <time.h>

StampWatch::StampWatch(QObject *parent)
    : QAbstractVideoSurface(parent)
{
}

QList<QVideoFrame::PixelFormat> StampWatch::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const
{
    // Only frames in ordinary memory are accepted, as the pixels are read here.
    if (type != QAbstractVideoBuffer::NoHandle)
        return {};
    return {QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32};
}

bool StampWatch::present(const QVideoFrame &frame)
{
    // An invalid frame is accepted but not counted.
    if (!frame.isValid())
        return true;
    const QImage picture = frame.image();
    ++m_presented;
    m_lastSize = picture.size();
    if (!picture.isNull())
        m_lastCentre = picture.pixel(picture.rect().center());
    const FrameStamp::Stamp stamp = FrameStamp::read(picture);
    if (stamp.valid)
        m_seen.append({stamp.frame, FrameStamp::ageMillis(stamp.millis), monotonicMillis()});
    else
        ++m_unreadable;
    return true;
}

qint64 StampWatch::monotonicMillis()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened before multiplying; 12 s and 345678901 ns give 12345.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QList<StampWatch::Seen> StampWatch::take()
{
    QList<Seen> seen;
    // The swap hands over the list and leaves m_seen empty for the next call.
    seen.swap(m_seen);
    return seen;
}
