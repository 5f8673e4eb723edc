#pragma once

#include "Manager.h"

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class UserManager : public Manager
{
    Q_OBJECT

public:
    explicit UserManager(QObject *parent = nullptr);

public slots:
    // Restores a saved sign-in at start-up.
    void start();
};
