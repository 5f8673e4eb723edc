#include "Contact.h"

#include <QJsonValue>

Contact::Contact(QObject *parent)
    : QObject(parent)
{
}

int Contact::update(const QJsonObject &record)
{
    int changes = NoChange;
    const bool inSession = record.value(QLatin1String("in_session")).toBool();
    const QString presence = record.value(QLatin1String("presence")).toString();

    m_id = record.value(QLatin1String("id")).toString();
    // The user object is taken as it comes (a shared copy, whatever it holds); only the name and
    // the id are compared. Every poll brings every contact again, and a deep comparison of each
    // unchanged object was most of the cost of an unchanged reply.
    m_user = record.value(QLatin1String("contact")).toObject();
    const QString name = m_user.value(QLatin1String("name")).toString();
    const QString userId = m_user.value(QLatin1String("id")).toString();
    if (name != m_name || userId != m_userId) {
        m_name = name;
        m_sortName = m_name.toLower();
        m_userId = userId;
        changes |= UserChange;
    }
    emit userUpdated();

    if (presence != m_presence) {
        // The first presence a contact gets is no news: only later changes are announced.
        const bool first = m_presence == QLatin1String("undefined");
        m_presence = presence;
        changes |= PresenceChange;
        if (!first)
            emit presenceUpdated();
    }
    if (inSession != m_inSession) {
        m_inSession = inSession;
        changes |= InSessionChange;
        emit inSessionUpdated();
    }
    return changes;
}
