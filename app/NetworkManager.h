#pragma once

#include "Manager.h"

#include <QAbstractSocket>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QString>

class QNetworkReply;
class QTimer;
class QWebSocket;

// The live connection to the service: the signalling channel (a WebSocket carrying JSON frames),
// the service configuration the sessions need (STUN server, capability table) and the watch that
// decides whether the service is reachable.
class NetworkManager : public Manager
{
    Q_OBJECT
    Q_PROPERTY(QString apiUrl READ apiUrl CONSTANT)
    Q_PROPERTY(QString dashboardUrl READ dashboardUrl CONSTANT)

public:
    // Largest service frame read; a longer one closes the channel.
    static constexpr qint64 MaxFrameBytes = 1024 * 1024;
    // Upper bound of the pause between failed reconnection attempts.
    static constexpr int MaxReconnectDelayMs = 30000;

    explicit NetworkManager(QObject *parent = nullptr);
    ~NetworkManager() override;

    QString apiUrl() const;
    QString dashboardUrl() const;

    void open(const QString &userId, const QString &token);
    void close();
    void reconnect();
    void dispatch(const QString &action, const QJsonObject &payload);
    int capabilities(const QString &version) const;
    QString stunServerHost() const { return m_stunServerHost; }
    int stunServerPort() const { return m_stunServerPort; }

    bool isConnected() const { return m_connected; }
    QString deviceIdentifier() const { return m_deviceIdentifier; }

signals:
    void connected();
    void eventReceived(const QString &event, const QJsonObject &payload);
    void networkAccessChanged(bool online);

public slots:
    void setUser(User *user) override;
    void setActiveSession(bool activeSession) override;
    void ping();
    void sendMessage(QJsonObject message);
    void fetchStunServerAndClientCapabilities();

    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void onTextMessageReceived(const QString &message);
    void fetchCapabilitiesReplyHandler();
    void stunReplyHandler();
    void networkAccessTestReplyHandler();
    void requestTimeout();

protected:
    // The poll: service configuration and the reachability test.
    void timerEvent(QTimerEvent *event) override;

private:
    void attemptFailed();
    bool retryDuringSession() const;

    bool m_connected = false;
    bool m_reconnecting = false;
    // A connection attempt is under way (from open() until it connects or fails).
    bool m_attempting = false;
    // close() was called and no open() since: the channel's end is our own doing.
    bool m_closing = false;
    // The code of the current or last connection's closing handshake (normal when it had none).
    int m_lastCloseCode = 1000;
    int m_failedAttempts = 0;
    QString m_userId;
    QString m_token;
    QString m_deviceIdentifier;
    QString m_stunServerHost;
    int m_stunServerPort = 0;
    QWebSocket *m_socket = nullptr;
    QTimer *m_pingTimer = nullptr;
    QTimer *m_abortTimer = nullptr;
    QTimer *m_reconnectTimer = nullptr;
    QPointer<QNetworkReply> m_accessTest;
    QMap<QString, int> m_capabilities;
};
