#pragma once

#include "PeerEndpoint.h"
#include "UpnpMapper.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>

class Controller;
class QThread;
class QUdpSocket;
class SettingsManager;

// Owns the three UDP sockets of a session (audio, video, control) and finds each one's local and
// public endpoint, by a UPnP port mapping on the gateway when automatic port forwarding is on,
// else (or when the mapping fails) by a STUN Binding exchange with the server the service names.
//
// Everything but the datagram calls and the UPnP exchange runs on the GUI thread. The UPnP exchange
// is a row of blocking round trips (the discovery alone waits for answers): it runs on a thread of
// its own and its outcome comes back queued, so the window keeps answering meanwhile. The sockets are used later from the
// audio callback and the video sender threads, so every use of a socket, its creation and
// release included, holds that socket's lock.
class SocketManager : public QObject
{
    Q_OBJECT

public:
    enum Channel { Audio = 0, Video = 1, Control = 2 };

    explicit SocketManager(QObject *parent = nullptr);
    ~SocketManager() override;

    // Starts a request; binded() tells its outcome, never from within this call.
    void request();
    // Starts the UPnP exchange on the mapping thread; its outcome binds the sockets or falls back
    // to STUN, once it comes back.
    void requestUpnp();
    void requestStun();
    void close();
    bool requesting() const { return m_requesting; }
    // The settings whose ports it follows (the controller's, or its own without a controller).
    SettingsManager *settings() const { return m_settings; }

    QUdpSocket *audioSocket() const { return socket(Audio); }
    QUdpSocket *videoSocket() const { return socket(Video); }
    QUdpSocket *controlSocket() const { return socket(Control); }
    QUdpSocket *socket(Channel channel) const;
    QMutex &socketLock(Channel channel) const;
    // The socket's native descriptor, -1 without a socket. Hold the socket's lock while using it.
    qintptr socketDescriptor(Channel channel) const;

    // Datagram I/O on the native descriptor for the audio callback and the video threads: no
    // allocation, never blocks but for the socket's own lock. receive() reads one waiting
    // datagram, cut at capacity, and returns its length (0 for an empty datagram), or -1 when
    // there is no socket or nothing is waiting. sendTo() returns the bytes sent or -1.
    int receive(Channel channel, char *buffer, int capacity, PeerEndpoint *sender);
    int sendTo(Channel channel, const char *data, int length, const PeerEndpoint &destination);

    // A fixed STUN server that takes the place of the one the service names; an empty host
    // returns to the service's. For diagnostics and for tests that run their own server.
    void setStunServer(const QString &host, int port);

    QString publicAddress() const { return m_publicAddress; }
    QString localAddress() const { return m_localAddress; }
    int publicAudioPort() const { return m_publicPorts[Audio]; }
    int publicVideoPort() const { return m_publicPorts[Video]; }
    int publicControlPort() const { return m_publicPorts[Control]; }
    int localAudioPort() const { return m_localPorts[Audio]; }
    int localVideoPort() const { return m_localPorts[Video]; }
    int localControlPort() const { return m_localPorts[Control]; }

    // The request timer's interval in milliseconds.
    static constexpr int kRequestTimeout = 10000;
    // Largest STUN datagram taken; a longer one is cut.
    static constexpr int kStunBufferSize = 2048;

signals:
    void binded(bool result);

public slots:
    void handleStunRequestResponse();
    void setPorts();
    void requestFailed();
    void socketError(QAbstractSocket::SocketError error);

protected:
    // The STUN server to ask: the one the service named last.
    virtual QString stunServerHost() const;
    virtual int stunServerPort() const;
    // Where the UPnP discovery looks; null means the platform's default multicast interface.
    virtual QByteArray upnpMulticastInterface() const { return QByteArray(); }

private slots:
    void upnpFinished(quint64 request, const UpnpMapper::Result &result);

private:
    struct StunState {
        QByteArray transactionId;
        bool sent = false;
        bool bound = false;
    };

    void log(const QString &line) const;
    void resetSockets();
    void sendStunRequest(Channel channel);
    Channel channelOf(QObject *socket) const;
    bool bindSocket(Channel channel, const QString &address, int port);
    void finishIfBound();
    void refreshDescriptor(Channel channel);
    bool portForwardAuto() const;

    Controller *m_controller = nullptr;
    SettingsManager *m_settings = nullptr;
    std::array<QPointer<QUdpSocket>, 3> m_sockets;
    mutable std::array<QMutex, 3> m_locks;
    // The sockets' native descriptors, kept so other threads never call into the socket objects.
    std::array<qintptr, 3> m_descriptors = {-1, -1, -1};
    std::array<StunState, 3> m_stun;
    std::array<int, 3> m_publicPorts = {0, 0, 0};
    std::array<int, 3> m_localPorts = {0, 0, 0};
    std::array<QString, 3> m_portTexts = {QStringLiteral("50000"), QStringLiteral("50001"),
                                          QStringLiteral("50002")};
    // The ports and the forwarding mode of the running request, taken when it started.
    std::array<QString, 3> m_requestPorts = m_portTexts;
    bool m_requestAuto = false;
    QString m_publicAddress;
    QString m_localAddress;
    QString m_stunHost;
    QString m_fixedStunHost;
    int m_fixedStunPort = 0;
    bool m_requesting = false;
    // Numbers the requests, so that an exchange that ends after its request does changes nothing.
    quint64 m_request = 0;
    QThread *m_upnpThread = nullptr;
    UpnpMapper *m_upnpMapper = nullptr;
    // A socket of this request could not bind: the request cannot succeed any more.
    bool m_bindFailed = false;
    QTimer m_requestTimer;
};
