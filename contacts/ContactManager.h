#pragma once

#include "Manager.h"

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class ContactManager : public Manager
{
    Q_OBJECT

public:
    explicit ContactManager(QObject *parent = nullptr);

signals:
    void contactDeleted(QString user_id);

public slots:
    void participantsModelChanged();
};
