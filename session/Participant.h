#pragma once

#include "InboundPlayout.h"
#include "PeerEndpoint.h"

#include <QJsonObject>
#include <QMutex>
#include <QNetworkDatagram>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QThread>
#include <QVideoFrame>

#include <atomic>
#include <limits>
#include <memory>

class RingBuffer;
class SessionManager;
class VideoProvider;
class VolumeMeterItem;

// One person in a session as this client sees them: the local user (the session's `self`, never
// started) or a peer, with the endpoint chosen for the peer, its capability mask and stereo flag,
// the local user's mixing choices for it, its two audio rings, video queues and video threads,
// byte counters and the latency measurement.
//
// The audio callback reads the mixing choices and the connected flag on every block without
// locks, so they are atomic; the queues have one lock each and are bounded, because what feeds
// them comes from the network.
class Participant : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY connectedChanged)
    Q_PROPERTY(bool monitor READ monitor WRITE setMonitor NOTIFY monitorChanged)
    Q_PROPERTY(bool muted READ muted WRITE setMuted NOTIFY mutedChanged)
    Q_PROPERTY(float gain READ gain WRITE setGain NOTIFY gainChanged)
    Q_PROPERTY(VolumeMeterItem *volumeMeter READ volumeMeter WRITE setVolumeMeter NOTIFY volumeMeterChanged)
    Q_PROPERTY(VideoProvider *videoProvider READ videoProvider CONSTANT)
    Q_PROPERTY(int route READ route WRITE setRoute NOTIFY routeChanged)
    Q_PROPERTY(int averageLatency READ averageLatency WRITE setAverageLatency NOTIFY averageLatencyChanged)

public:
    enum Route { LeftAndRight = 0, Left = 1, Right = 2 };
    Q_ENUM(Route)

    // Capability bits of a client version.
    enum Capability { H264Video = 2, StereoAudio = 4 };

    static constexpr int kRingSize = 32768;
    static constexpr int kMaxFrames = 5;
    // Video datagrams waiting for the receiver thread; each slot is one whole datagram.
    static constexpr int kMaxInputDatagrams = 512;
    static constexpr int kDatagramSize = 1500;
    // Round trips outside this range (milliseconds) are measurement garbage and are ignored.
    static constexpr long long kMaxRoundTrip = 60000;
    // Pongs answered: an honest peer pings once a second, but anyone who forges the peer's
    // address can send 16-byte pings, each answered with 1500 bytes. At most kPongBurst at once,
    // and one per kPongIntervalMs on average.
    static constexpr qint64 kPongIntervalMs = 250;
    static constexpr int kPongBurst = 4;

    // The endpoint that start() picks from a participant_joined payload.
    struct Endpoint {
        bool local = false;
        QString address;
        int audioPort = 0;
        int videoPort = 0;
        int controlPort = 0;
    };
    static Endpoint chooseEndpoint(const QJsonObject &payload, const QString &ownPublicAddress);

    explicit Participant(QObject *parent = nullptr);
    ~Participant() override;

    void start(const QJsonObject &payload);

    QString id() const { return m_id; }
    void setId(const QString &id);
    QString name() const { return m_name; }
    void setName(const QString &name);
    bool connected() const { return m_connected.load(std::memory_order_acquire); }
    void setConnected(bool connected);
    bool monitor() const { return m_monitor.load(std::memory_order_relaxed); }
    void setMonitor(bool monitor);
    bool muted() const { return m_muted.load(std::memory_order_relaxed); }
    void setMuted(bool muted);
    float gain() const { return m_gain.load(std::memory_order_relaxed); }
    void setGain(float gain);
    int route() const { return m_route.load(std::memory_order_relaxed); }
    void setRoute(int route);
    int averageLatency() const;
    void setAverageLatency(int latency);

    // Hold meterLock() while using the meter from another thread: the reference is cleared under
    // the same lock when the item goes away.
    VolumeMeterItem *volumeMeter() const { return m_volumeMeter; }
    void setVolumeMeter(VolumeMeterItem *meter);
    QMutex &meterLock() const { return m_meterLock; }

    VideoProvider *videoProvider() const { return m_videoProvider; }

    bool stereo() const { return m_stereo.load(std::memory_order_relaxed); }
    void setStereo(bool stereo) { m_stereo.store(stereo, std::memory_order_relaxed); }
    int capabilities() const { return m_capabilities; }
    void setCapabilities(int capabilities) { m_capabilities = capabilities; }
    bool capability(int value) const { return (m_capabilities & value) != 0; }

    QString address() const { return m_address; }
    int audioPort() const { return m_audioPort; }
    int videoPort() const { return m_videoPort; }
    int controlPort() const { return m_controlPort; }
    // The chosen endpoints, parsed once, for sending and for attributing received datagrams.
    const PeerEndpoint &audioEndpoint() const { return m_audioEndpoint; }
    const PeerEndpoint &videoEndpoint() const { return m_videoEndpoint; }
    const PeerEndpoint &controlEndpoint() const { return m_controlEndpoint; }
    void setEndpoint(const QString &address, int audioPort, int videoPort, int controlPort);

    RingBuffer *audioOutboundBuffer() const { return m_outbound; }
    RingBuffer *audioInboundBuffer() const { return m_inbound; }

    int audioSend(const char *data, int length);
    int videoSend(const char *data, int length);
    int controlSend(const char *data, int length);
    // Takes one received audio datagram: counted whatever becomes of it, stored whole when it is
    // whole frames of the peer's present format and fits. Returns whether it was stored.
    bool audioReceive(const char *data, int length);
    // The mix's side of the inbound ring (audio thread), with its drop and underrun counts.
    InboundPlayout &inboundPlayout() { return m_playout; }
    const InboundPlayout &inboundPlayout() const { return m_playout; }
    qint64 audioBytesSent() const { return m_audioBytesSent.load(std::memory_order_relaxed); }
    qint64 audioBytesReceived() const { return m_audioBytesReceived.load(std::memory_order_relaxed); }

    bool hasOutputFrames() const;
    void enqueueOutputFrame(const QVideoFrame &frame);
    QVideoFrame dequeueOutputFrame();
    bool hasInputFrames() const;
    void enqueueInputFrame(const QVideoFrame &frame);
    QVideoFrame dequeueInputFrame();
    bool hasInputFramesBuffers() const;
    void enqueueInputFrameBuffer(const QNetworkDatagram &datagram);
    // The same without allocating, for the audio callback: copies at most 1500 bytes into a
    // preallocated slot.
    void enqueueInputFrameBuffer(const char *data, int length);
    QNetworkDatagram dequeueInputFrameBuffer();
    // Entries given up because a queue was full, oldest first.
    qint64 droppedFrames() const { return m_droppedFrames.load(std::memory_order_relaxed); }
    qint64 droppedInputFrameBuffers() const { return m_droppedDatagrams.load(std::memory_order_relaxed); }

    void setRoundTripTime(long long milliseconds);
    // Whether a ping arriving at nowMilliseconds may be answered; counts the answer when it may.
    bool takePong(qint64 nowMilliseconds);
    int networkLatency() const { return m_networkLatency; }

    // The video threads that start() creates.
    void setVideoThreads(QThread *sender, QThread *receiver);
    void stopVideoThreads();

