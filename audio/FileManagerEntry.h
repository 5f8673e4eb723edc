#pragma once

#include <QObject>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class FileManagerEntry : public QObject
{
    Q_OBJECT

public:
    explicit FileManagerEntry(QObject *parent = nullptr);
};
