/*
 * Stores the user's preferences in QSettings and announces changes by signal. Getters go through
 * read() with a default for a value never stored; setters go through write() and then emit, even
 * when the value is the same as before. The three port setters differ: writePort() checks the new
 * port together with the other two, and a refused text is neither stored nor announced.
 */
#include "SettingsManager.h"

#include <QThread>

namespace {
QString keyFor(const char *name)
{
    // The name becomes part of the stored key, such as "settingsManager/videoQuality", so renaming
    // one makes the saved value unreachable and brings back the default.
    return QStringLiteral("settingsManager/") + QLatin1String(name);
}
}

SettingsManager::SettingsManager(QObject *parent)
    : QObject(parent)
{
}

QVariant SettingsManager::read(const char *name, const QVariant &fallback) const
{
    // A QSettings handle must not be shared between threads; a read off the owning thread goes
    // through a handle of its own on the same store.
    if (QThread::currentThread() != thread()) {
        // QSettings objects on the same store within one process see each other's changes at once,
        // so this handle also returns values not yet written to disk.
        QSettings local;
        return local.value(keyFor(name), fallback);
    }
    // The fallback is returned but not saved, so changing a default in a getter also changes it
    // for users who never set that option.
    return m_settings.value(keyFor(name), fallback);
}

void SettingsManager::write(const char *name, const QVariant &value)
{
    // Unlike read(), this uses the shared handle on whatever thread calls it, so setters belong on
    // the thread that owns this object.
    m_settings.setValue(keyFor(name), value);
}

float SettingsManager::notificationsVolume() const { return read("notificationsVolume", 0.8f).toFloat(); }
void SettingsManager::setNotificationsVolume(float volume)
{
    write("notificationsVolume", volume);
    emit notificationsVolumeChanged();
}

int SettingsManager::videoQuality() const { return read("videoQuality", 0).toInt(); }
void SettingsManager::setVideoQuality(int quality)
{
    write("videoQuality", quality);
    emit videoQualityChanged(quality);
}

bool SettingsManager::hardwareVideoEncoding() const { return read("hardwareVideoEncoding", true).toBool(); }
void SettingsManager::setHardwareVideoEncoding(bool enabled)
{
    write("hardwareVideoEncoding", enabled);
    emit hardwareVideoEncodingChanged(enabled);
}

bool SettingsManager::alwaysOnTop() const { return read("alwaysOnTop", false).toBool(); }
void SettingsManager::setAlwaysOnTop(bool alwaysOnTop)
{
    write("alwaysOnTop", alwaysOnTop);
    emit alwaysOnTopChanged(alwaysOnTop);
}

bool SettingsManager::autoHide() const { return read("autoHide", true).toBool(); }
void SettingsManager::setAutoHide(bool autoHide)
{
    write("autoHide", autoHide);
    emit autoHideChanged(autoHide);
}

bool SettingsManager::runInBackground() const { return read("runInBackground", true).toBool(); }
void SettingsManager::setRunInBackground(bool runInBackground)
{
    write("runInBackground", runInBackground);
    emit runInBackgroundChanged(runInBackground);
}

QString SettingsManager::ringtone() const
{
    return read("ringtone", QStringLiteral("qrc:/sounds/call-sound-2.wav")).toString();
}
void SettingsManager::setRingtone(const QString &ringtone)
{
    write("ringtone", ringtone);
    emit ringtoneChanged();
}

bool SettingsManager::notificateUserPresence() const { return read("notificateUserPresence", true).toBool(); }
void SettingsManager::setNotificateUserPresence(bool notificate)
{
    write("notificateUserPresence", notificate);
    emit notificateUserPresenceChanged(notificate);
}

bool SettingsManager::notificateSessionInvitation() const { return read("notificateSessionInvitation", true).toBool(); }
void SettingsManager::setNotificateSessionInvitation(bool notificate)
{
    write("notificateSessionInvitation", notificate);
    emit notificateSessionInvitationChanged(notificate);
}

bool SettingsManager::portForwardAuto() const { return read("portForwardAuto", true).toBool(); }
void SettingsManager::setPortForwardAuto(bool automatic)
{
    write("portForwardAuto", automatic);
    emit portForwardAutoChanged(automatic);
}

// The defaults 50000, 50001 and 50002 differ from each other, so a fresh store passes the clash
// check when just one port is changed.
QString SettingsManager::portForwardAudio() const { return read("portForwardAudio", QStringLiteral("50000")).toString(); }
void SettingsManager::setPortForwardAudio(const QString &port)
{
    // The new text goes in its own position and the stored ports fill the others. Because each
    // change is checked alone, swapping 50000 and 50001 needs a spare step: audio to 50010, video
    // to 50000, then audio to 50001.
    if (writePort("portForwardAudio", port, portForwardVideo(), portForwardControl()))
        emit portForwardAudioChanged(port);
}

QString SettingsManager::portForwardVideo() const { return read("portForwardVideo", QStringLiteral("50001")).toString(); }
void SettingsManager::setPortForwardVideo(const QString &port)
{
    if (writePort("portForwardVideo", portForwardAudio(), port, portForwardControl()))
        emit portForwardVideoChanged(port);
}

QString SettingsManager::portForwardControl() const { return read("portForwardControl", QStringLiteral("50002")).toString(); }
void SettingsManager::setPortForwardControl(const QString &port)
{
    if (writePort("portForwardControl", portForwardAudio(), portForwardVideo(), port))
        emit portForwardControlChanged(port);
}

bool SettingsManager::isPort(const QString &text)
{
    // Five characters at most keep the number at 99999 or below, so toInt() cannot overflow before
    // the range check.
    if (text.isEmpty() || text.size() > 5)
        return false;
    // Checking each character refuses "+80", which toInt() would accept, and digits of other
    // scripts.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535;
}

bool SettingsManager::validPorts(const QString &audio, const QString &video, const QString &control)
{
    if (!isPort(audio) || !isPort(video) || !isPort(control))
        return false;
    // Ports are compared as numbers because leading zeros are allowed: "080" and "80" are
    // different texts but the same port.
    const int a = audio.toInt();
    const int v = video.toInt();
    const int c = control.toInt();
    return a != v && a != c && v != c;
}

bool SettingsManager::writePort(const char *name, const QString &audio, const QString &video,
                                const QString &control)
{
    // A field being typed in passes through texts that are no port ("", "7", "700000") or that
    // clash with another port for a moment; those never become the setting.
    if (!validPorts(audio, video, control))
        return false;
    // The name picks which of the three texts is saved, and any name other than the first two
    // selects control, so a new caller must pass one of the three exact keys. The text is stored
    // as typed, leading zeros included.
    const QString &port = qstrcmp(name, "portForwardAudio") == 0 ? audio
                        : qstrcmp(name, "portForwardVideo") == 0 ? video : control;
    write(name, port);
    return true;
}
