/*
 * Turns a folder path into a URL and tries the session bus first, then the desktop's default
 * handler. The finished signal is emitted before reveal returns when the bus is not connected,
 * otherwise once the reply or error arrives.
 */
#include "FolderRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>

FolderRevealer::FolderRevealer(QObject *parent)
    : QObject(parent)
{
}

void FolderRevealer::reveal(const QString &folder)
{
    // fromLocalFile escapes "#", "?" and "%" in names, which a joined "file://" text would not.
    const QUrl url = QUrl::fromLocalFile(folder);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openWithDefaultHandler(url);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
    // ShowFolders expects a list of URIs and a startup id, which is left empty.
    call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    // As a child of this object the watcher dies with it, and then no finished signal follows.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, url] {
        watcher->deleteLater();
        if (watcher->isError()) {
            openWithDefaultHandler(url);
            return;
        }
        emit finished(url, true);
    });
}

void FolderRevealer::openWithDefaultHandler(const QUrl &url)
{
    QDesktopServices::openUrl(url);
    emit finished(url, false);
}
