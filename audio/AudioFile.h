#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class AudioFile : public QObject
{
    Q_OBJECT

public:
    explicit AudioFile(QObject *parent = nullptr);
};
