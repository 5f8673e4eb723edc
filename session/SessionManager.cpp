#include "SessionManager.h"

#include "Controller.h"
#include "SocketManager.h"

SessionManager::SessionManager(QObject *parent)
    : QObject(parent)
{
    m_socketManager = new SocketManager(this);
}

QRecursiveMutex SessionManager::sessionMutex;

bool SessionManager::activeSession() const
{
    return false;
}

NetworkManager *SessionManager::networkManager() const
{
    Controller *controller = Controller::instance();
    return controller ? controller->networkManager() : nullptr;
}

QUdpSocket *SessionManager::audioSocket() const
{
    return m_socketManager->audioSocket();
}

QUdpSocket *SessionManager::videoSocket() const
{
    return m_socketManager->videoSocket();
}

QUdpSocket *SessionManager::controlSocket() const
{
    return m_socketManager->controlSocket();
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
