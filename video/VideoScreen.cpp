#include "VideoScreen.h"

#include <QPixmap>
#include <QScreen>
#include <qpa/qplatformscreen.h>

VideoScreen::VideoScreen(QObject *parent)
    : QObject(parent)
{
}

VideoScreen *VideoScreen::fromScreen(QScreen *screen, QObject *parent)
{
    auto *entry = new VideoScreen(parent);
    entry->setScreen(screen);
    entry->setSize(screen->size());
    // Window 0 is the screen's root window, which may hold several screens side by side: the
    // screen's own geometry picks its part. Taken in the root's device pixels, as capture does:
    // under high-DPI scaling the logical geometry keeps the screen's device-pixel origin but not
    // its size, and scaled back together they point past the screen.
    const QPlatformScreen *platform = screen->handle();
    if (!platform)
        return entry;
    const QRect area = platform->geometry();
    entry->setScreenshot(platform->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage());
    return entry;
}

void VideoScreen::setScreenshot(const QImage &screenshot)
{
    m_screenshot = screenshot;
    emit screenshotChanged();
}

void VideoScreen::setSize(const QSize &size)
{
    m_size = size;
    emit sizeChanged();
}
