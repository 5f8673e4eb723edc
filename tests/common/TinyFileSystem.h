#pragma once

#include <QString>

// A real tmpfs of a given size mounted over a folder, for tests of what happens when the disk is
// full or read-only. Needs the right to mount (root here); available() says whether the mount
// worked and error() why not. Unmounted when destroyed.
class TinyFileSystem
{
public:
    TinyFileSystem(const QString &folder, qint64 bytes);
    ~TinyFileSystem();
    TinyFileSystem(const TinyFileSystem &) = delete;
    TinyFileSystem &operator=(const TinyFileSystem &) = delete;

    bool available() const { return m_mounted; }
    QString error() const { return m_error; }
    QString folder() const { return m_folder; }

    // Grows or shrinks the file system in place; its files stay.
    bool resize(qint64 bytes);
    bool setReadOnly(bool readOnly);
    // Bytes still free.
    qint64 freeBytes() const;
    // Fills the file system up but for about `leave` bytes with a file named `name`.
    bool fill(const QString &name, qint64 leave = 0);
    bool unmount();

private:
    bool remount(qint64 bytes, bool readOnly);

    QString m_folder;
    QString m_error;
    qint64 m_bytes = 0;
    bool m_readOnly = false;
    bool m_mounted = false;
};
