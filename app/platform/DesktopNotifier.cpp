/*
 * Sends one Notify call per post and returns without waiting for a reply, with the body escaped
 * and the title passed as it is.
 */
#include "DesktopNotifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

void DesktopNotifier::post(const QString &title, const QString &message)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // D-Bus matches arguments by order and type (susssasa{sv}i), so the explicit quint32 and
    // qint32 must stay.
    call << QCoreApplication::applicationName() // app_name
         << quint32(0)                          // replaces_id
         << QString()                           // app_icon
         << title                               // summary (plain text by the protocol)
         << escapeBody(message)                 // body
         << QStringList()                       // actions
         << QVariantMap()                       // hints
         << qint32(-1);                         // expire_timeout: the server decides
    bus.asyncCall(call);
}

QString DesktopNotifier::escapeBody(const QString &message)
{
    // "Tom & Jo" becomes "Tom &amp; Jo", which a server that reads markup shows as the original
    // text.
    return message.toHtmlEscaped();
}
