#pragma once

#include <QQuickItem>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class WaveformView : public QQuickItem
{
    Q_OBJECT

public:
    explicit WaveformView(QQuickItem *parent = nullptr);
};
