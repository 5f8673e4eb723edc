#include "VideoProvider.h"

#include "CameraScanner.h"
#include "Controller.h"
#include "FrameQueueOps.h"
#include "Logger.h"
#include "ScreenCapture.h"
#include "SettingsManager.h"
#include "VideoFrameCopy.h"
#include "VideoScreen.h"

#include <QCamera>
#include <QCameraInfo>
#include <QCameraViewfinderSettings>
#include <QGuiApplication>
#include <QImage>
#include <QMutexLocker>
#include <QScreen>
#include <QTimer>
#include <QTimerEvent>

#include <cmath>
#include <map>

using namespace FrameQueueOps;

VideoProvider::VideoProvider(QObject *parent)
    : QAbstractVideoSurface(parent)
{
    Controller *controller = Controller::instance();
    if (controller && controller->settingsManager())
        m_quality = controller->settingsManager()->videoQuality();
}

VideoProvider::~VideoProvider()
{
    if (m_enabled)
        stopSource();
    if (m_presentTimer)
        killTimer(m_presentTimer);
    if (m_camera) {
        QMutexLocker lock(&CameraScanner::backEndLock());
        delete m_camera;
    }
}

void VideoProvider::log(const QString &line) const
{
    Logger::instance()->setConsole(line);
}

void VideoProvider::setVideoSurface(QAbstractVideoSurface *surface)
{
    if (m_surface && m_surface != surface && m_surface->isActive())
        m_surface->stop();
    m_surface = surface;
}

void VideoProvider::setEnabled(bool enabled)
{
    clearQueues();
    if (enabled)
        startSource();
    else
        stopSource();
    m_enabled = enabled;
    emit enabledChanged();
}

void VideoProvider::restartWith(int *field, int value)
{
    // A running source restarts with the new value.
    const bool running = m_enabled;
    if (running)
        setEnabled(false);
    *field = value;
    if (running)
        setEnabled(true);
}

void VideoProvider::setSource(int source)
{
    restartWith(&m_source, source);
    emit sourceChanged();
}

void VideoProvider::setQuality(int quality)
{
    restartWith(&m_quality, quality);
    emit qualityChanged();
}

void VideoProvider::setScreenIndex(int index)
{
    m_screenIndex = index;
    emit screenIndexChanged();
}

void VideoProvider::setCamera(QCamera *camera)
{
    if (m_camera == camera)
        return;
    if (m_camera) {
        disconnect(m_cameraStatus);
        QMutexLocker lock(&CameraScanner::backEndLock());
        if (m_camera->state() == QCamera::ActiveState)
            m_camera->stop();
        delete m_camera;
    }
    m_camera = camera;
    // What the last camera offered says nothing about this one.
    m_cameraFormats.clear();
}

void VideoProvider::startSource()
{
    switch (m_source) {
    case Camera:
        startCamera(m_camera);
        break;
    case Screen:
        startScreenCapture();
        break;
    case Remote:
        if (!m_presentTimer)
            m_presentTimer = startTimer(kPresentInterval, Qt::CoarseTimer);
        break;
    default:
        break;
    }
}

void VideoProvider::stopSource()
{
    switch (m_source) {
    case Camera:
        stopCamera();
        break;
    case Screen:
        stopScreenCapture();
        break;
    case Remote:
        if (m_presentTimer) {
            killTimer(m_presentTimer);
            m_presentTimer = 0;
        }
        break;
    default:
        break;
    }
}

void VideoProvider::startCamera(QCamera *camera)
{
    stopCamera();
    if (!camera)
        return;
    camera->setViewfinder(this);
    // What the camera offers is known only once it is loaded: the choice waits for that, so that
    // it (and the join message) reflect the real camera.
    m_cameraStatus = connect(camera, &QCamera::statusChanged, this, [this](QCamera::Status status) {
        if (status == QCamera::LoadedStatus)
            cameraLoaded();
    });
    QMutexLocker lock(&CameraScanner::backEndLock());
    camera->load();
    if (camera->status() == QCamera::LoadedStatus)
        cameraLoaded();
}

