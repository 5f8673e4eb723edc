/*
 * Gives the application's preferences typed getters and setters over one QSettings object, with a
 * change signal for each property so that QML bindings and C++ code can follow them. Values travel
 * through read() and write() as QVariant under a key name. The three forwarding ports depend on
 * each other, so writePort() judges them as a set. main() reads the background and on-top settings
 * once at start-up and then relies on their signals to keep the window in step.
 */
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

// The user's application settings. Nothing is cached: every read goes to the native store and
// every write goes there at once, so all readers see the last value written.
class SettingsManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(float notificationsVolume READ notificationsVolume WRITE setNotificationsVolume NOTIFY notificationsVolumeChanged)
    Q_PROPERTY(bool hardwareVideoEncoding READ hardwareVideoEncoding WRITE setHardwareVideoEncoding NOTIFY hardwareVideoEncodingChanged)
    Q_PROPERTY(int videoQuality READ videoQuality WRITE setVideoQuality NOTIFY videoQualityChanged)
    Q_PROPERTY(bool runInBackground READ runInBackground WRITE setRunInBackground NOTIFY runInBackgroundChanged)
    Q_PROPERTY(bool alwaysOnTop READ alwaysOnTop WRITE setAlwaysOnTop NOTIFY alwaysOnTopChanged)
    Q_PROPERTY(QString ringtone READ ringtone WRITE setRingtone NOTIFY ringtoneChanged)
    Q_PROPERTY(bool notificateUserPresence READ notificateUserPresence WRITE setNotificateUserPresence NOTIFY notificateUserPresenceChanged)
    Q_PROPERTY(bool notificateSessionInvitation READ notificateSessionInvitation WRITE setNotificateSessionInvitation NOTIFY notificateSessionInvitationChanged)
    Q_PROPERTY(bool portForwardAuto READ portForwardAuto WRITE setPortForwardAuto NOTIFY portForwardAutoChanged)
    Q_PROPERTY(bool autoHide READ autoHide WRITE setAutoHide NOTIFY autoHideChanged)
    Q_PROPERTY(QString portForwardAudio READ portForwardAudio WRITE setPortForwardAudio NOTIFY portForwardAudioChanged)
    Q_PROPERTY(QString portForwardVideo READ portForwardVideo WRITE setPortForwardVideo NOTIFY portForwardVideoChanged)
    Q_PROPERTY(QString portForwardControl READ portForwardControl WRITE setPortForwardControl NOTIFY portForwardControlChanged)

public:
    explicit SettingsManager(QObject *parent = nullptr);

    float notificationsVolume() const;
    void setNotificationsVolume(float volume);
    int videoQuality() const;
    void setVideoQuality(int quality);
    // Read from the video sender threads too.
    bool hardwareVideoEncoding() const;
    void setHardwareVideoEncoding(bool enabled);
    bool alwaysOnTop() const;
    void setAlwaysOnTop(bool alwaysOnTop);
    bool autoHide() const;
    void setAutoHide(bool autoHide);
    bool runInBackground() const;
    // Takes effect in main() only where a tray icon is available: there, true keeps the process
    // alive after the last window closes. Without a tray, closing the window quits whatever is
    // stored here.
    void setRunInBackground(bool runInBackground);
    QString ringtone() const;
    void setRingtone(const QString &ringtone);
    bool notificateUserPresence() const;
    void setNotificateUserPresence(bool notificate);
    bool notificateSessionInvitation() const;
    void setNotificateSessionInvitation(bool notificate);
    bool portForwardAuto() const;
    void setPortForwardAuto(bool automatic);
    QString portForwardAudio() const;
    // The new port is judged together with the other two, so the order of changes matters. With
    // audio 5000 and video 5001, setting audio to 5001 is refused; swapping them needs a spare
    // port as a step between. The setter returns nothing, so a caller learns the outcome by
    // reading the port back.
    void setPortForwardAudio(const QString &port);
    QString portForwardVideo() const;
    void setPortForwardVideo(const QString &port);
    QString portForwardControl() const;
    void setPortForwardControl(const QString &port);

    // Whole numbers from 1 to 65535, written with digits only.
    static bool isPort(const QString &text);
    // Three ports that are each valid and differ from each other.
    static bool validPorts(const QString &audio, const QString &video, const QString &control);

signals:
    // A NOTIFY signal may carry no argument or one of its property's type; keep that when changing
    // a signature here.
    void notificationsVolumeChanged();
    void videoQualityChanged(int videoQualityChanged);
    void hardwareVideoEncodingChanged(bool hardwareVideoEncoding);
    // main() applies the window flags from this argument. It connects after the settings exist, so
    // it also reads alwaysOnTop() once for the value already stored.
    void alwaysOnTopChanged(bool alwaysOnTop);
    void autoHideChanged(bool autoHide);
    void runInBackgroundChanged(bool runInBackground);
    void ringtoneChanged();
    void notificateUserPresenceChanged(bool notificate);
    void notificateSessionInvitationChanged(bool notificate);
    void portForwardAutoChanged(bool automatic);
    void portForwardAudioChanged(QString audioPort);
    void portForwardVideoChanged(QString videoPort);
    void portForwardControlChanged(QString controlPort);

private:
    // The fallback stands in for a key that was never written. Text-based stores hand values back
    // as strings, so the result needs converting to the getter's type.
    QVariant read(const char *name, const QVariant &fallback) const;
    void write(const char *name, const QVariant &value);
    // Writes a port only when the three ports stay valid and distinct; false keeps the old value.
    bool writePort(const char *name, const QString &audio, const QString &video, const QString &control);

    // Mutable so that const getters may also call QSettings members that are not const.
    mutable QSettings m_settings;
};
