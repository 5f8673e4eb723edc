/*
 * Takes three UDP sockets from newly made to bound and tells the outcome through binded().
 * request() replaces the sockets, copies the ports and the forwarding mode, then goes to
 * requestUpnp() or requestStun(); a mapping that fails also ends in requestStun(). The UPnP answer
 * comes back through upnpFinished(), which binds all three sockets at once, while STUN replies
 * arrive per socket and finishIfBound() waits for the last. The native descriptors are a copy
 * shared with other threads, so each step that may open or close a native socket refreshes its
 * copy under that socket's lock.
 */
#include "SocketManager.h"

#include "Controller.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "SettingsManager.h"
#include "stun/StunMessage.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QThread>
#include <QUdpSocket>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// Indexed by Channel, so the order must follow the enum: entry 2 is "control" because Control is
// 2.
const char *const kChannelNames[3] = {"audio", "video", "control"};

} // namespace

SocketManager::SocketManager(QObject *parent)
    : QObject(parent)
{
    // errorOccurred reaches socketError() through a queued connection, which has to keep its
    // argument in an event; Qt needs the type registered for that.
    qRegisterMetaType<QAbstractSocket::SocketError>();
    m_requestTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the request gets its full ten seconds.
    m_requestTimer.setTimerType(Qt::PreciseTimer);
    m_requestTimer.setInterval(kRequestTimeout);
    connect(&m_requestTimer, &QTimer::timeout, this, &SocketManager::requestFailed);

    // The controller is looked for two levels up, then as the global instance. qobject_cast gives
    // null for a null or unrelated grandparent, so the second lookup covers both cases.
    if (parent)
        m_controller = qobject_cast<Controller *>(parent->parent());
    if (!m_controller)
        m_controller = Controller::instance();
    if (m_controller)
        m_settings = m_controller->settingsManager();
    // The last resort makes a settings object owned by this one, so m_settings is set from here
    // on; portForwardAuto() and setPorts() use it without a test.
    if (!m_settings)
        m_settings = new SettingsManager(this);

    // Has to follow the choice of m_settings, which it reads. The connections below repeat it on
    // each change of a setting, but they touch m_portTexts alone, not the ports of a running
    // request.
    setPorts();
    connect(m_settings, &SettingsManager::portForwardAutoChanged, this, &SocketManager::setPorts);
    connect(m_settings, &SettingsManager::portForwardAudioChanged, this, &SocketManager::setPorts);
    connect(m_settings, &SettingsManager::portForwardVideoChanged, this, &SocketManager::setPorts);
    connect(m_settings, &SettingsManager::portForwardControlChanged, this, &SocketManager::setPorts);
}

SocketManager::~SocketManager()
{
    // An exchange under way ends first: it reports to this object. The sockets are children and
    // go with the object; the UPnP mappings stay on the gateway.
    if (m_upnpThread) {
        // quit() takes effect once a running map() has returned, so wait() can block for the rest
        // of that exchange. The mapper has no parent and is deleted by hand, after its thread has
        // stopped running its code.
        m_upnpThread->quit();
        m_upnpThread->wait();
        delete m_upnpMapper;
    }
    for (int i = 0; i < 3; ++i) {
        // Taking the lock lets a receive() or sendTo() in progress finish with its descriptor
        // first; one that gets the lock next finds -1 and returns.
        QMutexLocker guard(&m_locks[i]);
        m_descriptors[i] = -1;
    }
}

void SocketManager::log(const QString &line) const
{
    Logger::instance()->setConsole(QStringLiteral("SocketManager - ") + line);
}

bool SocketManager::portForwardAuto() const
{
    return m_settings->portForwardAuto();
}

void SocketManager::setStunServer(const QString &host, int port)
{
    m_fixedStunHost = host;
    m_fixedStunPort = port;
}

QString SocketManager::stunServerHost() const
{
    if (!m_fixedStunHost.isEmpty())
        return m_fixedStunHost;
    if (m_controller && m_controller->networkManager())
        return m_controller->networkManager()->stunServerHost();
    return QString();
}

