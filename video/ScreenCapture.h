#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class QScreen;

// Captures one screen of an X11 display through shared-memory grabs (MIT-SHM) on a thread of its
// own, at most 30 frames per second, scaled to at most 1920 pixels wide with even sizes (what the
// encoder takes). Each frame (RGB32) reaches the receiver's slot presentScreen(QVideoFrame) as a
// queued call on this object's thread. Frames of a start that has since been stopped or replaced
// are dropped before they reach the receiver, so a stop is final.
//
// The capture is aimed at a screen by the QScreen itself (its root window and its geometry in
// that root), never by a position in a list, so screens that come and go can't swap captures.
class ScreenCapture : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxFramesPerSecond = 30;
    static constexpr int kMaxWidth = 1920;
    // Frames posted but not yet handed to the receiver; while this many wait, grabs are skipped so
    // a busy receiver thread never piles frames up.
    static constexpr int kMaxPendingFrames = 2;

    explicit ScreenCapture(QObject *parent = nullptr);
    ~ScreenCapture() override;

    // True where screens can be captured: an X11 display (not a Wayland session) that offers the
    // shared-memory extension.
    static bool isSupported();
    // The screens that can be shared, in the application's order; none where capture is not
    // supported.
    static QList<QScreen *> screens();
    // A screen's size in pixels: its logical size times its device pixel ratio.
    static QSize pixelSize(const QScreen *screen);
    // The size frames of a screen of this pixel size come in, and the scale that gives it: at most
    // kMaxWidth wide, the height scaled alike, both rounded down to even.
    static QSize frameSize(const QSize &pixelSize, float *scale = nullptr);

    // The screen's root window and its area in that root, in device pixels; false when the
    // screen is not one of an X11 display.
    static bool locate(QScreen *screen, quint32 *root, QRect *area);

    // Starts capturing the screen for the receiver, or switches a running capture to it. Frames
    // of the previous start are dropped from here on. A screen that can't be captured starts
    // nothing.
    void start(QScreen *screen, QObject *receiver);
    // Stops capturing; frames still on their way are dropped.
    void stop();
    bool isRunning() const { return m_running; }
    // Frames handed to receivers since construction (for tests and diagnostics).
    quint64 deliveredFrames() const { return m_delivered; }

private:
    struct Target
    {
        quint32 root = 0;
        QRect area;      // in the root window's pixels
        QSize frameSize; // what the grab is scaled to
        quint64 generation = 0;
    };

    void run();
    void deliver(quint64 generation, const QImage &image);

    std::thread m_thread;
    std::atomic<bool> m_threadEnded{false}; // the thread gave up (no connection): start another
    std::mutex m_lock;
    std::condition_variable m_wake;
    Target m_target;         // under m_lock
    bool m_active = false;   // under m_lock: grabs wanted
    bool m_quit = false;     // under m_lock

    // GUI-thread state.
    QPointer<QObject> m_receiver;
    quint64 m_generation = 0;
    bool m_running = false;
    quint64 m_delivered = 0;
    std::atomic<int> m_pending{0};
};
