#include "CameraManager.h"

#include "CameraScanner.h"
#include "VideoProvider.h"

#include <QCamera>
#include <QMutexLocker>
#include <QTimerEvent>

#include <utility>

const QString CameraManager::kNoCamera = QStringLiteral("No camera selected");
const QString CameraManager::kSettingsKey = QStringLiteral("cameraManager/selectedCamera");

CameraManager::CameraManager(QObject *parent)
    : QObject(parent)
    , m_preview(new VideoProvider(this))
    , m_scanner(new CameraScanner)
{
    nameUnusedVideoSinks();
    m_selected = storedChoice();
    m_preview->setPreviewOnly(true);
    m_scanThread.setObjectName(QStringLiteral("CameraScanner"));
    m_scanner->moveToThread(&m_scanThread);
    connect(&m_scanThread, &QThread::finished, m_scanner, &QObject::deleteLater);
    connect(m_scanner, &CameraScanner::scanned, this, &CameraManager::takeScan, Qt::QueuedConnection);
    m_scanThread.start();
    m_scanTimer.start(kScanInterval, Qt::CoarseTimer, this);
}

CameraManager::~CameraManager()
{
    // A scan under way finishes first; its list is dropped with the thread's events.
    m_scanThread.quit();
    m_scanThread.wait();
}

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

QString CameraManager::storedChoice()
{
    return normalized(m_settings.value(kSettingsKey).toString());
}

QString CameraManager::selectionFor(const QString &choice) const
{
    // Before the first list nothing is known to be absent.
    if (!m_scanned || choice.isEmpty() || m_cameras.contains(choice))
        return choice;
    return m_cameras.size() > 1 ? m_cameras.at(1) : QString();
}

QString CameraManager::selectedCamera()
{
    return selectionFor(storedChoice());
}

void CameraManager::setSelectedCamera(const QString &camera)
{
    const QString name = normalized(camera);
    m_settings.setValue(kSettingsKey, name);
    m_settings.sync();
    m_selected = selectionFor(name);
    emit selectedCameraChanged(m_selected);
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
    const QList<QCameraInfo> available = m_scanned ? m_available : CameraScanner::availableCameras();
    for (auto it = available.crbegin(); it != available.crend(); ++it) {
        if (it->description() == name) {
            QMutexLocker lock(&CameraScanner::backEndLock());
            return new QCamera(*it);
        }
    }
    return nullptr;
}

void CameraManager::whenBackEndFree(QObject *context, std::function<void()> step)
{
    if (m_scanned && !m_scanPending) {
        step();
        return;
    }
    m_waitingSteps.append({QPointer<QObject>(context), std::move(step)});
    scan();
}

void CameraManager::startPreview()
{
    requestCameraUsagePermission();
    if (!m_allowed)
        return;
    // Without a list yet the camera can't be found without waiting for the back-end, and while a
    // scan runs the scanner holds the back-end (hundreds of milliseconds, every few seconds): the
    // preview starts when the list arrives instead of holding up the window until then.
    if (!m_scanned || m_scanPending) {
        m_previewWanted = true;
        return;
    }
    startPreviewNow();
}

void CameraManager::startPreviewNow()
{
    m_previewWanted = false;
    m_preview->setSource(VideoProvider::Camera);
    m_preview->setCamera(cameraWithName(selectedCamera()));
    m_preview->setEnabled(true);
}

void CameraManager::stopPreview()
{
    m_previewWanted = false;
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
    if (!m_allowed || m_scanPending)
        return;
    m_scanPending = true;
    QMetaObject::invokeMethod(m_scanner, &CameraScanner::scan, Qt::QueuedConnection);
}

void CameraManager::takeScan(const QList<QCameraInfo> &available)
{
    m_scanPending = false;
    m_scanned = true;
    m_available = available;
    QStringList cameras{kNoCamera};
    for (const QCameraInfo &info : available)
        cameras.append(info.description());
    if (cameras != m_cameras) {
        m_cameras = cameras;
        emit camerasChanged();
    }

    // A first start with a camera chooses the first camera; a choice of none stays.
    if (!m_settings.contains(kSettingsKey) && m_cameras.size() > 1) {
        m_settings.setValue(kSettingsKey, m_cameras.at(1));
        m_settings.sync();
    }
    const QString selected = selectedCamera();
    if (selected != m_selected) {
        m_selected = selected;
        emit selectedCameraChanged(selected);
        if (m_preview->enabled())
            restartPreview();
    }
    if (m_previewWanted)
        startPreviewNow();
    // A step may ask for the back-end again (and wait for the next list): take the queue first.
    const auto waiting = std::exchange(m_waitingSteps, {});
    for (const auto &step : waiting) {
        if (step.first)
            step.second();
    }
    emit scanFinished();
}

void CameraManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_scanTimer.timerId())
        scan();
    else
        QObject::timerEvent(event);
}
