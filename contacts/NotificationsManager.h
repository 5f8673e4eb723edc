#pragma once

#include "ListFetch.h"
#include "Manager.h"

#include <QJsonArray>

// The service's notification list (contact requests received and accepted, missed calls), polled
// while a user is signed in and no session is active, with the count of unseen entries that the
// navigation bar shows as its badge.
class NotificationsManager : public Manager
{
    Q_OBJECT
    Q_PROPERTY(QJsonArray notifications READ notifications NOTIFY notificationsChanged)
    Q_PROPERTY(int badge READ badge NOTIFY badgeChanged)

public:
    explicit NotificationsManager(QObject *parent = nullptr);

    QJsonArray notifications() const { return m_notifications; }
    int badge() const { return m_badge; }

    void fetchNotifications();
    // Replaces the list by a reply's; what the reply handler does with a successful one.
    // Elements without a non-empty text "id" are skipped.
    void apply(const QJsonArray &notifications);

    void setUser(User *user) override;

signals:
    void notificationsChanged();
    void badgeChanged();
    void notificationDeleted(QString notification_id);

public slots:
    void markNotificationsAsSeen();
    void deleteNotification(const QString &notification_id);
    void fetchNotificationsReplyHandler();
    void deleteNotificationReplyHandler();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void log(const QString &line) const;
    // Sends a request whose reply is a new list (a fetch or a mark as seen).
    QNetworkReply *requestList(int method, const QString &path);

    QJsonArray m_notifications;
    int m_badge = 0;
    ListFetch m_fetch;
    QString m_userId;
    // Replies that carry a list are numbered as sent; one older than the last applied is stale.
    int m_sent = 0;
    int m_applied = 0;
};
