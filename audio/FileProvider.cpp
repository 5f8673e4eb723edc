#include "FileProvider.h"

#include "FileManagerEntry.h"
#include "Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileProvider::FileProvider(QObject *parent, const QString &root)
    : QObject(parent)
    , m_root(QDir::cleanPath(QDir(root).absolutePath()))
    , m_currentPath(m_root)
    , m_filters{QStringLiteral("wav"), QStringLiteral("aif")}
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FileProvider::directoryChanged);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &FileProvider::fileChanged);
    open(QString());
}

void FileProvider::log(const QString &line) const
{
    if (Logger *logger = Logger::instance())
        logger->setConsole(QStringLiteral("FileProvider - ") + line);
}

void FileProvider::setName(const QString &name)
{
    m_name = name;
    emit nameChanged();
}

QList<QObject *> FileProvider::entries() const
{
    QList<QObject *> list;
    list.reserve(m_entries.size());
    for (FileManagerEntry *entry : m_entries)
        list.append(entry);
    return list;
}

QString FileProvider::canonicalRoot() const
{
    return QFileInfo(m_root).canonicalFilePath();
}

bool FileProvider::insideRoot(const QString &canonicalPath, bool rootItself) const
{
    const QString root = canonicalRoot();
    if (root.isEmpty() || canonicalPath.isEmpty())
        return false;
    if (canonicalPath == root)
        return rootItself;
    // The separator keeps a sibling such as "Recordings2" out.
    return canonicalPath.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

void FileProvider::open(const QString &path)
{
    const QString candidate = QDir::cleanPath(
        QDir(path.isEmpty() ? m_currentPath : m_currentPath + QLatin1Char('/') + path).absolutePath());
    const QFileInfo info(candidate);
    // A folder that is gone (the root removed by the user) can still be listed, as empty, so the
    // page follows it until it comes back.
    const bool within = info.exists() ? insideRoot(info.canonicalFilePath(), true) : candidate == m_root;
    if (!within)
        return;

    if (info.isDir() || candidate == m_root) {
        m_currentPath = candidate;
        watch();
        rebuild();
        emit currentPathChanged();
    }
    emit entriesChanged();
}

void FileProvider::home()
{
    m_currentPath = m_root;
    open(QString());
}

void FileProvider::watch()
{
    const QStringList watched = m_watcher.directories();
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
    m_watchedFolder = m_currentPath;
    // The watcher forgets a folder once it is removed; following its parent as well tells when
    // the folder is made again (the recorder makes it for its next take).
    QStringList folders;
    const QString parent = QFileInfo(m_currentPath).absolutePath();
    if (QFileInfo(parent).isDir())
        folders << parent;
    if (QFileInfo(m_currentPath).isDir())
        folders << m_currentPath;
    if (!folders.isEmpty())
        m_watcher.addPaths(folders);
}

void FileProvider::directoryChanged(const QString &path)
{
    Q_UNUSED(path)
    const QStringList watched = m_watcher.directories();
    if (!watched.contains(m_watchedFolder) && QFileInfo(m_watchedFolder).isDir())
        m_watcher.addPath(m_watchedFolder);
    rebuild();
    emit entriesChanged();
}

void FileProvider::fileChanged(const QString &path)
{
    for (FileManagerEntry *entry : qAsConst(m_entries)) {
        if (entry->isFile() && entry->path() == path)
            entry->setSize(QFileInfo(path).size());
    }
}

void FileProvider::rebuild()
{
    // The page may still hold the old entries while it rebuilds its rows.
    for (FileManagerEntry *entry : qAsConst(m_entries))
        entry->deleteLater();
    m_entries.clear();
    // A file copied in is listed as soon as it appears, often before its content is written; the
    // folder's own watch does not see writes to it, a watch on the file does.
    const QStringList watchedFiles = m_watcher.files();
    if (!watchedFiles.isEmpty())
        m_watcher.removePaths(watchedFiles);
    QStringList listedFiles;

    const QFileInfoList items = QDir(m_currentPath).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &item : items) {
        const bool isFile = !item.isDir();
        if (isFile && !m_filters.contains(item.suffix()))
            continue;
        auto *entry = new FileManagerEntry(this);
        entry->setName(item.fileName());
        entry->setPath(item.absoluteFilePath());
        entry->setIsFile(isFile);
        entry->setSize(isFile ? item.size() : 0);
        m_entries.append(entry);
        if (isFile)
            listedFiles << entry->path();
    }
    if (!listedFiles.isEmpty())
        m_watcher.addPaths(listedFiles);
}

bool FileProvider::containsFile(const QString &filePath) const
{
    const QFileInfo info(filePath);
    // Both the folder entry and what it resolves to must lie inside: a link placed elsewhere that
    // points in, or a link inside that points out, is not ours to delete.
    return info.isFile() && insideRoot(info.canonicalFilePath(), false)
        && insideRoot(QFileInfo(info.absolutePath()).canonicalFilePath(), true);
}

bool FileProvider::removeFile(const QString &filePath)
{
    const QString name = QFileInfo(filePath).fileName();
    QString reason;
    if (!QFileInfo::exists(filePath) && !QFileInfo(filePath).isSymLink()) {
        reason = QStringLiteral("the file no longer exists");
    } else if (!containsFile(filePath)) {
        reason = QStringLiteral("it is not a file inside the recordings folder");
    } else {
        const QFileInfo info(filePath);
        QFile file(QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/') + info.fileName());
        if (file.remove()) {
            log(QStringLiteral("Deleted \"%1\"").arg(name));
            return true;
        }
        reason = file.errorString();
    }
    log(QStringLiteral("Could not delete \"%1\": %2").arg(name, reason));
    emit removeFailed(filePath, reason);
    return false;
}
