#pragma once

#include <QCameraInfo>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>

// Lists the computer's cameras on a thread of its own. Qt's camera back-end is slow to list them:
// the first listing loads the media back-end (with GStreamer, seconds when its plugin registry
// is cold) and every listing probes the devices; none of it may hold up the GUI thread.
//
// The back-end is not thread-safe: its camera list is a cache without a lock, refilled when it is
// older than half a second, and filled again from inside camera objects whenever they look their
// device up (created, loaded, asked for their QCameraInfo). Every use of the back-end, on any
// thread, goes through backEndLock(): the scanner holds it for a whole scan, the GUI thread for
// each camera object it creates, loads, starts, stops or releases.
class CameraScanner : public QObject
{
    Q_OBJECT

public:
    explicit CameraScanner(QObject *parent = nullptr);

    static QRecursiveMutex &backEndLock();
    // The available cameras, listed on the calling thread (the back-end is loaded if need be).
    static QList<QCameraInfo> availableCameras();

public slots:
    // Lists the cameras and reports them with scanned().
    void scan();

signals:
    void scanned(const QList<QCameraInfo> &cameras);
};

Q_DECLARE_METATYPE(QList<QCameraInfo>)
