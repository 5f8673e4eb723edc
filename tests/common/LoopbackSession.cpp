/*
 * Sets up a session manager on loopback and plays its remote peers with plain UDP sockets. Start
 * must succeed first: it runs coturn, writes free port numbers to the settings, and only then
 * makes the session manager and waits for its sockets to be bound. Each added peer gets three
 * sockets and a participant whose endpoint is their ports, which ties the two together. The send
 * and receive methods then move datagrams between a peer's sockets and the session's, with peers
 * numbered from 0 in the order they were added.
 */
#include "LoopbackSession.h"

#include "CoturnServer.h"
#include "Participant.h"
#include "SessionManager.h"
#include "SettingsManager.h"
#include "SocketManager.h"

#include <QSignalSpy>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Binding to port 0 lets the system choose a free port, and getsockname reads the choice back into
// the same structure. On failure the result is -1, the descriptor is closed, and *port keeps its
// old value.
int boundSocket(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    *port = ntohs(address.sin_port);
    return fd;
}

int sendTo(int fd, int port, const void *data, int length)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    return int(::sendto(fd, data, size_t(length), 0, reinterpret_cast<sockaddr *>(&address), sizeof address));
}

} // namespace

LoopbackSession::LoopbackSession() = default;

LoopbackSession::~LoopbackSession()
{
    for (const Peer &peer : qAsConst(m_peers)) {
        ::close(peer.audio);
        ::close(peer.video);
        ::close(peer.control);
    }
    // The session manager goes before the STUN server it was given, the reverse of the order in
    // start.
    m_sessionManager.reset();
    m_stun.reset();
}

bool LoopbackSession::start(QString *error)
{
    m_stun = std::make_unique<CoturnServer>();
    if (!m_stun->start()) {
        if (error)
            *error = QStringLiteral("coturn did not start: ") + m_stun->log();
        return false;
    }

    // The socket manager reads its ports from the settings when it is made: free ones, no UPnP.
    QUdpSocket probes[3];
    QStringList ports;
    // All three sockets stay bound until the last has its port; closing each at once could yield
    // the same number twice.
    for (QUdpSocket &probe : probes) {
        if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
            return false;
        ports << QString::number(probe.localPort());
    }
    // They must be closed before the session manager binds, or its ports would still be taken.
    for (QUdpSocket &probe : probes)
        probe.close();
    {
        SettingsManager settings;
        settings.setPortForwardAuto(false);
        settings.setPortForwardAudio(ports[0]);
        settings.setPortForwardVideo(ports[1]);
        settings.setPortForwardControl(ports[2]);
    }

    m_sessionManager = std::make_unique<SessionManager>();
    SocketManager *sockets = m_sessionManager->socketManager();
    sockets->setStunServer(m_stun->address(), m_stun->port());
    // The spy is set up before the request, so the signal cannot go by unrecorded. Its first
    // argument tells whether binding worked, so a false there fails just like a time-out.
    QSignalSpy binded(sockets, &SocketManager::binded);
    sockets->request();
    if (!binded.wait(5000) || !binded.first().first().toBool()) {
        if (error)
            *error = QStringLiteral("the session's sockets were not bound");
        return false;
    }
    return true;
}

int LoopbackSession::audioPort() const
{
    return m_sessionManager->socketManager()->localAudioPort();
}

int LoopbackSession::videoPort() const
{
    return m_sessionManager->socketManager()->localVideoPort();
}

Participant *LoopbackSession::addPeer(bool stereoCapable)
{
    Peer peer;
    quint16 ports[3] = {0, 0, 0};
    peer.audio = boundSocket(&ports[0]);
    peer.video = boundSocket(&ports[1]);
    peer.control = boundSocket(&ports[2]);
    // The participant is made with the session manager, so start has to come before the first
    // peer. This class keeps only a plain pointer and never deletes it.
    peer.participant = new Participant(m_sessionManager.get());
    // Names count from 1 but indexes from 0: the participant called "peer 1" is reached as
    // participant(0).
    peer.participant->setName(QStringLiteral("peer %1").arg(m_peers.size() + 1));
    peer.participant->setEndpoint(QStringLiteral("127.0.0.1"), ports[0], ports[1], ports[2]);
    peer.participant->setCapabilities(stereoCapable ? Participant::StereoAudio : 0);
    peer.participant->setConnected(true);
    m_peers.append(peer);
    return peer.participant;
}

Participant *LoopbackSession::participant(int peer) const
{
    // An index out of range gives a default Peer and so a null pointer. The send and receive
    // methods use at() instead and need a valid index.
    return m_peers.value(peer).participant;
}

QList<Participant *> LoopbackSession::participants() const
{
    QList<Participant *> result;
    for (const Peer &peer : m_peers)
        result.append(peer.participant);
    return result;
}

int LoopbackSession::sendAudio(int peer, const void *data, int length) const
{
    // The session's port is asked for on each call, and the peer's bound socket supplies the
    // source address by which the datagram is attributed.
    return sendTo(m_peers.at(peer).audio, audioPort(), data, length);
}

int LoopbackSession::sendVideo(int peer, const void *data, int length) const
{
    return sendTo(m_peers.at(peer).video, videoPort(), data, length);
}

int LoopbackSession::receiveAudio(int peer, void *buffer, int capacity) const
{
    const ssize_t length = ::recv(m_peers.at(peer).audio, buffer, size_t(capacity), MSG_DONTWAIT);
    // An empty datagram has length 0, so "none waiting" needs a value of its own, -1. A datagram
    // longer than the capacity is cut, and the returned length is then the capacity.
    return length < 0 ? -1 : int(length);
}

int LoopbackSession::receiveVideo(int peer, void *buffer, int capacity) const
{
    const ssize_t length = ::recv(m_peers.at(peer).video, buffer, size_t(capacity), MSG_DONTWAIT);
    return length < 0 ? -1 : int(length);
}

QList<int> LoopbackSession::drainAudio(int peer) const
{
    QList<int> sizes;
    // Larger than a UDP datagram can be, so the sizes are never cut short.
    char buffer[65536];
    int length;
    // The test is >= 0, so an empty datagram is listed as 0 and does not end the loop.
    while ((length = receiveAudio(peer, buffer, sizeof buffer)) >= 0)
        sizes.append(length);
    return sizes;
}
