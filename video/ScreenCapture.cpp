#include "ScreenCapture.h"

#include "Logger.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QVideoFrame>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qplatformscreen.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdlib>

namespace {

void log(const QString &line)
{
    Logger::instance()->setConsole(QStringLiteral("ScreenCapture - ") + line);
}

// One shared-memory segment attached to the X server, reused from grab to grab while the area
// keeps its size.
class ShmSegment
{
public:
    explicit ShmSegment(xcb_connection_t *connection) : m_connection(connection) {}
    ~ShmSegment() { release(); }

    bool reserve(size_t bytes)
    {
        if (m_data && m_bytes >= bytes)
            return true;
        release();
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void *data = shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        m_segment = xcb_generate_id(m_connection);
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_shm_attach_checked(m_connection, m_segment, id, 0));
        // Marked for removal at once: the kernel frees it when both sides have detached, also
        // when this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            free(error);
            shmdt(data);
            return false;
        }
        m_data = static_cast<uchar *>(data);
        m_bytes = bytes;
        return true;
    }

    void release()
    {
        if (!m_data)
            return;
        xcb_shm_detach(m_connection, m_segment);
        xcb_flush(m_connection);
        shmdt(m_data);
        m_data = nullptr;
        m_bytes = 0;
    }

    uchar *data() const { return m_data; }
    xcb_shm_seg_t segment() const { return m_segment; }

private:
    xcb_connection_t *m_connection;
    xcb_shm_seg_t m_segment = 0;
    uchar *m_data = nullptr;
    size_t m_bytes = 0;
};

// Whether the display keeps its pixels as 32-bit little-endian words of depth 24 or 32, the
// layout QImage::Format_RGB32 reads without conversion.
bool hasRgb32Layout(xcb_connection_t *connection, quint8 depth)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32))
        return false;
    xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup);
    for (; format.rem; xcb_format_next(&format)) {
        if (format.data->depth == depth)
            return format.data->bits_per_pixel == 32;
    }
    return false;
}

bool hasShm(xcb_connection_t *connection)
{
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_shm_id);
    return extension && extension->present;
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
    static const bool shm = [] {
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        const bool present = !xcb_connection_has_error(connection) && hasShm(connection);
        xcb_disconnect(connection);
        return present;
    }();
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

void ScreenCapture::start(QScreen *screen, QObject *receiver)
{
    stop();
    if (!screen || !receiver || !isSupported())
        return;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    const auto root = quint32(reinterpret_cast<quintptr>(
        native ? native->nativeResourceForScreen(QByteArrayLiteral("rootwindow"), screen) : nullptr));
    // The screen's own area in its root window, in device pixels: several screens may share one
    // root side by side, or each have a root of its own.
    const QRect area = screen->handle() ? screen->handle()->geometry() : QRect();
    if (!root || area.isEmpty())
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

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) || !hasShm(connection)) {
        log(QStringLiteral("No shared-memory connection to the X server; no screen frames"));
        xcb_disconnect(connection);
        return;
    }
    bool reported = false;
    {
        ShmSegment segment(connection);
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

            QImage frame;
            const size_t bytes = size_t(target.area.width()) * size_t(target.area.height()) * 4;
            if (segment.reserve(bytes)) {
                xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(
                    connection,
                    xcb_shm_get_image(connection, target.root, qint16(target.area.x()),
                                      qint16(target.area.y()), quint16(target.area.width()),
                                      quint16(target.area.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      segment.segment(), 0),
                    nullptr);
                if (reply && hasRgb32Layout(connection, reply->depth)) {
                    const QImage grab(segment.data(), target.area.width(), target.area.height(),
                                      target.area.width() * 4, QImage::Format_RGB32);
                    // Either way the frame owns its pixels: the segment is overwritten by the
                    // next grab.
                    frame = grab.size() == target.frameSize
                                ? grab.copy()
                                : grab.scaled(target.frameSize, Qt::IgnoreAspectRatio,
                                              Qt::SmoothTransformation);
                }
                free(reply);
            }
            if (frame.isNull()) {
                if (!reported)
                    log(QStringLiteral("A screen grab failed; frames are skipped until grabs work"));
                reported = true;
            } else {
                reported = false;
                m_pending.fetch_add(1, std::memory_order_relaxed);
                const quint64 generation = target.generation;
                QMetaObject::invokeMethod(
                    this, [this, generation, frame] { deliver(generation, frame); },
                    Qt::QueuedConnection);
            }
            lock.lock();
        }
    }
    xcb_disconnect(connection);
}
