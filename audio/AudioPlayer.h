#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class AudioPlayer : public QObject
{
    Q_OBJECT

public:
    explicit AudioPlayer(QObject *parent = nullptr);
};