signals:
    void idChanged();
    void nameChanged();
    void connectedChanged();
    void monitorChanged();
    void mutedChanged();
    void gainChanged();
    void volumeMeterChanged();
    void routeChanged();
    void averageLatencyChanged();

public slots:
    void disconnectPeer();

private:
    void log(const QString &line) const;
    SessionManager *sessionManager() const;
    int send(int channel, const PeerEndpoint &endpoint, const char *data, int length);
    void volumeMeterDetaching(VolumeMeterItem *meter);

    QString m_id;
    QString m_name;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_monitor{false};
    std::atomic<bool> m_muted{false};
    std::atomic<bool> m_stereo{false};
    std::atomic<float> m_gain{1.0f};
    std::atomic<int> m_route{LeftAndRight};
    std::atomic<qint64> m_audioBytesSent{0};
    std::atomic<qint64> m_audioBytesReceived{0};
    std::atomic<qint64> m_droppedFrames{0};
    std::atomic<qint64> m_droppedDatagrams{0};
    int m_capabilities = 0;

    QString m_address;
    int m_audioPort = 0;
    int m_videoPort = 0;
    int m_controlPort = 0;
    PeerEndpoint m_audioEndpoint;
    PeerEndpoint m_videoEndpoint;
    PeerEndpoint m_controlEndpoint;

    int m_networkLatency = 0;
    QQueue<long long> m_roundTrips;
    // When the next pong is due at the average rate; a burst may run ahead of it.
    qint64 m_pongDue = std::numeric_limits<qint64>::min() / 2;

    RingBuffer *m_outbound = nullptr;
    RingBuffer *m_inbound = nullptr;
    InboundPlayout m_playout;
    VideoProvider *m_videoProvider = nullptr;
    VolumeMeterItem *m_volumeMeter = nullptr;
    QMetaObject::Connection m_meterConnection;

    mutable QMutex m_outputLock;
    mutable QMutex m_inputLock;
    mutable QMutex m_meterLock;
    // The datagram ring's own lock: the audio callback takes it, so nothing that allocates or
    // frees (the video frame queues do both) may ever hold it.
    mutable QMutex m_datagramLock;
    QQueue<QVideoFrame> m_outputFrames;
    QQueue<QVideoFrame> m_inputFrames;

    // A fixed ring of datagram slots: the audio callback fills it without allocating.
    struct DatagramSlot {
        int length;
        char bytes[kDatagramSize];
    };
    std::unique_ptr<DatagramSlot[]> m_datagrams;
    int m_datagramHead = 0; // oldest
    int m_datagramCount = 0;

    QPointer<QThread> m_videoSender;
    QPointer<QThread> m_videoReceiver;
};
