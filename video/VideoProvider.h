#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class VideoProvider : public QObject
{
    Q_OBJECT

public:
    explicit VideoProvider(QObject *parent = nullptr);
};
