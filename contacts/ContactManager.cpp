#include "ContactManager.h"

ContactManager::ContactManager(QObject *parent)
    : Manager(parent)
{
}

void ContactManager::participantsModelChanged()
{
}
