/*
 * Represents one peer of a session and carries its audio, video and control traffic. start() takes
 * the endpoint from the payload, marks the peer connected and launches a sending and a receiving
 * video thread. Audio waits in byte rings, received video datagrams in a fixed ring of slots, and
 * frames in two bounded queues; outgoing datagrams leave through send() and the session's
 * SocketManager. Flags that other threads may read are atomics, while the queues and the volume
 * meter each have a lock.
 */
#include "Participant.h"

#include "FrameQueueOps.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "RingBuffer.h"
#include "SessionManager.h"
#include "SocketManager.h"
#include "VideoProvider.h"
#include "VideoReceiver.h"
#include "VideoSender.h"
#include "VolumeMeterItem.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstring>

// The datagram slots are allocated once here, so queueing a video datagram later only copies
// bytes.
Participant::Participant(QObject *parent)
    : QObject(parent)
    , m_outbound(new RingBuffer(this, kRingSize))
    , m_inbound(new RingBuffer(this, kRingSize))
    , m_videoProvider(new VideoProvider(this))
    , m_datagrams(new DatagramSlot[kMaxInputDatagrams])
{
}

Participant::~Participant()
{
    // Both threads were given this participant, so they must have ended before its members go.
    stopVideoThreads();
    // Waits for an audio callback that is feeding the meter at this moment.
    QMutexLocker guard(&m_meterLock);
    m_volumeMeter = nullptr;
}

void Participant::log(const QString &line) const
{
    Logger::instance()->setConsole(line);
}

SessionManager *Participant::sessionManager() const
{
    // Null when the parent is not a session; callers check for that and go without its services.
    return qobject_cast<SessionManager *>(parent());
}

Participant::Endpoint Participant::chooseEndpoint(const QJsonObject &payload,
                                                  const QString &ownPublicAddress)
{
    Endpoint endpoint;
    // A peer with our own public address is on the same network and is reached by its local
    // address and ports, read from keys such as local_address and local_video_port. Other peers
    // use the public set.
    endpoint.local = ownPublicAddress == payload.value(QStringLiteral("public_address")).toString();
    const QString prefix = endpoint.local ? QStringLiteral("local") : QStringLiteral("public");
    endpoint.address = payload.value(prefix + QStringLiteral("_address")).toString();
    endpoint.audioPort = payload.value(prefix + QStringLiteral("_port")).toInt();
    endpoint.videoPort = payload.value(prefix + QStringLiteral("_video_port")).toInt();
    endpoint.controlPort = payload.value(prefix + QStringLiteral("_control_port")).toInt();
    return endpoint;
}

void Participant::start(const QJsonObject &payload)
{
    m_id = payload.value(QStringLiteral("user_id")).toString();
    m_name = payload.value(QStringLiteral("user_name")).toString();

    SessionManager *session = sessionManager();
    NetworkManager *network = session ? session->networkManager() : nullptr;
    m_capabilities = network ? network->capabilities(payload.value(QStringLiteral("version")).toString()) : 0;
    setStereo(payload.value(QStringLiteral("stereo")).toBool(false));

    SocketManager *sockets = session ? session->socketManager() : nullptr;
    const Endpoint chosen = chooseEndpoint(payload, sockets ? sockets->publicAddress() : QString());
    setEndpoint(chosen.address, chosen.audioPort, chosen.videoPort, chosen.controlPort);
    log((chosen.local ? QStringLiteral("Participant is on a local network: %1:[%2|%3|%4]")
                      : QStringLiteral("Participant is on a public network: %1:[%2|%3|%4]"))
            .arg(m_address).arg(m_audioPort).arg(m_videoPort).arg(m_controlPort));

    // Follows setEndpoint(), because DatagramRouter::matches() looks at the endpoints as soon as
    // the participant counts as connected.
    setConnected(true);

    m_videoProvider->setSource(VideoProvider::Remote);
    m_videoProvider->setEnabled(true);
    if (session) {
        auto *receiver = new VideoReceiver(this, session);
        auto *sender = new VideoSender(this, session);
        // Registered before either is started, so stopVideoThreads() can find both.
        setVideoThreads(sender, receiver);
        receiver->start(QThread::TimeCriticalPriority);
        sender->start(QThread::TimeCriticalPriority);
    }
}

