#pragma once

#include <QFileSystemWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class FileManagerEntry;

// Lists one folder below a fixed root (folders and the sound files of the listed suffixes) and
// follows its changes. The root is never left: every path it is asked about is checked against
// the root by its canonical form, so neither ".." nor a symbolic link leads outside.
class FileProvider : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY currentPathChanged)
    Q_PROPERTY(QList<QObject *> entries READ entries NOTIFY entriesChanged)

public:
    FileProvider(QObject *parent, const QString &root);

    QString name() const { return m_name; }
    void setName(const QString &name);
    QString root() const { return m_root; }
    QString currentPath() const { return m_currentPath; }
    QList<QObject *> entries() const;
    QStringList filters() const { return m_filters; }
    // The folders the watcher follows, for tests.
    QStringList watchedFolders() const { return m_watcher.directories(); }

    Q_INVOKABLE void open(const QString &path);
    Q_INVOKABLE void open() { open(QString()); }
    // True when filePath names an existing file inside the root (by canonical paths).
    bool containsFile(const QString &filePath) const;

public slots:
    virtual void home();
    // Deletes a file inside the root. Anything else is refused; a refusal or a failure is logged
    // and announced through removeFailed(), never passed over as done.
    bool removeFile(const QString &filePath);
    void directoryChanged(const QString &path);
    // A listed file was written to: its entry takes the size the file system now gives.
    void fileChanged(const QString &path);

signals:
    void nameChanged();
    void currentPathChanged();
    void entriesChanged();
    void removeFailed(const QString &filePath, const QString &reason);

private:
    QString canonicalRoot() const;
    bool insideRoot(const QString &canonicalPath, bool rootItself) const;
    void watch();
    void rebuild();
    void log(const QString &line) const;

    QString m_name;
    const QString m_root;
    QString m_currentPath;
    QString m_watchedFolder;
    QStringList m_filters;
    QFileSystemWatcher m_watcher;
    QList<FileManagerEntry *> m_entries;
};
