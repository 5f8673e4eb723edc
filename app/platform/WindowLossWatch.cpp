#include "WindowLossWatch.h"

#include <QCoreApplication>
#include <QWindow>
#include <qpa/qplatformwindow.h>

#include <xcb/xcb.h>

WindowLossWatch::WindowLossWatch(QWindow *window, QObject *parent)
    : QObject(parent)
    , m_window(window)
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowLossWatch::~WindowLossWatch()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

bool WindowLossWatch::nativeEventFilter(const QByteArray &eventType, void *message, long *)
{
    if (eventType != "xcb_generic_event_t" || !m_window)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
        return false;
    // Only the native window the QWindow has now: one that Qt itself destroyed (to make the
    // window anew, or on the way out) no longer is its handle when the notice comes. handle(),
    // not winId(): the latter would make a native window for a QWindow that has none.
    const QPlatformWindow *native = m_window->handle();
    const auto *destroyed = reinterpret_cast<const xcb_destroy_notify_event_t *>(event);
    if (native && destroyed->window == xcb_window_t(native->winId()))
        QMetaObject::invokeMethod(this, &WindowLossWatch::lost, Qt::QueuedConnection);
    return false;
}
