#include "Contact.h"

#include "User.h"

Contact::Contact(QObject *parent)
    : QObject(parent)
{
}

QString Contact::name() const
{
    return m_user ? m_user->name() : QString();
}
