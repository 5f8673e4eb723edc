#pragma once

#include <QQuickItem>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class SignalAnalyserItem : public QQuickItem
{
    Q_OBJECT

public:
    explicit SignalAnalyserItem(QQuickItem *parent = nullptr);
};
