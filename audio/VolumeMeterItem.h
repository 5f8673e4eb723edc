#pragma once

#include <QQuickItem>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class VolumeMeterItem : public QQuickItem
{
    Q_OBJECT

public:
    explicit VolumeMeterItem(QQuickItem *parent = nullptr);
};
