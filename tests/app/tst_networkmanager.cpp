#include "Logger.h"
#include "NetworkManager.h"
#include "StandInService.h"
#include "User.h"
#include "platform/DeviceIdentifier.h"

#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// The signalling channel and the reachability watch against the stand-in service over real TLS
// (wss) on loopback: the frames the client puts on the channel, how it follows closes and drops,
// the service configuration it reads, and what hostile service replies and frames do to it.
class TestNetworkManager : public QObject
{
    Q_OBJECT

private:
    // One instance for the whole run, so its logs grow across tests; init() and cleanup() reset
    // the routes and the listening state.
    StandInService m_service;
    QString m_userId;
    QString m_token;
    // Created in init() and deleted in cleanup(). The QPointer turns null by itself when the
    // manager is deleted, so no stale pointer is left between tests.
    QPointer<NetworkManager> m_manager;

    // The logged client frames (text and parsed object) from index from on.
    struct Frame
    {
        QString text;
        QJsonObject object;
    };

    // Fetches the service's log anew on each call. Text that does not parse to a JSON object still
    // gets an entry, with an empty object, so positions in the result keep matching the log. An
    // index at or past the end gives an empty list.
    QList<Frame> framesFrom(int from)
    {
        QList<Frame> result;
        const QJsonArray log = m_service.frames();
        for (int i = from; i < log.size(); ++i) {
            const QString text = log.at(i).toObject().value(QStringLiteral("text")).toString();
            result.append({text, QJsonDocument::fromJson(text.toUtf8()).object()});
        }
        return result;
    }

    // Waits for the first frame with the given action at or after index from.
    Frame waitForAction(const QString &action, int from, int timeoutMs = 10000)
    {
        // Polls until the deadline because the log lives in the service and sends no signal when
        // it grows.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            const QList<Frame> frames = framesFrom(from);
            for (const Frame &frame : frames) {
                if (frame.object.value(QStringLiteral("action")).toString() == action)
                    return frame;
            }
            // qWait() runs the event loop, which the manager needs in this thread to send and
            // receive; a plain sleep would stall the very traffic that is being waited for.
            QTest::qWait(50);
        }
        // A Frame with empty text is the sign of a timeout. Callers test text.isEmpty() for it, or
        // let a comparison with the expected text fail.
        return Frame();
    }

    // The number of frames logged so far is also the index of the next one, so a value taken
    // before an action serves as the from argument afterwards.
    int frameCount() { return m_service.frames().size(); }

    // Each call makes a separate object with the same id, name and token, so a test can hand
    // setUser() a new user without changing the account.
    User *makeUser()
    {
        auto *user = new User(m_manager);
        user->setId(m_userId);
        user->setName(QStringLiteral("Net Tester"));
        user->setToken(m_token);
        return user;
    }

    // Opens the channel and waits for its greeting to reach the service.
    bool openChannel()
    {
        // The index and the spy are both taken before open(), so that neither the greeting nor the
        // signal can slip by unnoticed.
        const int from = frameCount();
        QSignalSpy connected(m_manager.data(), &NetworkManager::connected);
        m_manager->open(m_userId, m_token);
        if (!connected.wait(10000))
            return false;
        // The connected signal tells of the client's side alone. Waiting until the service has
        // logged "hello" means that a frameCount() taken after this call lies past the greeting.
        return !waitForAction(QStringLiteral("hello"), from).text.isEmpty();
    }

    static QJsonObject rule(const QString &path, const QString &action, const QJsonObject &extra = QJsonObject())
    {
        QJsonObject r = extra;
        r.insert(QStringLiteral("path"), path);
        r.insert(QStringLiteral("action"), action);
        return r;
    }

    // Counts occurrences of the text in the whole console, lines of earlier tests included, so the
    // callers compare against a count taken beforehand.
    static int linesContaining(const QString &text)
    {
        return Logger::instance()->console().count(text);
    }

