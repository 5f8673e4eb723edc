#include "CameraManager.h"

#include "VideoProvider.h"

#include <QCamera>
#include <QCameraInfo>
#include <QTimerEvent>

const QString CameraManager::kNoCamera = QStringLiteral("No camera selected");
const QString CameraManager::kSettingsKey = QStringLiteral("cameraManager/selectedCamera");

CameraManager::CameraManager(QObject *parent)
    : QObject(parent)
    , m_preview(new VideoProvider(this))
{
    nameUnusedVideoSinks();
    m_selected = normalized(m_settings.value(kSettingsKey).toString());
    m_preview->setPreviewOnly(true);
    m_scanTimer.start(kScanInterval, Qt::CoarseTimer, this);
}

CameraManager::~CameraManager() = default;

void CameraManager::nameUnusedVideoSinks()
{
    for (const char *variable : {"QT_GSTREAMER_WIDGET_VIDEOSINK", "QT_GSTREAMER_WINDOW_VIDEOSINK"}) {
        if (!qEnvironmentVariableIsSet(variable))
            qputenv(variable, "fakesink");
    }
}

QString CameraManager::normalized(const QString &camera)
{
    return camera == kNoCamera ? QString() : camera;
}

QString CameraManager::selectedCamera()
{
    m_selected = normalized(m_settings.value(kSettingsKey).toString());
    return m_selected;
}

void CameraManager::setSelectedCamera(const QString &camera)
{
    const QString name = normalized(camera);
    if (name == selectedCamera())
        return;
    m_selected = name;
    m_settings.setValue(kSettingsKey, name);
    m_settings.sync();
    emit selectedCameraChanged(name);
}

void CameraManager::setIsCameraUsageAllowed(bool allowed)
{
    const bool granted = allowed && !m_allowed;
    m_allowed = allowed;
    emit isCameraUsageAllowedChanged();
    // The list should not stay empty for a scan period once use is allowed.
    if (granted)
        scan();
}

void CameraManager::requestCameraUsagePermission()
{
    if (!m_allowed)
        setIsCameraUsageAllowed(true);
}

QCamera *CameraManager::cameraWithName(const QString &name) const
{
    if (name.isEmpty())
        return nullptr;
    const QList<QCameraInfo> available = QCameraInfo::availableCameras();
    for (auto it = available.crbegin(); it != available.crend(); ++it) {
        if (it->description() == name)
            return new QCamera(*it);
    }
    return nullptr;
}

void CameraManager::startPreview()
{
    requestCameraUsagePermission();
    if (!m_allowed)
        return;
    m_preview->setSource(VideoProvider::Camera);
    m_preview->setCamera(cameraWithName(selectedCamera()));
    m_preview->setEnabled(true);
}

void CameraManager::stopPreview()
{
    if (m_allowed)
        m_preview->setEnabled(false);
}

void CameraManager::restartPreview()
{
    if (m_allowed)
        m_preview->setEnabled(false);
    startPreview();
}

void CameraManager::scan()
{
    if (!m_allowed)
        return;
    // Qt's camera back-end is loaded with the first camera object, and until then lists no camera.
    static bool backEndLoaded = false;
    if (!backEndLoaded) {
        QCamera loader;
        backEndLoaded = true;
    }
    QStringList cameras{kNoCamera};
    const QList<QCameraInfo> available = QCameraInfo::availableCameras();
    for (const QCameraInfo &info : available)
        cameras.append(info.description());
    if (cameras != m_cameras) {
        m_cameras = cameras;
        emit camerasChanged();
    }

    // A selected camera that is gone falls back to the first camera there is, or to none; so does
    // a first start with a camera. A choice of none stays.
    const QString selected = selectedCamera();
    if (!selected.isEmpty() && m_cameras.contains(selected))
        return;
    if (selected.isEmpty() && (m_settings.contains(kSettingsKey) || m_cameras.size() < 2))
        return;
    setSelectedCamera(m_cameras.size() > 1 ? m_cameras.at(1) : QString());
    if (m_preview->enabled())
        restartPreview();
}

void CameraManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_scanTimer.timerId())
        scan();
    else
        QObject::timerEvent(event);
}
