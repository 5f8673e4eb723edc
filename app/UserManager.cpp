#include "UserManager.h"

UserManager::UserManager(QObject *parent)
    : Manager(parent)
{
}

void UserManager::start()
{
}
