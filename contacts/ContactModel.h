#pragma once

#include <QAbstractListModel>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class ContactModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit ContactModel(QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
};
