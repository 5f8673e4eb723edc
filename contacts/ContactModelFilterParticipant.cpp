/*
 * Narrows the contact list to those who can be invited to the current session: online and not yet
 * taking part. The participants' ids are a snapshot taken by setParticipants(), which must be
 * called again whenever the session's participants change.
 */
#include "ContactModelFilterParticipant.h"

#include "Contact.h"
#include "ContactModel.h"
#include "Participant.h"

ContactModelFilterParticipant::ContactModelFilterParticipant(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setFilterRole(ContactModel::NameRole);
    setSortRole(ContactModel::NameRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    sort(0, m_sortOrder);
}

void ContactModelFilterParticipant::setSortOrder(Qt::SortOrder order)
{
    m_sortOrder = order;
    sort(0, order);
    emit sortOrderChanged();
}

void ContactModelFilterParticipant::setParticipants(const QList<Participant *> &participants)
{
    // Ids are copied rather than pointers kept, so the filter does not depend on how long a
    // participant lives.
    m_participantIds.clear();
    for (Participant *participant : participants) {
        if (participant)
            m_participantIds.append(participant->id());
    }
    invalidate();
}

bool ContactModelFilterParticipant::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    // Without a session there is nobody to invite anyone to.
    if (m_participantIds.isEmpty())
        return false;
    const Contact *contact = ContactModel::contactFor(sourceModel()->index(sourceRow, 0, sourceParent));
    if (!contact || contact->presence() != QLatin1String("online"))
        return false;
    // Compares user ids, not contact ids. With participants "5" and "8", an online contact whose
    // user id is "5" is hidden and one with "9" is shown.
    return !m_participantIds.contains(contact->userId());
}

bool ContactModelFilterParticipant::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // Only online contacts pass the filter, so this keeps the list's order (the sort is stable).
    const Contact *l = ContactModel::contactFor(left);
    const Contact *r = ContactModel::contactFor(right);
    // Two online rows give false both ways and count as equal, so descending order does not
    // reverse them either.
    return l && r && l->presence() == QLatin1String("online") && r->presence() == QLatin1String("offline");
}
