#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class AudioManager : public QObject
{
    Q_OBJECT

public:
    explicit AudioManager(QObject *parent = nullptr);
};
