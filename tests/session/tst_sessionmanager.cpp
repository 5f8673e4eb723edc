#include "CameraBackEndHolder.h"
#include "CameraManager.h"
#include "Contact.h"
#include "ContactManager.h"
#include "Controller.h"
#include "CoturnServer.h"
#include "NetworkManager.h"
#include "Participant.h"
#include "ServerClient.h"
#include "SessionManager.h"
#include "SettingsManager.h"
#include "SocketManager.h"
#include "StandInService.h"
#include "User.h"
#include "UserManager.h"
#include "VideoProvider.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <QElapsedTimer>

#include <memory>
#include <thread>

// Whether another thread (the audio callback's stand-in) could take the session lock now.
static bool sessionLockIsFree()
{
    bool free = false;
    std::thread audio([&free] {
        free = SessionManager::sessionMutex.tryLock(0);
        if (free)
            SessionManager::sessionMutex.unlock();
    });
    audio.join();
    return free;
}

// One client's session manager against the stand-in service, with real endpoint requests to a
// loopback STUN server. The other parties are played by frames the service sends on their
// behalf and by plain UDP sockets standing in for their control sockets; the flows between real
// clients are covered by tst_sessionflow.
class TestSessionManager : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_stateDir;
    StandInService m_service;
    CoturnServer m_stun;
    Controller *m_controller = nullptr;
    SessionManager *m_session = nullptr;
    QString m_me;
    QString m_alice;
    QString m_bob;
    QString m_token;
    Contact *m_aliceContact = nullptr;
    Contact *m_bobContact = nullptr;
    int m_ports[3] = {0, 0, 0};

    static int freeUdpPort()
    {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress))
            return 0;
        return probe.localPort();
    }

    static User *makeUser(const QString &id, const QString &name, const QString &token = QString(),
                          QObject *parent = nullptr)
    {
        auto *user = new User(parent);
        user->setId(id);
        user->setName(name);
        user->setToken(token);
        return user;
    }

    void signIn()
    {
        ServerClient::instance()->setToken(m_token);
        m_controller->userManager()->setUser(makeUser(m_me, QStringLiteral("me"), m_token));
        QTRY_VERIFY_WITH_TIMEOUT(channelOpen(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_controller->networkManager()->stunServerPort() == m_stun.port(), 10000);
    }

    bool channelOpen()
    {
        const QJsonArray channels = m_service.state().value(QStringLiteral("channels")).toArray();
        return channels.contains(m_me);
    }

    // The actions this client sent since the log was last cleared, with their payloads.
    QList<QPair<QString, QJsonObject>> sent()
    {
        QList<QPair<QString, QJsonObject>> result;
        const QJsonArray frames = m_service.frames();
        for (const QJsonValue &entry : frames) {
            const QJsonObject frame = entry.toObject();
            if (frame.value(QStringLiteral("user_id")).toString() != m_me)
                continue;
            const QJsonObject message =
                QJsonDocument::fromJson(frame.value(QStringLiteral("text")).toString().toUtf8()).object();
            const QString action = message.value(QStringLiteral("action")).toString();
            if (action == QLatin1String("hello") || action == QLatin1String("ping")
                || action == QLatin1String("byebye") || action == QLatin1String("reconnect"))
                continue;
            result.append({action, message.value(QStringLiteral("payload")).toObject()});
        }
        return result;
    }

    QStringList sentActions()
    {
        QStringList actions;
        for (const auto &frame : sent())
            actions.append(frame.first);
        return actions;
    }

    QJsonObject lastSent(const QString &action)
    {
        const auto frames = sent();
        for (int i = frames.size() - 1; i >= 0; --i) {
            if (frames.at(i).first == action)
                return frames.at(i).second;
        }
        return QJsonObject();
    }

    // A service event for this client, waited for until the manager has seen it.
    void inject(const QString &event, const QJsonObject &payload)
    {
        QSignalSpy seen(m_controller->networkManager(), &NetworkManager::eventReceived);
        const QJsonObject frame{{QStringLiteral("event"), event}, {QStringLiteral("payload"), payload}};
        QCOMPARE(m_service.sendFrame(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)), m_me), 1);
        // The control call runs an event loop of its own, in which the event may already arrive,
        // and so may frames the service sends on its own (its echo of our session, our own
        // "participant_joined"): wait for this very event, name and payload.
        const auto arrived = [&] {
            for (const QList<QVariant> &received : qAsConst(seen)) {
                if (received.value(0).toString() == event && received.value(1).toJsonObject() == payload)
                    return true;
            }
            return false;
        };
        QVERIFY(QTest::qWaitFor(arrived, 5000));
    }

    QJsonObject invitationFrom(const QString &id, const QString &name, const QString &sessionId,
                               const QJsonValue &video = QJsonValue(QJsonValue::Undefined))
    {
        QJsonObject invitation{{QStringLiteral("session_id"), sessionId},
                               {QStringLiteral("session_title"), QStringLiteral("Planning")},
                               {QStringLiteral("invited_by"),
                                QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}}}};
        if (!video.isUndefined())
            invitation.insert(QStringLiteral("properties"), QJsonObject{{QStringLiteral("video"), video}});
        return invitation;
    }

    // A peer's join as the service relays it, its three ports those of the given sockets.
    static QJsonObject joinOf(const QString &id, const QString &name, int audio, int video, int control)
    {
        return QJsonObject{{QStringLiteral("user_id"), id},
                           {QStringLiteral("user_name"), name},
                           {QStringLiteral("version"), QStringLiteral("3.8.0")},
                           {QStringLiteral("stereo"), false},
                           {QStringLiteral("local_address"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("local_port"), audio},
                           {QStringLiteral("local_video_port"), video},
                           {QStringLiteral("local_control_port"), control},
                           {QStringLiteral("public_address"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("public_port"), audio},
                           {QStringLiteral("public_video_port"), video},
                           {QStringLiteral("public_control_port"), control}};
    }

    // Owner: create a session with the queued contacts and wait for the service's echo, which
    // starts the calling state. Returns the service's session id.
    QString startOwnSession(const QJsonObject &properties = QJsonObject{{QStringLiteral("video"), false}})
    {
        QSignalSpy calling(m_session, &SessionManager::callingChanged);
        m_session->createSession(QStringLiteral("Planning"), properties);
        if (!QTest::qWaitFor([&] { return m_session->calling(); }, 10000))
            return QString();
        return m_session->session().value(QStringLiteral("session_id")).toString();
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("Tallowmere"));
        QVERIFY2(m_stun.start(), qPrintable(QStringLiteral("coturn (turnserver) must run on loopback:\n") + m_stun.log()));
        // Accounts and tokens kept in a file: the service can be killed and started again.
        QVERIFY(m_stateDir.isValid());
        QVERIFY(m_service.start({QStringLiteral("--stun-port"), QString::number(m_stun.port()),
                                 QStringLiteral("--persist"), m_stateDir.filePath(QStringLiteral("service.json"))}));
        m_service.configureClient();

        m_me = m_service.createUser(QStringLiteral("me"), QStringLiteral("me@example.org"), QStringLiteral("pw-me-1"));
        m_alice = m_service.createUser(QStringLiteral("alice"), QStringLiteral("alice@example.org"), QStringLiteral("pw-alice-1"));
        m_bob = m_service.createUser(QStringLiteral("bob"), QStringLiteral("bob@example.org"), QStringLiteral("pw-bob-1"));
        QVERIFY(!m_me.isEmpty() && !m_alice.isEmpty() && !m_bob.isEmpty());
        m_service.makeContacts(m_me, m_alice);
        m_service.makeContacts(m_me, m_bob);
        m_token = m_service.tokenFor(m_me);

        m_controller = new Controller;
        m_session = m_controller->sessionManager();
        // Manual forwarding on ports of our own: no UPnP discovery leaves this machine, and
        // the join message names ports the test knows.
        SettingsManager *settings = m_controller->settingsManager();
        for (int &port : m_ports)
            port = freeUdpPort();
        settings->setPortForwardAuto(false);
        settings->setPortForwardAudio(QString::number(m_ports[0]));
        settings->setPortForwardVideo(QString::number(m_ports[1]));
        settings->setPortForwardControl(QString::number(m_ports[2]));

        signIn();

        // The contacts from the contact list's first poll; the service writes both names in
        // lower case.
        ContactManager *contacts = m_controller->contactManager();
        QTRY_VERIFY_WITH_TIMEOUT(contacts->contactWithUserId(m_alice) && contacts->contactWithUserId(m_bob), 10000);
        m_aliceContact = contacts->contactWithUserId(m_alice);
        m_bobContact = contacts->contactWithUserId(m_bob);
    }

    void cleanupTestCase()
    {
        if (!m_controller)
            return;
        m_controller->userManager()->setUser(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete m_controller;
        m_controller = nullptr;
    }

    void init()
    {
        QVERIFY(m_session->self());
        m_session->leaveSession();
        m_session->setCallingTimeout(SessionManager::kCallingTimeout);
        m_session->setTickInterval(SessionManager::kTickInterval);
        m_session->setVideoStartDelay(SessionManager::kVideoStartDelay);
        m_session->clearQueue();
        m_session->addToQueue(m_aliceContact);
        m_session->addToQueue(m_bobContact);
        m_service.clearFrames();
    }

    void productTimings()
    {
        SessionManager fresh;
        QCOMPARE(fresh.callingTimeout(), 30000);
        QCOMPARE(SessionManager::kTickInterval, 1000);
        QCOMPARE(SessionManager::kVideoStartDelay, 1000);
        QCOMPARE(SocketManager::kRequestTimeout, 10000);
        QCOMPARE(SessionManager::clientVersion(), QStringLiteral("3.8.0"));
    }

    // The first video start of a run asks for camera use, and the camera list then comes from a
    // scan that first loads the camera back-end (seconds with a cold plugin registry): the start
    // waits for that list instead of loading the back-end on the GUI thread. Runs before any other
    // test turns video on, while the camera manager has no list yet.
    void firstVideoStartDoesNotWaitForTheBackEnd()
    {
        CameraManager *cameras = m_controller->cameraManager();
        VideoProvider *provider = m_session->self()->videoProvider();
        QVERIFY2(!cameras->hasScanned(), "a test before this one turned video on");
        QVERIFY(!startOwnSession().isEmpty());
        const QString camera = m_session->camera();
        m_session->setCamera(QStringLiteral("Studio Camera"));

        // The back-end loading: another thread holds it until released, or for 3 s.
        auto loading = std::make_unique<CameraBackEndHolder>(3000);
        QSignalSpy scanned(cameras, &CameraManager::scanFinished);
        QElapsedTimer call;
        call.start();
        m_session->videoStart();
        const qint64 took = call.elapsed();
        const bool startedAtOnce = provider->enabled();
        loading->release();
        QVERIFY2(took < 1000, qPrintable(QStringLiteral("videoStart() waited %1 ms for the camera back-end").arg(took)));
        QVERIFY(m_session->videoEnabled());
        QVERIFY(!startedAtOnce);
        QTRY_VERIFY_WITH_TIMEOUT(scanned.count() > 0, 60000);
        QTRY_VERIFY(provider->enabled());

        // A start still waiting for the list when video is stopped again does not happen.
        loading = std::make_unique<CameraBackEndHolder>();
        scanned.clear();
        cameras->scan();
        m_session->videoStop();
        m_session->videoStart();
        m_session->videoStop();
        loading->release();
        QTRY_VERIFY_WITH_TIMEOUT(scanned.count() > 0, 60000);
        QCoreApplication::processEvents();
        QVERIFY(!provider->enabled());
        QVERIFY(!m_session->videoEnabled());
        m_session->setCamera(camera);
    }

    void elapsedText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "00:00:00";
        QTest::newRow("an hour and more") << qint64(3725) << "01:02:05";
        QTest::newRow("wraps after a day") << qint64(90000) << "01:00:00";
    }

    void elapsedText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(SessionManager::formatElapsed(seconds), text);
        SessionManager fresh;
        QCOMPARE(fresh.elapsed(), QStringLiteral("00:00:00"));
        fresh.setSessionStartTime(QDateTime::currentDateTimeUtc().addSecs(-seconds));
        QCOMPARE(fresh.elapsed(), text);
    }

    void queue()
    {
        SessionManager queue;
        Contact a, b, c;
        QSignalSpy changed(&queue, &SessionManager::queueModelChanged);
        queue.addToQueue(&a);
        queue.addToQueue(&b);
        queue.addToQueue(&c);
        QCOMPARE(queue.queue(), QList<Contact *>({&a, &c}));
        QCOMPARE(changed.count(), 3);
        queue.addToQueue(&a);
        QCOMPARE(changed.count(), 3);
        queue.removeFromQueue(&b);
        QCOMPARE(changed.count(), 3);
        queue.removeFromQueue(&a);
        QCOMPARE(queue.queue(), QList<Contact *>({&c}));
        QCOMPARE(changed.count(), 4);
        queue.clearQueue();
        queue.clearQueue();
        QCOMPARE(changed.count(), 6);
        QVERIFY(queue.queue().isEmpty());

        // A queued contact that goes away leaves the queue at once.
        auto *gone = new Contact;
        queue.addToQueue(gone);
        changed.clear();
        delete gone;
        QVERIFY(queue.queue().isEmpty());
        QCOMPARE(changed.count(), 1);
    }

    void contactDeletedLeavesQueue()
    {
        QCOMPARE(m_session->queue().size(), 2);
        QSignalSpy changed(m_session, &SessionManager::queueModelChanged);
        emit m_controller->contactManager()->contactDeleted(m_bob);
        QCOMPARE(m_session->queue(), QList<Contact *>({m_aliceContact}));
        QCOMPARE(changed.count(), 1);
        emit m_controller->contactManager()->contactDeleted(QStringLiteral("nobody"));
        QCOMPARE(changed.count(), 1);
    }

    void createSessionSendsRecordThenJoinsOnEcho()
    {
        QSignalSpy started(m_session, &SessionManager::sessionStarted);
        QSignalSpy answered(m_session, &SessionManager::callAnswered);
        const QString sessionId = startOwnSession();
        QVERIFY(!sessionId.isEmpty());
        QVERIFY(m_session->activeSession());
        QCOMPARE(started.count(), 1);

        const QJsonObject create = lastSent(QStringLiteral("create_session"));
        QCOMPARE(create.value(QStringLiteral("title")).toString(), QStringLiteral("Planning"));
        QCOMPARE(create.value(QStringLiteral("invites")).toArray(), QJsonArray({m_alice, m_bob}));
        QCOMPARE(create.value(QStringLiteral("properties")).toObject(),
                 QJsonObject({{QStringLiteral("video"), false}, {QStringLiteral("version"), QStringLiteral("3.8.0")}}));
        QCOMPARE(create.value(QStringLiteral("join_with_video")), QJsonValue(false));
        QCOMPARE(create.size(), 4);

        QTRY_VERIFY(!lastSent(QStringLiteral("join_session")).isEmpty());
        const QJsonObject join = lastSent(QStringLiteral("join_session"));
        const QStringList keys = {"session_id", "version", "stereo", "local_address", "local_port",
                                  "local_video_port", "local_control_port", "public_address", "public_port",
                                  "public_video_port", "public_control_port", "audio_input_device_name",
                                  "audio_output_device_name", "audio_sample_rate", "video_camera_name",
                                  "video_camera_pixel_format", "video_camera_frame_resolution"};
        QStringList joinKeys = join.keys();
        QStringList expected = keys;
        joinKeys.sort();
        expected.sort();
        QCOMPARE(joinKeys, expected);
        QCOMPARE(join.value(QStringLiteral("session_id")).toString(), sessionId);
        QCOMPARE(join.value(QStringLiteral("version")).toString(), QStringLiteral("3.8.0"));
        QCOMPARE(join.value(QStringLiteral("local_address")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(join.value(QStringLiteral("public_address")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(join.value(QStringLiteral("local_port")).toInt(), m_ports[0]);
        QCOMPARE(join.value(QStringLiteral("public_video_port")).toInt(), m_ports[1]);
        QCOMPARE(join.value(QStringLiteral("local_control_port")).toInt(), m_ports[2]);
        QCOMPARE(join.value(QStringLiteral("audio_sample_rate")).toInt(), 48000);
        QCOMPARE(m_session->session().value(QStringLiteral("session_title")).toString(), QStringLiteral("Planning"));

        // The service announces our own join back to us: that only answers the call.
        QTRY_COMPARE(answered.count(), 1);
        QVERIFY(m_session->participants().isEmpty());
        QVERIFY(m_session->calling());

        QSignalSpy calling(m_session, &SessionManager::callingChanged);
        m_session->leaveSession();
        QVERIFY(!m_session->activeSession());
        QVERIFY(!m_session->calling());
        QCOMPARE(calling.count(), 1);
        QVERIFY(m_session->session().isEmpty());
        QVERIFY(!m_session->audioSocket());
        QTRY_COMPARE(lastSent(QStringLiteral("leave_session")).value(QStringLiteral("session_id")).toString(), sessionId);
        QTRY_VERIFY(m_service.state().value(QStringLiteral("sessions")).toArray().isEmpty());
        // The queue stays for the next session.
        QCOMPARE(m_session->queue().size(), 2);
    }

    void videoPropertyDecidesDelayedVideoStart_data()
    {
        QTest::addColumn<QJsonObject>("properties");
        QTest::addColumn<QJsonValue>("withVideo");
        QTest::newRow("video") << QJsonObject{{QStringLiteral("video"), true}} << QJsonValue(true);
        QTest::newRow("audio") << QJsonObject{{QStringLiteral("video"), false}} << QJsonValue(false);
        QTest::newRow("no video key") << QJsonObject() << QJsonValue(QJsonValue::Null);
    }

    void videoPropertyDecidesDelayedVideoStart()
    {
        QFETCH(QJsonObject, properties);
        QFETCH(QJsonValue, withVideo);
        m_session->setVideoStartDelay(100);
        QVERIFY(!startOwnSession(properties).isEmpty());
        QCOMPARE(lastSent(QStringLiteral("create_session")).value(QStringLiteral("join_with_video")), withVideo);
        QTest::qWait(400);
        QCOMPARE(m_session->videoEnabled(), withVideo.toBool());
        // The provider starts once the camera back-end is free (after a camera scan under way).
        QTRY_COMPARE(m_session->self()->videoProvider()->enabled(), withVideo.toBool());
        m_session->leaveSession();
        QVERIFY(!m_session->videoEnabled());
        QVERIFY(!m_session->self()->videoProvider()->enabled());
    }

    void invitationFromAnotherUserThenReject()
    {
        QSignalSpy received(m_session, &SessionManager::invitationReceived);
        QSignalSpy changed(m_session, &SessionManager::sessionChanged);
        const QJsonObject invitation = invitationFrom(m_alice, QStringLiteral("alice"), QStringLiteral("s-1"), true);
        inject(QStringLiteral("session_invitation"), invitation);
        QCOMPARE(received.count(), 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(received.first().first().toJsonObject(), invitation);
        QCOMPARE(m_session->session(), invitation);
        QVERIFY(!m_session->activeSession());

        m_session->rejectInvitation(QStringLiteral("user_rejected"));
        QVERIFY(m_session->session().isEmpty());
        QCOMPARE(changed.count(), 1);
        QTRY_COMPARE(lastSent(QStringLiteral("reject_invitation")),
                     QJsonObject({{QStringLiteral("session_id"), QStringLiteral("s-1")},
                                  {QStringLiteral("reason"), QStringLiteral("user_rejected")}}));
    }

    // The invitee's whole life in a session: accept, a peer joins, pings and pongs over the
    // control sockets, the peer leaves and with it the session.
    void acceptedInvitationWithPeer()
    {
        QUdpSocket peer[3];
        for (QUdpSocket &socket : peer)
            QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
        m_session->setTickInterval(50);
        m_session->setVideoStartDelay(50);

        inject(QStringLiteral("session_invitation"),
               invitationFrom(m_alice, QStringLiteral("alice"), QStringLiteral("s-2"), false));
        QSignalSpy started(m_session, &SessionManager::sessionStarted);
        m_session->acceptInvitation(true);
        QVERIFY(m_session->binding());
        QTRY_VERIFY_WITH_TIMEOUT(m_session->activeSession(), 10000);
        QCOMPARE(started.count(), 1);
        QVERIFY(!m_session->binding());
        QCOMPARE(m_session->session().value(QStringLiteral("join_with_video")), QJsonValue(true));
        QTRY_COMPARE(lastSent(QStringLiteral("join_session")).value(QStringLiteral("session_id")).toString(),
                     QStringLiteral("s-2"));
        // Joined with video: the camera (none here) is turned on shortly after activation.
        QTRY_VERIFY(m_session->videoEnabled());

        QSignalSpy model(m_session, &SessionManager::participantsModelChanged);
        inject(QStringLiteral("participant_joined"),
               joinOf(m_alice, QStringLiteral("alice"), peer[0].localPort(), peer[1].localPort(), peer[2].localPort()));
        QCOMPARE(m_session->participants().size(), 1);
        QCOMPARE(model.count(), 1);
        Participant *alice = m_session->participants().first();
        QCOMPARE(alice->id(), m_alice);
        QVERIFY(alice->connected());

        // A second join for someone present changes nothing.
        inject(QStringLiteral("participant_joined"),
               joinOf(m_alice, QStringLiteral("alice"), peer[0].localPort(), peer[1].localPort(), peer[2].localPort()));
        QCOMPARE(m_session->participants().size(), 1);
        QCOMPARE(model.count(), 1);

        // The tick pings the peer's control port: 1500 bytes, type 1, our clock. The wait runs the
        // event loop: the tick is a timer of this thread.
        QTRY_VERIFY_WITH_TIMEOUT(peer[2].hasPendingDatagrams(), 3000);
        QByteArray ping(2000, '\0');
        QHostAddress from;
        quint16 fromPort = 0;
        ping.resize(int(peer[2].readDatagram(ping.data(), ping.size(), &from, &fromPort)));
        QCOMPARE(ping.size(), 1500);
        QCOMPARE(fromPort, quint16(m_ports[2]));
        QCOMPARE(qFromLittleEndian<quint32>(ping.constData()), 1u);
        const qint64 stamp = qFromLittleEndian<qint64>(ping.constData() + 8);
        QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - stamp) < 5000);
        QVERIFY(ping.mid(16) == QByteArray(1484, '\0'));

        // Our ping is answered with the same 16 bytes, typed pong.
        QByteArray ours(1500, '\0');
        qToLittleEndian<quint32>(1, ours.data());
        qToLittleEndian<quint32>(0xABCD, ours.data() + 4);
        qToLittleEndian<qint64>(123456789, ours.data() + 8);
        while (peer[2].hasPendingDatagrams())
            peer[2].readDatagram(nullptr, 0);
        peer[2].writeDatagram(ours, from, fromPort);
        QByteArray pong;
        QVERIFY(QTest::qWaitFor([&] {
            while (peer[2].hasPendingDatagrams()) {
                QByteArray datagram(1500, '\0');
                datagram.resize(int(peer[2].readDatagram(datagram.data(), datagram.size())));
                if (datagram.size() >= 16 && qFromLittleEndian<quint32>(datagram.constData()) == 2)
                    pong = datagram;
            }
            return !pong.isEmpty();
        }, 3000));
        QCOMPARE(pong.size(), 1500);
        QCOMPARE(qFromLittleEndian<quint32>(pong.constData() + 4), 0xABCDu);
        QCOMPARE(qFromLittleEndian<qint64>(pong.constData() + 8), qint64(123456789));

        // A pong of our own ping gives the round trip; a short datagram is dropped.
        peer[2].writeDatagram(QByteArray(10, '\1'), from, fromPort);
        QByteArray answer = ping;
        qToLittleEndian<quint32>(2, answer.data());
        qToLittleEndian<qint64>(QDateTime::currentMSecsSinceEpoch() - 40, answer.data() + 8);
        // What follows a new latency (the QML) runs with the session lock free for the audio thread.
        bool freeAtLatency = false;
        QObject context;
        connect(alice, &Participant::averageLatencyChanged, &context, [&] { freeAtLatency = sessionLockIsFree(); });
        peer[2].writeDatagram(answer, from, fromPort);
        QTRY_VERIFY(alice->networkLatency() > 0);
        QVERIFY(freeAtLatency);

        // A datagram from another port of the peer's address is not the peer's.
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress(QHostAddress::LocalHost), 0));
        qToLittleEndian<qint64>(QDateTime::currentMSecsSinceEpoch() - 50000, answer.data() + 8);
        const int latency = alice->networkLatency();
        stranger.writeDatagram(answer, from, fromPort);
        QTest::qWait(200);
        QCOMPARE(alice->networkLatency(), latency);

        // The peer leaves: its metrics, then the session is left.
        QSignalSpy ended(m_session, &SessionManager::sessionEnded);
        inject(QStringLiteral("participant_left"), QJsonObject{{QStringLiteral("user_id"), m_alice}});
        QVERIFY(!m_session->activeSession());
        QVERIFY(m_session->participants().isEmpty());
        QCOMPARE(ended.count(), 1);
        QVERIFY(!m_session->videoEnabled());
        QTRY_VERIFY(sentActions().contains(QStringLiteral("leave_session")));
        const QStringList actions = sentActions();
        QCOMPARE(actions.mid(actions.indexOf(QStringLiteral("join_session")) + 1),
                 QStringList({QStringLiteral("report_metrics"), QStringLiteral("leave_session")}));
        const QJsonObject metrics = lastSent(QStringLiteral("report_metrics"));
        QCOMPARE(metrics.value(QStringLiteral("session_id")).toString(), QStringLiteral("s-2"));
        QCOMPARE(metrics.value(QStringLiteral("user_to")).toString(), m_alice);
        QCOMPARE(metrics.value(QStringLiteral("version")).toString(), QStringLiteral("3.8.0"));
        QVERIFY(metrics.value(QStringLiteral("session_duration")).toString().startsWith(QStringLiteral("00:00:")));
        QVERIFY(metrics.value(QStringLiteral("audio_packets_sent")).isDouble());
        QVERIFY(metrics.value(QStringLiteral("audio_packets_received")).isDouble());
        QVERIFY(metrics.value(QStringLiteral("average_latency")).isDouble());
        QCOMPARE(lastSent(QStringLiteral("leave_session")).value(QStringLiteral("session_id")).toString(),
                 QStringLiteral("s-2"));
        QVERIFY(m_session->session().isEmpty());
    }

    void leavingReportsEveryParticipantAfterLeave()
    {
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const QString sessionId = startOwnSession();
        QVERIFY(!sessionId.isEmpty());
        inject(QStringLiteral("participant_joined"), joinOf(m_alice, QStringLiteral("alice"), 1, 2, peer.localPort()));
        QVERIFY(!m_session->calling());
        inject(QStringLiteral("participant_joined"), joinOf(m_bob, QStringLiteral("Bob"), 3, 4, peer.localPort()));
        QCOMPARE(m_session->participants().size(), 2);
        m_service.clearFrames();

        m_session->leaveSession();
        QTRY_COMPARE(sent().size(), 3);
        const auto frames = sent();
        QCOMPARE(frames.at(0).first, QStringLiteral("leave_session"));
        QCOMPARE(frames.at(1).first, QStringLiteral("report_metrics"));
        QCOMPARE(frames.at(1).second.value(QStringLiteral("user_to")).toString(), m_alice);
        QCOMPARE(frames.at(2).first, QStringLiteral("report_metrics"));
        QCOMPARE(frames.at(2).second.value(QStringLiteral("user_to")).toString(), m_bob);
        QVERIFY(m_session->participants().isEmpty());
    }

    // The user's other device started a session: its echo reaches this client too, which has no
    // session of its own and must neither call (and ring) nor join.
    void echoOfAnotherDevicesSessionIsIgnored()
    {
        QSignalSpy calling(m_session, &SessionManager::callingChanged);
        QSignalSpy received(m_session, &SessionManager::invitationReceived);
        inject(QStringLiteral("session_invitation"), invitationFrom(m_me, QStringLiteral("Me"), QStringLiteral("s-other")));
        QTest::qWait(200);
        QVERIFY(!m_session->calling());
        QCOMPARE(calling.count(), 0);
        QCOMPARE(received.count(), 0);
        QVERIFY(!sentActions().contains(QStringLiteral("join_session")));
    }

    void invitationIgnoredWhileActive()
    {
        QVERIFY(!startOwnSession().isEmpty());
        const QJsonObject record = m_session->session();
        QSignalSpy received(m_session, &SessionManager::invitationReceived);
        QSignalSpy changed(m_session, &SessionManager::sessionChanged);
        inject(QStringLiteral("session_invitation"), invitationFrom(m_bob, QStringLiteral("Bob"), QStringLiteral("s-3")));
        QCOMPARE(received.count(), 0);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_session->session(), record);
    }

    // An invitation that arrives while this client still waits for its endpoints to create its
    // own session must not replace what "create_session" will send.
    void invitationWhileBindingKeepsOwnRecord()
    {
        QSignalSpy received(m_session, &SessionManager::invitationReceived);
        m_session->createSession(QStringLiteral("Mine"), QJsonObject{{QStringLiteral("video"), false}});
        QVERIFY(m_session->binding());
        m_session->eventReceived(QStringLiteral("session_invitation"),
                                 invitationFrom(m_bob, QStringLiteral("Bob"), QStringLiteral("s-4")));
        QCOMPARE(received.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!lastSent(QStringLiteral("create_session")).isEmpty(), 10000);
        const QJsonObject create = lastSent(QStringLiteral("create_session"));
        QCOMPARE(create.value(QStringLiteral("title")).toString(), QStringLiteral("Mine"));
        QCOMPARE(create.value(QStringLiteral("invites")).toArray(), QJsonArray({m_alice, m_bob}));
        QVERIFY(!create.contains(QStringLiteral("invited_by")));
        QTRY_VERIFY(m_session->calling());
    }

    void rejectionsShrinkInvitesThenLeave()
    {
        QVERIFY(!startOwnSession().isEmpty());
        QSignalSpy rejected(m_session, &SessionManager::invitationRejected);
        QList<QString> order;
        QObject context;
        connect(m_session, &SessionManager::sessionEnded, &context, [&] { order.append(QStringLiteral("ended")); });
        connect(m_session, &SessionManager::invitationRejected, &context, [&] { order.append(QStringLiteral("rejected")); });

        inject(QStringLiteral("session_invitation_rejected"), QJsonObject{{QStringLiteral("user_id"), m_alice}});
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(rejected.first().first().toString(), QStringLiteral("Alice couldn't accept your session invitation."));
        QVERIFY(m_session->activeSession());
        QCOMPARE(m_session->session().value(QStringLiteral("invites")).toArray(), QJsonArray({m_bob}));

        inject(QStringLiteral("session_invitation_rejected"), QJsonObject{{QStringLiteral("user_id"), m_bob}});
        QVERIFY(!m_session->activeSession());
        QCOMPARE(rejected.count(), 2);
        QCOMPARE(rejected.last().first().toString(), QStringLiteral("Bob couldn't accept your session invitation."));
        QCOMPARE(order, QList<QString>({QStringLiteral("rejected"), QStringLiteral("ended"), QStringLiteral("rejected")}));
        QTRY_VERIFY(sentActions().contains(QStringLiteral("leave_session")));
    }

    void rejectionEdgeCases()
    {
        QSignalSpy rejectedCall(m_session, &SessionManager::callRejected);
        QSignalSpy message(m_session, &SessionManager::invitationRejected);
        // Our own rejection (from another device) only closes the dialog.
        inject(QStringLiteral("session_invitation_rejected"), QJsonObject{{QStringLiteral("user_id"), m_me}});
        QCOMPARE(rejectedCall.count(), 1);
        QCOMPARE(message.count(), 0);
        // Someone who is not a contact: no message.
        inject(QStringLiteral("session_invitation_rejected"), QJsonObject{{QStringLiteral("user_id"), QStringLiteral("stranger")}});
        QCOMPARE(message.count(), 0);
    }

    void cancellation_data()
    {
        QTest::addColumn<QString>("cancelled");
        QTest::addColumn<int>("expected");
        QTest::newRow("this session") << "s-5" << 1;
        QTest::newRow("another session") << "s-6" << 0;
    }

    void cancellation()
    {
        QFETCH(QString, cancelled);
        QFETCH(int, expected);
        inject(QStringLiteral("session_invitation"), invitationFrom(m_alice, QStringLiteral("alice"), QStringLiteral("s-5")));
        QSignalSpy spy(m_session, &SessionManager::sessionCancelled);
        inject(QStringLiteral("session_cancelled"), QJsonObject{{QStringLiteral("session_id"), cancelled}});
        QCOMPARE(spy.count(), expected);
        // The invitation stays until answered.
        QCOMPARE(m_session->session().value(QStringLiteral("session_id")).toString(), QStringLiteral("s-5"));
        m_session->rejectInvitation(QStringLiteral("user_rejected"));
    }

    void callingTimeOutLeaves()
    {
        m_session->setCallingTimeout(300);
        const QString sessionId = startOwnSession();
        QVERIFY(!sessionId.isEmpty());
        QSignalSpy calling(m_session, &SessionManager::callingChanged);
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->activeSession(), 5000);
        QCOMPARE(calling.count(), 1);
        QCOMPARE(calling.first().first().toBool(), false);
        QTRY_COMPARE(lastSent(QStringLiteral("leave_session")).value(QStringLiteral("session_id")).toString(), sessionId);
    }

    // Written false from outside (the service became unreachable): the session is stranded, and
    // the calling time-out then only ends the calling state.
    void strandedSessionSendsNothingOnTimeOut()
    {
        m_session->setCallingTimeout(300);
        QVERIFY(!startOwnSession().isEmpty());
        QSignalSpy ended(m_session, &SessionManager::sessionEnded);
        m_session->setActiveSession(false);
        QCOMPARE(ended.count(), 1);
        QVERIFY(m_session->calling());
        m_service.clearFrames();
        QTRY_VERIFY_WITH_TIMEOUT(!m_session->calling(), 5000);
        QTest::qWait(200);
        QVERIFY(!sentActions().contains(QStringLiteral("leave_session")));
        // Re-activating is idempotent in the other direction too.
        QSignalSpy active(m_session, &SessionManager::activeSessionChanged);
        m_session->setActiveSession(false);
        QCOMPARE(active.count(), 0);
    }

    void failedEndpointRequestStillActivates()
    {
        // The audio port is one that someone else holds: the endpoint request fails at once.
        QUdpSocket blocker;
        QVERIFY(blocker.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0, QAbstractSocket::DontShareAddress));
        SettingsManager *settings = m_controller->settingsManager();
        settings->setPortForwardAudio(QString::number(blocker.localPort()));
        QSignalSpy started(m_session, &SessionManager::sessionStarted);
        QSignalSpy active(m_session, &SessionManager::activeSessionChanged);
        m_session->createSession(QStringLiteral("Lonely"), QJsonObject{{QStringLiteral("video"), false}});
        QTRY_VERIFY_WITH_TIMEOUT(m_session->activeSession(), 15000);
        QCOMPARE(started.count(), 1);
        QCOMPARE(active.count(), 1);
        QTest::qWait(300);
        QVERIFY(sentActions().isEmpty());
        settings->setPortForwardAudio(QString::number(m_ports[0]));
        m_service.clearFrames();
        m_session->leaveSession();
        QTRY_COMPARE(lastSent(QStringLiteral("leave_session")).value(QStringLiteral("session_id")), QJsonValue(QJsonValue::Null));
    }

    void inviteContactToSession()
    {
        const QString sessionId = startOwnSession(QJsonObject{{QStringLiteral("video"), true}});
        QVERIFY(!sessionId.isEmpty());
        m_session->inviteContactToSession(m_bobContact);
        QTRY_VERIFY(!lastSent(QStringLiteral("invite_to_session")).isEmpty());
        const QJsonObject invite = lastSent(QStringLiteral("invite_to_session"));
        QCOMPARE(invite.value(QStringLiteral("session_id")).toString(), sessionId);
        QCOMPARE(invite.value(QStringLiteral("user_id")).toString(), m_bob);
        QCOMPARE(invite.value(QStringLiteral("join_with_video")), QJsonValue(true));
        QCOMPARE(invite.value(QStringLiteral("properties")).toObject().value(QStringLiteral("version")).toString(),
                 QStringLiteral("3.8.0"));
        QCOMPARE(m_session->session().value(QStringLiteral("invites")).toArray(), QJsonArray({m_alice, m_bob}));
    }

    // Whoever listens to the session's signals may take time or touch the audio side: the
    // session lock is no longer held when they run, so the audio thread never waits on them.
    void signalsGoOutWithTheLockReleased_data()
    {
        QTest::addColumn<bool>("userLeaves");
        QTest::newRow("the last participant leaves") << false;
        QTest::newRow("the user leaves") << true;
    }

    void signalsGoOutWithTheLockReleased()
    {
        QFETCH(bool, userLeaves);
        bool freeAtEnd = false;
        bool freeAtChange = false;
        bool freeAtDisconnect = false;
        QVERIFY(!startOwnSession().isEmpty());
        inject(QStringLiteral("participant_joined"), joinOf(m_alice, QStringLiteral("alice"), 1, 2, 3));
        QCOMPARE(m_session->participants().size(), 1);
        Participant *alice = m_session->participants().first();
        QVERIFY(alice->connected());
        QObject context;
        connect(m_session, &SessionManager::sessionEnded, &context, [&] { freeAtEnd = sessionLockIsFree(); });
        connect(m_session, &SessionManager::participantsModelChanged, &context, [&] { freeAtChange = sessionLockIsFree(); });
        // The participant goes by deferred deletion once the event loop turns: what matters is
        // noted when its signal comes.
        int disconnected = 0;
        connect(alice, &Participant::connectedChanged, &context, [&, alice] {
            ++disconnected;
            freeAtDisconnect = !alice->connected() && sessionLockIsFree();
        });
        if (userLeaves)
            m_session->leaveSession();
        else
            inject(QStringLiteral("participant_left"), QJsonObject{{QStringLiteral("user_id"), m_alice}});
        QVERIFY(!m_session->activeSession());
        QVERIFY(freeAtEnd);
        QVERIFY(freeAtChange);
        QCOMPARE(disconnected, 1);
        QVERIFY(freeAtDisconnect);
    }

    // Grabbing screens and stopping a camera or a screen capture can take long: the session's start
    // and end do them with the lock released, so the audio callback never skips blocks for them.
    void sessionEndStopsVideoWithTheLockReleased()
    {
        // The session's start grabs the screens' thumbnails, also with the lock released.
        bool refreshed = false;
        bool freeAtRefresh = false;
        QObject refreshContext;
        connect(m_session->self()->videoProvider(), &VideoProvider::screensChanged, &refreshContext,
                [&] { refreshed = true; freeAtRefresh = sessionLockIsFree(); });
        QVERIFY(!startOwnSession().isEmpty());
        QVERIFY(refreshed);
        QVERIFY(freeAtRefresh);
        m_session->videoStart();
        QTRY_VERIFY(m_session->self()->videoProvider()->enabled());
        bool freeAtStop = false;
        QObject context;
        connect(m_session->self()->videoProvider(), &VideoProvider::enabledChanged, &context,
                [&] { freeAtStop = sessionLockIsFree(); });
        m_session->leaveSession();
        QVERIFY(!m_session->self()->videoProvider()->enabled());
        QVERIFY(!m_session->videoEnabled());
        QVERIFY(freeAtStop);
    }

    // A shared screen is not the camera: it starts and stops whatever the camera permission says,
    // and a change of camera leaves it running.
    void screenShareNeedsNoCameraPermission()
    {
        CameraManager *cameras = m_controller->cameraManager();
        cameras->setIsCameraUsageAllowed(false);
        m_session->setVideoSource(VideoProvider::Screen);
        m_session->videoStart();
        const bool askedForCamera = cameras->isCameraUsageAllowed();
        QVERIFY(m_session->videoEnabled());
        QSignalSpy video(m_session, &SessionManager::videoEnabledChanged);
        m_session->setCamera(QStringLiteral("Another"));
        QCOMPARE(video.count(), 0);
        m_session->videoStop();
        QVERIFY(!m_session->videoEnabled());
        QVERIFY(!m_session->self()->videoProvider()->enabled());
        m_session->setVideoSource(VideoProvider::Camera);
        cameras->setIsCameraUsageAllowed(true);
        QVERIFY(!askedForCamera);
    }

    void setCameraRestartsRunningVideo()
    {
        QSignalSpy camera(m_session, &SessionManager::cameraChanged);
        QSignalSpy video(m_session, &SessionManager::videoEnabledChanged);
        m_session->setCamera(QStringLiteral("No Such Camera"));
        QCOMPARE(camera.count(), 1);
        QCOMPARE(video.count(), 0);
        QCOMPARE(m_session->camera(), QStringLiteral("No Such Camera"));

        m_session->videoStart();
        QVERIFY(m_session->videoEnabled());
        video.clear();
        m_session->setCamera(QStringLiteral("Another"));
        QVERIFY(m_session->videoEnabled());
        QVERIFY(video.count() >= 2);
        m_session->videoStop();
        QVERIFY(!m_session->videoEnabled());

        QSignalSpy source(m_session, &SessionManager::videoSourceChanged);
        m_session->setVideoSource(1);
        QCOMPARE(m_session->videoSource(), 1);
        QCOMPARE(source.count(), 1);
    }

    // Runs last: signs out and in again.
    // The channel comes back during a session: the client joins the session again, and the
    // service's answer decides whether it goes on.
    void channelBackDuringSessionJoinsAgain_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("channel dropped, the service holds the session") << false;
        QTest::newRow("service killed and started again, the session lost") << true;
    }

    void channelBackDuringSessionJoinsAgain()
    {
        QFETCH(bool, restart);
        // Calling all along: its time-out would end the session, and the polls that reopen the
        // channel outside a session would then hide a channel that stayed down during it.
        m_session->setCallingTimeout(300000);
        const QString sessionId = startOwnSession();
        QVERIFY(!sessionId.isEmpty());
        QTRY_COMPARE(lastSent(QStringLiteral("join_session")).value(QStringLiteral("session_id")).toString(), sessionId);
        m_service.clearFrames();
        QSignalSpy answered(m_session, &SessionManager::callAnswered);
        QSignalSpy ended(m_session, &SessionManager::sessionEnded);
        NetworkManager *network = m_controller->networkManager();
        if (restart) {
            m_service.kill();
            // Down until the client has found the service gone.
            QTRY_VERIFY_WITH_TIMEOUT(!network->isConnected(), 10000);
            QVERIFY(m_service.startAgain());
        } else {
            QCOMPARE(m_service.dropChannels(m_me), 1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(channelOpen(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(lastSent(QStringLiteral("join_session")).value(QStringLiteral("session_id")).toString(),
                                  sessionId, 10000);
        if (restart) {
            // The service no longer knows the session: it is over here too.
            QTRY_VERIFY_WITH_TIMEOUT(!m_session->activeSession(), 10000);
            QCOMPARE(ended.count(), 1);
            QTRY_COMPARE(lastSent(QStringLiteral("leave_session")).value(QStringLiteral("session_id")).toString(), sessionId);
        } else {
            // The service still holds us: the session goes on, still calling.
            QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 10000);
            QVERIFY(m_session->activeSession());
            QVERIFY(m_session->calling());
            QCOMPARE(ended.count(), 0);
            // A cancellation that is not the answer to the rejoin changes nothing.
            inject(QStringLiteral("session_cancelled"), QJsonObject{{QStringLiteral("session_id"), sessionId}});
            QVERIFY(m_session->activeSession());
        }
    }

    void signOutWhileBindingActivatesNothing()
    {
        m_session->createSession(QStringLiteral("Gone"), QJsonObject{{QStringLiteral("video"), false}});
        QVERIFY(m_session->binding());
        QSignalSpy self(m_session, &SessionManager::selfChanged);
        QSignalSpy queue(m_session, &SessionManager::queueModelChanged);
        m_controller->userManager()->setUser(nullptr);
        QVERIFY(!m_session->self());
        QCOMPARE(self.count(), 1);
        QVERIFY(m_session->queue().isEmpty());
        QCOMPARE(queue.count(), 1);
        QTest::qWait(500);
        QVERIFY(!m_session->activeSession());
        // Events for nobody are ignored.
        QSignalSpy received(m_session, &SessionManager::invitationReceived);
        m_session->eventReceived(QStringLiteral("session_invitation"),
                                 invitationFrom(m_alice, QStringLiteral("alice"), QStringLiteral("s-7")));
        QCOMPARE(received.count(), 0);

        signIn();
        QVERIFY(m_session->self());
        QCOMPARE(m_session->self()->id(), m_me);
    }
};

QTEST_MAIN(TestSessionManager)
#include "tst_sessionmanager.moc"
