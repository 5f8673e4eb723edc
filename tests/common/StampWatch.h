#pragma once

#include <QAbstractVideoSurface>
#include <QList>
#include <QRgb>
#include <QSize>

// A video surface for the end-to-end tests: it reads the frame stamp (FrameStamp.h) of every
// picture presented to it and keeps the frame number and the picture's age on arrival, the time
// from capture at the far camera to display here.
class StampWatch : public QAbstractVideoSurface
{
public:
    struct Seen {
        int frame;
        int ageMs;
        // When it was presented, on the machine's monotonic clock (comparable across processes:
        // see monotonicMillis()).
        qint64 shownMs;
    };

    // The machine's monotonic clock in milliseconds, the same in every process.
    static qint64 monotonicMillis();

    explicit StampWatch(QObject *parent = nullptr);

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override;
    bool present(const QVideoFrame &frame) override;

    // What was seen since the last call; pictures without a clean stamp count in unreadable.
    QList<Seen> take();
    int unreadable() const { return m_unreadable; }
    // Every picture presented, stamped or not (a shared screen carries no stamp), and the size
    // and centre colour of the last one.
    int presented() const { return m_presented; }
    QSize lastSize() const { return m_lastSize; }
    QRgb lastCentre() const { return m_lastCentre; }

private:
    QList<Seen> m_seen;
    int m_unreadable = 0;
    int m_presented = 0;
    QSize m_lastSize;
    QRgb m_lastCentre = 0;
};
