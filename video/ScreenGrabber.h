#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

struct xcb_connection_t;

// Grabs an area of an X11 root window through a shared-memory segment (MIT-SHM) on a connection
// of its own, and scales it. Used from one thread at a time: the screen capture's thread.
class ScreenGrabber
{
public:
    // Connects to the display named by $DISPLAY, the one Qt's X11 platform uses.
    ScreenGrabber();
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber &) = delete;
    ScreenGrabber &operator=(const ScreenGrabber &) = delete;

    // Whether the display was reached and offers the shared-memory extension.
    bool isValid() const { return m_valid; }

    // The area of the root window as an RGB32 image of the given size (a copy of its own, never
    // the shared segment); a null image when the grab fails or the display's pixels are not
    // 32-bit words of depth 24 or 32.
    QImage grab(quint32 root, const QRect &area, const QSize &size);

    // Whether the display reached through $DISPLAY offers the shared-memory extension.
    static bool displayHasShm();

private:
    bool reserve(size_t bytes);
    void release();

    xcb_connection_t *m_connection = nullptr;
    bool m_valid = false;
    quint32 m_segment = 0;
    uchar *m_data = nullptr;
    size_t m_bytes = 0;
};
