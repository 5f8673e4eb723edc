#pragma once

#include <QAbstractVideoSurface>
#include <QList>

// A video surface for the end-to-end tests: it reads the frame stamp (FrameStamp.h) of every
// picture presented to it and keeps the frame number and the picture's age on arrival, the time
// from capture at the far camera to display here.
class StampWatch : public QAbstractVideoSurface
{
public:
    struct Seen {
        int frame;
        int ageMs;
    };

    explicit StampWatch(QObject *parent = nullptr);

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const override;
    bool present(const QVideoFrame &frame) override;

    // What was seen since the last call; pictures without a clean stamp count in unreadable.
    QList<Seen> take();
    int unreadable() const { return m_unreadable; }

private:
    QList<Seen> m_seen;
    int m_unreadable = 0;
};
