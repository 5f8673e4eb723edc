#include "Contact.h"

#include <QJsonValue>

Contact::Contact(QObject *parent)
    : QObject(parent)
{
}

int Contact::update(const QJsonObject &record)
{
    int changes = NoChange;
    const bool inSession = record.value(QStringLiteral("in_session")).toBool();
    const QString presence = record.value(QStringLiteral("presence")).toString();

    m_id = record.value(QStringLiteral("id")).toString();
    const QJsonObject user = record.value(QStringLiteral("contact")).toObject();
    if (user != m_user) {
        m_user = user;
        m_name = user.value(QStringLiteral("name")).toString();
        m_sortName = m_name.toLower();
        m_userId = user.value(QStringLiteral("id")).toString();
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
