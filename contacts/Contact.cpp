#include "Contact.h"

Contact::Contact(QObject *parent)
    : QObject(parent)
{
}
