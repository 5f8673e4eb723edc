#include "CameraScanner.h"

#include <QCamera>
#include <QMutexLocker>

CameraScanner::CameraScanner(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QList<QCameraInfo>>();
}

QRecursiveMutex &CameraScanner::backEndLock()
{
    static QRecursiveMutex lock;
    return lock;
}

QList<QCameraInfo> CameraScanner::availableCameras()
{
    QMutexLocker lock(&backEndLock());
    // Qt's camera back-end is loaded with the first camera object, and until then lists no camera.
    static bool backEndLoaded = false;
    if (!backEndLoaded) {
        QCamera loader;
        backEndLoaded = true;
    }
    return QCameraInfo::availableCameras();
}

void CameraScanner::scan()
{
    emit scanned(availableCameras());
}
