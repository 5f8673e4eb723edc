/*
 * Holds the program's long-lived objects together for their whole life. The constructor builds
 * them as children and connects their signals, so a changed user or a started session travels from
 * the user or session manager straight to the managers concerned. QML reaches them through
 * constant properties, and the few slots cover start-up, fullscreen and desktop notices. The
 * window is not created here: setQuickView() has to supply it before the fullscreen slots do
 * anything.
 */
#pragma once

#include <QObject>
#include <QPointer>

#include "AudioKernel.h"
#include "AudioManager.h"
#include "CameraManager.h"
#include "ContactManager.h"
#include "FileManager.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "NotificationsManager.h"
#include "RecordingManager.h"
#include "SessionManager.h"
#include "SettingsManager.h"
#include "UserManager.h"

#include <QQuickView>

// The composition root: registers the QML types, creates and wires every manager and publishes
// them to the UI as the context property "controller".
class Controller : public QObject
{
    Q_OBJECT
    Q_PROPERTY(UserManager *userManager READ userManager CONSTANT)
    Q_PROPERTY(ContactManager *contactManager READ contactManager CONSTANT)
    Q_PROPERTY(NotificationsManager *notificationsManager READ notificationsManager CONSTANT)
    Q_PROPERTY(SettingsManager *settingsManager READ settingsManager CONSTANT)
    Q_PROPERTY(SessionManager *sessionManager READ sessionManager CONSTANT)
    Q_PROPERTY(AudioManager *audioManager READ audioManager CONSTANT)
    Q_PROPERTY(RecordingManager *recordingManager READ recordingManager CONSTANT)
    Q_PROPERTY(CameraManager *cameraManager READ cameraManager CONSTANT)
    Q_PROPERTY(FileManager *fileManager READ fileManager CONSTANT)
    Q_PROPERTY(bool plugin READ plugin CONSTANT)
    Q_PROPERTY(bool development READ development CONSTANT)
    Q_PROPERTY(AudioKernel *kernel READ kernel CONSTANT)
    Q_PROPERTY(Logger *logger READ logger CONSTANT)
    Q_PROPERTY(bool isFullscreen READ isFullscreen NOTIFY isFullscreenChanged)
    Q_PROPERTY(NetworkManager *networkManager READ networkManager CONSTANT)
    Q_PROPERTY(bool accessibilityEnabled READ accessibilityEnabled CONSTANT)
    // Whether the desktop shows tray icons: only then can the program keep running without a window.
    Q_PROPERTY(bool systemTrayAvailable READ systemTrayAvailable CONSTANT)

public:
    // The Logger is built first because the managers built after it log through
    // Logger::instance(), which would otherwise create the fallback console.
    explicit Controller(QObject *parent = nullptr);
    // instance() keeps returning this object until the last child is gone, but by the time the
    // remaining managers are deleted, kernel(), audioManager() and networkManager() already return
    // null.
    ~Controller() override;

    // Set before any manager is built, so their constructors can call it, though getters for
    // managers not yet built return null. Null again after destruction.
    static Controller *instance();
    // Registers the QML types under "Tallowmere"; also used by tests that load pages without a
    // controller.
    static void registerQmlTypes();

    NetworkManager *networkManager() const { return m_networkManager; }
    UserManager *userManager() const { return m_userManager; }
    ContactManager *contactManager() const { return m_contactManager; }
    NotificationsManager *notificationsManager() const { return m_notificationsManager; }
    SessionManager *sessionManager() const { return m_sessionManager; }
    AudioManager *audioManager() const { return m_audioManager; }
    RecordingManager *recordingManager() const { return m_recordingManager; }
    CameraManager *cameraManager() const { return m_cameraManager; }
    FileManager *fileManager() const { return m_fileManager; }
    AudioKernel *kernel() const { return m_kernel; }
    SettingsManager *settingsManager() const { return m_settingsManager; }
    // Asks Logger::instance() instead of returning m_logger, so the result is never null.
    Logger *logger() const;
    bool plugin() const { return false; }
    bool development() const { return false; }
    bool isFullscreen() const { return m_isFullscreen; }
    // Read once at the end of construction; a screen reader started later does not change it.
    bool accessibilityEnabled() const { return m_accessibilityEnabled; }
    bool systemTrayAvailable() const;
    QQuickView *view() const { return m_view; }

    void setQuickView(QQuickView *view);
    // Asks the desktop afresh on each call and leaves the stored flag as it is.
    bool getAccessibilityEnabledState();
    void initializeCrashReporter();

signals:
    void editorAvailable();
    void viewChanged();
    void isFullscreenChanged();

public slots:
    // Starts the user manager before emitting editorAvailable(), so listeners find it already
    // started.
    void editorReady();
    void grabFocus();
    void releaseFocus();
    // Without a view this returns early: the flag keeps its value and no signal is sent.
    void enterFullscreen();
    void exitFullscreen();
    void postNotification(const QString &title, const QString &message);

private:
    bool m_isFullscreen = false;
    bool m_accessibilityEnabled = false;
    // Not owned. It turns null by itself when the window is destroyed, which the fullscreen slots
    // check for.
    QPointer<QQuickView> m_view;
    NetworkManager *m_networkManager = nullptr;
    UserManager *m_userManager = nullptr;
    ContactManager *m_contactManager = nullptr;
    SessionManager *m_sessionManager = nullptr;
    NotificationsManager *m_notificationsManager = nullptr;
    AudioManager *m_audioManager = nullptr;
    RecordingManager *m_recordingManager = nullptr;
    Logger *m_logger = nullptr;
    // Built after the recording and session managers, which it is handed. It outlives this object
    // if the audio engine could not be stopped.
    AudioKernel *m_kernel = nullptr;
    CameraManager *m_cameraManager = nullptr;
    FileManager *m_fileManager = nullptr;
    SettingsManager *m_settingsManager = nullptr;
};
