/*
 * Keeps a list of notifications and its unseen count up to date through requests sent with
 * ServerClient. A timer tick that finds the fetch slot free leads to fetchNotifications(), and the
 * reply goes through fetchNotificationsReplyHandler() to apply(). Marking as seen shares that
 * handler without taking the slot, so two lists can be under way together and their sequence
 * numbers decide which one stands. Deleting has a handler of its own, which ends in a new fetch.
 */
#include "NotificationsManager.h"

#include "Logger.h"
#include "ServerClient.h"
#include "User.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

namespace {
const char *const kSequence = "tallowmereSequence";
// Set on a mark-as-seen request: its failure is not a failed fetch.
const char *const kMarksSeen = "tallowmereMarksSeen";
}

NotificationsManager::NotificationsManager(QObject *parent)
    : Manager(parent)
{
}

void NotificationsManager::log(const QString &line) const
{
    if (Logger *logger = Logger::instance())
        logger->setConsole(QStringLiteral("NotificationsManager - ") + line);
}

void NotificationsManager::timerEvent(QTimerEvent *)
{
    // setUser() runs this too, also during a session: the poll still waits for its end.
    if (!user() || activeSession())
        return;
    bool gaveUp = false;
    if (!m_fetch.readyForPoll(&gaveUp))
        return;
    if (gaveUp)
        log(QStringLiteral("The notification list request got no answer; asking again"));
    fetchNotifications();
}

void NotificationsManager::setUser(User *user)
{
    const QString userId = user ? user->id() : QString();
    if (!user || userId != m_userId) {
        // Replies to the former user's delete and mark-as-seen requests hold no slot, but they
        // fail current() from here on too. m_sent is not reset, so the next user's first list is
        // still numbered above m_applied.
        m_fetch.abandon();
        apply(QJsonArray());
    }
    m_userId = userId;
    // Comes last because it can poll at once, and the slot must be free by then.
    Manager::setUser(user);
}

QNetworkReply *NotificationsManager::requestList(int method, const QString &path)
{
    QNetworkReply *reply = ServerClient::instance()->request(method, path, QJsonObject(), true);
    if (!reply)
        return nullptr;
    // Numbered when sent, not when answered: if fetch 7 is overtaken by mark as seen 8, m_applied
    // is 8 when the list of 7 arrives, and that list is skipped.
    reply->setProperty(kSequence, ++m_sent);
    connect(reply, &QNetworkReply::finished, this, &NotificationsManager::fetchNotificationsReplyHandler);
    return reply;
}

void NotificationsManager::fetchNotifications()
{
    if (!user())
        return;
    // Several calls while the slot is taken lead to one further fetch, because the wish is a flag
    // and not a count.
    if (m_fetch.busy()) {
        m_fetch.requestAgain();
        return;
    }
    QNetworkReply *reply = requestList(ServerClient::Get, QStringLiteral("/me/notifications?type[]=invite&type[]=session"));
    if (reply)
        m_fetch.started(reply);
}

void NotificationsManager::markNotificationsAsSeen()
{
    if (!user())
        return;
    QNetworkReply *reply = requestList(ServerClient::Patch, QStringLiteral("/me/notifications/seen"));
    if (reply)
        reply->setProperty(kMarksSeen, true);
    // Tagged but not passed to started(): the request goes out even during a poll, and its end
    // does not free the poll's slot. A null reply is accepted by tag().
    m_fetch.tag(reply);
}

void NotificationsManager::fetchNotificationsReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!reply || !m_fetch.current(reply))
        return;
    // Frees the slot before the error check, so a failed poll does not hold up the next one.
    const bool poll = m_fetch.finished(reply);
    const int sequence = reply->property(kSequence).toInt();
    const bool marksSeen = reply->property(kMarksSeen).toBool();
    if (reply->error() != QNetworkReply::NoError) {
        log(QStringLiteral("%1: %2")
                .arg(marksSeen ? QStringLiteral("Failed to mark notifications as seen")
                               : QStringLiteral("Failed to fetch notifications"),
                     reply->errorString()));
    } else if (sequence < m_applied) {
        // A list older than the one shown (a poll overtaken by a mark as seen) would undo it.
    } else {
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        if (document.isArray()) {
            // Moves only with a usable list, so a newer request that failed does not shut out an
            // older one still on its way.
            m_applied = sequence;
            apply(document.array());
        } else {
            log(marksSeen ? QStringLiteral("Failed to mark notifications as seen: the reply is not a list")
                          : QStringLiteral("Failed to fetch notifications: the reply is not a list"));
        }
    }
    // takeAgain() clears the flag even when a session is active; the repeat is then left to a
    // later poll.
    if (poll && m_fetch.takeAgain() && !activeSession())
        fetchNotifications();
}

void NotificationsManager::apply(const QJsonArray &notifications)
{
    QJsonArray kept;
    int unseen = 0;
    for (const QJsonValue &value : notifications) {
        const QJsonObject entry = value.toObject();
        const QJsonValue id = entry.value(QStringLiteral("id"));
        if (!id.isString() || id.toString().isEmpty())
            continue;
        kept.append(entry);
        // Only a literal true counts as seen. Entries with true, false and no such field give a
        // count of 2.
        if (entry.value(QStringLiteral("seen")) != QJsonValue(true))
            ++unseen;
    }
    // Stored ahead of both signals, so a slot of either one reads the new list and the new count.
    m_notifications = kept;
    if (unseen != m_badge) {
        m_badge = unseen;
        emit badgeChanged();
    }
    emit notificationsChanged();
}

void NotificationsManager::deleteNotification(const QString &notification_id)
{
    const QString path = ServerClient::idPath(QStringLiteral("/me/notifications/%1"), notification_id);
    if (!user() || path.isEmpty()) {
        log(QStringLiteral("Not deleting a notification without an id"));
        return;
    }
    QNetworkReply *reply = ServerClient::instance()->request(ServerClient::Delete, path, QJsonObject(), true);
    if (!reply)
        return;
    m_fetch.tag(reply);
    connect(reply, &QNetworkReply::finished, this, &NotificationsManager::deleteNotificationReplyHandler);
    // Announces that the request was sent, not that it succeeded; m_notifications itself changes
    // with the fetch after the reply.
    emit notificationDeleted(notification_id);
}

void NotificationsManager::deleteNotificationReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!reply || !m_fetch.current(reply))
        return;
    if (reply->error() != QNetworkReply::NoError) {
        log(QStringLiteral("Failed to delete the notification: %1").arg(reply->errorString()));
        return;
    }
    fetchNotifications();
}
