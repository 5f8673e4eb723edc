/*
 * Serves a list of Contact pointers as rows, reading each value from the contact when a view asks
 * for it. Rows coming and going are announced, but a change inside a contact is not: whoever
 * updates contacts must also invalidate the sorted views.
 */
#include "ContactModel.h"

#include "Contact.h"

ContactModel::ContactModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int ContactModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows hang from the root only.
    return parent.isValid() ? 0 : m_contacts.size();
}

Contact *ContactModel::contactAt(int row) const
{
    return row >= 0 && row < m_contacts.size() ? m_contacts.at(row) : nullptr;
}

// An index of a proxy view has the proxy as its model and gives null, so it must be mapped to the
// source first.
Contact *ContactModel::contactFor(const QModelIndex &index)
{
    const auto *model = qobject_cast<const ContactModel *>(index.model());
    return model && index.column() == 0 ? model->contactAt(index.row()) : nullptr;
}

QVariant ContactModel::data(const QModelIndex &index, int role) const
{
    Contact *contact = index.isValid() && index.column() == 0 ? contactAt(index.row()) : nullptr;
    if (!contact)
        return QVariant();
    switch (role) {
    case IdRole:
        return contact->id();
    case NameRole:
        return contact->name();
    case UserObjectRole:
        return contact->user();
    case PresenceRole:
        return contact->presence();
    case ContactObjectRole:
        // Wrapped as a plain QObject pointer, a type QML can use directly.
        return QVariant::fromValue<QObject *>(contact);
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> ContactModel::roleNames() const
{
    return {{IdRole, "id"}, {UserObjectRole, "user"}, {PresenceRole, "presence"}, {ContactObjectRole, "modelData"}};
}

void ContactModel::clear()
{
    beginResetModel();
    m_contacts.clear();
    endResetModel();
}

void ContactModel::append(const QList<Contact *> &contacts)
{
    if (contacts.isEmpty())
        return;
    // With 3 rows held and 2 appended, rows 3 to 4 are announced. An empty list would give a last
    // row before the first, hence the early return.
    const int first = m_contacts.size();
    beginInsertRows(QModelIndex(), first, first + contacts.size() - 1);
    m_contacts.append(contacts);
    endInsertRows();
}
