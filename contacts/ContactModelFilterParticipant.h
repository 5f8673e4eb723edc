#pragma once

#include <QSortFilterProxyModel>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class ContactModelFilterParticipant : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit ContactModelFilterParticipant(QObject *parent = nullptr);
};