void VideoProvider::cameraLoaded()
{
    disconnect(m_cameraStatus);
    if (!m_camera)
        return;
    // The camera looks its device up again as it loads, reports itself and starts.
    QMutexLocker lock(&CameraScanner::backEndLock());
    const QList<QSize> resolutions = m_camera->supportedViewfinderResolutions();
    m_cameraFormats = m_camera->supportedViewfinderPixelFormats();
    m_quality = 0;

    m_cameraResolution = chooseResolution(resolutions);
    log(QStringLiteral("VideoProvider - Resolution %1x%2")
            .arg(m_cameraResolution.width()).arg(m_cameraResolution.height()));
    m_cameraFormat = choosePixelFormat(m_cameraFormats);

    const QScreen *screen = QGuiApplication::primaryScreen();
    const int screenAngle = screen ? screen->angleBetween(screen->nativeOrientation(), screen->orientation()) : 0;
    const QCameraInfo info(*m_camera);
    m_rotation = cameraRotation(screenAngle, info.orientation(), info.position());
    emit rotationChanged();

    QCameraViewfinderSettings settings;
    if (m_cameraResolution.isValid())
        settings.setResolution(m_cameraResolution);
    if (m_cameraFormat != QVideoFrame::Format_Invalid)
        settings.setPixelFormat(m_cameraFormat);
    m_camera->setViewfinderSettings(settings);
    m_camera->setCaptureMode(QCamera::CaptureViewfinder);
    m_camera->start();
    lock.unlock();
    m_sinceCameraPicture.start();
    if (!m_cameraWatch)
        m_cameraWatch = startTimer(kCameraStall / 3, Qt::CoarseTimer);

    if (m_surface) {
        if (m_surface->isActive())
            m_surface->stop();
        m_surfaceFormat = m_surface->nearestFormat(QVideoSurfaceFormat(m_cameraResolution, m_cameraFormat));
        m_surface->start(m_surfaceFormat);
    }
}

void VideoProvider::checkCamera()
{
    // A capture pipeline that failed stays stopped, and Qt reports only failures of the camera
    // bin itself, not of the elements in it: its GStreamer viewfinder fails the pipeline whenever
    // this thread takes longer than 300 ms to take a picture, so one busy moment would end the
    // camera for the rest of a session. A camera silent for a while is started again.
    if (!m_enabled || m_source != Camera || !m_camera || m_sinceCameraPicture.elapsed() < kCameraStall)
        return;
    if (!m_cameraStallLogged) {
        log(QStringLiteral("VideoProvider - No picture from the camera for %1 ms; starting it again")
                .arg(m_sinceCameraPicture.elapsed()));
        m_cameraStallLogged = true;
    }
    startCamera(m_camera);
}

void VideoProvider::stopCamera()
{
    if (m_cameraWatch) {
        killTimer(m_cameraWatch);
        m_cameraWatch = 0;
    }
    if (!m_camera)
        return;
    disconnect(m_cameraStatus);
    {
        QMutexLocker lock(&CameraScanner::backEndLock());
        m_camera->stop();
        m_camera->unload();
    }
    m_cameraResolution = QSize(-1, -1);
    m_cameraFormat = QVideoFrame::Format_Invalid;
    if (m_surface) {
        present(QVideoFrame(QImage()));
        QTimer::singleShot(10, this, [this] {
            if (m_surface && m_surface->isActive())
                m_surface->stop();
        });
    }
}

void VideoProvider::startScreenCapture()
{
    // The screen itself, not its position in the list, is what is captured.
    QScreen *screen = m_screenIndex >= 0 && m_screenIndex < m_screens.size()
                          ? m_screens.at(m_screenIndex)->screen()
                          : nullptr;
    if (!screen)
        return;
    const QSize size = ScreenCapture::frameSize(ScreenCapture::pixelSize(screen));
    if (m_surface)
        restartSurface(m_surface->nearestFormat(QVideoSurfaceFormat(size, QVideoFrame::Format_RGB32)));
    if (!m_screenCapture)
        m_screenCapture = new ScreenCapture(this);
    m_screenCapture->start(screen, this);
}

