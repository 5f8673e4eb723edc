#pragma once

#include "User.h"

#include <QObject>

class Controller;

// Base of the managers that follow the signed-in user and refresh from the service on a
// randomised poll timer. A subclass polls by overriding timerEvent(); that handler must not rely
// on its event, because setUser() runs it with none.
class Manager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(User *user READ user WRITE setUser NOTIFY userChanged)
    Q_PROPERTY(bool activeSession READ activeSession WRITE setActiveSession NOTIFY activeSessionChanged)

public:
    explicit Manager(QObject *parent = nullptr);

    Controller *controller() const { return m_controller; }
    int pollTimerId() const { return m_pollTimerId; }

signals:
    void userChanged(User *user);
    void activeSessionChanged();

public slots:
    User *user() const;
    virtual void setUser(User *user);
    bool activeSession() const;
    virtual void setActiveSession(bool activeSession);

protected:
    // The poll interval in ms: 2000 to 4999, drawn afresh at every start.
    static int nextPollInterval();

private:
    Controller *m_controller = nullptr;
    bool m_activeSession = false;
    int m_pollTimerId = -1;
    User *m_user = nullptr;
};
