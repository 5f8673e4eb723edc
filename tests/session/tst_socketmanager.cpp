/*
 * Exercises SocketManager's request cycle: bind an audio, a video and a control socket, ask a STUN
 * server for their public endpoints, and report through the binded signal whether that worked.
 * Apart from the idle error check, a test first writes three free ports into the settings with
 * freePorts(), then points a SocketManager at a server, calls request() and watches binded with a
 * signal spy. The ports have to be in the settings before request(), because that is when they are
 * taken up. Results are read from the accessors and from the part of the shared log written since
 * init().
 */
#include "CoturnServer.h"
#include "Logger.h"
#include "ScriptedStunServer.h"
#include "SettingsManager.h"
#include "SocketManager.h"
#include "stun/StunMessage.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <array>


// Endpoint discovery by STUN on loopback: a real binding against coturn, and the replies coturn
// never sends (foreign transaction IDs, error responses, lying length fields, a missing reply)
// from a scripted server in this test. Automatic port forwarding stays off here, because with it
// on the request would start with UPnP discovery multicast, which only runs inside a namespace of
// its own (tst_upnp).
class tst_SocketManager : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each row of a data-driven one,
    // so every row starts with its own log mark.
    void init();
    void coturnBindingGivesThreeEndpoints();
    void newRequestReplacesTheSockets();
    void socketThatCannotBindFailsTheRequest();
    void scriptedReplies_data();
    void scriptedReplies();
    void missingReplyFailsAfterTenSeconds();
    void socketErrorWhileIdleChangesNothing();
    void failureHandlerMayCloseTheSockets_data();
    void failureHandlerMayCloseTheSockets();
    void portEditsReachOnlyTheNextRequest_data();
    void portEditsReachOnlyTheNextRequest();

private:
    // Returns the audio, video and control ports in that order, already stored in the settings.
    // The list is empty if a probe could not bind, so callers check for a size of 3 before they
    // index it.
    QStringList freePorts();
    QString newLog() const { return Logger::instance()->console().mid(m_logStart); }
    // Length of the logger's console text when the current test or row began. The logger is one
    // instance for the whole process, so without this offset the exact line counts would include
    // lines from earlier tests.
    int m_logStart = 0;
};

namespace {
QByteArray xorMappedAddress(const char *address, int port)
{
    return ScriptedStunServer::xorMappedAddress(address, port);
}
// extraLength is added to the length field only for the row that lies about its size; the default
// of 0 leaves the field true.
QByteArray reply(const QByteArray &request, quint16 type, const QByteArray &attributes, int extraLength = 0)
{
    return ScriptedStunServer::reply(request, type, attributes, extraLength);
}
} // namespace

void tst_SocketManager::init()
{
    m_logStart = Logger::instance()->console().size();
    SettingsManager settings;
    settings.setPortForwardAuto(false);
}

QStringList tst_SocketManager::freePorts()
{
    // All three probes stay bound until the function returns, so the system cannot hand out the
    // same port twice. Their destructors then free the ports for the SocketManager to bind.
    QUdpSocket probes[3];
    QStringList ports;
    for (QUdpSocket &probe : probes) {
        // Port 0 lets the system choose a free port, which localPort() then reports.
        if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
            return QStringList();
        ports << QString::number(probe.localPort());
    }
    SettingsManager settings;
    settings.setPortForwardAudio(ports[0]);
    settings.setPortForwardVideo(ports[1]);
    settings.setPortForwardControl(ports[2]);
    return ports;
}

