#include "Controller.h"

#include "AudioFile.h"
#include "AudioPlayer.h"
#include "Contact.h"
#include "ContactModel.h"
#include "ContactModelFilterName.h"
#include "ContactModelFilterParticipant.h"
#include "FileManagerEntry.h"
#include "FileProvider.h"
#include "Participant.h"
#include "ShutdownWatchdog.h"
#include "SignalAnalyserItem.h"
#include "User.h"
#include "VideoProvider.h"
#include "VideoScreen.h"
#include "VideoScreenItem.h"
#include "VolumeMeterItem.h"
#include "WaveformView.h"
#include "platform/DesktopNotifier.h"
#include "platform/DesktopQuery.h"

#include <QQuickView>
#include <QSystemTrayIcon>
#include <QtQml>

namespace {
Controller *s_controller = nullptr;
const char *const kUri = "Tallowmere";
}

Controller::Controller(QObject *parent)
    : QObject(parent)
{
    s_controller = this;

    registerQmlTypes();

    m_logger = new Logger(this);
    m_settingsManager = new SettingsManager(this);
    m_networkManager = new NetworkManager(this);
    m_userManager = new UserManager(this);
    m_contactManager = new ContactManager(this);
    m_notificationsManager = new NotificationsManager(this);
    m_sessionManager = new SessionManager(this);
    m_cameraManager = new CameraManager(this);
    m_fileManager = new FileManager(this);
    m_recordingManager = new RecordingManager(this);

    connect(m_sessionManager, &SessionManager::participantsModelChanged,
            m_contactManager, &ContactManager::participantsModelChanged);

    connect(m_cameraManager, &CameraManager::selectedCameraChanged,
            m_sessionManager, &SessionManager::setCamera);
    // The saved camera: the manager announces only choices made and changes found after this, so
    // the one it starts with is handed over here.
    m_sessionManager->setCamera(m_cameraManager->selectedCamera());

    connect(m_userManager, &UserManager::userChanged, m_sessionManager, &SessionManager::setUser);
    connect(m_userManager, &UserManager::userChanged, m_contactManager, &ContactManager::setUser);
    connect(m_userManager, &UserManager::userChanged, m_notificationsManager, &NotificationsManager::setUser);
    connect(m_userManager, &UserManager::userChanged, m_networkManager, &NetworkManager::setUser);
    // A saved sign-in that could not be checked while offline is checked again once the service answers.
    connect(m_networkManager, &NetworkManager::networkAccessChanged, m_userManager, &UserManager::networkAccessChanged);

    m_kernel = new AudioKernel(this);
    m_kernel->setRecordingManager(m_recordingManager);
    m_kernel->setSessionManager(m_sessionManager);

    m_audioManager = new AudioManager(this);

    // The contact manager is left out on purpose: it keeps polling during sessions.
    connect(m_sessionManager, &SessionManager::activeSessionChanged, m_userManager, &UserManager::setActiveSession);
    connect(m_sessionManager, &SessionManager::activeSessionChanged, m_notificationsManager, &NotificationsManager::setActiveSession);
    connect(m_sessionManager, &SessionManager::activeSessionChanged, m_networkManager, &NetworkManager::setActiveSession);

    m_accessibilityEnabled = getAccessibilityEnabledState();
}

Controller::~Controller()
{
    if (m_sessionManager->activeSession())
        m_sessionManager->leaveSession();
    // The session's end saves a take in progress only from the event loop, which has ended: save
    // it now, whole, before anything that might keep the quit waiting. The quit's time bound does
    // not cut the writing off.
    ShutdownWatchdog::hold();
    if (m_recordingManager)
        m_recordingManager->stop();
    ShutdownWatchdog::resume();

    // The engine thread must be gone before anything the audio callback touches is deleted. An
    // engine left stuck in the audio library may still hold the kernel: it goes with the process.
    const bool engineStopped = m_audioManager->shutDownEngine();
    delete m_audioManager;
    m_audioManager = nullptr;
    if (engineStopped)
        delete m_kernel;
    else
        m_kernel->setParent(nullptr);
    m_kernel = nullptr;
    delete m_networkManager;
    m_networkManager = nullptr;

    // Qt would destroy the remaining children in creation order, which puts the Logger first.
    // Destroy them now, newest first, and the Logger last so their last lines still land.
    const QObjectList remaining = children();
    for (int i = remaining.size() - 1; i >= 0; --i) {
        QObject *child = remaining.at(i);
        if (child != m_logger)
            delete child;
    }
    delete m_logger;
    m_logger = nullptr;

    if (s_controller == this)
        s_controller = nullptr;
}

