#include "ContactManager.h"

#include "Contact.h"
#include "User.h"

ContactManager::ContactManager(QObject *parent)
    : Manager(parent)
{
}

void ContactManager::participantsModelChanged()
{
}

Contact *ContactManager::contactWithUserId(const QString &userId) const
{
    const QList<Contact *> contacts = findChildren<Contact *>(QString(), Qt::FindDirectChildrenOnly);
    for (Contact *contact : contacts) {
        if (contact->user() && contact->user()->id() == userId)
            return contact;
    }
    return nullptr;
}
