/*
 * Holds the values of one listed item. Each setter stores and signals only on a real change, so
 * bindings are not re-evaluated for equal values, while data() reads the file afresh instead of
 * keeping it.
 */
#include "FileManagerEntry.h"

#include <QFile>

FileManagerEntry::FileManagerEntry(QObject *parent)
    : QObject(parent)
{
}

void FileManagerEntry::setName(const QString &name)
{
    if (m_name == name)
        return;
    m_name = name;
    emit nameChanged();
}

void FileManagerEntry::setPath(const QString &path)
{
    if (m_path == path)
        return;
    m_path = path;
    emit pathChanged();
}

void FileManagerEntry::setIsFile(bool isFile)
{
    if (m_isFile == isFile)
        return;
    m_isFile = isFile;
    emit isFileChanged();
}

void FileManagerEntry::setIsFolder(bool isFolder)
{
    if (m_isFolder == isFolder)
        return;
    m_isFolder = isFolder;
    emit isFolderChanged();
}

void FileManagerEntry::setSize(qint64 size)
{
    if (m_size == size)
        return;
    m_size = size;
    emit sizeChanged();
}

QByteArray FileManagerEntry::data() const
{
    QFile file(m_path);
    // An unreadable file and an empty one give the caller the same empty array.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
