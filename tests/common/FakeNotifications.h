#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A stand-in desktop notification server for tests. No notification server can run in the test
// environment, so this object takes the well-known name org.freedesktop.Notifications and records
// every Notify call instead of showing it.
//
// It runs on a session bus of its own (a dbus-daemon it starts), so tests running in parallel
// never compete for the name. start() points DBUS_SESSION_BUS_ADDRESS of this process at that bus:
// call it before anything in the process first uses the session bus. Child processes reach it
// through address(). The bus has no keyring on it.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification
    {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
    };

    explicit FakeNotifications(QObject *parent = nullptr);
    ~FakeNotifications() override;

    // Starts the bus, takes the name and exports the server; false when any step fails.
    bool start();
    QString address() const { return m_address; }

    QList<Notification> notifications() const { return m_notifications; }
    void clear() { m_notifications.clear(); }
    // Waits until at least count Notify calls have arrived (the event loop runs meanwhile).
    bool waitFor(int count, int timeoutMs = 5000);

public Q_SLOTS:
    // The methods of the freedesktop notification protocol, called over the bus.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints,
                int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

Q_SIGNALS:
    void notified();

private:
    QProcess m_daemon;
    QString m_address;
    QString m_connectionName;
    QList<Notification> m_notifications;
};
