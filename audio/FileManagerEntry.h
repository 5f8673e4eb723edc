#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

// One listed file or folder of a FileProvider. The size is taken from the file system (when the
// entry is made, and again whenever its provider sees the file change), so a page showing many
// long takes never reads them.
class FileManagerEntry : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(bool isFile READ isFile WRITE setIsFile NOTIFY isFileChanged)
    Q_PROPERTY(bool isFolder READ isFolder WRITE setIsFolder NOTIFY isFolderChanged)
    Q_PROPERTY(QByteArray data READ data NOTIFY dataChanged)
    // The file's address for media players, made from the local path so that "#", "?" and "%"
    // in a name stay part of the name.
    Q_PROPERTY(QUrl url READ url NOTIFY pathChanged)
    // size() for bindings: follows a file still being written when it was listed.
    Q_PROPERTY(qint64 fileSize READ size NOTIFY sizeChanged)

public:
    explicit FileManagerEntry(QObject *parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString &name);
    QString path() const { return m_path; }
    void setPath(const QString &path);
    bool isFile() const { return m_isFile; }
    void setIsFile(bool isFile);
    bool isFolder() const { return m_isFolder; }
    void setIsFolder(bool isFolder);
    void setSize(qint64 size);

    // The whole content, read at each access (empty when the file cannot be read).
    QByteArray data() const;
    QUrl url() const { return QUrl::fromLocalFile(m_path); }
    // Bytes of the file as the file system last reported them.
    Q_INVOKABLE qint64 size() const { return m_size; }

signals:
    void nameChanged();
    void pathChanged();
    void isFileChanged();
    void isFolderChanged();
    void dataChanged();
    void sizeChanged();

private:
    QString m_name;
    QString m_path;
    bool m_isFile = false;
    bool m_isFolder = false;
    qint64 m_size = 0;
};
