#pragma once

#include <QObject>
#include <QString>

class QCamera;

// Placeholder until its own issue lands: only the members the wiring, the QML and the session
// manager need.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString selectedCamera READ selectedCamera WRITE setSelectedCamera NOTIFY selectedCameraChanged)

public:
    explicit CameraManager(QObject *parent = nullptr);
    QString selectedCamera() const;

    // This platform asks no one for camera access: use is always allowed.
    void requestCameraUsagePermission() {}
    bool isCameraUsageAllowed() const { return true; }
    // A new camera object for the camera with this description, or null when none has it.
    QCamera *cameraWithName(const QString &name) const;

signals:
    void selectedCameraChanged(QString camera);

public slots:
    void setSelectedCamera(const QString &camera);

private:
    QString m_selectedCamera;
};
