#pragma once

#include <QCollator>
#include <QSortFilterProxyModel>

// The contacts page's view of the contact list: the contacts whose name contains the search text
// (in any case), online ones first, then offline ones, then any other presence, each group by
// name in the system locale's order.
class ContactModelFilterName : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_PROPERTY(Qt::SortOrder sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)

public:
    explicit ContactModelFilterName(QObject *parent = nullptr);

    Qt::SortOrder sortOrder() const { return m_sortOrder; }
    void setSortOrder(Qt::SortOrder order);

    QString searchString() const { return m_searchString; }
    void setSearchString(const QString &text);

    // The group a presence sorts in: "online" 0, "offline" 1, anything else 2. Ranking every
    // presence keeps the order a strict weak order, so sorting never depends on input order.
    static int presenceRank(const QString &presence);
    // Whether a contact (presence, name) comes before another in this view's ascending order.
    static bool contactLessThan(const QString &leftPresence, const QString &leftName,
                                const QString &rightPresence, const QString &rightName);

signals:
    void sortOrderChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QString m_searchString;
    // The system locale's order, set up once rather than for every comparison of a sort.
    QCollator m_collator;
};
