#pragma once

#include "QtLockedFile.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One end of the single-instance channel: a per-user local socket guarded by a locked file.
// The running instance holds the lock and listens; a second launch connects and sends a
// length-prefixed message, answered by "ack".
class QtLocalPeer : public QObject
{
    Q_OBJECT

public:
    // Longest message the running instance accepts; the wake-up is 7 bytes.
    static constexpr quint32 MaxMessageLength = 1024;
    // How long a connection may take to deliver its message before it is dropped.
    static constexpr int ReceiveDeadlineMs = 5000;

    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());

    bool isClient();
    bool sendMessage(const QString &message, int timeout);
    QString applicationId() const { return m_id; }
    QString socketName() const { return m_socketName; }
    // Full path of the socket; it lives in the user's private runtime directory (empty when
    // there is no private folder to hold it).
    QString socketPath() const;
    QString lockFilePath() const;

    // The plain name derived from the id and the user id.
    static QString socketNameFor(const QString &id, uint uid);
    // The folder that holds the socket and the lock file: the per-user runtime directory
    // (user-only access); without one, a folder of the user's own in the temporary directory, or
    // the empty text when that folder exists but is not private to the user.
    static QString runtimeDirectory();

signals:
    void messageReceived(const QString &message);

public slots:
    void receiveConnection();

private:
    void readConnection(QLocalSocket *socket);

    QString m_id;
    QString m_socketName;
    QString m_directory;
    QLocalServer *m_server = nullptr;
    QtLP_Private::QtLockedFile m_lockFile;

    static const char *ack;
};