int SocketManager::stunServerPort() const
{
    // The test is on the host here too, so that host and port come from the same source; a fixed
    // port given with an empty host is ignored.
    if (!m_fixedStunHost.isEmpty())
        return m_fixedStunPort;
    if (m_controller && m_controller->networkManager())
        return m_controller->networkManager()->stunServerPort();
    return 0;
}

// The three ports change as a set: either all come from the settings or all are defaults. Stored
// ports 50000, 50000 and 50002 are refused for the duplicate, and the result is 50000, 50001 and
// 50002, not a repair of the one in the middle.
void SocketManager::setPorts()
{
    const std::array<QString, 3> defaults = {QStringLiteral("50000"), QStringLiteral("50001"),
                                             QStringLiteral("50002")};
    if (portForwardAuto()) {
        m_portTexts = defaults;
        return;
    }
    const std::array<QString, 3> stored = {m_settings->portForwardAudio(), m_settings->portForwardVideo(),
                                           m_settings->portForwardControl()};
    // The settings take only valid, distinct ports; a store edited by hand may still hold others,
    // which must never reach a socket.
    if (!SettingsManager::validPorts(stored[Audio], stored[Video], stored[Control])) {
        log(QStringLiteral("stored ports %1 %2 %3 are not three distinct ports from 1 to 65535; using %4 %5 %6")
                .arg(stored[Audio], stored[Video], stored[Control], defaults[Audio], defaults[Video],
                     defaults[Control]));
        m_portTexts = defaults;
        return;
    }
    m_portTexts = stored;
}

QUdpSocket *SocketManager::socket(Channel channel) const
{
    return m_sockets[channel].data();
}

QMutex &SocketManager::socketLock(Channel channel) const
{
    return m_locks[channel];
}

qintptr SocketManager::socketDescriptor(Channel channel) const
{
    return m_descriptors[channel];
}

void SocketManager::refreshDescriptor(Channel channel)
{
    // Called with the socket's lock held, after anything that may change the native socket.
    QUdpSocket *s = m_sockets[channel].data();
    // A QUdpSocket that has no native socket yet also gives -1, so callers meet one value for "no
    // socket" and "not opened".
    m_descriptors[channel] = s ? s->socketDescriptor() : -1;
}

int SocketManager::receive(Channel channel, char *buffer, int capacity, PeerEndpoint *sender)
{
    // Held across the system call: otherwise the GUI thread could close the descriptor in between,
    // and its number could already belong to another open file.
    QMutexLocker guard(&m_locks[channel]);
    const qintptr fd = m_descriptors[channel];
    // A negative capacity would turn into a huge size_t in the call below, so it is turned away
    // here.
    if (fd < 0 || !buffer || capacity < 0)
        return -1;
    // fromLength goes in as the room in the buffer and comes out as the size of the address
    // written, so it must be set before each call.
    sockaddr_storage from;
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(int(fd), buffer, size_t(capacity), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n < 0)
        return -1;
    // Written on success alone; after -1 the caller's endpoint still holds its earlier value.
    if (sender)
        *sender = PeerEndpoint::fromSockaddr(reinterpret_cast<sockaddr *>(&from), fromLength);
    return int(n);
}

int SocketManager::sendTo(Channel channel, const char *data, int length,
                          const PeerEndpoint &destination)
{
    sockaddr_storage to;
    // The address is converted before the lock is taken, which keeps the locked part down to the
    // send itself. A length of 0 means there is no address to send to. Null data is accepted with
    // length 0, which sends an empty datagram.
    const unsigned toLength = destination.toSockaddr(&to);
    if (!toLength || length < 0 || (!data && length > 0))
        return -1;
    QMutexLocker guard(&m_locks[channel]);
    const qintptr fd = m_descriptors[channel];
    if (fd < 0)
        return -1;
    const ssize_t n = ::sendto(int(fd), data, size_t(length), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr *>(&to), socklen_t(toLength));
    return n < 0 ? -1 : int(n);
}

