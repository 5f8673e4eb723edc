#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class User;

// Placeholder until its own issue lands: only the members the wiring, the QML and the session
// manager need.
class Contact : public QObject
{
    Q_OBJECT

public:
    explicit Contact(QObject *parent = nullptr);

    // The contact's user object (its "id" and "name"); not owned.
    User *user() const { return m_user; }
    void setUser(User *user) { m_user = user; }
    QString name() const;

private:
    QPointer<User> m_user;
};
