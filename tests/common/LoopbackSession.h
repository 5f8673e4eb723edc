#pragma once

#include <QList>
#include <QString>

#include <memory>

class CoturnServer;
class Participant;
class SessionManager;

// A session manager whose audio, video and control sockets are bound on 127.0.0.1 by a real STUN
// binding (coturn on loopback), with remote peers that are plain non-blocking UDP sockets on
// loopback standing in for other clients. Each peer has a Participant of the session manager
// whose endpoint is the peer's sockets, so what the kernel sends reaches the peer and what the
// peer sends is attributed to its participant.
class LoopbackSession
{
public:
    LoopbackSession();
    ~LoopbackSession();
    LoopbackSession(const LoopbackSession &) = delete;
    LoopbackSession &operator=(const LoopbackSession &) = delete;

    // Starts coturn and binds the session's sockets; false (and a reason) on failure.
    bool start(QString *error = nullptr);

    SessionManager *sessionManager() const { return m_sessionManager.get(); }
    int audioPort() const;
    int videoPort() const;

    // A new peer and its participant (connected, with the stereo capability when asked).
    Participant *addPeer(bool stereoCapable);
    int peerCount() const { return m_peers.size(); }
    Participant *participant(int peer) const;
    QList<Participant *> participants() const;

    // From the peer's audio (or video) socket to the session's; returns the bytes sent or -1.
    int sendAudio(int peer, const void *data, int length) const;
    int sendVideo(int peer, const void *data, int length) const;
    // One datagram waiting on the peer's audio socket: its length, -1 when none.
    int receiveAudio(int peer, void *buffer, int capacity) const;
    // One datagram waiting on the peer's video socket: its length, -1 when none.
    int receiveVideo(int peer, void *buffer, int capacity) const;
    // The sizes of every datagram waiting on the peer's audio socket.
    QList<int> drainAudio(int peer) const;

private:
    struct Peer {
        int audio = -1;
        int video = -1;
        int control = -1;
        Participant *participant = nullptr;
    };

    std::unique_ptr<CoturnServer> m_stun;
    std::unique_ptr<SessionManager> m_sessionManager;
    QList<Peer> m_peers;
};
