#include "VideoScreen.h"

#include <QPixmap>
#include <QScreen>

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
    // screen's own geometry picks its part.
    const QRect area = screen->geometry();
    entry->setScreenshot(screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage());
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