void tst_SocketManager::coturnBindingGivesThreeEndpoints()
{
    // The successful waits in these tests last at most 5000 ms, half of this time-out, so a
    // request that merely ran out of time cannot be taken for an answered one.
    QCOMPARE(SocketManager::kRequestTimeout, 10000);
    CoturnServer stun;
    QVERIFY2(stun.start(), qPrintable(stun.log()));
    const QStringList ports = freePorts();
    QCOMPARE(ports.size(), 3);

    SocketManager sockets;
    sockets.setStunServer(stun.address(), stun.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    QVERIFY(sockets.requesting());
    // wait() counts only emissions that arrive while it runs. It fits here because the replies are
    // handled in the event loop that wait() itself turns.
    QVERIFY(binded.wait(5000));
    QCOMPARE(binded.count(), 1);
    QCOMPARE(binded.first().first().toBool(), true);
    QVERIFY(!sockets.requesting());

    QCOMPARE(sockets.localAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(sockets.publicAddress(), QStringLiteral("127.0.0.1"));
    const QList<int> configured{ports[0].toInt(), ports[1].toInt(), ports[2].toInt()};
    QCOMPARE((QList<int>{sockets.localAudioPort(), sockets.localVideoPort(), sockets.localControlPort()}),
             configured);
    // On loopback nothing translates the ports, so mapped and configured ports are equal here.
    // scriptedReplies() tells them apart by reporting port 61000.
    QCOMPARE((QList<int>{sockets.publicAudioPort(), sockets.publicVideoPort(), sockets.publicControlPort()}),
             configured);
    // Each socket is bound where its endpoint says.
    QCOMPARE(int(sockets.audioSocket()->localPort()), configured[0]);
    QCOMPARE(int(sockets.videoSocket()->localPort()), configured[1]);
    QCOMPARE(int(sockets.controlSocket()->localPort()), configured[2]);
    QCOMPARE(sockets.controlSocket()->state(), QAbstractSocket::BoundState);

    const QString log = newLog();
    QVERIFY2(log.contains(QStringLiteral("SocketManager - Requesting STUN")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("SocketManager - Requesting UPNP")));
    QVERIFY(log.contains(QStringLiteral("SocketManager - Contacting 127.0.0.1:%1").arg(stun.port())));
    // One line per socket. A count of 3 also shows that no socket had to ask or was answered
    // twice.
    QCOMPARE(log.count(QStringLiteral("SocketManager - fetching response from STUN server")), 3);
    QCOMPARE(log.count(QStringLiteral("SocketManager - received a binding response")), 3);
    QCOMPARE(log.count(QStringLiteral("SocketManager - getting mapped address...")), 3);
    QCOMPARE(log.count(QStringLiteral("SocketManager - mapped to: 127.0.0.1:")), 3);
    const char *names[3] = {"audio", "video", "control"};
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(log.contains(QStringLiteral("SocketManager - %1 socket * local - 127.0.0.1:%2 * public - 127.0.0.1:%2*")
                                  .arg(QLatin1String(names[i])).arg(configured[i])),
                 qPrintable(log));
    }
    QVERIFY(!log.contains(QStringLiteral("Request failed")));

    sockets.close();
    QVERIFY(!sockets.audioSocket());
    QVERIFY(!sockets.videoSocket());
    QVERIFY(!sockets.controlSocket());
    QCOMPARE(sockets.publicAddress(), QStringLiteral("127.0.0.1")); // endpoints stay
}

void tst_SocketManager::newRequestReplacesTheSockets()
{
    CoturnServer stun;
    QVERIFY2(stun.start(), qPrintable(stun.log()));
    QCOMPARE(freePorts().size(), 3);
    SocketManager sockets;
    sockets.setStunServer(stun.address(), stun.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    QVERIFY(binded.wait(5000));
    // QPointer turns null when its socket is deleted, so the old sockets can be examined after the
    // second request without a dangling pointer.
    const std::array<QPointer<QUdpSocket>, 3> first{sockets.audioSocket(), sockets.videoSocket(),
                                                    sockets.controlSocket()};

    // The old sockets let go of their ports the moment the new request starts, before the new
    // sockets bind them, not only once deferred deletion gets round to them.
    sockets.request();
    for (const QPointer<QUdpSocket> &old : first) {
        QVERIFY(old); // its deletion is still pending
        // Checked before the event loop runs again: the state and the descriptor of -1 show that
        // the system socket is closed although the object still exists.
        QCOMPARE(old->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(old->socketDescriptor(), qintptr(-1));
    }
    // The old object is still alive, so a new socket cannot have been given the same address and
    // the comparison is meaningful.
    QVERIFY(sockets.audioSocket() != first[0].data());

    // The same ports again.
    QVERIFY(binded.wait(5000));
    QCOMPARE(binded.count(), 2);
    QCOMPARE(binded.last().first().toBool(), true);
    QTRY_VERIFY(first[0].isNull()); // released by deferred deletion
}

void tst_SocketManager::socketThatCannotBindFailsTheRequest()
{
    CoturnServer stun;
    QVERIFY2(stun.start(), qPrintable(stun.log()));
    const QStringList ports = freePorts();
    QCOMPARE(ports.size(), 3);
    // Someone else holds the video port exclusively.
    QUdpSocket squatter;
    // DontShareAddress makes a second bind to this port fail. The squatter can take it only now,
    // after the probes in freePorts() have released it.
    QVERIFY(squatter.bind(QHostAddress::LocalHost, quint16(ports[1].toInt()), QUdpSocket::DontShareAddress));

    SocketManager sockets;
    sockets.setStunServer(stun.address(), stun.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    // Polls the count instead of calling wait(), since a bind failure may be signalled from within
    // request(), and wait() would miss an emission that came before it.
    QTRY_COMPARE_WITH_TIMEOUT(binded.count(), 1, 5000);
    QCOMPARE(binded.first().first().toBool(), false);
    QVERIFY(!sockets.requesting());
    QVERIFY(newLog().contains(QStringLiteral("SocketManager - Request failed")));
    // The other replies that come in afterwards do not turn it into a success.
    QTest::qWait(300);
    QCOMPARE(binded.count(), 1);
}

void tst_SocketManager::scriptedReplies_data()
{
    // script picks the case in the server's switch, and publicAddress and logged are what the
    // client must end up with. Every row expects the request to succeed, including those with an
    // odd reply; 6 is handled by the default case.
    QTest::addColumn<int>("script");
    QTest::addColumn<QString>("publicAddress");
    QTest::addColumn<QString>("logged");
    QTest::newRow("foreign transaction ID first") << 0 << "198.51.100.7" << "received a binding response";
    QTest::newRow("wrong cookie first") << 1 << "198.51.100.7" << "received a binding response";
    QTest::newRow("error response with a mapped address") << 2 << "198.51.100.7" << "received a binding error";
    QTest::newRow("length field claims more than arrived") << 3 << "198.51.100.7" << "received a binding response";
    // The request still succeeds without a mapped address: the public address stays empty and no
    // "mapped to" line is logged.
    QTest::newRow("no mapped address") << 4 << "" << "received a binding response";
    QTest::newRow("binding request type") << 5 << "198.51.100.7" << "received a binding request";
    QTest::newRow("short datagram first") << 6 << "198.51.100.7" << "received a binding response";
}

void tst_SocketManager::scriptedReplies()
{
    QFETCH(int, script);
    QFETCH(QString, publicAddress);
    QFETCH(QString, logged);

    ScriptedStunServer server([script](const QByteArray &request, int) {
        const QByteArray mapped = xorMappedAddress("198.51.100.7", 61000);
        const QByteArray good = reply(request, STUN_BINDING_RESPONSE, mapped);
        switch (script) {
        case 0: {
            QByteArray foreign = reply(request, STUN_BINDING_RESPONSE, xorMappedAddress("203.0.113.9", 1));
            // A STUN header has 20 bytes and its transaction ID fills bytes 8 to 19. XOR with a
            // non-zero value always changes the last one, so the ID can never match the request by
            // chance.
            foreign[19] = char(foreign[19] ^ 0x5a);
            return QList<QByteArray>{foreign, good};
        }
        case 1: {
            QByteArray cookie = reply(request, STUN_BINDING_RESPONSE, xorMappedAddress("203.0.113.9", 1));
            // Bytes 4 to 7 hold the STUN magic cookie, which begins with 0x21, so a zero here
            // always spoils it.
            cookie[4] = 0;
            return QList<QByteArray>{cookie, good};
        }
        case 2:
            return QList<QByteArray>{reply(request, STUN_BINDING_ERROR_RESPONSE, mapped)};
        case 3:
            // The length field claims 400 bytes more than are sent; the address that did arrive
            // must still be read.
            return QList<QByteArray>{reply(request, STUN_BINDING_RESPONSE, mapped, 400)};
        case 4:
            // A well-formed attribute of type 0x8022 with length 4 and the value "test", so the
            // reply parses but names no address.
            return QList<QByteArray>{reply(request, STUN_BINDING_RESPONSE, QByteArray::fromHex("80220004") + "test")};
        case 5:
            return QList<QByteArray>{reply(request, STUN_BINDING_REQUEST, mapped)};
        default:
            // 19 bytes is one short of the STUN header, so the first datagram cannot even be read
            // as a header.
            return QList<QByteArray>{good.left(19), good};
        }
    });
    const QStringList ports = freePorts();
    QCOMPARE(ports.size(), 3);

    SocketManager sockets;
    sockets.setStunServer(QStringLiteral("127.0.0.1"), server.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    QVERIFY(binded.wait(5000));
    QCOMPARE(binded.count(), 1);
    QCOMPARE(binded.first().first().toBool(), true);
    // One request per socket: a bad first datagram is skipped while waiting for the good one and
    // does not cause a new request.
    QCOMPARE(server.requests(), 3);
    QCOMPARE(sockets.publicAddress(), publicAddress);
    // Manual forwarding: peers are given the configured ports.
    QCOMPARE(sockets.publicVideoPort(), ports[1].toInt());
    QCOMPARE(sockets.localVideoPort(), ports[1].toInt());
    const QString log = newLog();
    // Rows 0, 1 and 6 send two datagrams per socket, six in all, yet only three are logged as
    // responses; the rejected ones leave no such line.
    QCOMPARE(log.count(QStringLiteral("SocketManager - ") + logged), 3);
    QCOMPARE(log.count(QStringLiteral("SocketManager - mapped to: 198.51.100.7:61000")),
             publicAddress.isEmpty() ? 0 : 3);
}

void tst_SocketManager::missingReplyFailsAfterTenSeconds()
{
    // The third socket's reply never comes.
    ScriptedStunServer server([](const QByteArray &request, int number) {
        // Requests are numbered from 0, so numbers 0 and 1 are answered and number 2 gets an empty
        // list, which sends nothing.
        if (number >= 2)
            return QList<QByteArray>();
        return QList<QByteArray>{reply(request, STUN_BINDING_RESPONSE, xorMappedAddress("198.51.100.7", 61000))};
    });
    QCOMPARE(freePorts().size(), 3);
    SocketManager sockets;
    sockets.setStunServer(QStringLiteral("127.0.0.1"), server.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    QElapsedTimer clock;
    clock.start();
    sockets.request();
    QVERIFY(binded.wait(SocketManager::kRequestTimeout + 3000));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(binded.count(), 1);
    QCOMPARE(binded.first().first().toBool(), false);
    // Allows the timer to fire up to 50 ms early: 9950 ms passes, while a failure reported much
    // sooner does not.
    QVERIFY2(elapsed >= SocketManager::kRequestTimeout - 50, qPrintable(QString::number(elapsed)));
    // Still three after the whole time-out, so the unanswered socket did not repeat its request.
    QCOMPARE(server.requests(), 3);
    const QString log = newLog();
    QCOMPARE(log.count(QStringLiteral("SocketManager - Request failed")), 1);
    QCOMPARE(log.count(QStringLiteral("SocketManager - received a binding response")), 2);
    QVERIFY(!sockets.requesting());
}

void tst_SocketManager::socketErrorWhileIdleChangesNothing()
{
    SocketManager sockets;
    QSignalSpy binded(&sockets, &SocketManager::binded);
    // Called directly with no request under way. An error may only end a request that is pending,
    // so neither the signal nor the failure line may appear.
    sockets.socketError(QAbstractSocket::NetworkError);
    QCOMPARE(binded.count(), 0);
    QVERIFY(!newLog().contains(QStringLiteral("Request failed")));
}

void tst_SocketManager::failureHandlerMayCloseTheSockets_data()
{
    QTest::addColumn<QString>("host");
    // Addresses the IPv4-only STUN socket cannot reach at all: the error comes straight from
    // connecting, inside request().
    QTest::newRow("IPv6 literal") << "::1";
    QTest::newRow("blank host name") << "";
}

void tst_SocketManager::failureHandlerMayCloseTheSockets()
{
    QFETCH(QString, host);
    QCOMPARE(freePorts().size(), 3);
    SocketManager sockets;
    sockets.setStunServer(host.isEmpty() ? QStringLiteral(" ") : host, 3478);
    QSignalSpy binded(&sockets, &SocketManager::binded);
    // What a session does when its request fails: give the sockets up at once.
    connect(&sockets, &SocketManager::binded, &sockets, [&sockets](bool ok) {
        // The lambda runs inside the emission, possibly with request() still on the stack, so
        // SocketManager has to cope with its sockets vanishing before the emit returns. The spy
        // was connected first and has recorded the signal by then.
        if (!ok)
            sockets.close();
    });
    sockets.request();
    // Straight away, not by the time-out.
    QTRY_COMPARE_WITH_TIMEOUT(binded.count(), 1, 3000);
    QCOMPARE(binded.first().first().toBool(), false);
    QVERIFY(!sockets.audioSocket());
    QTest::qWait(50);
    // Neither closing the sockets nor an event delivered late may report the same failure a second
    // time.
    QCOMPARE(binded.count(), 1);
}

// Runs the tests on a QCoreApplication, so no display is needed. The two functions defined further
// down are already declared in the class, which is all the generated code included below relies
// on.
QTEST_GUILESS_MAIN(tst_SocketManager)
#include "tst_socketmanager.moc"

void tst_SocketManager::portEditsReachOnlyTheNextRequest_data()
{
    QTest::addColumn<QString>("text");
    // accepted tells whether the second request uses the edited port; if not, it keeps the video
    // port set before.
    QTest::addColumn<bool>("accepted");
    // "free" stands for a port nobody uses, found when the row runs.
    QTest::newRow("another free port") << QStringLiteral("free") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("zero") << QStringLiteral("0") << false;
    QTest::newRow("above the range") << QStringLiteral("70000") << false;
    QTest::newRow("letters") << QStringLiteral("abc") << false;
    // A valid number in itself, but refused because two sockets would then share one port.
    QTest::newRow("the audio port again") << QStringLiteral("audio") << false;
}

void tst_SocketManager::portEditsReachOnlyTheNextRequest()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    CoturnServer stun;
    QVERIFY2(stun.start(), qPrintable(stun.log()));
    const QStringList ports = freePorts();
    QCOMPARE(ports.size(), 3);
    if (text == QLatin1String("free")) {
        // The probe lives only in this block, so its port is free again before the second request
        // binds it.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress(QHostAddress::LocalHost), 0));
        text = QString::number(probe.localPort());
    } else if (text == QLatin1String("audio")) {
        text = ports[0];
    }

    SocketManager sockets;
    sockets.setStunServer(stun.address(), stun.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    // The user edits the video port while the request waits for its replies.
    sockets.settings()->setPortForwardVideo(text);
    QVERIFY(binded.wait(5000));
    QCOMPARE(binded.last().first().toBool(), true);
    QCOMPARE(sockets.localVideoPort(), ports[1].toInt());
    // The accessor and the real socket are both checked, since a late edit could change the
    // reported port without moving the socket.
    QCOMPARE(int(sockets.videoSocket()->localPort()), ports[1].toInt());
    QCOMPARE(sockets.localAudioPort(), ports[0].toInt());

    sockets.request();
    QVERIFY(binded.wait(5000));
    QCOMPARE(binded.last().first().toBool(), true);
    // With a configured video port of 40002, the text "70000" leaves 40002 expected, while a free
    // port of 40007 is expected as 40007.
    const int expected = accepted ? text.toInt() : ports[1].toInt();
    QCOMPARE(sockets.localVideoPort(), expected);
    QCOMPARE(int(sockets.videoSocket()->localPort()), expected);
}
