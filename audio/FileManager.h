#pragma once

#include <QObject>
#include <QString>

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class FileManager : public QObject
{
    Q_OBJECT

public:
    explicit FileManager(QObject *parent = nullptr);
    // The documents folder, the organisation name and the given name, joined by "/"; the folder
    // is created when missing.
    static QString path(const QString &name);
};
