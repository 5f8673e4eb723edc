/*
 * Mounts a size-limited tmpfs over a folder and changes its size or write access through remounts.
 * The constructor reports failure only through the mounted flag and the error text, so callers
 * check these before relying on the limit. Resizing and switching to read-only share remount(),
 * each passing on the other's current setting.
 */
#include "TinyFileSystem.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
QByteArray options(qint64 bytes)
{
    // Whole kibibytes; tmpfs rounds up to pages.
    return "size=" + QByteArray::number((bytes + 1023) / 1024) + "k,mode=0755";
}
} // namespace

TinyFileSystem::TinyFileSystem(const QString &folder, qint64 bytes)
    : m_folder(QDir(folder).absolutePath())
    , m_bytes(bytes)
{
    if (!QDir().mkpath(m_folder)) {
        m_error = QStringLiteral("cannot create %1").arg(m_folder);
        return;
    }
    const QByteArray target = QFile::encodeName(m_folder);
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options(bytes).constData()) != 0) {
        m_error = QStringLiteral("mount of a tmpfs on %1 failed: %2").arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

TinyFileSystem::~TinyFileSystem()
{
    unmount();
}

bool TinyFileSystem::remount(qint64 bytes, bool readOnly)
{
    if (!m_mounted)
        return false;
    const QByteArray target = QFile::encodeName(m_folder);
    // A remount replaces the flags as a whole, so those of the first mount are given again.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (::mount("tmpfs", target.constData(), "tmpfs", flags, options(bytes).constData()) != 0) {
        m_error = QStringLiteral("remount of %1 failed: %2").arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Recorded only on success, so that the next remount starts from what is really in force.
    m_bytes = bytes;
    m_readOnly = readOnly;
    return true;
}

bool TinyFileSystem::resize(qint64 bytes)
{
    return remount(bytes, m_readOnly);
}

bool TinyFileSystem::setReadOnly(bool readOnly)
{
    return remount(m_bytes, readOnly);
}

qint64 TinyFileSystem::freeBytes() const
{
    // Without the mount this measures the file system beneath the folder, so fill() must not be
    // called then.
    QStorageInfo info(m_folder);
    info.refresh();
    return info.bytesAvailable();
}

bool TinyFileSystem::fill(const QString &name, qint64 leave)
{
    QFile file(m_folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray block(4096, '\0');
    // Each block is flushed so that the next measurement sees it. With 4096 bytes free and 1000 to
    // leave, the last write is 3096. A write refused for lack of space also ends the loop, and
    // still counts as success.
    while (freeBytes() > leave) {
        const qint64 n = std::min<qint64>(block.size(), freeBytes() - leave);
        if (file.write(block.constData(), n) != n || !file.flush())
            break;
    }
    return true;
}

bool TinyFileSystem::unmount()
{
    if (!m_mounted)
        return true;
    // Lazily: a file still open somewhere must not keep the test's folder mounted.
    if (::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH) != 0) {
        m_error = QStringLiteral("unmount of %1 failed: %2").arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_mounted = false;
    return true;
}
