#pragma once

#include <QBasicTimer>
#include <QCameraInfo>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

class CameraScanner;
class QCamera;
class VideoProvider;

// The computer's cameras, the user's chosen camera and whether camera use is allowed. It makes the
// camera objects that video providers run and owns the preview provider of the video settings.
//
// The cameras are listed on a thread of their own (CameraScanner) and the list arrives by a
// queued signal: the GUI thread never waits for the camera back-end to load or to probe devices.
// The preview asked for before the first list has arrived starts when it arrives.
//
// The store keeps the user's choice. While the chosen camera is absent the selection falls back to
// the first camera there is (or none), and it returns to the chosen camera when that comes back;
// each such change is announced, so session video follows it. A choice is announced every time
// it is made, also when it is the current one (it restarts session video on that camera).
//
// The selection has one "none" state: the empty name and the list's first entry, "No camera
// selected", are the same choice. Scans announce the list and the selection only when they
// really change, so a machine without a camera never sees a selection change (and with it a
// restart of running session video) at every scan.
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
    // The camera in use: the stored choice while it is present (or before the first scan), else
    // the first camera there is; empty for none.
    QString selectedCamera();
    bool isCameraUsageAllowed() const { return m_allowed; }
    VideoProvider *previewProvider() const { return m_preview; }
    // Whether a list of cameras has arrived from a scan.
    bool hasScanned() const { return m_scanned; }

    // A new camera for the available camera of exactly this description (the last one when
    // several share it), or null; the caller owns it. Looked up in the last scan's list; before
    // the first scan the cameras are listed here and now.
    QCamera *cameraWithName(const QString &name) const;
    // Runs step when the camera back-end can be used without waiting: at once when a list is here
    // and no scan holds the back-end, else when the next list arrives (unless context is gone by
    // then). Camera objects are made, loaded and swapped on the GUI thread: a step that does so
    // while a scan runs would hold up the window for the rest of the scan.
    void whenBackEndFree(QObject *context, std::function<void()> step);

public slots:
    void setSelectedCamera(const QString &camera);
    void setIsCameraUsageAllowed(bool allowed);
    // No desktop Linux asks the user about cameras: use is granted at the first request.
    void requestCameraUsagePermission();
    void startPreview();
    void stopPreview();
    void restartPreview();
    // Asks for a scan of the cameras now, as the scan timer does; the list arrives later
    // (scanFinished()). A scan already on its way is not asked for twice.
    void scan();

signals:
    void camerasChanged();
    void selectedCameraChanged(QString camera);
    void isCameraUsageAllowedChanged();
    // A scan's list has been taken in (after any camerasChanged and selectedCameraChanged).
    void scanFinished();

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
    QString storedChoice();
    QString selectionFor(const QString &choice) const;
    void startPreviewNow();

private slots:
    // Takes in a scan's list: the list, the selection (falling back or returning) and a preview
    // that waited for it.
    void takeScan(const QList<QCameraInfo> &available);

private:
    QSettings m_settings;
    QString m_selected; // the selection last announced
    QStringList m_cameras;
    QList<QCameraInfo> m_available;
    bool m_scanned = false;
    bool m_scanPending = false;
    bool m_previewWanted = false;
    QList<QPair<QPointer<QObject>, std::function<void()>>> m_waitingSteps;
    bool m_allowed = false;
    VideoProvider *m_preview = nullptr;
    QBasicTimer m_scanTimer;
    QThread m_scanThread;
    CameraScanner *m_scanner = nullptr;
};
