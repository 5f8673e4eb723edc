#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class RecordingManager : public QObject
{
    Q_OBJECT

public:
    explicit RecordingManager(QObject *parent = nullptr);
};
