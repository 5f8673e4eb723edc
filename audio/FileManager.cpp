#include "FileManager.h"

FileManager::FileManager(QObject *parent)
    : QObject(parent)
{
}

QString FileManager::path(const QString &name)
{
    Q_UNUSED(name)
    return QString();
}