void VideoProvider::stopScreenCapture()
{
    // Frames of this capture still on their way are dropped by the capture itself.
    if (m_screenCapture)
        m_screenCapture->stop();
    presentScreen(QVideoFrame(QImage()));
}

QQmlListProperty<VideoScreen> VideoProvider::screens()
{
    return QQmlListProperty<VideoScreen>(
        this, &m_screens,
        [](QQmlListProperty<VideoScreen> *list) {
            return static_cast<QList<VideoScreen *> *>(list->data)->size();
        },
        [](QQmlListProperty<VideoScreen> *list, int index) {
            return static_cast<QList<VideoScreen *> *>(list->data)->at(index);
        });
}

void VideoProvider::refreshScreens()
{
    for (VideoScreen *screen : qAsConst(m_screens))
        screen->deleteLater();
    m_screens.clear();
    const QList<QScreen *> screens = ScreenCapture::screens();
    for (QScreen *screen : screens)
        m_screens.append(VideoScreen::fromScreen(screen, this));
    emit screensChanged();
}

QSize VideoProvider::chooseResolution(const QList<QSize> &offered)
{
    std::map<float, QSize> byDistance;
    for (const QSize &size : offered) {
        const float dw = 640.0f - float(size.width());
        const float dh = 480.0f - float(size.height());
        byDistance[std::sqrt(dw * dw + dh * dh)] = size; // a later size of the same distance wins
    }
    float nearest = kMaxResolutionDistance;
    for (const auto &entry : byDistance)
        nearest = std::min(nearest, entry.first);
    const auto found = byDistance.find(nearest);
    return found == byDistance.end() ? QSize(-1, -1) : found->second;
}

int VideoProvider::cameraRotation(int screenAngle, int cameraOrientation, QCamera::Position position)
{
    // A back camera turns with the screen, a front one against it (it sees the user mirrored).
    // The back camera's remainder keeps the sign of the difference: the view turns the other way.
    if (position == QCamera::BackFace)
        return (cameraOrientation - screenAngle) % 360;
    return (screenAngle + 360 - cameraOrientation) % 360;
}

QVideoFrame::PixelFormat VideoProvider::choosePixelFormat(const QList<QVideoFrame::PixelFormat> &offered)
{
    for (QVideoFrame::PixelFormat preferred : {QVideoFrame::Format_YUYV, QVideoFrame::Format_UYVY,
                                               QVideoFrame::Format_YUV420P, QVideoFrame::Format_ARGB32}) {
        if (offered.contains(preferred))
            return preferred;
    }
    return QVideoFrame::Format_Invalid;
}

QString VideoProvider::pixelFormatName(QVideoFrame::PixelFormat format)
{
    switch (format) {
    case QVideoFrame::Format_YUV444:
        return QStringLiteral("YUV444");
    case QVideoFrame::Format_YUV420P:
        return QStringLiteral("YUV420P");
    case QVideoFrame::Format_UYVY:
        return QStringLiteral("UYUV");
    case QVideoFrame::Format_YUYV:
        return QStringLiteral("YUYV");
    case QVideoFrame::Format_Jpeg:
        return QStringLiteral("Jpeg");
    default:
        return QStringLiteral("Not supported");
    }
}

QString VideoProvider::pixelFormat() const
{
    return pixelFormatName(m_cameraFormat);
}

QString VideoProvider::frameResolution() const
{
    return QStringLiteral("%1x%2").arg(m_cameraResolution.width()).arg(m_cameraResolution.height());
}

