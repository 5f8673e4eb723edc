#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>

class QWindow;

// Notices a top-level window that the window system destroyed without asking the application to
// close it (a window manager that crashed and took its frames along, a tool that destroys
// windows). Nothing reaches the window then: no close request, no hide; it just stops existing,
// and an application that waits for its window to close waits for ever.
class WindowLossWatch : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit WindowLossWatch(QWindow *window, QObject *parent = nullptr);
    ~WindowLossWatch() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

signals:
    // The window's native side is gone (its QWindow is not): emitted from the event loop, after
    // the event that told it, so the window may be torn down or made anew from a slot.
    void lost();

private:
    QPointer<QWindow> m_window;
};
