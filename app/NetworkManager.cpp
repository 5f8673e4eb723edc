#include "NetworkManager.h"

#include "Logger.h"
#include "ServerClient.h"
#include "ServiceAddresses.h"
#include "platform/DeviceIdentifier.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

void log(const QString &line)
{
    Logger::instance()->setConsole(QStringLiteral("NetworkManager - ") + line);
}

// An integral JSON number that fits an int, else 0.
int integral(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(d);
}

} // namespace

NetworkManager::NetworkManager(QObject *parent)
    : Manager(parent)
    , m_deviceIdentifier(DeviceIdentifier::current())
    , m_socket(new QWebSocket(QString(), QWebSocketProtocol::Version13, this))
    , m_pingTimer(new QTimer(this))
    , m_abortTimer(new QTimer(this))
    , m_reconnectTimer(new QTimer(this))
{
    m_socket->setMaxAllowedIncomingMessageSize(MaxFrameBytes);
    m_socket->setMaxAllowedIncomingFrameSize(MaxFrameBytes);
    connect(m_socket, &QWebSocket::connected, this, &NetworkManager::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &NetworkManager::onDisconnected);
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
            this, &NetworkManager::onError);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &NetworkManager::onTextMessageReceived);

    m_pingTimer->setInterval(60000);
    connect(m_pingTimer, &QTimer::timeout, this, &NetworkManager::ping);
    m_pingTimer->start();

    m_abortTimer->setSingleShot(true);
    m_abortTimer->setInterval(5000);
    connect(m_abortTimer, &QTimer::timeout, this, &NetworkManager::requestTimeout);

    m_reconnectTimer->setSingleShot(true);
    // Named so that the pending pause can be seen from outside (diagnostics, tests).
    m_reconnectTimer->setObjectName(QStringLiteral("reconnectTimer"));
    connect(m_reconnectTimer, &QTimer::timeout, this, [this] { open(m_userId, m_token); });
}

NetworkManager::~NetworkManager()
{
    close();
    // The socket goes with us; nothing it reports from here on concerns anyone.
    m_socket->disconnect(this);
}

QString NetworkManager::apiUrl() const
{
    return ServiceAddresses::apiUrl();
}

QString NetworkManager::dashboardUrl() const
{
    return ServiceAddresses::dashboardUrl();
}

void NetworkManager::open(const QString &userId, const QString &token)
{
    m_userId = userId;
    m_token = token;
    m_reconnectTimer->stop();
    m_closing = false;
    m_attempting = true;
    // Opening again drops the current connection without a closing handshake.
    m_socket->open(QUrl(ServiceAddresses::websocketUrl()));
}

void NetworkManager::close()
{
    m_reconnectTimer->stop();
    m_failedAttempts = 0;
    m_attempting = false;
    m_closing = true;
    dispatch(QStringLiteral("byebye"), QJsonObject());
    m_socket->flush();
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void NetworkManager::reconnect()
{
    m_reconnecting = true;
    if (m_reconnectTimer->isActive())
        return; // an attempt is already scheduled
    // The first attempt after a break is immediate; while attempts keep failing they are spaced
    // out, so an unreachable service neither spins the event loop nor floods the log.
    const int delay = m_failedAttempts == 0
        ? 0 : std::min(MaxReconnectDelayMs, 500 << std::min(m_failedAttempts - 1, 6));
    ++m_failedAttempts;
    if (delay == 0)
        open(m_userId, m_token);
    else
        m_reconnectTimer->start(delay);
}

void NetworkManager::dispatch(const QString &action, const QJsonObject &payload)
{
    QJsonObject message{{QStringLiteral("action"), action}};
    if (!payload.isEmpty())
        message.insert(QStringLiteral("payload"), payload);
    sendMessage(message);
}

void NetworkManager::sendMessage(QJsonObject message)
{
    message.insert(QStringLiteral("token"), m_token);
    message.insert(QStringLiteral("device_identifier"), m_deviceIdentifier);
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return; // nothing is queued: the channel's frames only make sense while it is up
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void NetworkManager::ping()
{
    dispatch(QStringLiteral("ping"), QJsonObject());
}

int NetworkManager::capabilities(const QString &version) const
{
    return m_capabilities.value(version, 0);
}

void NetworkManager::onConnected()
{
    m_attempting = false;
    m_connected = true;
    m_failedAttempts = 0;
    // The socket starts every connection with the normal code; so do we.
    m_lastCloseCode = QWebSocketProtocol::CloseCodeNormal;
    if (m_reconnecting) {
        log(QStringLiteral("Connected to server - Reconnecting"));
        m_reconnecting = false;
        dispatch(QStringLiteral("reconnect"), QJsonObject());
    } else {
        log(QStringLiteral("Connected to server - Saying hello!"));
        dispatch(QStringLiteral("hello"), QJsonObject());
    }
    emit connected();
}

void NetworkManager::onDisconnected()
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        // The end of a connection that a newer attempt has already replaced (opened from the
        // error report that came first, which logged it): that attempt decides what follows.
        return;
    }
    if (m_attempting) {
        m_attempting = false;
        log(QStringLiteral("disconnected - %1").arg(m_lastCloseCode));
        attemptFailed();
        return;
    }
    const int code = m_socket->closeCode();
    log(QStringLiteral("disconnected - %1").arg(code));
    m_lastCloseCode = code;
    if (code != QWebSocketProtocol::CloseCodeNormal) {
        reconnect();
        return;
    }
    m_connected = false;
    // A channel we did not close ourselves, lost during a session: see retryDuringSession().
    if (!m_closing && retryDuringSession())
        reconnect();
}

