/*
 * Filters contacts by a search text and orders them by presence group, then by name. Both
 * overrides run inside the proxy's own sorting and filtering, so a change to the search text or to
 * a contact takes effect through invalidate().
 */
#include "ContactModelFilterName.h"

#include "Contact.h"
#include "ContactModel.h"

ContactModelFilterName::ContactModelFilterName(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setFilterRole(ContactModel::NameRole);
    setSortRole(ContactModel::NameRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    // Sorting from the start keeps the view sorted as the source changes.
    sort(0, m_sortOrder);
}

// Descending order reverses the groups as well as the names: other presences come first and online
// ones last.
void ContactModelFilterName::setSortOrder(Qt::SortOrder order)
{
    m_sortOrder = order;
    sort(0, order);
    emit sortOrderChanged();
}

void ContactModelFilterName::setSearchString(const QString &text)
{
    m_searchString = text;
    invalidate();
}

// The match is exact and case-sensitive, so "Online" ranks 2 like any unknown presence.
int ContactModelFilterName::presenceRank(const QString &presence)
{
    if (presence == QLatin1String("online"))
        return 0;
    if (presence == QLatin1String("offline"))
        return 1;
    return 2;
}

// The same order as lessThan(), on plain strings; a change to one must be made in the other.
// Offline "Ann" against online "Zed" compares ranks 1 and 0 and gives false, so Zed comes first
// whatever the names.
bool ContactModelFilterName::contactLessThan(const QString &leftPresence, const QString &leftName,
                                             const QString &rightPresence, const QString &rightName)
{
    const int leftRank = presenceRank(leftPresence);
    const int rightRank = presenceRank(rightPresence);
    if (leftRank != rightRank)
        return leftRank < rightRank;
    return QCollator().compare(leftName.toLower(), rightName.toLower()) < 0;
}

bool ContactModelFilterName::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (m_searchString.isEmpty())
        return true;
    const QString name = sourceModel()->index(sourceRow, 0, sourceParent).data(ContactModel::NameRole).toString();
    return name.contains(m_searchString, Qt::CaseInsensitive);
}

bool ContactModelFilterName::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // The contacts themselves, not their role values: a sort of a long list makes tens of
    // thousands of comparisons, and each role value would be a copy.
    const Contact *l = ContactModel::contactFor(left);
    const Contact *r = ContactModel::contactFor(right);
    if (!l || !r)
        return false;
    const int leftRank = presenceRank(l->presence());
    const int rightRank = presenceRank(r->presence());
    if (leftRank != rightRank)
        return leftRank < rightRank;
    // Equal names give false both ways, as a strict order requires. The names are already
    // lower-cased, so case plays no part.
    return m_collator.compare(l->sortName(), r->sortName()) < 0;
}