void Participant::setEndpoint(const QString &address, int audioPort, int videoPort, int controlPort)
{
    m_address = address;
    m_audioPort = audioPort;
    m_videoPort = videoPort;
    m_controlPort = controlPort;
    // The router and the send functions use only these parsed forms, so they must change together
    // with the text and ports above.
    m_audioEndpoint = PeerEndpoint::fromText(address, audioPort);
    m_videoEndpoint = PeerEndpoint::fromText(address, videoPort);
    m_controlEndpoint = PeerEndpoint::fromText(address, controlPort);
}

void Participant::setId(const QString &id)
{
    m_id = id;
    emit idChanged();
}

void Participant::setName(const QString &name)
{
    m_name = name;
    emit nameChanged();
}

void Participant::setConnected(bool connected)
{
    // exchange() returns the former value, so a repeated call emits nothing, and of two threads
    // making the same change only one emits.
    if (m_connected.exchange(connected, std::memory_order_acq_rel) != connected)
        emit connectedChanged();
}

void Participant::disconnectPeer()
{
    // The router stops matching the peer from here on; the video threads are stopped separately,
    // by stopVideoThreads().
    setConnected(false);
}

void Participant::setMonitor(bool monitor)
{
    // Relaxed order is enough because no other data is published with the value; muted, gain and
    // route work alike. Unlike connected, these signal on every call, changed or not.
    m_monitor.store(monitor, std::memory_order_relaxed);
    emit monitorChanged();
}

void Participant::setMuted(bool muted)
{
    m_muted.store(muted, std::memory_order_relaxed);
    emit mutedChanged();
}

void Participant::setGain(float gain)
{
    m_gain.store(gain, std::memory_order_relaxed);
    emit gainChanged();
}

void Participant::setRoute(int route)
{
    m_route.store(route, std::memory_order_relaxed);
    emit routeChanged();
}

void Participant::setVolumeMeter(VolumeMeterItem *meter)
{
    {
        QMutexLocker guard(&m_meterLock);
        if (m_volumeMeter == meter)
            return;
        disconnect(m_meterConnection);
        m_volumeMeter = meter;
        if (meter) {
            // Direct, and on the item's first word in its destructor rather than QObject's last:
            // the audio callback feeds the meter under this lock, so the reference must be gone
            // while the item is still whole.
            m_meterConnection = connect(meter, &VolumeMeterItem::detaching, this,
                                        [this, meter] { volumeMeterDetaching(meter); },
                                        Qt::DirectConnection);
        }
    }
    // Emitted after the lock is released, as a slot that sets another meter would need the same
    // lock.
    emit volumeMeterChanged();
}

void Participant::volumeMeterDetaching(VolumeMeterItem *meter)
{
    {
        QMutexLocker guard(&m_meterLock);
        // A meter that has been replaced in the meantime must not clear its successor.
        if (m_volumeMeter != meter)
            return;
        disconnect(m_meterConnection);
        m_volumeMeter = nullptr;
    }
    emit volumeMeterChanged();
}

int Participant::averageLatency() const
{
    // In mono, 960 buffered bytes are 480 samples, or 10 ms at 48000 per second; with a network
    // latency of 40 the result is 50.
    const int buffered = m_inbound->getReadAvail();
    const float inboundDelay = float(buffered / 2) / 48000.0f * 1000.0f;
    return int(float(m_networkLatency) + inboundDelay);
}

void Participant::setAverageLatency(int latency)
{
    // Sets the network share only: averageLatency() still adds the ring's delay, and the next
    // accepted round trip overwrites this value.
    m_networkLatency = latency;
}

void Participant::setRoundTripTime(long long milliseconds)
{
    // A clock step on the pinging side or a forged pong gives nonsense; it would skew the
    // shown latency for the next five pings.
    if (milliseconds < 0 || milliseconds > kMaxRoundTrip)
        return;
    m_roundTrips.enqueue(milliseconds);
    while (m_roundTrips.size() > 5)
        m_roundTrips.dequeue();
    long long sum = 0;
    for (long long value : qAsConst(m_roundTrips))
        sum += value;
    // With five round trips held, a tenth of the sum is half their mean, the one-way time: five of
    // 80 ms add up to 400 and give 40.
    m_networkLatency = int(sum / 10);
    emit averageLatencyChanged();
}

