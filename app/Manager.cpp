#include "Manager.h"

#include "Controller.h"
#include "User.h"

#include <cstdlib>

Manager::Manager(QObject *parent)
    : QObject(parent)
    , m_controller(qobject_cast<Controller *>(parent))
{
    Manager::setActiveSession(false);
}

User *Manager::user() const
{
    return m_user;
}

void Manager::setUser(User *user)
{
    // Several managers share one User; each asks for its deferred deletion and Qt deletes it
    // once, after the current event.
    if (m_user && m_user != user) {
        m_user->deleteLater();
        m_user = nullptr;
    }
    if (user)
        m_user = user;
    emit userChanged(user);
    timerEvent(nullptr);
}

bool Manager::activeSession() const
{
    return m_activeSession;
}

int Manager::nextPollInterval()
{
    // The generator is deliberately never seeded, so runs are repeatable.
    return 2000 + std::rand() % 3000;
}

void Manager::setActiveSession(bool activeSession)
{
    m_activeSession = activeSession;
    // Never leave a timer behind: a repeated false would otherwise start a second one.
    if (m_pollTimerId != -1) {
        killTimer(m_pollTimerId);
        m_pollTimerId = -1;
    }
    if (!activeSession)
        m_pollTimerId = startTimer(nextPollInterval(), Qt::CoarseTimer);
    emit activeSessionChanged();
}