void VideoProvider::clearQueues()
{
    // Released outside the locks: the last reference to a frame frees its pixels.
    QQueue<QVideoFrame> input;
    QQueue<QVideoFrame> output;
    {
        QMutexLocker guard(&m_inputLock);
        input.swap(m_inputFrames);
    }
    {
        QMutexLocker guard(&m_outputLock);
        output.swap(m_outputFrames);
    }
}

bool VideoProvider::hasOutputFrames() const
{
    return hasFrames(m_outputLock, m_outputFrames);
}

QVideoFrame VideoProvider::dequeueOutputFrame()
{
    return dequeueOrNull(m_outputLock, m_outputFrames);
}

void VideoProvider::enqueueInputFrame(const QVideoFrame &frame)
{
    m_droppedFrames.fetch_add(enqueueBounded(m_inputLock, m_inputFrames, frame, kMaxFrames), std::memory_order_relaxed);
}

int VideoProvider::inputFrames() const
{
    QMutexLocker guard(&m_inputLock);
    return m_inputFrames.size();
}

QList<QVideoFrame::PixelFormat> VideoProvider::supportedPixelFormats(QAbstractVideoBuffer::HandleType) const
{
    if (!m_camera)
        return {};
    if (!m_cameraFormats.isEmpty())
        return m_cameraFormats;
    // Not loaded yet: what the choice would take.
    return {QVideoFrame::Format_YUYV, QVideoFrame::Format_UYVY, QVideoFrame::Format_YUV420P,
            QVideoFrame::Format_ARGB32};
}

void VideoProvider::restartSurface(const QVideoSurfaceFormat &format)
{
    if (m_surface->isActive())
        m_surface->stop();
    m_surfaceFormat = format;
    m_surface->start(format);
}

bool VideoProvider::present(const QVideoFrame &frame)
{
    if (m_source == Camera && frame.isValid()) {
        m_sinceCameraPicture.start();
        m_cameraStallLogged = false;
    }
    // The queue keeps a copy of our own: the capture back-end's buffer goes back to it now.
    const bool queued = !m_previewOnly && frame.isValid();
    show(frame, queued ? VideoFrameCopy::owned(frame) : QVideoFrame());
    return true;
}

void VideoProvider::presentScreen(const QVideoFrame &frame)
{
    // A grab's pixels were made for this frame alone and nothing writes to them: the queue takes
    // the frame as it is, sparing a copy of some 8 MB thirty times a second.
    show(frame, m_previewOnly ? QVideoFrame() : frame);
}

void VideoProvider::show(const QVideoFrame &frame, const QVideoFrame &queued)
{
    if (queued.isValid()) {
        m_droppedFrames.fetch_add(enqueueBounded(m_outputLock, m_outputFrames, queued, kMaxFrames),
                                  std::memory_order_relaxed);
        emit outputFrameQueued();
    }
    if (m_surface) {
        if (frame.isValid()) {
            const QVideoSurfaceFormat format(frame.size(), frame.pixelFormat(), frame.handleType());
            if (!m_surface->isActive() || m_surface->surfaceFormat() != format)
                restartSurface(format);
        }
        if (m_surface->isActive())
            m_surface->present(frame);
    }
}

void VideoProvider::timerEvent(QTimerEvent *event)
{
    if (m_cameraWatch && event->timerId() == m_cameraWatch) {
        checkCamera();
        return;
    }
    if (event->timerId() != m_presentTimer) {
        QAbstractVideoSurface::timerEvent(event);
        return;
    }
    if (!m_surface)
        return;
    const QVideoFrame frame = dequeueOrNull(m_inputLock, m_inputFrames);
    if (frame.isValid()) {
        const QVideoSurfaceFormat format(frame.size(), frame.pixelFormat());
        if (!m_surface->isActive() || m_surface->surfaceFormat() != format)
            restartSurface(format);
        m_surface->present(frame);
        m_idle.restart();
    } else if (m_surface->isActive() && m_idle.isValid() && m_idle.elapsed() > kIdleStop) {
        m_surface->stop();
    }
}