void SocketManager::resetSockets()
{
    for (int i = 0; i < 3; ++i) {
        QMutexLocker guard(&m_locks[i]);
        // The old socket lets go of its port before the new one is made, so the new one can
        // bind the same port.
        if (QUdpSocket *old = m_sockets[i].data()) {
            // Signals the old socket emits from now on no longer reach this object. Deletion is
            // deferred because a listener of binded() may call request() while a slot started by
            // this very socket is still on the stack.
            old->disconnect(this);
            old->close();
            old->deleteLater();
        }
        m_sockets[i] = new QUdpSocket(this);
        // The new socket has no native descriptor yet, so this stores -1 and the datagram calls
        // fail until a bind or a connect opens one.
        refreshDescriptor(Channel(i));
        // Forgets the old transaction id and the sent flag, so the new socket may send its own
        // request and a reply to the earlier one matches nothing.
        m_stun[i] = StunState();
    }
}

void SocketManager::request()
{
    // Raised before anything else so that older exchanges are recognised: if request 4 is still on
    // the mapping thread when request 5 starts, its result arrives with 4, differs from m_request
    // and is dropped.
    ++m_request;
    m_requesting = true;
    m_bindFailed = false;
    // The timer is started here and nowhere else. UPnP and the STUN fallback share the one
    // interval: if the mapping fails after 3 seconds, STUN has 7 left.
    m_requestTimer.start();
    for (StunState &state : m_stun)
        state.bound = false;

    resetSockets();

    // The whole request works with the ports as they are now: an edit of the settings while it
    // runs applies to the next one, never to half of the sockets of this one.
    setPorts();
    m_requestAuto = portForwardAuto();
    m_requestPorts = m_portTexts;

    if (m_requestAuto)
        requestUpnp();
    else
        requestStun();
}

void SocketManager::requestUpnp()
{
    log(QStringLiteral("Requesting UPNP"));
    // Thread and mapper are made on first use and kept for later requests. The mapper gets no
    // parent, because moveToThread() refuses an object that has one.
    if (!m_upnpThread) {
        m_upnpThread = new QThread(this);
        m_upnpThread->setObjectName(QStringLiteral("UPnP mapping"));
        m_upnpMapper = new UpnpMapper;
        m_upnpMapper->moveToThread(m_upnpThread);
        // The mapper emits on its own thread; queued delivery runs upnpFinished() on this object's
        // thread, where the request's state lives.
        connect(m_upnpMapper, &UpnpMapper::finished, this, &SocketManager::upnpFinished,
                Qt::QueuedConnection);
        m_upnpThread->start();
    }
    // Everything the lambda needs is copied into locals, since it runs on the mapping thread and
    // must not read members that the GUI thread may change. Posted calls run one after another, so
    // a new request waits for an exchange still under way.
    UpnpMapper *mapper = m_upnpMapper;
    const quint64 request = m_request;
    const QByteArray multicastInterface = upnpMulticastInterface();
    const QStringList ports{m_requestPorts[Audio], m_requestPorts[Video], m_requestPorts[Control]};
    QMetaObject::invokeMethod(
        mapper, [mapper, request, multicastInterface, ports] { mapper->map(request, multicastInterface, ports); },
        Qt::QueuedConnection);
}

