#include "CameraManager.h"

#include <QCamera>
#include <QCameraInfo>

CameraManager::CameraManager(QObject *parent)
    : QObject(parent)
{
}

QString CameraManager::selectedCamera() const
{
    return m_selectedCamera;
}

void CameraManager::setSelectedCamera(const QString &camera)
{
    m_selectedCamera = camera;
    emit selectedCameraChanged(camera);
}

QCamera *CameraManager::cameraWithName(const QString &name) const
{
    if (name.isEmpty())
        return nullptr;
    const QList<QCameraInfo> cameras = QCameraInfo::availableCameras();
    for (const QCameraInfo &info : cameras) {
        if (info.description() == name)
            return new QCamera(info);
    }
    return nullptr;
}
