#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

class QCamera;
class VideoProvider;

// The computer's cameras, the user's chosen camera and whether camera use is allowed. It makes the
// camera objects that video providers run and owns the preview provider of the video settings.
//
// The selection has one "none" state: the empty name and the list's first entry, "No camera
// selected", are the same choice. The list and the selection change, are stored and are announced
// only when they really change, so a machine without a camera never sees a selection change (and
// with it a restart of running session video) at every scan.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(QString selectedCamera READ selectedCamera WRITE setSelectedCamera NOTIFY selectedCameraChanged)
    Q_PROPERTY(bool isCameraUsageAllowed READ isCameraUsageAllowed WRITE setIsCameraUsageAllowed
                   NOTIFY isCameraUsageAllowedChanged)
    Q_PROPERTY(VideoProvider *previewProvider READ previewProvider CONSTANT)

public:
    static constexpr int kScanInterval = 3000;
    static const QString kNoCamera;   // "No camera selected"
    static const QString kSettingsKey; // "cameraManager/selectedCamera"

    explicit CameraManager(QObject *parent = nullptr);
    ~CameraManager() override;

    QStringList cameras() const { return m_cameras; }
    // The stored selection; empty for none.
    QString selectedCamera();
    bool isCameraUsageAllowed() const { return m_allowed; }
    VideoProvider *previewProvider() const { return m_preview; }

    // A new camera for the available camera of exactly this description (the last one when
    // several share it), or null; the caller owns it.
    QCamera *cameraWithName(const QString &name) const;

public slots:
    void setSelectedCamera(const QString &camera);
    void setIsCameraUsageAllowed(bool allowed);
    // No desktop Linux asks the user about cameras: use is granted at the first request.
    void requestCameraUsagePermission();
    void startPreview();
    void stopPreview();
    void restartPreview();
    // One scan of the cameras now, as the scan timer does.
    void scan();

signals:
    void camerasChanged();
    void selectedCameraChanged(QString camera);
    void isCameraUsageAllowedChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    static QString normalized(const QString &camera);
    // Every camera object that the GStreamer back-end builds also builds a widget and a window
    // video output, which nothing here uses (frames reach the providers' own surfaces), and for
    // each it looks for the best video sink by opening every sink installed in turn. Where a
    // kernel-mode or XVideo sink can't open, that alone takes seconds per camera object, on the
    // GUI thread (about 3.5 s per object on an X server without XVideo, so a video session's first
    // pictures came many seconds late and the window stood still meanwhile). Naming a sink for
    // those outputs, unless the user named one, spares the search.
    static void nameUnusedVideoSinks();

    QSettings m_settings;
    QString m_selected;
    QStringList m_cameras;
    bool m_allowed = false;
    VideoProvider *m_preview = nullptr;
    QBasicTimer m_scanTimer;
};
