/*
 * Answers the file manager's D-Bus call inside the test process and keeps the URIs it receives.
 * start() connects to the bus that the environment names as the session bus, so the private bus
 * must be set up before it. stop() undoes its steps.
 */
#include "FileManagerStandIn.h"

#include <QDBusConnection>

namespace {
const char *const kConnection = "filemanager-standin";
}

FileManagerStandIn::FileManagerStandIn(QObject *parent)
    : QObject(parent)
{
}

FileManagerStandIn::~FileManagerStandIn()
{
    stop();
}

bool FileManagerStandIn::start()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                        QLatin1String(kConnection));
    // The chain ends at the first step that fails, so the name is requested only once the object
    // is exported.
    m_started = bus.isConnected()
        && bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                              QDBusConnection::ExportAllSlots)
        && bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    return m_started;
}

void FileManagerStandIn::stop()
{
    // The destructor calls stop() too; after an explicit stop() that second call ends here.
    if (!m_started)
        return;
    m_started = false;
    QDBusConnection bus{QLatin1String(kConnection)};
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus(QLatin1String(kConnection));
}

void FileManagerStandIn::ShowFolders(const QStringList &uris, const QString &startupId)
{
    Q_UNUSED(startupId)
    m_shown << uris;
}