private slots:
    // Qt Test runs this once before the tests and runs none of them if it fails. The service has
    // to be up before the client is configured for it and before an account can be made.
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_service.configureClient();
        m_userId = m_service.createUser(QStringLiteral("Net Tester"), QStringLiteral("net@example.org"),
                                        QStringLiteral("secret"));
        QVERIFY(!m_userId.isEmpty());
        // The same token is given to open() and to the users from makeUser(), and is what the
        // frames are later compared with.
        m_token = m_service.tokenFor(m_userId);
        QVERIFY(!m_token.isEmpty());
    }

    // Qt Test calls this before each data row too, so no row inherits an open channel, a pending
    // timer or a route from the one before.
    void init()
    {
        m_service.clearRoutes();
        m_service.setListening(true);
        m_manager = new NetworkManager;
    }

    // Runs after a failed test as well. That matters for tests that stop the service from
    // listening: if one leaves early, listening is turned on again here.
    void cleanup()
    {
        // Printed before the manager is deleted, so the output ends with what led to the failure
        // and not with the teardown.
        if (QTest::currentTestFailed())
            qInfo("Log console:\n%s", qPrintable(Logger::instance()->console()));
        delete m_manager;
        m_service.clearRoutes();
        m_service.setListening(true);
    }

    void greetingEnvelope()
    {
        // Taken before openChannel(), because the greeting under test is sent while the channel
        // opens.
        const int from = frameCount();
        QVERIFY(openChannel());
        // The greeting is already logged when openChannel() returns true, so this finds it without
        // a further wait. The two-argument arg() below fills both markers in one pass, so a
        // percent sign within the identifier could not be mistaken for a marker.
        const Frame hello = waitForAction(QStringLiteral("hello"), from);
        // Compact JSON, keys in ascending order, no payload for an action without one.
        QCOMPARE(hello.text, QStringLiteral(R"({"action":"hello","device_identifier":"%1","token":"%2"})")
                                 .arg(m_manager->deviceIdentifier(), m_token));
        QVERIFY(m_manager->isConnected());
    }

    // One row for each shape of the envelope: three keys when the payload is empty, four when it
    // is not. The second payload holds a space and an inner object, which must come through
    // unchanged.
    void clientFrameEnvelope_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QJsonObject>("payload");
        QTest::newRow("empty payload left out") << "ping" << QJsonObject();
        QTest::newRow("nested payload") << "report_metrics"
                                        << QJsonObject{{QStringLiteral("session_id"), QStringLiteral("s 1")},
                                                       {QStringLiteral("nested"), QJsonObject{{QStringLiteral("a"), 1}}}};
    }

    void clientFrameEnvelope()
    {
        QFETCH(QString, action);
        QFETCH(QJsonObject, payload);
        QVERIFY(openChannel());
        // Counted after the greeting, so the search starts at the frame that dispatch() sends.
        const int from = frameCount();
        m_manager->dispatch(action, payload);
        const Frame frame = waitForAction(action, from);
        QVERIFY(!frame.text.isEmpty());
        // QJsonObject::keys() returns the keys sorted, so the expected list is sorted too.
        // "payload" belongs at index 2, between "device_identifier" and "token".
        QStringList keys{QStringLiteral("action"), QStringLiteral("device_identifier"), QStringLiteral("token")};
        if (!payload.isEmpty())
            keys.insert(2, QStringLiteral("payload"));
        QCOMPARE(frame.object.keys(), keys);
        QCOMPARE(frame.object.value(QStringLiteral("token")).toString(), m_token);
        QCOMPARE(frame.object.value(QStringLiteral("device_identifier")).toString(), m_manager->deviceIdentifier());
        if (!payload.isEmpty())
            QCOMPARE(frame.object.value(QStringLiteral("payload")).toObject(), payload);
        // Compact: the text is exactly the compact form of what it holds.
        QCOMPARE(frame.text, QString::fromUtf8(QJsonDocument(frame.object).toJson(QJsonDocument::Compact)));
    }

    // sendMessage() takes a ready object, so a caller can put envelope keys of its own in it. The
    // action passes through, which is how the frame is found again, while the token and the device
    // identifier must be replaced by the manager's own values.
    void envelopeKeysCannotBeForged()
    {
        QVERIFY(openChannel());
        const int from = frameCount();
        m_manager->sendMessage({{QStringLiteral("action"), QStringLiteral("forged")},
                                {QStringLiteral("token"), QStringLiteral("someone else's")},
                                {QStringLiteral("device_identifier"), QStringLiteral("other machine")}});
        const Frame frame = waitForAction(QStringLiteral("forged"), from);
        QCOMPARE(frame.object.value(QStringLiteral("token")).toString(), m_token);
        QCOMPARE(frame.object.value(QStringLiteral("device_identifier")).toString(), m_manager->deviceIdentifier());
    }

    void framesWhileClosedAreDropped()
    {
        const int from = frameCount();
        // No channel has been opened yet at this point, since init() has just made the manager.
        m_manager->dispatch(QStringLiteral("lost"), QJsonObject());
        QVERIFY(openChannel());
        // Frames on one channel arrive in the order they were sent, so once the marker is logged,
        // whatever went out before it on this channel is in the log too.
        m_manager->dispatch(QStringLiteral("marker"), QJsonObject());
        QVERIFY(!waitForAction(QStringLiteral("marker"), from).text.isEmpty());
        QVERIFY(waitForAction(QStringLiteral("lost"), from, 0).text.isEmpty());
    }

    // Close code 1000 is the normal closure of the WebSocket protocol and is taken as final,
    // unlike 1001 in closeGoingAwayReconnects().
    void closeNormalStaysClosed()
    {
        QVERIFY(openChannel());
        QVERIFY(m_manager->isConnected());
        const int from = frameCount();
        // The expected 1 is the channel this test opened; another number would mean that one from
        // an earlier test is still open or that this one is already gone.
        QCOMPARE(m_service.closeChannels(1000), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isConnected(), 10000);
        // Gives an unwanted reconnection time to happen. The frame count must then be unchanged,
        // so neither a greeting nor a farewell was sent, and the service must list no channel.
        QTest::qWait(1500);
        QCOMPARE(frameCount(), from);
        QCOMPARE(m_service.state().value(QStringLiteral("channels")).toArray().size(), 0);
    }

    void closeGoingAwayReconnects()
    {
        QVERIFY(openChannel());
        const int from = frameCount();
        // Close code 1001 means that the peer is going away, so the manager is expected to come
        // back without a call to open().
        QCOMPARE(m_service.closeChannels(1001), 1);
        const Frame frame = waitForAction(QStringLiteral("reconnect"), from);
        QVERIFY(!frame.text.isEmpty());
        // The first frame of the new connection is the "reconnect" greeting, not "hello".
        QCOMPARE(framesFrom(from).first().object.value(QStringLiteral("action")).toString(),
                 QStringLiteral("reconnect"));
        QVERIFY(m_manager->isConnected());
        QVERIFY(Logger::instance()->console().contains(QStringLiteral("NetworkManager - disconnected - 1001")));
        QVERIFY(Logger::instance()->console().contains(
            QStringLiteral("NetworkManager - Connected to server - Reconnecting")));
    }

    // Here the service drops the connection without giving a close code. The manager must treat
    // that as a loss and greet with "reconnect", as it does after 1001.
    void droppedConnectionReconnectsAtOnce()
    {
        QVERIFY(openChannel());
        const int from = frameCount();
        QCOMPARE(m_service.dropChannels(), 1);
        QVERIFY(!waitForAction(QStringLiteral("reconnect"), from).text.isEmpty());
    }

    void refusedReconnectionBacksOff()
    {
        QVERIFY(openChannel());
        // Listening stops while the channel is still open, so that even the first attempt after
        // the break is refused.
        m_service.setListening(false);
        // The timer is looked up by its object name. Renaming it in the manager makes this test
        // and lostChannelIsRetriedDuringASession() fail at the check that follows.
        QTimer *pause = m_manager->findChild<QTimer *>(QStringLiteral("reconnectTimer"));
        QVERIFY(pause);
        const QString error = QStringLiteral("NetworkManager - Socket error");
        // Earlier tests leave socket errors in the console as well, so attempts are counted as the
        // difference from this number.
        const int errorsBefore = linesContaining(error);
        const int from = frameCount();
        QCOMPARE(m_service.closeChannels(1001), 1);

        // The test keeps the clock: each pause the manager schedules is noted with the number of
        // refused attempts made so far, then cut short, so the next real attempt follows at once.
        struct Pause
        {
            int attempts;
            int ms;
        };
        QList<Pause> pauses;
        // Each pass waits for the timer to run, notes its pause, cuts it short and waits for the
        // next refusal. The first pass should note 1 attempt and wait for the count to reach 2,
        // the second should note 2, and so on up to the twelfth.
        while (pauses.size() < 12) {
            QVERIFY2(QTest::qWaitFor([&] { return pause->isActive(); }, 10000),
                     qPrintable(QStringLiteral("no pause after %1 pauses").arg(pauses.size())));
            // The interval has to be read before start(0), which overwrites it with 0.
            pauses.append({linesContaining(error) - errorsBefore, pause->interval()});
            pause->start(0);
            // Without this wait the next pass could see the timer still active from start(0) and
            // note a pause of 0 ms with the same attempt count.
            QVERIFY(QTest::qWaitFor([&] { return linesContaining(error) - errorsBefore > pauses.last().attempts; }, 10000));
        }
        // The first attempt after the break is made at once; only the retries wait.
        QCOMPARE(pauses.first().attempts, 1);
        // The lower bound rules out a retry without any pause, the upper one a first retry that
        // keeps the user waiting for more than a second.
        QVERIFY2(pauses.first().ms > 0 && pauses.first().ms <= 1000, qPrintable(QString::number(pauses.first().ms)));
        // Exactly one more refusal between neighbouring pauses shows that each pause leads to a
        // single attempt. Equal pauses are allowed, because they stop growing at the upper limit.
        for (int i = 1; i < pauses.size(); ++i) {
            QCOMPARE(pauses.at(i).attempts, pauses.at(i - 1).attempts + 1);
            QVERIFY(pauses.at(i).ms >= pauses.at(i - 1).ms);
        }
        // The pauses grow to about half a minute and no further.
        QVERIFY2(pauses.last().ms >= 20000 && pauses.last().ms <= 30000, qPrintable(QString::number(pauses.last().ms)));

        m_service.setListening(true);
        // Starts the next attempt now instead of after a pause of up to 30 s, which would outlast
        // the 15 s allowed below.
        pause->start(0);
        QVERIFY(!waitForAction(QStringLiteral("reconnect"), from, 15000).text.isEmpty());
        QVERIFY(m_manager->isConnected());
    }

    void dropThenRefusedWaitsForAccessTest()
    {
        // A user is set here, unlike in refusedReconnectionBacksOff(), because the channel is
        // meant to come back through the access test and not through the retry timer.
        m_manager->setUser(makeUser());
        QVERIFY(openChannel());
        m_service.setListening(false);
        const int from = frameCount();
        QCOMPARE(m_service.dropChannels(), 1);
        // The client has to notice the drop before listening resumes; otherwise the checks that
        // follow could pass on the old connection.
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isConnected(), 10000);
        m_service.setListening(true);
        // The next poll's successful access test reopens the channel; the greeting says
        // "reconnect" because the immediate attempt never connected.
        QVERIFY(!waitForAction(QStringLiteral("reconnect"), from, 15000).text.isEmpty());
        QVERIFY(m_manager->isConnected());
    }

    // The reachability test that reopens a lost channel pauses during a session; the channel
    // must come back all the same, by attempts of its own.
    void lostChannelIsRetriedDuringASession_data()
    {
        QTest::addColumn<bool>("activeAtTheDrop");
        QTest::newRow("session running when the channel drops") << true;
        QTest::newRow("session begins with the channel down") << false;
    }

    // Both rows lose the channel and have the immediate attempt refused; they differ in whether
    // the session starts before or after that. In each case the retry timer has to take over.
    void lostChannelIsRetriedDuringASession()
    {
        QFETCH(bool, activeAtTheDrop);
        m_manager->setUser(makeUser());
        QVERIFY(openChannel());
        if (activeAtTheDrop)
            m_manager->setActiveSession(true);
        m_service.setListening(false);
        const int from = frameCount();
        // Socket error 0 is QAbstractSocket::ConnectionRefusedError, so this counts refused
        // attempts and leaves out the errors of the drop itself.
        const int refusedBefore = linesContaining(QStringLiteral("NetworkManager - Socket error: 0"));
        QCOMPARE(m_service.dropChannels(), 1);
        // The immediate attempt is refused: from here on only the manager itself can reopen.
        QTRY_VERIFY_WITH_TIMEOUT(linesContaining(QStringLiteral("NetworkManager - Socket error: 0")) > refusedBefore, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isConnected(), 10000);
        // The session starts only after the refusal has been logged, so the manager must react to
        // the start of a session while its channel is already down.
        if (!activeAtTheDrop)
            m_manager->setActiveSession(true);
        QTimer *pause = m_manager->findChild<QTimer *>(QStringLiteral("reconnectTimer"));
        QVERIFY(pause);
        // Listening resumes only once a pause is running, so the reconnection has to come from a
        // later attempt and not from the immediate one.
        QTRY_VERIFY_WITH_TIMEOUT(pause->isActive(), 10000);
        m_service.setListening(true);
        QVERIFY(!waitForAction(QStringLiteral("reconnect"), from, 30000).text.isEmpty());
        QVERIFY(m_manager->isConnected());
        // A timer left running after the success would start another attempt on a channel that is
        // already open.
        QVERIFY(!pause->isActive());
    }

    // Each text must lead to one eventReceived signal. What cannot be read is reported as an empty
    // event name with an empty payload, not passed over in silence.
    void serviceFrames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QJsonObject>("payload");
        QTest::newRow("event") << R"({"event":"participant_left","payload":{"user_id":"u1"}})"
                               << "participant_left" << QJsonObject{{QStringLiteral("user_id"), QStringLiteral("u1")}};
        // An event name the client does not know is handed on as it stands, and the extra key "x"
        // has no effect.
        QTest::newRow("unknown event, extra keys") << R"({"event":"zz","payload":{},"x":[1]})" << "zz" << QJsonObject();
        QTest::newRow("not JSON") << "<html>" << "" << QJsonObject();
        QTest::newRow("array") << "[1,2]" << "" << QJsonObject();
        // Each field is judged by its type: the number 5 is no event name and becomes empty text,
        // and the array is no object and becomes an empty payload.
        QTest::newRow("wrong types") << R"({"event":5,"payload":[1]})" << "" << QJsonObject();
        QTest::newRow("missing payload") << R"({"event":"e"})" << "e" << QJsonObject();
        // The 5000 brackets are never closed, so this is no valid JSON at any depth; the row shows
        // that such nesting does no more harm than other unreadable text.
        QTest::newRow("deep nesting") << QString(5000, QLatin1Char('[')) << "" << QJsonObject();
        QTest::newRow("empty") << "" << "" << QJsonObject();
    }

    void serviceFrames()
    {
        QFETCH(QString, text);
        QFETCH(QString, event);
        QFETCH(QJsonObject, payload);
        QVERIFY(openChannel());
        // Set up before sendFrame(), because the signal can be emitted while that call is still
        // running.
        QSignalSpy received(m_manager.data(), &NetworkManager::eventReceived);
        QCOMPARE(m_service.sendFrame(text), 1);
        // The frame may arrive while the control call above still runs its own event loop.
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
        QCOMPARE(received.at(0).at(0).toString(), event);
        QCOMPARE(received.at(0).at(1).toJsonObject(), payload);
        // A frame that makes no sense is no reason to give up the channel.
        QVERIFY(m_manager->isConnected());
    }

    void oversizedFrameIsNotRead()
    {
        QVERIFY(openChannel());
        QSignalSpy received(m_manager.data(), &NetworkManager::eventReceived);
        const int from = frameCount();
        // The filler alone exceeds MaxFrameBytes by 1024, and the text around it makes the whole a
        // valid event, so its size is the one thing the client can object to.
        const QString huge = QStringLiteral(R"({"event":"x","payload":{"a":")")
            + QString(int(NetworkManager::MaxFrameBytes) + 1024, QLatin1Char('a')) + QStringLiteral(R"("}})");
        QCOMPARE(m_service.sendFrame(huge), 1);
        // The client refuses the frame and closes; the channel then comes back by itself.
        QVERIFY(!waitForAction(QStringLiteral("reconnect"), from, 15000).text.isEmpty());
        // Checked after the reconnection, when a signal for the refused frame would already have
        // been counted.
        QCOMPARE(received.count(), 0);
    }

    // The replaces column tells whether the reply takes the place of the table loaded before it.
    // An answer that arrives but cannot be read still does and leaves nothing in the table,
    // whereas a failed request leaves the old one as it was.
    void capabilityTable_data()
    {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<bool>("replaces");
        QTest::addColumn<QVariantMap>("expected");

        auto reply = [](const QString &body) {
            return rule(QStringLiteral("/client/capabilities"), QStringLiteral("reply"),
                        {{QStringLiteral("body"), body}});
        };
        // Worked through: 2 | 4 gives 6, a lone 2 stays 2, and an empty array gives 0. Version
        // 9.9.9 is not in the reply and gives 0 as well.
        QTest::newRow("OR of each array") << reply(R"({"3.8.0":[2,4],"3.7.0":[2],"3.6.0":[]})") << true
                                          << QVariantMap{{"3.8.0", 6}, {"3.7.0", 2}, {"3.6.0", 0}, {"9.9.9", 0}};
        // Text and an object in place of the array count as 0. Within the array only the whole
        // number 1 counts; 2.5, "4", {}, null and true are passed over.
        QTest::newRow("wrong types") << reply(R"({"3.8.0":"6","3.7.0":[2.5,"4",1,{},null,true],"3.6.0":{"a":4}})")
                                     << true << QVariantMap{{"3.8.0", 0}, {"3.7.0", 1}, {"3.6.0", 0}};
        // 1e300 and -1e300 fit no integer, so they are left out before the OR and 4 remains.
        QTest::newRow("huge numbers") << reply(R"({"3.8.0":[1e300,-1e300,4]})") << true << QVariantMap{{"3.8.0", 4}};
        QTest::newRow("not JSON") << reply(QStringLiteral("<html>oops</html>")) << true << QVariantMap{{"3.8.0", 0}};
        QTest::newRow("top-level array") << reply(QStringLiteral("[[2,4]]")) << true << QVariantMap{{"3.8.0", 0}};
        QTest::newRow("HTTP failure") << rule(QStringLiteral("/client/capabilities"), QStringLiteral("fail"),
                                              {{QStringLiteral("status"), 500}})
                                      << false << QVariantMap();
        // 64 KiB of spaces sent 160 times make 10 MiB. The client must treat that as a failed
        // request and keep its table.
        QTest::newRow("huge body") << rule(QStringLiteral("/client/capabilities"), QStringLiteral("reply"),
                                           {{QStringLiteral("body"), QString(1024 * 64, QLatin1Char(' '))},
                                            {QStringLiteral("repeat"), 160}})
                                   << false << QVariantMap();
    }

    void capabilityTable()
    {
        QFETCH(QJsonObject, route);
        QFETCH(bool, replaces);
        QFETCH(QVariantMap, expected);

        // A known table first, so a reply that replaces it can be told from one that does not.
        m_service.addRoute(rule(QStringLiteral("/client/capabilities"), QStringLiteral("reply"),
                                {{QStringLiteral("body"), QStringLiteral(R"({"known":[8,1]})")}}));
        m_manager->fetchStunServerAndClientCapabilities();
        // 8 | 1 gives 9. Since an unknown key gives 0, this value is proof that the first table
        // has been loaded.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->capabilities(QStringLiteral("known")), 9, 10000);

        m_service.clearRoutes();
        m_service.addRoute(route);
        // Forgets the request of the first fetch, so that the wait further down cannot be
        // satisfied by it.
        m_service.clearRequests();
        m_manager->fetchStunServerAndClientCapabilities();
        if (replaces) {
            // "known" falling to 0 is the sign that the new table is in place. The expected values
            // are compared after that, because a 0 among them would also match the old table.
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->capabilities(QStringLiteral("known")), 0, 10000);
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                QCOMPARE(m_manager->capabilities(it.key()), it.value().toInt());
        } else {
            // When the table must stay, there is no change to wait for. The test waits for the
            // request to reach the service and then one more second for the answer to be handled.
            QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(QStringLiteral("/client/capabilities")).isEmpty(), 10000);
            QTest::qWait(1000);
            QCOMPARE(m_manager->capabilities(QStringLiteral("known")), 9);
        }
    }

    // Host and port are judged separately, so a bad one does not spoil the other: a host that is
    // an array gives an empty host but keeps port 1. A port that is missing, text, fractional or
    // above 65535 becomes 0.
    void stunServer_data()
    {
        QTest::addColumn<QJsonObject>("route");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        auto reply = [](const QString &body) {
            return rule(QStringLiteral("/client/stun"), QStringLiteral("reply"), {{QStringLiteral("body"), body}});
        };
        QTest::newRow("host and port") << reply(R"({"host":"127.0.0.1","port":3478})") << "127.0.0.1" << 3478;
        QTest::newRow("no port") << reply(R"({"host":"stun.local"})") << "stun.local" << 0;
        QTest::newRow("port as text") << reply(R"({"host":"h","port":"3478"})") << "h" << 0;
        QTest::newRow("port out of range") << reply(R"({"host":"h","port":70000})") << "h" << 0;
        QTest::newRow("fractional port") << reply(R"({"host":"h","port":3478.5})") << "h" << 0;
        QTest::newRow("host not text") << reply(R"({"host":["h"],"port":1})") << "" << 1;
        QTest::newRow("not JSON") << reply(QStringLiteral("\xff\xfe garbage")) << "" << 0;
        // Here the expected values are those of the first reply, which a failed request must not
        // clear.
        QTest::newRow("HTTP failure keeps the last") << rule(QStringLiteral("/client/stun"), QStringLiteral("fail"),
                                                             {{QStringLiteral("status"), 503}})
                                                     << "known" << 1;
    }

    void stunServer()
    {
        QFETCH(QJsonObject, route);
        QFETCH(QString, host);
        QFETCH(int, port);

        m_service.addRoute(rule(QStringLiteral("/client/stun"), QStringLiteral("reply"),
                                {{QStringLiteral("body"), QStringLiteral(R"({"host":"known","port":1})")}}));
        m_manager->fetchStunServerAndClientCapabilities();
        // The second fetch starts only when the first answer has been taken in; otherwise a late
        // first answer could overwrite the second.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->stunServerHost(), QStringLiteral("known"), 10000);

        m_service.clearRoutes();
        m_service.addRoute(route);
        m_service.clearRequests();
        m_manager->fetchStunServerAndClientCapabilities();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(QStringLiteral("/client/stun")).isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->stunServerHost(), host, 10000);
        // In the row that keeps the last values the host matches before the failure has even
        // arrived. The extra wait lets a wrong change show up before host and port are compared
        // for good.
        QTest::qWait(300);
        QCOMPARE(m_manager->stunServerHost(), host);
        QCOMPARE(m_manager->stunServerPort(), port);
    }

    void reachabilityGoesFalseAndTrue()
    {
        m_manager->setUser(makeUser());
        QVERIFY(openChannel());
        // Set up after the channel is open, so the first signal counted is the loss caused below.
        QSignalSpy access(m_manager.data(), &NetworkManager::networkAccessChanged);

        // The access test asks for "/version", so a failing route there looks like a lost network
        // although the service still listens and the channel is intact.
        m_service.addRoute(rule(QStringLiteral("/version"), QStringLiteral("fail"), {{QStringLiteral("status"), 502}}));
        QTRY_COMPARE_WITH_TIMEOUT(access.count(), 1, 10000);
        QCOMPARE(access.at(0).at(0).toBool(), false);
        // The manager gives up the channel itself when access is lost; the service has not closed
        // it.
        QVERIFY(!m_manager->isConnected());
        // Further failures while the flag is clear report nothing.
        QTest::qWait(5500);
        QCOMPARE(access.count(), 1);

        const int from = frameCount();
        m_service.clearRoutes();
        QTRY_COMPARE_WITH_TIMEOUT(access.count(), 2, 10000);
        QCOMPARE(access.at(1).at(0).toBool(), true);
        // The channel is opened anew with a plain greeting.
        QVERIFY(!waitForAction(QStringLiteral("hello"), from).text.isEmpty());
        QVERIFY(m_manager->isConnected());
    }

    // Shows that the time limit of an access test is lifted during a session and applies again
    // afterwards, even to a test that was started before the session.
    void stalledAccessTestIsAbortedAgainAfterASession()
    {
        m_manager->setUser(makeUser());
        QVERIFY(openChannel());
        QSignalSpy access(m_manager.data(), &NetworkManager::networkAccessChanged);
        // A delay of 60 s outlasts all waits of this test, so a result can come from the manager's
        // own abort but not from the service.
        m_service.addRoute(rule(QStringLiteral("/version"), QStringLiteral("delay"), {{QStringLiteral("seconds"), 60}}));
        m_manager->setUser(makeUser()); // polls at once: the test starts and stalls
        m_manager->setActiveSession(true);
        // One second longer than the 5 s limit, so a limit still in force would have reported a
        // loss by now.
        QTest::qWait(6000);
        // While the session lasts the test is not bounded.
        QCOMPARE(access.count(), 0);
        m_manager->setActiveSession(false);
        // Once it is over, the test is aborted 5 s later and reports the loss.
        QTRY_COMPARE_WITH_TIMEOUT(access.count(), 1, 7000);
        QCOMPARE(access.at(0).at(0).toBool(), false);
    }

    // Two setUser() calls in a row ask for an access test while the first is held up for 3 s. The
    // configuration is fetched for both, giving four requests to each path, but "/version" is
    // asked once.
    void runningAccessTestIsNotRepeated()
    {
        m_service.addRoute(rule(QStringLiteral("/version"), QStringLiteral("delay"), {{QStringLiteral("seconds"), 3}}));
        m_service.clearRequests();
        m_manager->setUser(makeUser());
        m_manager->setUser(makeUser());
        QTRY_COMPARE_WITH_TIMEOUT(m_service.requestsTo(QStringLiteral("/client/capabilities")).size(), 4, 10000);
        QCOMPARE(m_service.requestsTo(QStringLiteral("/client/stun")).size(), 4);
        QCOMPARE(m_service.requestsTo(QStringLiteral("/version")).size(), 1);
    }

    void signedOutAccessTestOpensNothing()
    {
        QVERIFY(openChannel());
        m_manager->close();
        // The old channel must be gone first, or the last check could not tell a channel left open
        // from one opened again.
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isConnected(), 10000);
        const int from = frameCount();
        QSignalSpy access(m_manager.data(), &NetworkManager::networkAccessChanged);
        // Without a user the manager still tests access and reports the result; what it must not
        // do is open a channel.
        m_manager->setUser(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(access.count(), 1, 10000);
        QCOMPARE(access.at(0).at(0).toBool(), true);
        // Leaves time for an unwanted opening to become visible in isConnected().
        QTest::qWait(1000);
        QVERIFY(waitForAction(QStringLiteral("hello"), from, 0).text.isEmpty());
        QVERIFY(!m_manager->isConnected());
    }

    // The farewell has to be sent before the socket closes and still carries the identifier and
    // the token, with no payload key.
    void closeSaysByebye()
    {
        QVERIFY(openChannel());
        const int from = frameCount();
        m_manager->close();
        const Frame bye = waitForAction(QStringLiteral("byebye"), from);
        QCOMPARE(bye.text, QStringLiteral(R"({"action":"byebye","device_identifier":"%1","token":"%2"})")
                               .arg(m_manager->deviceIdentifier(), m_token));
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->isConnected(), 10000);
        // The service may learn of the closure a little later than the client, so its list of
        // channels is polled on its own.
        QTRY_COMPARE_WITH_TIMEOUT(m_service.state().value(QStringLiteral("channels")).toArray().size(), 0, 5000);
    }

    void deviceIdentifier_data()
    {
        QTest::addColumn<QByteArray>("machineId");
        QTest::addColumn<bool>("empty");
        QTest::newRow("none") << QByteArray() << true;
        QTest::newRow("white space") << QByteArray(" \n") << true;
        QTest::newRow("machine id") << QByteArray("0123456789abcdef0123456789abcdef\n") << false;
    }

    // White space around the machine id must not matter: the identifier with the trailing newline
    // equals the one without, and white space alone counts as no id. The raw id must not be
    // readable in the result, which is 64 characters long.
    void deviceIdentifier()
    {
        QFETCH(QByteArray, machineId);
        QFETCH(bool, empty);
        const QString id = DeviceIdentifier::fromMachineId(machineId);
        QCOMPARE(id.isEmpty(), empty);
        if (!empty) {
            QCOMPARE(id.size(), 64);
            QVERIFY(!id.contains(QString::fromLatin1(machineId.trimmed())));
            QCOMPARE(DeviceIdentifier::fromMachineId(machineId.trimmed()), id);
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestNetworkManager)
#include "tst_networkmanager.moc"
