#pragma once

#include <QSortFilterProxyModel>
#include <QStringList>

class Participant;

// The contacts that can still be invited into the running session: online, and not one of its
// participants. Empty while there is no session (no participants). Rows keep the contact list's
// order.
class ContactModelFilterParticipant : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_PROPERTY(Qt::SortOrder sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)

public:
    explicit ContactModelFilterParticipant(QObject *parent = nullptr);

    Qt::SortOrder sortOrder() const { return m_sortOrder; }
    void setSortOrder(Qt::SortOrder order);

    // Keeps the participants' ids only: a participant may be released while this view lives on.
    void setParticipants(const QList<Participant *> &participants);
    QStringList participantIds() const { return m_participantIds; }

signals:
    void sortOrderChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QStringList m_participantIds;
};