Controller *Controller::instance()
{
    return s_controller;
}

void Controller::registerQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    qmlRegisterType<VideoScreenItem>(kUri, 2, 0, "VideoScreenItem");
    qmlRegisterType<VideoScreen>(kUri, 2, 0, "VideoScreen");
    qmlRegisterType<UserManager>(kUri, 2, 0, "UserManager");
    qmlRegisterType<SessionManager>(kUri, 2, 0, "SessionManager");
    qmlRegisterType<ContactManager>(kUri, 2, 0, "ContactManager");
    qmlRegisterType<CameraManager>(kUri, 2, 0, "CameraManager");
    qmlRegisterType<NotificationsManager>(kUri, 2, 0, "NotificationsManager");
    qmlRegisterType<User>(kUri, 2, 0, "UserModel");
    qmlRegisterType<Participant>(kUri, 2, 0, "ParticipantModel");
    qmlRegisterType<Contact>(kUri, 2, 0, "ContactObject");
    qmlRegisterType<ContactModel>(kUri, 2, 0, "ContactModel");
    qmlRegisterType<ContactModelFilterName>(kUri, 2, 0, "ContactModelFilterName");
    qmlRegisterType<ContactModelFilterParticipant>(kUri, 2, 0, "ContactModelFilterParticipant");
    qmlRegisterType<SignalAnalyserItem>(kUri, 2, 0, "SignalAnalyserItem");
    qmlRegisterType<VolumeMeterItem>(kUri, 2, 0, "VolumeMeterItem");
    qmlRegisterType<AudioKernel>(kUri, 2, 0, "AudioKernel");
    qmlRegisterType<VideoProvider>(kUri, 2, 0, "VideoProvider");
    qmlRegisterType<FileManager>(kUri, 3, 0, "FileManager");
    qmlRegisterType<FileManagerEntry>(kUri, 3, 0, "FileManagerEntry");
    qmlRegisterAnonymousType<FileProvider>(kUri, 3);
    qmlRegisterType<WaveformView>(kUri, 3, 0, "WaveformView");
    qmlRegisterType<AudioFile>(kUri, 3, 0, "AudioFile");
    qmlRegisterType<SettingsManager>(kUri, 2, 0, "SettingsManager");
    qmlRegisterType<Logger>(kUri, 3, 0, "Logger");
    qmlRegisterType<RecordingManager>(kUri, 2, 0, "RecordingManager");
    qmlRegisterType<NetworkManager>(kUri, 2, 0, "NetworkManager");
    qmlRegisterType<AudioPlayer>(kUri, 2, 0, "AudioPlayer");
    qmlRegisterType<AudioManager>(kUri, 2, 0, "AudioManager");
}

bool Controller::systemTrayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

Logger *Controller::logger() const
{
    return Logger::instance();
}

void Controller::setQuickView(QQuickView *view)
{
    m_view = view;
    emit viewChanged();
}

bool Controller::getAccessibilityEnabledState()
{
    return DesktopQuery::screenReaderEnabled();
}

void Controller::initializeCrashReporter()
{
    // No crash reporter on this platform: nothing leaves the machine.
}

void Controller::editorReady()
{
    m_userManager->start();
    emit editorAvailable();
}

void Controller::grabFocus()
{
}

void Controller::releaseFocus()
{
}

void Controller::enterFullscreen()
{
    if (!m_view)
        return;
    m_isFullscreen = true;
    m_view->showFullScreen();
    emit isFullscreenChanged();
}

void Controller::exitFullscreen()
{
    if (!m_view)
        return;
    m_isFullscreen = false;
    m_view->showNormal();
    emit isFullscreenChanged();
}

void Controller::postNotification(const QString &title, const QString &message)
{
    DesktopNotifier::post(title, message);
}