void SocketManager::upnpFinished(quint64 request, const UpnpMapper::Result &result)
{
    // A request that timed out has told its outcome; a newer one has sockets of its own.
    if (request != m_request || !m_requesting)
        return;
    // The sockets have not been bound or connected at this point, so STUN can use them as they
    // are.
    if (!result.mapped) {
        requestStun();
        return;
    }

    m_localAddress = result.localAddress;
    m_publicAddress = result.publicAddress;
    // The mapper asks for the same port number outside and inside, so one value serves both: port
    // "50000" becomes public 50000 and local 50000.
    for (int i = 0; i < 3; ++i) {
        m_localPorts[i] = m_requestPorts[i].toInt();
        m_publicPorts[i] = m_requestPorts[i].toInt();
    }

    bool allBound = true;
    // bindSocket() stands left of the && so that it runs for each channel even after a failure;
    // the other way round, the first failure would skip the remaining sockets and their log lines.
    for (int i = 0; i < 3; ++i)
        allBound = bindSocket(Channel(i), m_localAddress, m_localPorts[i]) && allBound;

    log(QStringLiteral("public - address %1; audio port: %2; video port: %3; control port: %4")
            .arg(m_publicAddress).arg(m_publicPorts[Audio]).arg(m_publicPorts[Video])
            .arg(m_publicPorts[Control]));
    log(QStringLiteral("local - address %1; audio port: %2; video port: %3; control port: %4")
            .arg(m_localAddress).arg(m_localPorts[Audio]).arg(m_localPorts[Video])
            .arg(m_localPorts[Control]));

    if (!allBound) {
        // The ports are mapped but a socket could not take its port: a session on it would
        // be silent, so the request fails rather than report dead sockets as bound.
        m_bindFailed = true;
        requestFailed();
        return;
    }

    // The state is settled before the signal goes out, because a listener may call request() from
    // it; anything written after the emit would overwrite the new request's state.
    m_requestTimer.stop();
    m_requesting = false;
    for (StunState &state : m_stun)
        state.bound = true;
    emit binded(true);
}

bool SocketManager::bindSocket(Channel channel, const QString &address, int port)
{
    QMutexLocker guard(&m_locks[channel]);
    QUdpSocket *s = m_sockets[channel].data();
    if (!s)
        return false;
    // The bounds keep the cast from wrapping: 70000 would become port 4464, whereas here it
    // becomes 65535. Port 0 lets the system choose one.
    const bool ok = s->bind(QHostAddress(address), quint16(qBound(0, port, 65535)));
    // Done on failure as well, since a failed bind may still have opened or replaced the native
    // socket.
    refreshDescriptor(channel);
    if (!ok) {
        log(QStringLiteral("could not bind the %1 socket to %2:%3: %4")
                .arg(QLatin1String(kChannelNames[channel]), address).arg(port)
                .arg(s->errorString()));
    }
    return ok;
}

