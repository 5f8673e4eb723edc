#pragma once

#include <QObject>
#include <QString>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class CameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString selectedCamera READ selectedCamera WRITE setSelectedCamera NOTIFY selectedCameraChanged)

public:
    explicit CameraManager(QObject *parent = nullptr);
    QString selectedCamera() const;

signals:
    void selectedCameraChanged(QString camera);

public slots:
    void setSelectedCamera(const QString &camera);

private:
    QString m_selectedCamera;
};
