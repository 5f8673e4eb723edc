#include "SessionManager.h"

#include "AudioManager.h"
#include "CameraManager.h"
#include "Contact.h"
#include "ContactManager.h"
#include "ControlPacket.h"
#include "Controller.h"
#include "DatagramRouter.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "Participant.h"
#include "PeerEndpoint.h"
#include "RecordingManager.h"
#include "SocketManager.h"
#include "User.h"
#include "VideoProvider.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QMutexLocker>
#include <QTime>
#include <QTimerEvent>
#include <QUdpSocket>

#include <algorithm>
#include <cstring>

QRecursiveMutex SessionManager::sessionMutex;

namespace {

const QString kSessionId = QStringLiteral("session_id");
const QString kInvites = QStringLiteral("invites");
const QString kProperties = QStringLiteral("properties");
const QString kJoinWithVideo = QStringLiteral("join_with_video");
const QString kUserId = QStringLiteral("user_id");

// A key the record lacks reads as null; an undefined value would drop the key from a message.
QJsonValue orNull(const QJsonValue &value)
{
    return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

SessionManager::Locker::Locker(SessionManager *manager)
    : m_manager(manager)
{
    sessionMutex.lock();
    ++m_manager->m_lockDepth;
}

SessionManager::Locker::~Locker()
{
    std::vector<std::function<void()>> work;
    if (--m_manager->m_lockDepth == 0)
        work.swap(m_manager->m_afterUnlock);
    sessionMutex.unlock();
    for (const std::function<void()> &step : work)
        step();
}

SessionManager::SessionManager(QObject *parent)
    : QObject(parent)
    , m_controller(qobject_cast<Controller *>(parent))
{
    // A repeating timer, started only through the calling state.
    m_callingTimer.setInterval(kCallingTimeout);
    connect(&m_callingTimer, &QTimer::timeout, this, &SessionManager::callingTimerTimeout);

    m_videoStartTimer.setSingleShot(true);
    connect(&m_videoStartTimer, &QTimer::timeout, this, &SessionManager::videoStart);

    m_socketManager = new SocketManager(this);

    if (NetworkManager *network = networkManager()) {
        connect(network, &NetworkManager::eventReceived, this, &SessionManager::eventReceived);
        connect(network, &NetworkManager::connected, this, &SessionManager::channelConnected);
    }
    if (ContactManager *contacts = contactManager())
        connect(contacts, &ContactManager::contactDeleted, this, &SessionManager::contactDeleted);
}

SessionManager::~SessionManager()
{
    m_destroying = true;
    if (activeSession())
        setActiveSession(false);
    m_callingTimer.stop();
    {
        Locker lock(this);
        // The audio callback reads the sockets under the lock.
        delete m_socketManager;
        m_socketManager = nullptr;
    }
}

void SessionManager::later(std::function<void()> work)
{
    if (m_lockDepth == 0)
        work();
    else
        m_afterUnlock.push_back(std::move(work));
}

void SessionManager::log(const QString &line) const
{
    Logger::instance()->setConsole(QStringLiteral("SessionManager - ") + line);
}

void SessionManager::dispatch(const QString &action, const QJsonObject &payload)
{
    // Sent after the lock is released, in the order raised.
    later([this, action, payload] {
        if (NetworkManager *network = networkManager())
            network->dispatch(action, payload);
    });
}

QString SessionManager::userId() const
{
    return m_user ? m_user->id() : QString();
}

// --- collaborators ---------------------------------------------------------------------------

NetworkManager *SessionManager::networkManager() const
{
    if (m_networkManager)
        return m_networkManager;
    return m_controller ? m_controller->networkManager() : nullptr;
}

void SessionManager::setNetworkManager(NetworkManager *networkManager)
{
    if (NetworkManager *previous = this->networkManager()) {
        disconnect(previous, &NetworkManager::eventReceived, this, &SessionManager::eventReceived);
        disconnect(previous, &NetworkManager::connected, this, &SessionManager::channelConnected);
    }
    m_networkManager = networkManager;
    if (networkManager) {
        connect(networkManager, &NetworkManager::eventReceived, this, &SessionManager::eventReceived);
        connect(networkManager, &NetworkManager::connected, this, &SessionManager::channelConnected);
    }
}

ContactManager *SessionManager::contactManager() const
{
    // While the controller takes its children down, the managers made after this one are gone.
    return m_controller && !m_destroying ? m_controller->contactManager() : nullptr;
}

AudioManager *SessionManager::audioManager() const
{
    // While the controller takes its children down, the managers made after this one are gone.
    return m_controller && !m_destroying ? m_controller->audioManager() : nullptr;
}

CameraManager *SessionManager::cameraManager() const
{
    // While the controller takes its children down, the managers made after this one are gone.
    return m_controller && !m_destroying ? m_controller->cameraManager() : nullptr;
}

RecordingManager *SessionManager::recordingManager() const
{
    // While the controller takes its children down, the managers made after this one are gone.
    return m_controller && !m_destroying ? m_controller->recordingManager() : nullptr;
}

QUdpSocket *SessionManager::audioSocket() const
{
    return m_socketManager ? m_socketManager->audioSocket() : nullptr;
}

QUdpSocket *SessionManager::videoSocket() const
{
    return m_socketManager ? m_socketManager->videoSocket() : nullptr;
}

QUdpSocket *SessionManager::controlSocket() const
{
    return m_socketManager ? m_socketManager->controlSocket() : nullptr;
}

QString SessionManager::clientVersion()
{
    return QStringLiteral("%1.%2.%3").arg(3).arg(8).arg(0);
}

// --- properties ------------------------------------------------------------------------------

void SessionManager::setActiveSession(bool active)
{
    Locker lock(this);
    if (active == activeSession())
        return;
    m_activeSession.store(active, std::memory_order_release);

    if (active) {
        m_joined = false;
        m_rejoining = false;
        m_tick.start(m_tickInterval, Qt::CoarseTimer, this);
        m_sessionStart = QDateTime::currentDateTimeUtc();
        // Grabbing the screens' thumbnails and switching the provider's source may stop a
        // running capture: neither holds up the audio callback, so both wait for the lock's release.
        later([this] {
            if (m_self) {
                m_self->videoProvider()->refreshScreens();
                m_self->videoProvider()->setSource(VideoProvider::Camera);
            }
            emit videoSourceChanged();
        });
        const QJsonValue withVideo = m_session.value(kJoinWithVideo);
        if (withVideo.isBool() && withVideo.toBool())
            m_videoStartTimer.start(m_videoStartDelay);
        // Every endpoint request makes new sockets: connect this activation's one.
        if (QUdpSocket *control = controlSocket()) {
            connect(control, &QUdpSocket::readyRead, this, &SessionManager::controlPacketReceived,
                    Qt::UniqueConnection);
        }
        later([this] { emit sessionStarted(); });
    } else {
        // Stopping a camera or a screen capture can take long: not while the audio callback
        // waits for the lock.
        later([this] { videoStop(); });
        m_tick.stop();
        // A video start still pending from the activation would turn the camera on after the end.
        m_videoStartTimer.stop();
        // Saving the take waits for the audio thread to finish with the recorder, and the audio
        // thread waits for sessionMutex: the recorder is stopped only once the lock is released.
        later([this] {
            if (m_destroying)
                return;
            if (RecordingManager *recorder = recordingManager())
                recorder->stop();
        });
        later([this] { emit sessionEnded(); });
    }
    later([this, active] { emit activeSessionChanged(active); });
}

QString SessionManager::formatElapsed(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    return QTime(0, 0).addSecs(int(seconds % 86400)).toString(QStringLiteral("hh:mm:ss"));
}

QString SessionManager::elapsed() const
{
    if (!m_sessionStart.isValid())
        return formatElapsed(0);
    return formatElapsed(m_sessionStart.secsTo(QDateTime::currentDateTimeUtc()));
}

void SessionManager::setCalling(bool calling)
{
    m_calling = calling;
    if (calling)
        m_callingTimer.start();
    else
        m_callingTimer.stop();
    later([this, calling] { emit callingChanged(calling); });
}

void SessionManager::setCallingTimeout(int milliseconds)
{
    m_callingTimer.setInterval(milliseconds);
}

void SessionManager::endCalling()
{
    if (!m_calling)
        return;
    m_calling = false;
    m_callingTimer.stop();
    later([this] { emit callingChanged(false); });
}

int SessionManager::participantCount(QQmlListProperty<Participant> *list)
{
    return static_cast<SessionManager *>(list->object)->m_participants.size();
}

Participant *SessionManager::participantAt(QQmlListProperty<Participant> *list, int index)
{
    const QList<Participant *> &participants = static_cast<SessionManager *>(list->object)->m_participants;
    return index >= 0 && index < participants.size() ? participants.at(index) : nullptr;
}

int SessionManager::queueCount(QQmlListProperty<Contact> *list)
{
    return static_cast<SessionManager *>(list->object)->m_queue.size();
}

Contact *SessionManager::queueAt(QQmlListProperty<Contact> *list, int index)
{
    const QList<Contact *> &queue = static_cast<SessionManager *>(list->object)->m_queue;
    return index >= 0 && index < queue.size() ? queue.at(index) : nullptr;
}

QQmlListProperty<Participant> SessionManager::participantsModel()
{
    return QQmlListProperty<Participant>(this, nullptr, &SessionManager::participantCount,
                                         &SessionManager::participantAt);
}

QQmlListProperty<Contact> SessionManager::queueModel()
{
    return QQmlListProperty<Contact>(this, nullptr, &SessionManager::queueCount, &SessionManager::queueAt);
}

QList<Contact *> SessionManager::queue() const
{
    return m_queue;
}

// --- sign-in and sign-out ----------------------------------------------------------------------

void SessionManager::setUser(User *user)
{
    m_user = user;
    NetworkManager *network = networkManager();

    if (user) {
        if (network)
            network->open(user->id(), user->token());
        // Built before the lock: the audio callback must not wait for an allocation.
        auto *participant = new Participant(this);
        participant->setName(user->name());
        participant->setId(user->id());
        connect(participant->videoProvider(), &VideoProvider::enabledChanged, this,
                &SessionManager::selfVideoStateChanged);
        connect(participant->videoProvider(), &VideoProvider::outputFrameQueued, this,
                &SessionManager::forwardLocalVideo);
        Participant *previous = nullptr;
        {
            Locker lock(this);
            previous = m_self;
            m_self = participant;
        }
        if (previous)
            previous->deleteLater();
        emit selfChanged();
        return;
    }

    leaveSession();
    disconnectBindingHandlers();
    if (network)
        network->close();
    if (m_self) {
        Participant *previous = nullptr;
        {
            Locker lock(this);
            previous = m_self;
            m_self = nullptr;
        }
        previous->deleteLater();
        emit selfChanged();
        clearQueue();
    }
}

void SessionManager::disconnectBindingHandlers()
{
    disconnect(m_socketManager, &SocketManager::binded, this,
               &SessionManager::handleInitiateSessionBindingRequestResponse);
    disconnect(m_socketManager, &SocketManager::binded, this,
               &SessionManager::handleAcceptInvitationBindingRequestResponse);
    m_binding = NotBinding;
}

// --- creating, inviting, joining ---------------------------------------------------------------

void SessionManager::createSession(const QString &title, QJsonObject properties)
{
    if (activeSession()) {
        // A second service session under a running one would mix two sessions' peers.
        log(QStringLiteral("A session is already active; not creating another"));
        return;
    }
    QJsonArray invites;
    for (Contact *contact : qAsConst(m_queue)) {
        if (contact && !contact->userId().isEmpty())
            invites.append(contact->userId());
    }
    properties.insert(QStringLiteral("version"), clientVersion());
    const QJsonValue video = properties.contains(QStringLiteral("video"))
        ? properties.value(QStringLiteral("video")) : QJsonValue(QJsonValue::Null);
    m_session = QJsonObject{{QStringLiteral("title"), title},
                            {kInvites, invites},
                            {kProperties, properties},
                            {kJoinWithVideo, video}};

    disconnectBindingHandlers();
    connect(m_socketManager, &SocketManager::binded, this,
            &SessionManager::handleInitiateSessionBindingRequestResponse, Qt::UniqueConnection);
    m_binding = OwnerBinding;
    m_socketManager->request();
}

void SessionManager::handleInitiateSessionBindingRequestResponse(bool result)
{
    m_binding = NotBinding;
    setActiveSession(true);
    disconnect(m_socketManager, &SocketManager::binded, this,
               &SessionManager::handleInitiateSessionBindingRequestResponse);
    if (result) {
        dispatch(QStringLiteral("create_session"), m_session);
    } else {
        log(QStringLiteral("Failed to initialize session"));
    }
}

void SessionManager::handleAcceptInvitationBindingRequestResponse(bool result)
{
    m_binding = NotBinding;
    setActiveSession(true);
    disconnect(m_socketManager, &SocketManager::binded, this,
               &SessionManager::handleAcceptInvitationBindingRequestResponse);
    if (result) {
        m_joined = true;
        dispatch(QStringLiteral("join_session"), joinPayload(orNull(m_session.value(kSessionId))));
    } else {
        log(QStringLiteral("Failed to initialize session"));
    }
}

QJsonObject SessionManager::joinPayload(const QJsonValue &sessionId) const
{
    AudioManager *audio = audioManager();
    VideoProvider *video = m_self ? m_self->videoProvider() : nullptr;
    const SocketManager *sockets = m_socketManager;
    return QJsonObject{
        {kSessionId, orNull(sessionId)},
        {QStringLiteral("version"), clientVersion()},
        {QStringLiteral("stereo"), audio ? audio->inputChannelCount() == 2 : false},
        {QStringLiteral("local_address"), sockets->localAddress()},
        {QStringLiteral("local_port"), sockets->localAudioPort()},
        {QStringLiteral("local_video_port"), sockets->localVideoPort()},
        {QStringLiteral("local_control_port"), sockets->localControlPort()},
        {QStringLiteral("public_address"), sockets->publicAddress()},
        {QStringLiteral("public_port"), sockets->publicAudioPort()},
        {QStringLiteral("public_video_port"), sockets->publicVideoPort()},
        {QStringLiteral("public_control_port"), sockets->publicControlPort()},
        {QStringLiteral("audio_input_device_name"), audio ? audio->inputDeviceName() : QString()},
        {QStringLiteral("audio_output_device_name"), audio ? audio->outputDeviceName() : QString()},
        {QStringLiteral("audio_sample_rate"), audio ? audio->sampleRate() : 48000},
        {QStringLiteral("video_camera_name"), m_camera},
        {QStringLiteral("video_camera_pixel_format"), video ? video->pixelFormat() : QString()},
        {QStringLiteral("video_camera_frame_resolution"), video ? video->frameResolution() : QString()},
    };
}

void SessionManager::handleOwnerJoin(const QJsonObject &invitation)
{
    // The service echoes a session to every device of its owner. Only the device that created it
    // joins and calls; another one would ring for the whole calling time with no session of its
    // own to stop it, and its join would put the user into the session twice.
    const QJsonValue known = m_session.value(kSessionId);
    const bool ownSession = activeSession() && m_session.contains(kInvites)
        && (known.isUndefined() || known.isNull() || known == invitation.value(kSessionId));
    if (!ownSession) {
        log(QStringLiteral("Ignoring a session started from another device"));
        return;
    }
    m_calling = true;
    m_callingTimer.start();
    later([this] { emit callingChanged(true); });
    m_session.insert(kSessionId, invitation.value(kSessionId));
    m_session.insert(QStringLiteral("session_title"), invitation.value(QStringLiteral("session_title")));
    m_joined = true;
    dispatch(QStringLiteral("join_session"), joinPayload(invitation.value(kSessionId)));
}

void SessionManager::handleInvitationJoin(const QJsonObject &invitation)
{
    if (activeSession())
        return;
    if (m_binding != NotBinding) {
        // The record belongs to the session being set up: the owner's create message or the
        // invitee's join are built from it when the endpoints are ready.
        log(QStringLiteral("Ignoring an invitation while a session is being set up"));
        return;
    }
    m_session = invitation;
    emit sessionChanged();
    emit invitationReceived(invitation);
}

void SessionManager::acceptInvitation(bool video)
{
    if (activeSession()) {
        log(QStringLiteral("A session is already active; not joining another"));
        return;
    }
    m_session.insert(kJoinWithVideo, video);
    disconnect(m_socketManager, &SocketManager::binded, this,
               &SessionManager::handleInitiateSessionBindingRequestResponse);
    connect(m_socketManager, &SocketManager::binded, this,
            &SessionManager::handleAcceptInvitationBindingRequestResponse, Qt::UniqueConnection);
    m_binding = InviteeBinding;
    m_socketManager->request();
}

void SessionManager::rejectInvitation(const QString &reason)
{
    dispatch(QStringLiteral("reject_invitation"),
             QJsonObject{{kSessionId, orNull(m_session.value(kSessionId))}, {QStringLiteral("reason"), reason}});
    m_session = QJsonObject();
}

void SessionManager::inviteContactToSession(Contact *contact)
{
    if (!contact || contact->userId().isEmpty())
        return;
    dispatch(QStringLiteral("invite_to_session"),
             QJsonObject{{kSessionId, orNull(m_session.value(kSessionId))},
                         {kUserId, contact->userId()},
                         {kProperties, orNull(m_session.value(kProperties))},
                         {kJoinWithVideo, orNull(m_session.value(kJoinWithVideo))}});
}

// --- the service's events ----------------------------------------------------------------------

void SessionManager::eventReceived(const QString &event, const QJsonObject &payload)
{
    if (!m_user)
        return;
    if (event == QLatin1String("session_invitation")) {
        const QJsonValue inviter = payload.value(QStringLiteral("invited_by")).toObject().value(QStringLiteral("id"));
        if (inviter.isString() && inviter.toString() == userId())
            handleOwnerJoin(payload);
        else
            handleInvitationJoin(payload);
    } else if (event == QLatin1String("session_invitation_rejected")) {
        handleSessionInvitationRejected(payload);
    } else if (event == QLatin1String("session_cancelled")) {
        handleSessionCancelled(payload);
    } else if (event == QLatin1String("participant_joined")) {
        handleParticipantJoined(payload);
    } else if (event == QLatin1String("participant_left")) {
        handleParticipantLeft(payload);
    }
}

void SessionManager::channelConnected()
{
    // Whatever the service sent while the channel was down is lost: peers that left, peers that
    // joined, the end of the session. Joining again asks the service where the session stands;
    // it answers with our own join and the present peers', or with the session's cancellation.
    const QJsonValue sessionId = m_session.value(kSessionId);
    if (!m_user || !activeSession() || !m_joined || !sessionId.isString())
        return;
    m_rejoining = true;
    log(QStringLiteral("Joining the session again after the channel came back"));
    dispatch(QStringLiteral("join_session"), joinPayload(sessionId));
}

void SessionManager::handleParticipantJoined(const QJsonObject &data)
{
    const QString id = data.value(kUserId).toString();
    if (id == userId()) {
        // The service holds us in the session: a cancellation from now on is not its answer.
        m_rejoining = false;
        emit callAnswered();
        return;
    }
    // Only this thread changes the list, so it can be read here without the lock.
    for (Participant *participant : qAsConst(m_participants)) {
        if (participant->id() == id) {
            qWarning("User is already in session. Ignoring");
            return;
        }
    }

    // Built and started before the lock is taken.
    Participant *participant = nullptr;
    if (audioSocket() && videoSocket()) {
        if (m_participants.size() < kMaxParticipants) {
            participant = new Participant(this);
            participant->start(data);
        } else {
            log(QStringLiteral("Too many participants; ignoring another one"));
        }
    }

    Locker lock(this);
    if (participant) {
        m_participants.append(participant);
        later([this] { emit participantsModelChanged(); });
    }
    endCalling();
}

void SessionManager::releaseParticipant(Participant *participant)
{
    participant->setConnected(false);
    participant->stopVideoThreads();
    participant->deleteLater();
}

void SessionManager::handleParticipantLeft(const QJsonObject &data)
{
    const QString id = data.value(kUserId).toString();
    // Only this thread changes the list: the participant is found and its report built before the
    // lock is taken, which then covers taking it off the list alone. Waiting for its video
    // threads comes after the lock's release.
    Participant *departed = nullptr;
    for (Participant *participant : qAsConst(m_participants)) {
        if (participant->id() == id) {
            departed = participant;
            break;
        }
    }
    if (departed)
        reportMetrics(departed);
    Locker lock(this);
    if (departed) {
        m_participants.removeOne(departed);
        later([this, departed] { releaseParticipant(departed); });
    }
    if (m_participants.isEmpty())
        leaveSession();
    later([this] { emit participantsModelChanged(); });
}

void SessionManager::handleSessionInvitationRejected(const QJsonObject &data)
{
    const QJsonValue user = data.value(kUserId);
    const QString id = user.toString();
    if (user.isString() && id == userId()) {
        emit callRejected();
        return;
    }

    Locker lock(this);
    QJsonArray invites = m_session.value(kInvites).toArray();
    for (int i = 0; i < invites.size(); ++i) {
        if (invites.at(i) == user) {
            invites.removeAt(i);
            break;
        }
    }
    m_session.insert(kInvites, invites);
    if (invites.isEmpty())
        leaveSession();

    ContactManager *contacts = contactManager();
    Contact *contact = contacts && user.isString() ? contacts->contactWithUserId(id) : nullptr;
    if (contact) {
        QString name = contact->name();
        if (!name.isEmpty())
            name[0] = name.at(0).toTitleCase();
        const QString message = QStringLiteral("%1 couldn't accept your session invitation.").arg(name);
        later([this, message] { emit invitationRejected(message); });
    }
}

void SessionManager::handleSessionCancelled(const QJsonObject &data)
{
    if (orNull(m_session.value(kSessionId)) != orNull(data.value(kSessionId)))
        return;
    emit sessionCancelled();
    // The answer to joining again: the service no longer has this session (it ended while the
    // channel was down, or the service lost it), so neither do we.
    if (m_rejoining && activeSession()) {
        log(QStringLiteral("The session ended while the channel was down"));
        leaveSession();
    }
}

// --- leaving ---------------------------------------------------------------------------------

void SessionManager::leaveSession()
{
    Locker lock(this);
    // The window is not touched under the lock: this runs once the lock is released, ahead of
    // everything else leaving raises.
    later([this] {
        if (m_controller && !m_destroying)
            m_controller->exitFullscreen();
    });
    endCalling();
    if (!activeSession())
        return;

    m_joined = false;
    m_rejoining = false;
    setActiveSession(false);
    // Under the lock the list is only emptied. The video threads write the video socket, so they
    // stop before the sockets close; both wait, and happen once the lock is released.
    const QList<Participant *> departed = m_participants;
    m_participants.clear();
    later([this, departed] {
        for (Participant *participant : departed)
            participant->stopVideoThreads();
        if (m_socketManager)
            m_socketManager->close();
    });
    dispatch(QStringLiteral("leave_session"), QJsonObject{{kSessionId, orNull(m_session.value(kSessionId))}});
    for (Participant *participant : departed)
        reportMetrics(participant);
    later([departed] {
        for (Participant *participant : departed) {
            participant->setConnected(false);
            participant->deleteLater();
        }
    });
    later([this] { emit participantsModelChanged(); });
    m_session = QJsonObject();
}

void SessionManager::callingTimerTimeout()
{
    leaveSession();
}

void SessionManager::reportMetrics(Participant *participant)
{
    if (!participant)
        return;
    dispatch(QStringLiteral("report_metrics"),
             QJsonObject{{kSessionId, orNull(m_session.value(kSessionId))},
                         {QStringLiteral("session_duration"), elapsed()},
                         {QStringLiteral("version"), clientVersion()},
                         {QStringLiteral("user_to"), participant->id()},
                         {QStringLiteral("audio_packets_sent"), double(participant->audioBytesSent() / 256)},
                         {QStringLiteral("audio_packets_received"), double(participant->audioBytesReceived() / 256)},
                         {QStringLiteral("average_latency"), participant->averageLatency()},
                         {QStringLiteral("audio_frames_dropped"), double(participant->inboundPlayout().droppedFrames())},
                         {QStringLiteral("audio_underruns"), double(participant->inboundPlayout().underruns())}});
}

// --- session tick and control datagrams ----------------------------------------------------------

void SessionManager::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_tick.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    char datagram[ControlPacket::kDatagramSize];
    ControlPacket::ping(nowMs()).toDatagram(datagram);
    // Without the session lock: only this thread changes the list, and each send holds its
    // socket's own lock. Sending under the session lock made the audio callback skip its stage.
    const QList<Participant *> participants = m_participants;
    for (Participant *participant : participants)
        participant->controlSend(datagram, ControlPacket::kDatagramSize);
    emit elapsedChanged();
}

void SessionManager::controlPacketReceived()
{
    // Only this thread changes the participant list, so reading it needs no session lock; taking
    // it would run whatever follows a new latency (QML bindings) while the audio callback finds
    // the lock busy and skips its session stage. Participants go by deleteLater, so the copy
    // stays valid even if a handler ends the session.
    const QList<Participant *> participants = m_participants;
    for (int handled = 0; handled < kMaxControlDatagramsPerRead; ++handled) {
        QUdpSocket *socket = controlSocket();
        if (!socket)
            return;
        char packet[ControlPacket::kSize];
        QHostAddress address;
        quint16 port = 0;
        qint64 length = -1;
        {
            // Read through the socket object, not the descriptor: Qt only re-arms readyRead
            // once its own read has run.
            QMutexLocker guard(&m_socketManager->socketLock(SocketManager::Control));
            if (!socket->hasPendingDatagrams())
                return;
            // A longer datagram is cut to its first 16 bytes.
            length = socket->readDatagram(packet, ControlPacket::kSize, &address, &port);
        }
        if (length < ControlPacket::kSize)
            continue;
        DatagramRouter::receiveControl(participants, PeerEndpoint::fromHostAddress(address, port),
                                       packet, int(length), nowMs());
    }
}

// --- local video -----------------------------------------------------------------------------

void SessionManager::videoStart()
{
    if (!m_self)
        return;
    VideoProvider *provider = m_self->videoProvider();
    CameraManager *cameras = cameraManager();
    // Sharing a screen uses no camera: it neither asks for nor needs camera permission.
    if (cameras && provider->source() != VideoProvider::Screen) {
        cameras->requestCameraUsagePermission();
        if (!cameras->isCameraUsageAllowed())
            return;
    }
    const quint64 start = ++m_videoStarts;
    auto startProvider = [this, provider, cameras, start] {
        // A stop, another start or the session's end came first.
        if (start != m_videoStarts || !m_self || m_self->videoProvider() != provider)
            return;
        provider->setCamera(cameras && cameras->isCameraUsageAllowed() ? cameras->cameraWithName(m_camera)
                                                                      : nullptr);
        provider->setEnabled(true);
    };
    m_videoEnabled = true;
    if (cameras && cameras->isCameraUsageAllowed())
        cameras->whenBackEndFree(provider, startProvider);
    else
        startProvider();
    emit videoEnabledChanged();
}

void SessionManager::videoStop()
{
    if (!m_self)
        return;
    CameraManager *cameras = cameraManager();
    if (cameras && !cameras->isCameraUsageAllowed() && m_self->videoProvider()->source() != VideoProvider::Screen)
        return;
    ++m_videoStarts; // a start still waiting for the camera back-end does not happen
    m_self->videoProvider()->setEnabled(false);
    m_videoEnabled = false;
    emit videoEnabledChanged();
}

int SessionManager::videoSource() const
{
    return m_self ? m_self->videoProvider()->source() : 0;
}

void SessionManager::setVideoSource(int source)
{
    if (m_self)
        m_self->videoProvider()->setSource(source);
    emit videoSourceChanged();
}

void SessionManager::setCamera(const QString &camera)
{
    m_camera = camera;
    // A shared screen does not depend on the camera: it keeps running.
    if (m_videoEnabled && videoSource() != VideoProvider::Screen) {
        videoStop();
        videoStart();
    }
    emit cameraChanged();
}

void SessionManager::forwardLocalVideo()
{
    // Here on the GUI thread, where the camera delivers its frames and the only thread that
    // changes the participant list, rather than in the audio callback: a frame's last reference
    // frees its pixels, and the callback must not free.
    if (!m_self)
        return;
    VideoProvider *provider = m_self->videoProvider();
    while (provider->hasOutputFrames()) {
        const QVideoFrame frame = provider->dequeueOutputFrame();
        if (!frame.isValid())
            continue;
        for (Participant *participant : qAsConst(m_participants)) {
            if (participant->connected())
                participant->enqueueOutputFrame(frame);
        }
    }
}

void SessionManager::selfVideoStateChanged()
{
    if (!m_self)
        return;
    m_videoEnabled = m_self->videoProvider()->enabled();
    later([this] { emit videoEnabledChanged(); });
}

// --- the call queue --------------------------------------------------------------------------

void SessionManager::addToQueue(Contact *contact)
{
    if (!contact || m_queue.contains(contact))
        return;
    if (m_queue.size() < kQueueSize) {
        m_queue.append(contact);
    } else {
        Contact *replaced = m_queue.at(kQueueSize - 1);
        disconnect(replaced, &QObject::destroyed, this, &SessionManager::queuedContactDestroyed);
        m_queue[kQueueSize - 1] = contact;
    }
    connect(contact, &QObject::destroyed, this, &SessionManager::queuedContactDestroyed,
            Qt::UniqueConnection);
    emit queueModelChanged();
}

void SessionManager::removeFromQueue(Contact *contact)
{
    if (!contact || !m_queue.contains(contact))
        return;
    m_queue.removeAll(contact);
    disconnect(contact, &QObject::destroyed, this, &SessionManager::queuedContactDestroyed);
    emit queueModelChanged();
}

void SessionManager::clearQueue()
{
    for (Contact *contact : qAsConst(m_queue))
        disconnect(contact, &QObject::destroyed, this, &SessionManager::queuedContactDestroyed);
    m_queue.clear();
    emit queueModelChanged();
}

void SessionManager::contactDeleted(const QString &user_id)
{
    ContactManager *contacts = contactManager();
    if (Contact *contact = contacts ? contacts->contactWithUserId(user_id) : nullptr)
        removeFromQueue(contact);
}

void SessionManager::queuedContactDestroyed(QObject *contact)
{
    // Only the pointer is compared: the object is already being destroyed, so it is never cast
    // back to a contact.
    const int before = m_queue.size();
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [contact](Contact *queued) { return static_cast<QObject *>(queued) == contact; }),
                  m_queue.end());
    if (m_queue.size() != before)
        emit queueModelChanged();
}