void SocketManager::requestStun()
{
    log(QStringLiteral("Requesting STUN"));

    for (int i = 0; i < 3; ++i) {
        QUdpSocket *s = m_sockets[i].data();
        if (!s)
            continue;
        // This slot finds its channel through sender(), so it has to be started by the socket's
        // signal. The unique connection keeps a repeated requestStun() on the same sockets from
        // running it twice per signal.
        connect(s, &QUdpSocket::readyRead, this, &SocketManager::handleStunRequestResponse,
                Qt::UniqueConnection);
        // Queued: connecting can fail at once, inside connectToHost() below with the socket's
        // lock held, and whoever hears binded(false) may want to close the sockets.
        connect(s, &QUdpSocket::errorOccurred, this, &SocketManager::socketError,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    }

    m_stunHost = stunServerHost();
    const int port = stunServerPort();
    log(QStringLiteral("Contacting %1:%2").arg(m_stunHost).arg(port));

    for (int i = 0; i < 3; ++i) {
        QUdpSocket *s = m_sockets[i].data();
        if (!s)
            continue;
        const Channel channel = Channel(i);
        // A name is looked up first; the request goes out once the socket is connected. Queued:
        // connectToHost() may signal at once, while the socket's lock is still held below.
        connect(s, &QUdpSocket::connected, this, [this, channel] { sendStunRequest(channel); },
                Qt::QueuedConnection);
        {
            QMutexLocker guard(&m_locks[i]);
            // Connecting fixes the peer, so write() needs no address and the system drops
            // datagrams from other senders. The lookup is limited to IPv4.
            s->connectToHost(m_stunHost, quint16(qBound(0, port, 65535)), QIODevice::ReadWrite,
                             QAbstractSocket::IPv4Protocol);
            refreshDescriptor(channel);
        }
        // A numeric address may connect at once, and then both this call and the queued
        // connected() lead to sendStunRequest(); its sent flag lets one of them through. The call
        // stands outside the block above because it takes the same lock, which is not recursive.
        if (s->state() == QAbstractSocket::ConnectedState)
            sendStunRequest(channel);
    }
}

void SocketManager::sendStunRequest(Channel channel)
{
    QMutexLocker guard(&m_locks[channel]);
    QUdpSocket *s = m_sockets[channel].data();
    StunState &state = m_stun[channel];
    // Covers a socket released before the queued call ran, a request already sent, and a socket
    // that is no longer connected.
    if (!s || state.sent || s->state() != QAbstractSocket::ConnectedState)
        return;
    refreshDescriptor(channel);

    // Each socket gets its own random id. The copy in state.transactionId is what
    // handleStunRequestResponse() compares, so it is stored before the request goes out.
    std::uint8_t id[STUN_TRANSACTION_ID_SIZE];
    QRandomGenerator::system()->generate(id, id + sizeof id);
    std::uint8_t message[STUN_HEADER_SIZE];
    stun_msg_hdr_init(message, STUN_BINDING_REQUEST, id);
    state.transactionId = QByteArray(reinterpret_cast<const char *>(id), sizeof id);
    state.sent = true;
    // The message is a bare header without attributes. It is written once per socket; if no answer
    // comes, the request timer ends the wait.
    s->write(reinterpret_cast<const char *>(message), sizeof message);
}

SocketManager::Channel SocketManager::channelOf(QObject *socket) const
{
    for (int i = 0; i < 3; ++i) {
        // An emptied slot holds null, so without the second test a null argument would match the
        // first such slot.
        if (m_sockets[i].data() == socket && socket)
            return Channel(i);
    }
    return Channel(-1);
}

void SocketManager::handleStunRequestResponse()
{
    const Channel channel = channelOf(sender());
    if (channel < 0)
        return;
    log(QStringLiteral("fetching response from STUN server"));

    QUdpSocket *s = m_sockets[channel].data();
    StunState &state = m_stun[channel];
    char buffer[kStunBufferSize];
    stun_msg reply{reinterpret_cast<const std::uint8_t *>(buffer), 0};
    // Several datagrams may wait; anything that is not the reply to this socket's request is
    // discarded and the socket goes on waiting.
    for (;;) {
        qint64 received;
        {
            // The lock covers one read at a time, so other threads can get in between datagrams,
            // and it is free again when bindSocket() needs it below.
            QMutexLocker guard(&m_locks[channel]);
            // With nothing left to read the slot returns but stays connected, so the next
            // readyRead brings it back for the reply.
            if (!s->hasPendingDatagrams())
                return;
            received = s->readDatagram(buffer, sizeof buffer);
        }
        if (received < 0)
            return;
        reply.size = size_t(received);
        // The order of the tests matters: the size is checked before cookie and id are read from
        // the buffer, and sent is checked before memcmp() because transactionId is empty until a
        // request has gone out.
        if (stun_msg_has_header(reply) && stun_msg_cookie(reply) == STUN_MAGIC_COOKIE && state.sent
            && std::memcmp(stun_msg_transaction_id(reply), state.transactionId.constData(),
                           STUN_TRANSACTION_ID_SIZE) == 0) {
            break;
        }
    }
    // The reply has been found; datagrams that arrive later, once the socket is bound for the
    // session, must not be taken for STUN.
    disconnect(s, &QUdpSocket::readyRead, this, &SocketManager::handleStunRequestResponse);

    switch (stun_msg_type(reply)) {
    case STUN_BINDING_REQUEST:
        log(QStringLiteral("received a binding request"));
        break;
    case STUN_BINDING_RESPONSE:
        log(QStringLiteral("received a binding response"));
        break;
    case STUN_BINDING_ERROR_RESPONSE:
        log(QStringLiteral("received a binding error"));
        break;
    default:
        break;
    }
    log(QStringLiteral("getting mapped address..."));

    int publicPort = s->peerPort();
    // A null attribute starts the walk and a null result ends it. Attributes of other types or
    // that cannot be read are skipped, and if several fit, the last one counts.
    for (const std::uint8_t *attribute = stun_msg_next_attr(reply, nullptr); attribute;
         attribute = stun_msg_next_attr(reply, attribute)) {
        if (stun_attr_type(attribute) != STUN_ATTR_XOR_MAPPED_ADDRESS)
            continue;
        sockaddr_storage mapped;
        if (stun_attr_xor_sockaddr_read(attribute, reply, &mapped) != 0)
            continue;
        const PeerEndpoint endpoint =
            PeerEndpoint::fromSockaddr(reinterpret_cast<sockaddr *>(&mapped), sizeof mapped);
        const QString text = endpoint.addressText();
        log(QStringLiteral("mapped to: %1:%2").arg(text).arg(endpoint.port()));
        m_publicAddress = text;
        publicPort = endpoint.port();
    }

    // Address and port are read while the socket is still connected: disconnectFromHost() clears
    // both. The connection has also made the system pick a concrete local address.
    m_localAddress = s->localAddress().toString();
    int localPort = s->localPort();
    // If STUN saw the video socket at port 61234 but 50001 is configured, both ports become 50001.
    // In automatic mode, after a failed mapping, the port STUN saw is kept and the same local port
    // is bound again, since the router's translation belongs to it.
    if (!m_requestAuto) {
        // With manual forwarding the user's router forwards the configured ports, so peers are
        // given those ports at the public address that STUN reported.
        publicPort = m_requestPorts[channel].toInt();
        localPort = publicPort;
    }
    m_publicPorts[channel] = publicPort;
    m_localPorts[channel] = localPort;
    state.bound = true;

    {
        QMutexLocker guard(&m_locks[channel]);
        // A connected socket would go on taking datagrams from the STUN server alone.
        // Disconnecting closes the native socket, so it can be bound afresh and hear from peers.
        // The lock ends with this block because bindSocket() takes it again.
        s->disconnectFromHost();
        refreshDescriptor(channel);
    }
    const bool bound = bindSocket(channel, m_localAddress, localPort);
    log(QStringLiteral("%1 socket * local - %2:%3 * public - %4:%5*")
            .arg(QLatin1String(kChannelNames[channel]), m_localAddress).arg(localPort)
            .arg(m_publicAddress).arg(publicPort));
    if (!bound) {
        // Outlasts this call: the other sockets may still get their replies, and finishIfBound()
        // must then report no success, although this channel is already marked bound. The test of
        // m_requesting keeps a second failed bind from reporting again.
        m_bindFailed = true;
        if (m_requesting)
            requestFailed();
        return;
    }
    finishIfBound();
}

// Runs after each socket's bind and does nothing until the last one: with audio and control bound
// and video still waiting, it returns at video.
void SocketManager::finishIfBound()
{
    if (m_bindFailed)
        return;
    for (const StunState &state : m_stun) {
        if (!state.bound)
            return;
    }
    m_requestTimer.stop();
    m_requesting = false;
    emit binded(true);
}

// Reached from the timer, a failed bind or a socket error. The sockets are left as they are, until
// close() or the next request() releases them. As on success, the state is settled before the
// signal.
void SocketManager::requestFailed()
{
    m_requestTimer.stop();
    log(QStringLiteral("Request failed"));
    m_requesting = false;
    emit binded(false);
}

void SocketManager::socketError(QAbstractSocket::SocketError)
{
    // An error on one socket ends the request for all three. The errors of the other two then find
    // m_requesting false and are not reported again.
    if (m_requesting)
        requestFailed();
}

void SocketManager::close()
{
    for (int i = 0; i < 3; ++i) {
        QMutexLocker guard(&m_locks[i]);
        if (QUdpSocket *s = m_sockets[i].data()) {
            s->disconnect(this);
            s->close();
            s->deleteLater();
        }
        // deleteLater() leaves the object alive for a while and the QPointer would keep pointing
        // to it, so the slot is cleared by hand; socket() gives null and the descriptor becomes -1
        // at once.
        m_sockets[i] = nullptr;
        refreshDescriptor(Channel(i));
    }
}
