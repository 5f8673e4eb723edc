#include "QtLocalPeer.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

const char *QtLocalPeer::ack = "ack";

namespace {
// Per-connection state of the asynchronous reader.
const char *kExpected = "tallowmere_expected";
const char *kDone = "tallowmere_done";
}

QString QtLocalPeer::runtimeDirectory()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), S_IRWXU);
        return QFileInfo(dir).absoluteFilePath();
    }
    // No runtime directory: a folder of our own in the shared temporary directory. Its name is
    // predictable, so another user may have made it first, to hold our lock or to plant links in
    // it; use it only when it is a real directory of ours that nobody else may enter.
    dir = QDir(QDir::tempPath()).absoluteFilePath(QStringLiteral("tallowmere-") + QString::number(::getuid(), 16));
    const QByteArray path = QFile::encodeName(dir);
    ::mkdir(path.constData(), S_IRWXU);
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        qWarning("QtLocalPeer: %s is not a private folder of this user; no instance lock",
                 path.constData());
        return QString();
    }
    return dir;
}

QString QtLocalPeer::socketNameFor(const QString &id, uint uid)
{
    QString prefix = id.section(QLatin1Char('/'), -1);
    prefix.remove(QRegExp(QStringLiteral("[^a-zA-Z]")));
    prefix.truncate(6);
    const QByteArray idc = id.toUtf8();
    const quint16 checksum = qChecksum(idc.constData(), uint(idc.size()));
    return QStringLiteral("qtsingleapp-") + prefix + QLatin1Char('-') + QString::number(checksum, 16)
        + QLatin1Char('-') + QString::number(uid, 16);
}

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId)
    : QObject(parent)
    , m_id(appId)
{
    if (m_id.isEmpty())
        m_id = QCoreApplication::applicationFilePath();
    m_socketName = socketNameFor(m_id, ::getuid());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);

    // Without a private folder there is no lock: the lock file stays unopened, so this launch
    // counts as a second one that finds nobody to wake.
    m_directory = runtimeDirectory();
    if (m_directory.isEmpty())
        return;
    m_lockFile.setFileName(lockFilePath());
    m_lockFile.open(QIODevice::ReadWrite);
    m_lockFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString QtLocalPeer::socketPath() const
{
    return m_directory.isEmpty() ? QString() : m_directory + QLatin1Char('/') + m_socketName;
}

QString QtLocalPeer::lockFilePath() const
{
    return m_directory.isEmpty() ? QString() : socketPath() + QStringLiteral("-lockfile");
}

bool QtLocalPeer::isClient()
{
    if (m_lockFile.isLocked())
        return false;
    if (!m_lockFile.lock(QtLP_Private::QtLockedFile::WriteLock, false))
        return true;

    const QString path = socketPath();
    bool listening = m_server->listen(path);
    if (!listening && m_server->serverError() == QAbstractSocket::AddressInUseError) {
        // A socket file left by an instance that died; we hold the lock, so it is stale.
        QFile::remove(path);
        listening = m_server->listen(path);
    }
    if (!listening)
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s", qPrintable(m_server->errorString()));
    connect(m_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection, Qt::UniqueConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout)
{
    if (!isClient())
        return false;

    QLocalSocket socket;
    bool connected = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(socketPath());
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt == 1)
            break;
        QThread::msleep(250);
    }
    if (!connected)
        return false;

    const QByteArray payload = message.toUtf8();
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    frame += payload;
    socket.write(frame);
    if (!socket.waitForBytesWritten(timeout))
        return false;
    if (!socket.waitForReadyRead(timeout))
        return false;
    QByteArray reply = socket.read(3);
    while (reply.size() < 3 && socket.waitForReadyRead(timeout))
        reply += socket.read(3 - reply.size());
    return reply == ack;
}

void QtLocalPeer::receiveConnection()
{
    // Readers never block the GUI thread: each connection is read as its bytes arrive and is
    // dropped when it misses its deadline or announces more than we accept.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        socket->setProperty(kExpected, -1);
        QPointer<QLocalSocket> guard(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readConnection(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(ReceiveDeadlineMs, this, [guard] {
            if (guard && !guard->property(kDone).toBool()) {
                guard->abort();
                guard->deleteLater();
            }
        });
        if (socket->bytesAvailable() > 0)
            readConnection(socket);
    }
}

void QtLocalPeer::readConnection(QLocalSocket *socket)
{
    if (socket->property(kDone).toBool())
        return;
    qint64 expected = socket->property(kExpected).toLongLong();
    if (expected < 0) {
        if (socket->bytesAvailable() < 4)
            return;
        char header[4];
        if (socket->read(header, 4) != 4) {
            qWarning("QtLocalPeer: Message reception failed %s", qPrintable(socket->errorString()));
            socket->abort();
            socket->deleteLater();
            return;
        }
        const quint32 length = qFromBigEndian<quint32>(header);
        if (length > MaxMessageLength) {
            qWarning("QtLocalPeer: Message reception failed %s", "message too long");
            socket->setProperty(kDone, true);
            socket->abort();
            socket->deleteLater();
            return;
        }
        expected = length;
        socket->setProperty(kExpected, expected);
    }
    if (socket->bytesAvailable() < expected)
        return;

    QByteArray payload = socket->read(expected);
    const int zero = payload.indexOf('\0');
    if (zero >= 0)
        payload.truncate(zero);
    const QString message = QString::fromUtf8(payload);

    socket->setProperty(kDone, true);
    socket->write(ack, 3);
    socket->flush();
    // Give the sender a moment to read the answer, then let the connection go.
    QPointer<QLocalSocket> guard(socket);
    QTimer::singleShot(1000, socket, [guard] {
        if (guard) {
            guard->disconnectFromServer();
            guard->deleteLater();
        }
    });
    emit messageReceived(message);
}
