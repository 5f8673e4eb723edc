#pragma once

#include <QSortFilterProxyModel>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class ContactModelFilterName : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit ContactModelFilterName(QObject *parent = nullptr);
};
