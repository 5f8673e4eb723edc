#include "SessionManager.h"

SessionManager::SessionManager(QObject *parent)
    : QObject(parent)
{
}

QRecursiveMutex SessionManager::sessionMutex;

bool SessionManager::activeSession() const
{
    return false;
}

void SessionManager::leaveSession()
{
}

void SessionManager::setUser(User *)
{
}

void SessionManager::setCamera(const QString &)
{
}
