#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class User : public QObject
{
    Q_OBJECT

public:
    explicit User(QObject *parent = nullptr);
};
