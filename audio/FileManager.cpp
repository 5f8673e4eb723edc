/*
 * Works out where the recordings live and keeps the list of file providers with the current one.
 * The constructor creates the recordings folder, registers a provider for it and makes that
 * provider current. folder() computes a path and path() adds the creation, so callers choose
 * whether a missing folder may appear.
 */
#include "FileManager.h"

#include "FileProvider.h"
#include "platform/FolderRevealer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

FileManager::FileManager(QObject *parent)
    : QObject(parent)
    , m_revealer(new FolderRevealer(this))
{
    auto *recordings = new FileProvider(this, path(QStringLiteral("Recordings")));
    registerProvider(recordings, QStringLiteral("Recordings"));
    setProvider(recordings);
}

QString FileManager::folder(const QString &name)
{
    QString documents;
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation);
    if (!locations.isEmpty())
        documents = locations.first();
    if (documents.isEmpty())
        documents = QDir::homePath();

    // The name is one folder below the application's own: no separators, no parent steps.
    QString sub = name;
    // Separators are replaced first, so "../x" turns into the plain name ".._x". A bare "." or
    // ".." has none to replace and is dropped below, which leaves the parent folder as the result.
    sub.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    if (sub == QLatin1String("..") || sub == QLatin1String("."))
        sub.clear();

    QStringList parts{documents};
    if (!QCoreApplication::organizationName().isEmpty())
        parts << QCoreApplication::organizationName();
    if (!sub.isEmpty())
        parts << sub;
    return parts.join(QLatin1Char('/'));
}

QString FileManager::path(const QString &name)
{
    const QString result = folder(name);
    // Missing parents are made too. The path is returned whether or not the folder could be
    // created.
    QDir().mkpath(result);
    return result;
}

QList<QObject *> FileManager::providers() const
{
    QList<QObject *> list;
    for (FileProvider *provider : m_providers)
        list.append(provider);
    return list;
}

void FileManager::registerProvider(FileProvider *provider, const QString &name)
{
    provider->setName(name);
    m_providers.append(provider);
    emit providersChanged();
}

void FileManager::setProvider(FileProvider *provider)
{
    // Choosing the current provider again takes it back to its root. The null test keeps a
    // repeated null from reaching home().
    if (provider && provider == m_provider)
        provider->home();
    else
        m_provider = provider;
    emit providerChanged();
}

void FileManager::openContainingFolder()
{
    const QString recordings = folder(QStringLiteral("Recordings"));
    if (!QFileInfo(recordings).isDir())
        return;
    m_revealer->reveal(recordings);
}

void FileManager::showShare(const QString &filePath, QPoint coordinates)
{
    Q_UNUSED(filePath)
    Q_UNUSED(coordinates)
}

void FileManager::hideViewController()
{
}

void FileManager::showImagePicker()
{
}
