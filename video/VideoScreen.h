#pragma once

#include <QQuickItem>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class VideoScreen : public QQuickItem
{
    Q_OBJECT

public:
    explicit VideoScreen(QQuickItem *parent = nullptr);
};
