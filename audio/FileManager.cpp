#include "FileManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

FileManager::FileManager(QObject *parent)
    : QObject(parent)
{
}

QString FileManager::path(const QString &name)
{
    QString documents;
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
    if (!locations.isEmpty())
        documents = locations.first();
    if (documents.isEmpty())
        documents = QDir::homePath();

    // The name is one folder below the application's own: no separators, no parent steps.
    QString folder = name;
    folder.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    if (folder == QLatin1String("..") || folder == QLatin1String("."))
        folder.clear();

    QStringList parts{documents};
    if (!QCoreApplication::organizationName().isEmpty())
        parts << QCoreApplication::organizationName();
    if (!folder.isEmpty())
        parts << folder;
    const QString path = parts.join(QLatin1Char('/'));
    QDir().mkpath(path);
    return path;
}
