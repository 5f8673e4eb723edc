#include "NotificationsManager.h"

NotificationsManager::NotificationsManager(QObject *parent)
    : Manager(parent)
{
}
