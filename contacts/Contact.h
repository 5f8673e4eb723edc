#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// One entry of the signed-in user's contact list, as the service's contact poll last described
// it. Owned by the ContactManager; queued and looked up by the SessionManager.
class Contact : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QJsonObject user READ user NOTIFY userUpdated)
    Q_PROPERTY(QString presence READ presence NOTIFY presenceUpdated)
    Q_PROPERTY(bool inSession READ inSession NOTIFY inSessionUpdated)

public:
    // What one update changed, for callers that re-sort only when the order can have moved.
    // UserChange: the user's name or id (what the views order and look contacts up by).
    enum Change { NoChange = 0, UserChange = 1, PresenceChange = 2, InSessionChange = 4 };

    explicit Contact(QObject *parent = nullptr);

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    QJsonObject user() const { return m_user; }
    // The contact's own user id: the user object's "id" as text.
    QString userId() const { return m_userId; }
    QString presence() const { return m_presence; }
    // The name lower-cased once per change, for the views' comparisons.
    QString sortName() const { return m_sortName; }
    bool inSession() const { return m_inSession; }

    // Applies one record of "/me/contacts". userUpdated() is always emitted; presenceUpdated()
    // only for a change after the first presence; returns the Change bits.
    int update(const QJsonObject &record);

signals:
    void userUpdated();
    void presenceUpdated();
    void inSessionUpdated();

private:
    QString m_id;
    QString m_name;
    QString m_sortName;
    QString m_userId;
    QJsonObject m_user;
    QString m_presence = QStringLiteral("undefined");
    bool m_inSession = false;
};
