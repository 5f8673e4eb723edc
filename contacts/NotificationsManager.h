#pragma once

#include "Manager.h"

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class NotificationsManager : public Manager
{
    Q_OBJECT

public:
    explicit NotificationsManager(QObject *parent = nullptr);
};
