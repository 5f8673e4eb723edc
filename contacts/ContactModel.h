#pragma once

#include <QAbstractListModel>
#include <QList>

class Contact;

// The contact list as a flat list model: one row per contact, in list order. The contacts belong
// to the ContactManager, which refills the model whenever its list gains or loses one.
class ContactModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum ContactRole {
        IdRole = Qt::UserRole + 1, // 257
        NameRole,                  // 258: for the views' filter and sort, not named for QML
        UserObjectRole,            // 259
        PresenceRole,              // 260
        ContactObjectRole,         // 261
    };
    Q_ENUM(ContactRole)

    explicit ContactModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Empties the list inside one model reset.
    void clear();
    // Appends contacts at the end as one row insertion; an empty list announces nothing.
    void append(const QList<Contact *> &contacts);
    Contact *contactAt(int row) const;
    // The contact of an index of this model (null for any other model's index): for the views'
    // filters and comparisons, which run thousands of times per sort.
    static Contact *contactFor(const QModelIndex &index);

private:
    QList<Contact *> m_contacts;
};
