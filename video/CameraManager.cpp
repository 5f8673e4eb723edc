#include "CameraManager.h"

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
