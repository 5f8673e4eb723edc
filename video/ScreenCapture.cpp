#include "ScreenCapture.h"

#include "Logger.h"
#include "ScreenGrabber.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QVideoFrame>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qplatformscreen.h>

#include <chrono>

namespace {

void log(const QString &line)
{
    Logger::instance()->setConsole(QStringLiteral("ScreenCapture - ") + line);
}

} // namespace

ScreenCapture::ScreenCapture(QObject *parent)
    : QObject(parent)
{
}

ScreenCapture::~ScreenCapture()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool ScreenCapture::isSupported()
{
    // Under Wayland an X11 grab sees only the windows of X clients, black elsewhere: sharing is
    // not offered there at all rather than sending a misleading picture.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return false;
    static const bool shm = ScreenGrabber::displayHasShm();
    return shm;
}

QList<QScreen *> ScreenCapture::screens()
{
    return isSupported() ? QGuiApplication::screens() : QList<QScreen *>();
}

QSize ScreenCapture::pixelSize(const QScreen *screen)
{
    const qreal ratio = screen->devicePixelRatio();
    return QSize(int(screen->size().width() * ratio), int(screen->size().height() * ratio));
}

QSize ScreenCapture::frameSize(const QSize &pixelSize, float *scale)
{
    float factor = 1.0f;
    QSize size = pixelSize;
    if (size.width() > kMaxWidth) {
        factor = float(kMaxWidth) / float(size.width());
        size = QSize(kMaxWidth, int(float(size.height()) * factor));
    }
    if (scale)
        *scale = factor;
    // The H.264 encoder works on 4:2:0 pictures: both sides must be even.
    return QSize(size.width() & ~1, size.height() & ~1);
}

bool ScreenCapture::locate(QScreen *screen, quint32 *root, QRect *area)
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    *root = quint32(reinterpret_cast<quintptr>(
        native ? native->nativeResourceForScreen(QByteArrayLiteral("rootwindow"), screen) : nullptr));
    // The screen's own area in its root window, in device pixels: several screens may share one
    // root side by side, or each have a root of its own.
    *area = screen->handle() ? screen->handle()->geometry() : QRect();
    return *root && !area->isEmpty();
}

void ScreenCapture::start(QScreen *screen, QObject *receiver)
{
    stop();
    if (!screen || !receiver || !isSupported())
        return;
    quint32 root = 0;
    QRect area;
    if (!locate(screen, &root, &area))
        return;
    const QSize size = frameSize(area.size());
    if (size.isEmpty())
        return;

    m_receiver = receiver;
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_target = Target{root, area, size, m_generation};
        m_active = true;
    }
    // A thread that could not reach the X server has ended: this start tries again with another.
    if (m_thread.joinable() && m_threadEnded.load()) {
        m_thread.join();
        m_threadEnded = false;
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_wake.notify_all();
}

void ScreenCapture::stop()
{
    // Everything posted under the previous generation is now stale.
    ++m_generation;
    m_running = false;
    m_receiver.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    m_active = false;
}

void ScreenCapture::deliver(quint64 generation, const QImage &image)
{
    m_pending.fetch_sub(1, std::memory_order_relaxed);
    if (generation != m_generation || !m_receiver)
        return;
    ++m_delivered;
    QMetaObject::invokeMethod(m_receiver, "presentScreen", Qt::DirectConnection,
                              Q_ARG(QVideoFrame, QVideoFrame(image)));
}

void ScreenCapture::run()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / kMaxFramesPerSecond);

    ScreenGrabber grabber;
    if (!grabber.isValid()) {
        log(QStringLiteral("No shared-memory connection to the X server; no screen frames"));
        m_threadEnded = true;
        return;
    }
    bool reported = false;
    auto next = Clock::now();
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // At most one grab per period, and none while idle or while the receiver lags.
        m_wake.wait_until(lock, next, [this] { return m_quit; });
        if (m_quit)
            break;
        if (!m_active) {
            m_wake.wait(lock, [this] { return m_quit || m_active; });
            next = Clock::now();
            continue;
        }
        const Target target = m_target;
        next = std::max(next + period, Clock::now());
        if (m_pending.load(std::memory_order_relaxed) >= kMaxPendingFrames)
            continue;
        lock.unlock();
        const QImage frame = grabber.grab(target.root, target.area, target.frameSize);
        if (frame.isNull()) {
            if (!reported)
                log(QStringLiteral("A screen grab failed; frames are skipped until grabs work"));
            reported = true;
        } else {
            reported = false;
            m_pending.fetch_add(1, std::memory_order_relaxed);
            const quint64 generation = target.generation;
            QMetaObject::invokeMethod(
                this, [this, generation, frame] { deliver(generation, frame); }, Qt::QueuedConnection);
        }
        lock.lock();
    }
}
