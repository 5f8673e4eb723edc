#include "NetworkManager.h"

#include "ServiceAddresses.h"

NetworkManager::NetworkManager(QObject *parent)
    : Manager(parent)
{
}

void NetworkManager::open(const QString &, const QString &)
{
}

void NetworkManager::close()
{
}

void NetworkManager::dispatch(const QString &, const QJsonObject &)
{
}

void NetworkManager::setUser(User *user)
{
    Manager::setUser(user);
}

void NetworkManager::setActiveSession(bool activeSession)
{
    Manager::setActiveSession(activeSession);
}

int NetworkManager::capabilities(const QString &) const
{
    return 0;
}

QString NetworkManager::stunServerHost() const
{
    return QString();
}

int NetworkManager::stunServerPort() const
{
    return 0;
}

QString NetworkManager::apiUrl() const
{
    return ServiceAddresses::apiUrl();
}

QString NetworkManager::dashboardUrl() const
{
    return ServiceAddresses::dashboardUrl();
}
