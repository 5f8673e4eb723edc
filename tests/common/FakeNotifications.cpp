/*
 * Runs a private message bus and answers the desktop notification calls on it from inside the test
 * process. start() launches the daemon, learns its address from the daemon's output, publishes
 * that address in the environment and then exports this object. After that, incoming calls are
 * delivered by the Qt event loop, where Notify() appends to the list that waitFor() polls.
 */
#include "FakeNotifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QtTest/QTest>

FakeNotifications::FakeNotifications(QObject *parent)
    : QObject(parent)
{
}

FakeNotifications::~FakeNotifications()
{
    // The connection name is empty until start() gets as far as connecting, so an object that was
    // never started has nothing to disconnect.
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

bool FakeNotifications::start()
{
    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                           QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // Not the test's own stderr: the services the bus starts on demand (the keyring, its prompter)
    // inherit the daemon's, and should the test die before it ends the daemon, they would hold
    // CTest's pipe open until the test's time-out instead of letting the failure show at once.
    m_daemon.setStandardErrorFile(QProcess::nullDevice());
    m_daemon.start();
    if (!m_daemon.waitForStarted(10000))
        return false;
    // Output may arrive in pieces, so this waits for a whole line and the address is never cut
    // short. The limit applies to each wait, not to the loop.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(10000))
            return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty())
        return false;
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());

    // Qt shares connections by name; the object's own address in hexadecimal keeps two live
    // objects from getting the same one.
    m_connectionName = QStringLiteral("fake-notifications-%1").arg(quintptr(this), 0, 16);
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!bus.isConnected())
        return false;
    // The object is exported before the name is taken, so a client that sees the name already
    // finds something to answer it.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                            QDBusConnection::ExportAllSlots))
        return false;
    return bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

bool FakeNotifications::waitFor(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_notifications.size() >= count; }, timeoutMs);
}

uint FakeNotifications::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                               const QString &summary, const QString &body, const QStringList &actions,
                               const QVariantMap &hints, int expireTimeout)
{
    m_notifications.append({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    emit notified();
    // The list's new size serves as the id: the first call returns 1, the third 3, and never 0.
    return uint(m_notifications.size());
}

void FakeNotifications::CloseNotification(uint)
{
}

QStringList FakeNotifications::GetCapabilities()
{
    return {QStringLiteral("body"), QStringLiteral("body-markup")};
}

QString FakeNotifications::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    // Qt D-Bus sends the return value as the first output argument and the reference parameters
    // after it, in order.
    vendor = QStringLiteral("Tallowmere tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("FakeNotifications");
}