bool Participant::takePong(qint64 nowMilliseconds)
{
    // m_pongDue is moved on by one interval for each pong, and its lead over the clock shows how
    // much of the burst is used. If the burst were 4 and the interval 100 ms, the window would be
    // 300: four pings at once find leads of 0, 100, 200 and 300 and pass, the fifth finds 400 and
    // is refused until 100 ms have gone by.
    constexpr qint64 window = (kPongBurst - 1) * kPongIntervalMs;
    // A wall clock set back leaves the schedule far ahead: start it afresh. So does a clock so far
    // from the schedule that the distance doesn't fit (a clock jump across the range's ends).
    qint64 ahead = 0;
    // Under a steady clock the lead peaks at window + kPongIntervalMs, right after the last pong
    // of a burst. Only a larger one restarts the schedule, so a used-up burst is not forgiven by
    // mistake.
    if (__builtin_sub_overflow(m_pongDue, nowMilliseconds, &ahead) || ahead > window + kPongIntervalMs) {
        m_pongDue = nowMilliseconds;
        ahead = 0;
    }
    if (ahead > window)
        return false;
    // Taking the later of the two keeps idle time from adding up to more than one burst. At the
    // end of the range the due time is capped instead of wrapping round.
    if (__builtin_add_overflow(std::max(m_pongDue, nowMilliseconds), kPongIntervalMs, &m_pongDue))
        m_pongDue = std::numeric_limits<qint64>::max();
    return true;
}

int Participant::send(int channel, const PeerEndpoint &endpoint, const char *data, int length)
{
    SessionManager *session = sessionManager();
    SocketManager *sockets = session ? session->socketManager() : nullptr;
    // A participant without a session or sockets sends nothing and reports -1, which audioSend()
    // leaves out of its byte count.
    if (!sockets)
        return -1;
    return sockets->sendTo(SocketManager::Channel(channel), data, length, endpoint);
}

int Participant::audioSend(const char *data, int length)
{
    const int sent = send(SocketManager::Audio, m_audioEndpoint, data, length);
    if (sent > 0)
        m_audioBytesSent.fetch_add(sent, std::memory_order_relaxed);
    return sent;
}

int Participant::videoSend(const char *data, int length)
{
    return send(SocketManager::Video, m_videoEndpoint, data, length);
}

int Participant::controlSend(const char *data, int length)
{
    return send(SocketManager::Control, m_controlEndpoint, data, length);
}

bool Participant::audioReceive(const char *data, int length)
{
    if (length < 0)
        return false;
    // Counted ahead of the checks, so refused datagrams are part of the total too.
    m_audioBytesReceived.fetch_add(length, std::memory_order_relaxed);
    // The ring must stay aligned to the peer's frames, or every later block is read with its
    // bytes (or, in stereo, its channels) shifted until the next misalignment happens to undo it.
    const int frameBytes = stereo() ? 4 : 2;
    // Refuses 255 bytes in mono, for example, and 510 in stereo.
    if (length % frameBytes != 0)
        return false;
    // A switch between mono and stereo can leave the older bytes a part of a frame off the new
    // format: the oldest of them give way, so this datagram and all after it are read in step.
    if (const int offStep = m_inbound->getReadAvail() % frameBytes)
        m_inbound->discard(offStep);
    // Room is measured after the discard, and a datagram that does not fit is dropped whole, since
    // a part of it could break the alignment. An empty one counts as success with nothing to
    // store; null data with a length fails.
    if (length == 0 || !data || m_inbound->getWriteAvail() < length)
        return length == 0;
    m_inbound->write(reinterpret_cast<const unsigned char *>(data), length);
    return true;
}

using namespace FrameQueueOps;

bool Participant::hasOutputFrames() const
{
    return hasFrames(m_outputLock, m_outputFrames);
}