void NetworkManager::attemptFailed()
{
    // After a close with another code than the normal one the service asked us to come back:
    // keep trying (spaced out by reconnect()). Otherwise wait for the reachability test, unless
    // it is paused.
    if (m_lastCloseCode == QWebSocketProtocol::CloseCodeNormal) {
        m_connected = false;
        if (!retryDuringSession())
            return;
    }
    reconnect();
}

bool NetworkManager::retryDuringSession() const
{
    // The reachability test that reopens a lost channel pauses while a session is active, which
    // is when the channel matters most: the peers' leaves and joins come over it. So during a
    // session the attempts go on by themselves, spaced out like any others.
    return activeSession() && user() && !m_userId.isEmpty();
}

void NetworkManager::onError(QAbstractSocket::SocketError error)
{
    log(QStringLiteral("Socket error: %1").arg(int(error)));
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // Read the code of the closing handshake, if there was one, before reopening resets it.
        if (!m_attempting)
            m_lastCloseCode = m_socket->closeCode();
        log(QStringLiteral("Lost connection to API"));
        // Reopening at once swallows the socket's own closed report; log it here.
        log(QStringLiteral("disconnected - %1").arg(m_lastCloseCode));
        reconnect();
        return;
    }
    // A refused or failed attempt ends here without a closed report of the socket's own, so the
    // close rule is applied now; otherwise the channel would stay down for good.
    if (m_attempting && m_socket->state() == QAbstractSocket::UnconnectedState) {
        m_attempting = false;
        log(QStringLiteral("disconnected - %1").arg(m_lastCloseCode));
        attemptFailed();
    }
}

void NetworkManager::onTextMessageReceived(const QString &message)
{
    const QJsonObject frame = QJsonDocument::fromJson(message.toUtf8()).object();
    emit eventReceived(frame.value(QStringLiteral("event")).toString(),
                       frame.value(QStringLiteral("payload")).toObject());
}

void NetworkManager::setUser(User *user)
{
    Manager::setUser(user);
    if (user)
        fetchStunServerAndClientCapabilities();
}

void NetworkManager::setActiveSession(bool activeSession)
{
    Manager::setActiveSession(activeSession);
    if (activeSession) {
        // A test already running is left to finish on its own while the session lasts.
        m_abortTimer->stop();
        // A channel already down when the session begins has nobody left to reopen it.
        if (!m_connected && !m_attempting && !m_reconnectTimer->isActive() && retryDuringSession())
            reconnect();
    } else if (m_accessTest && m_accessTest->isRunning()) {
        // ... but once the session is over it is bounded again, so the watch never stalls.
        m_abortTimer->start();
    }
}

void NetworkManager::timerEvent(QTimerEvent *)
{
    fetchStunServerAndClientCapabilities();
    if (m_accessTest && m_accessTest->isRunning())
        return;
    m_accessTest = ServerClient::instance()->request(ServerClient::Get, QStringLiteral("/version"),
                                                     QJsonObject(), true);
    connect(m_accessTest, &QNetworkReply::finished, this, &NetworkManager::networkAccessTestReplyHandler);
    m_abortTimer->start();
}

void NetworkManager::fetchStunServerAndClientCapabilities()
{
    ServerClient *client = ServerClient::instance();
    QNetworkReply *capabilities = client->request(ServerClient::Get, QStringLiteral("/client/capabilities"),
                                                  QJsonObject(), true);
    connect(capabilities, &QNetworkReply::finished, this, &NetworkManager::fetchCapabilitiesReplyHandler);
    QNetworkReply *stun = client->request(ServerClient::Get, QStringLiteral("/client/stun"), QJsonObject(), true);
    connect(stun, &QNetworkReply::finished, this, &NetworkManager::stunReplyHandler);
}

void NetworkManager::fetchCapabilitiesReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!reply || reply->error() != QNetworkReply::NoError)
        return;

    m_capabilities.clear();
    const QJsonObject table = ServerClient::replyObject(reply);
    for (auto it = table.begin(); it != table.end(); ++it) {
        int mask = 0;
        const QJsonArray values = it.value().toArray();
        for (const QJsonValue &value : values)
            mask |= integral(value);
        m_capabilities.insert(it.key(), mask);
    }
}

void NetworkManager::stunReplyHandler()
{
    QNetworkReply *reply = ServerClient::finishedReply(sender());
    if (!reply || reply->error() != QNetworkReply::NoError)
        return;

    const QJsonObject server = ServerClient::replyObject(reply);
    m_stunServerHost = server.value(QStringLiteral("host")).toString();
    const int port = integral(server.value(QStringLiteral("port")));
    m_stunServerPort = port >= 0 && port <= 65535 ? port : 0;
}

void NetworkManager::requestTimeout()
{
    m_abortTimer->stop();
    if (m_accessTest && m_accessTest->isRunning())
        m_accessTest->abort();
}

void NetworkManager::networkAccessTestReplyHandler()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    m_abortTimer->stop();
    if (m_accessTest == reply)
        m_accessTest = nullptr;
    reply->deleteLater();

    if (reply->error() != QNetworkReply::NoError) {
        if (m_connected) {
            log(QStringLiteral("network access lost"));
            m_connected = false;
            emit networkAccessChanged(false);
        }
        return;
    }
    if (m_connected)
        return;
    if (user()) {
        log(QStringLiteral("network access recovered; retrying connection"));
        open(m_userId, m_token);
    }
    emit networkAccessChanged(true);
}
