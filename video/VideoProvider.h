#pragma once

#include <QAbstractVideoSurface>
#include <QCamera>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QQmlListProperty>
#include <QQueue>
#include <QSize>
#include <QString>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

#include <atomic>

class QCamera;
class ScreenCapture;
class VideoScreen;

// The one object every video frame passes through on its way in or out: a video surface that a
// camera (or screen capture) presents to, and the source of a QML VideoOutput.
//
// A local provider (Camera or Screen source) queues a copy of each frame it is shown, in memory
// of its own, for sending (unless it is a preview) and shows the frame on the attached surface.
// A remote provider (Remote source) shows the decoded frames that are queued into it, at most one
// per 16 ms tick. Both queues are bounded: whoever fills them faster than they are drained (a
// camera while nobody sends, the network) pushes out the oldest frame, which is counted.
class VideoProvider : public QAbstractVideoSurface
{
    Q_OBJECT
    Q_PROPERTY(QAbstractVideoSurface *videoSurface READ videoSurface WRITE setVideoSurface)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(int rotation READ rotation NOTIFY rotationChanged)
    Q_PROPERTY(int source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(int quality READ quality WRITE setQuality NOTIFY qualityChanged)
    Q_PROPERTY(int screenIndex READ screenIndex WRITE setScreenIndex NOTIFY screenIndexChanged)
    Q_PROPERTY(QQmlListProperty<VideoScreen> screens READ screens NOTIFY screensChanged)

public:
    enum VideoSource { Camera = 0, Screen = 1, Remote = 2 };
    Q_ENUM(VideoSource)

    static constexpr int kMaxFrames = 5;
    static constexpr int kPresentInterval = 16;   // ms between remote frames shown
    static constexpr int kIdleStop = 1000;        // ms without remote frames before the surface stops
    static constexpr int kCameraStall = 3000;     // ms without a picture before a camera starts again
    static constexpr float kMaxResolutionDistance = 1920.0f;

    explicit VideoProvider(QObject *parent = nullptr);
    ~VideoProvider() override;

    QAbstractVideoSurface *videoSurface() const { return m_surface; }
    void setVideoSurface(QAbstractVideoSurface *surface);
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    int rotation() const { return m_rotation; }
    int source() const { return m_source; }
    void setSource(int source);
    int quality() const { return m_quality; }
    void setQuality(int quality);
    int screenIndex() const { return m_screenIndex; }
    void setScreenIndex(int index);
    bool previewOnly() const { return m_previewOnly; }
    void setPreviewOnly(bool previewOnly) { m_previewOnly = previewOnly; }

    // Takes ownership of the camera for the next camera start (null for none); a previous camera
    // is stopped and released.
    void setCamera(QCamera *camera);
    QCamera *camera() const { return m_camera; }

    // The screens that can be shared, each with a thumbnail, for the screen chooser. Listed by
    // refreshScreens() only: the session manager calls it when a session starts, the one time the
    // chooser can be shown, so remote and preview providers never grab screens they can't share.
    QQmlListProperty<VideoScreen> screens();
    QList<VideoScreen *> screenList() const { return m_screens; }
    void refreshScreens();

    // The camera's chosen format and size as the join message carries them.
    QString pixelFormat() const;
    QString frameResolution() const;
    QVideoFrame::PixelFormat cameraPixelFormat() const { return m_cameraFormat; }
    QSize cameraResolution() const { return m_cameraResolution; }

    // The camera's choices among what it offers: the size nearest 640x480 (the later of two at
    // the same distance; none beyond 1920 away), the first of YUYV, UYVY, YUV420P, ARGB32.
    static QSize chooseResolution(const QList<QSize> &offered);
    static QVideoFrame::PixelFormat choosePixelFormat(const QList<QVideoFrame::PixelFormat> &offered);
    static QString pixelFormatName(QVideoFrame::PixelFormat format);
    // Degrees by which a camera's picture is turned for display, from the primary screen's angle
    // to its native orientation and the camera's mounting angle and side.
    static int cameraRotation(int screenAngle, int cameraOrientation, QCamera::Position position);

    // Local frames waiting to be sent, oldest first.
    bool hasOutputFrames() const;
    QVideoFrame dequeueOutputFrame();
    // Decoded remote frames waiting to be shown.
    void enqueueInputFrame(const QVideoFrame &frame);
    int inputFrames() const;
    // Frames pushed out of either queue because it was full.
    qint64 droppedFrames() const { return m_droppedFrames.load(std::memory_order_relaxed); }

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(
        QAbstractVideoBuffer::HandleType type = QAbstractVideoBuffer::NoHandle) const override;
    bool present(const QVideoFrame &frame) override;

public slots:
    void presentScreen(const QVideoFrame &frame);

signals:
    void enabledChanged();
    void rotationChanged();
    void sourceChanged();
    void qualityChanged();
    void screenIndexChanged();
    void screensChanged();
    // A local frame entered the output queue (on the GUI thread, where frames are presented).
    void outputFrameQueued();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void restartWith(int *field, int value);
    // Queues a local frame for the peers (when valid) and shows the frame in the preview.
    void show(const QVideoFrame &frame, const QVideoFrame &queued);
    void startSource();
    void stopSource();
    void startCamera(QCamera *camera);
    void cameraLoaded();
    void checkCamera();
    void stopCamera();
    void startScreenCapture();
    void stopScreenCapture();
    void restartSurface(const QVideoSurfaceFormat &format);
    void clearQueues();
    void log(const QString &line) const;

    bool m_previewOnly = false;
    bool m_enabled = false;
    int m_rotation = 0;
    int m_source = Camera;
    int m_quality = 0;
    int m_screenIndex = 0;
    QList<VideoScreen *> m_screens;
    ScreenCapture *m_screenCapture = nullptr;
    int m_presentTimer = 0;
    QPointer<QAbstractVideoSurface> m_surface;
    QVideoSurfaceFormat m_surfaceFormat;
    QCamera *m_camera = nullptr;
    QMetaObject::Connection m_cameraStatus;
    int m_cameraWatch = 0;
    QElapsedTimer m_sinceCameraPicture;
    bool m_cameraStallLogged = false;
    QList<QVideoFrame::PixelFormat> m_cameraFormats;
    QVideoFrame::PixelFormat m_cameraFormat = QVideoFrame::Format_Invalid;
    QSize m_cameraResolution{-1, -1};
    QElapsedTimer m_idle;

    mutable QMutex m_outputLock;
    mutable QMutex m_inputLock;
    QQueue<QVideoFrame> m_outputFrames;
    QQueue<QVideoFrame> m_inputFrames;
    std::atomic<qint64> m_droppedFrames{0};
};