void Participant::enqueueOutputFrame(const QVideoFrame &frame)
{
    // m_droppedFrames is shared with enqueueInputFrame(), so it sums up both directions.
    m_droppedFrames.fetch_add(enqueueBounded(m_outputLock, m_outputFrames, frame, kMaxFrames), std::memory_order_relaxed);
}

QVideoFrame Participant::dequeueOutputFrame()
{
    return dequeueOrNull(m_outputLock, m_outputFrames);
}

bool Participant::hasInputFrames() const
{
    return hasFrames(m_inputLock, m_inputFrames);
}

void Participant::enqueueInputFrame(const QVideoFrame &frame)
{
    m_droppedFrames.fetch_add(enqueueBounded(m_inputLock, m_inputFrames, frame, kMaxFrames), std::memory_order_relaxed);
}

QVideoFrame Participant::dequeueInputFrame()
{
    return dequeueOrNull(m_inputLock, m_inputFrames);
}

bool Participant::hasInputFramesBuffers() const
{
    // The answer can be outdated once the lock is released, so dequeueInputFrameBuffer() checks
    // for an empty queue itself.
    QMutexLocker guard(&m_datagramLock);
    return m_datagramCount > 0;
}

void Participant::enqueueInputFrameBuffer(const QNetworkDatagram &datagram)
{
    const QByteArray data = datagram.data();
    enqueueInputFrameBuffer(data.constData(), data.size());
}

void Participant::enqueueInputFrameBuffer(const char *data, int length)
{
    // Longer datagrams are cut to the slot's size, and a negative length is treated as 0, which
    // still takes up a slot.
    const int kept = std::clamp(length, 0, kDatagramSize);
    QMutexLocker guard(&m_datagramLock);
    if (m_datagramCount == kMaxInputDatagrams) {
        // A flood gives way to what came last, like the frame queues.
        m_datagramHead = (m_datagramHead + 1) % kMaxInputDatagrams;
        --m_datagramCount;
        m_droppedDatagrams.fetch_add(1, std::memory_order_relaxed);
    }
    // When the queue was full, this is the slot just given up: with 4 slots, head 1 and count 4
    // become head 2 and count 3, and (2 + 3) % 4 is 1 again.
    DatagramSlot &slot = m_datagrams[(m_datagramHead + m_datagramCount) % kMaxInputDatagrams];
    slot.length = kept;
    // An empty datagram may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (kept > 0)
        std::memcpy(slot.bytes, data, size_t(kept));
    ++m_datagramCount;
}

QNetworkDatagram Participant::dequeueInputFrameBuffer()
{
    // Copied out under the lock, allocated after it: the audio callback waits on this lock.
    char bytes[kDatagramSize];
    int length;
    {
        QMutexLocker guard(&m_datagramLock);
        if (m_datagramCount == 0)
            return QNetworkDatagram();
        const DatagramSlot &slot = m_datagrams[m_datagramHead];
        length = slot.length;
        std::memcpy(bytes, slot.bytes, size_t(length));
        m_datagramHead = (m_datagramHead + 1) % kMaxInputDatagrams;
        --m_datagramCount;
    }
    // QByteArray copies the stack buffer, so the result outlives this call. Only the bytes are
    // kept, not the sender's address.
    return QNetworkDatagram(QByteArray(bytes, length));
}

void Participant::setVideoThreads(QThread *sender, QThread *receiver)
{
    // Replaces the references without stopping earlier threads, so stopVideoThreads() has to run
    // before a second call.
    m_videoSender = sender;
    m_videoReceiver = receiver;
}

void Participant::stopVideoThreads()
{
    // Both are asked to stop before either is waited for, so they wind down side by side.
    for (QThread *thread : {m_videoSender.data(), m_videoReceiver.data()}) {
        if (thread)
            thread->requestInterruption();
    }
    for (QThread *thread : {m_videoSender.data(), m_videoReceiver.data()}) {
        // Waits without a time limit: a thread that ignores the interruption request would block
        // this call, and with it the destructor. One that was never started is skipped.
        if (thread && thread->isRunning())
            thread->wait();
    }
}
