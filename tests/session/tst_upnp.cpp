#include "CoturnServer.h"
#include "Logger.h"
#include "NetworkNamespace.h"
#include "ScriptedStunServer.h"
#include "SettingsManager.h"
#include "SocketManager.h"
#include "stun/StunMessage.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

// Endpoint discovery with automatic port forwarding: the UPnP mapping on a real gateway
// (miniupnpd) and the fall-back to STUN (coturn), all inside a network namespace that the test
// creates, so that the discovery multicast never leaves it. Inside: a veth pair whose "lan0" end
// (192.168.77.1) is the LAN and whose "wan0" end (11.22.33.44) is the gateway's external
// interface; the gateway's port mappings go into nftables chains made for it.
class tst_Upnp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void gatewayMapsAllThreePorts();
    void failedMappingFallsBackToStun();
    void mappedPortThatCannotBeBoundFailsTheRequest();
    void noGatewayFallsBackToStun();
    void stunPortsWithAutomaticForwarding_data();
    void stunPortsWithAutomaticForwarding();

private:
    bool startGateway(const QString &permissions);
    void stopGateway();
    QString ruleset() const;
    QString newLog() const { return Logger::instance()->console().mid(m_logStart); }

    NetworkNamespace m_namespace;
    QTemporaryDir m_dir;
    QProcess m_gateway;
    CoturnServer m_stun;
    int m_logStart = 0;
    bool m_ready = false;
};

namespace {
const char *const kLan = "192.168.77.1";
const char *const kWan = "11.22.33.44";
} // namespace

void tst_Upnp::initTestCase()
{
    QString why;
    if (!m_namespace.create(&why))
        QSKIP(qPrintable(why));
    const QList<QStringList> setup{
        {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "wan0"},
        {"ip", "addr", "add", QStringLiteral("%1/24").arg(kLan), "dev", "lan0"},
        {"ip", "addr", "add", QStringLiteral("%1/24").arg(kWan), "dev", "wan0"},
        {"ip", "link", "set", "lan0", "up"},
        {"ip", "link", "set", "wan0", "up"},
        {"ip", "route", "add", "default", "via", "11.22.33.1", "dev", "wan0"},
        // SSDP discovery goes out on the LAN side, where the gateway listens.
        {"ip", "route", "add", "239.255.255.250/32", "dev", "lan0"},
    };
    for (const QStringList &command : setup) {
        QString output;
        QVERIFY2(m_namespace.run(command, &output), qPrintable(command.join(' ') + ": " + output));
    }
    // The chains the gateway puts its mappings in.
    QFile rules(m_dir.filePath("gateway.nft"));
    QVERIFY(rules.open(QIODevice::WriteOnly));
    rules.write("table inet filter {\n"
                "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                "  chain miniupnpd { }\n"
                "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                "  chain prerouting_miniupnpd { }\n"
                "  chain postrouting_miniupnpd { }\n"
                "}\n");
    rules.close();
    QString output;
    if (!m_namespace.run({"nft", "-f", rules.fileName()}, &output))
        QSKIP(qPrintable("nftables cannot be set up in the namespace: " + output));

    QVERIFY(m_namespace.enter());
    QVERIFY2(m_stun.start(kLan, 3478, m_namespace.execPrefix()), qPrintable(m_stun.log()));
    m_ready = true;
}

void tst_Upnp::init()
{
    if (!m_ready)
        QSKIP("no namespace");
    m_logStart = Logger::instance()->console().size();
    SettingsManager settings;
    settings.setPortForwardAuto(true);
}

void tst_Upnp::cleanup()
{
    stopGateway();
}

void tst_Upnp::cleanupTestCase()
{
    m_stun.stop();
    stopGateway();
    m_namespace.leave();
}

bool tst_Upnp::startGateway(const QString &permissions)
{
    QFile config(m_dir.filePath("miniupnpd.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    config.write(QStringLiteral("ext_ifname=wan0\n"
                                "listening_ip=lan0\n"
                                "port=0\n"
                                "enable_natpmp=no\n"
                                "enable_upnp=yes\n"
                                "secure_mode=yes\n"
                                "system_uptime=yes\n"
                                "lease_file=%1\n"
                                "uuid=3e1a7f0c-1b2d-4c3e-8f9a-0123456789ab\n"
                                "%2\n"
                                "deny 0-65535 0.0.0.0/0 0-65535\n")
                     .arg(m_dir.filePath("upnp.leases"), permissions)
                     .toUtf8());
    config.close();
    // Each test starts from a gateway without mappings (they are permanent otherwise).
    for (const char *chain : {"prerouting_miniupnpd", "postrouting_miniupnpd", "miniupnpd"})
        m_namespace.run({"nft", "flush", "chain", "inet", "filter", chain});
    const QString log = m_dir.filePath("miniupnpd.log");
    QFile::remove(log);
    m_gateway.setProcessChannelMode(QProcess::MergedChannels);
    m_gateway.setStandardOutputFile(log);
    m_gateway.start("ip", m_namespace.execPrefix().mid(1)
                              + QStringList{"miniupnpd", "-d", "-f", config.fileName(), "-P",
                                            m_dir.filePath("miniupnpd.pid")});
    if (!m_gateway.waitForStarted(5000))
        return false;
    // Ready once its HTTP server listens.
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && m_gateway.state() == QProcess::Running) {
        QFile file(log);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("HTTP listening on port"))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void tst_Upnp::stopGateway()
{
    if (m_gateway.state() == QProcess::NotRunning)
        return;
    m_gateway.terminate();
    if (!m_gateway.waitForFinished(3000)) {
        m_gateway.kill();
        m_gateway.waitForFinished(3000);
    }
}

QString tst_Upnp::ruleset() const
{
    QString output;
    m_namespace.run({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}, &output);
    return output;
}

void tst_Upnp::gatewayMapsAllThreePorts()
{
    QVERIFY(startGateway(QStringLiteral("allow 1024-65535 192.168.77.0/24 1024-65535")));
    SocketManager sockets;
    sockets.setStunServer(kLan, 3478);
    QSignalSpy binded(&sockets, &SocketManager::binded);
    // The exchange runs off this thread: request() returns at once, and this thread's event loop
    // runs while the gateway is asked (here before the outcome arrives, which is queued to it).
    bool loopRan = false;
    QTimer::singleShot(0, &sockets, [&] { loopRan = binded.isEmpty(); });
    sockets.request();
    QCOMPARE(binded.count(), 0);
    QVERIFY(sockets.requesting());
    QVERIFY(binded.wait(10000));
    QVERIFY(loopRan);
    QCOMPARE(binded.count(), 1);
    QCOMPARE(binded.first().first().toBool(), true);
    QVERIFY(!sockets.requesting());
    QCOMPARE(sockets.localAddress(), QString(kLan));
    QCOMPARE(sockets.publicAddress(), QString(kWan));
    const QList<int> ports{50000, 50001, 50002};
    QCOMPARE((QList<int>{sockets.localAudioPort(), sockets.localVideoPort(), sockets.localControlPort()}), ports);
    QCOMPARE((QList<int>{sockets.publicAudioPort(), sockets.publicVideoPort(), sockets.publicControlPort()}), ports);
    QCOMPARE(sockets.audioSocket()->localAddress().toString(), QString(kLan));
    QCOMPARE(int(sockets.controlSocket()->localPort()), 50002);

    const QString log = newLog();
    QVERIFY2(log.contains("SocketManager - Requesting UPNP\n"
                          "SocketManager - Attempting to map UPNP ports: Audio: 50000 Video: 50001\n"
                          "SocketManager - public - address 11.22.33.44; audio port: 50000; video port: 50001; control port: 50002\n"
                          "SocketManager - local - address 192.168.77.1; audio port: 50000; video port: 50001; control port: 50002"),
             qPrintable(log));
    QVERIFY(!log.contains("Requesting STUN"));

    // The gateway forwards the three ports to this host, and a datagram to the mapped port
    // arrives on the socket.
    const QString rules = ruleset();
    for (int port : ports)
        QVERIFY2(rules.contains(QStringLiteral("dport %1").arg(port)), qPrintable(rules));
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress(kWan), 0));
    QVERIFY(peer.writeDatagram("hello", QHostAddress(kLan), 50001) == 5);
    QVERIFY(sockets.videoSocket()->waitForReadyRead(3000));
    QCOMPARE(sockets.videoSocket()->receiveDatagram().data(), QByteArray("hello"));
}

void tst_Upnp::failedMappingFallsBackToStun()
{
    // The gateway refuses the control port: the audio and video mappings succeed and stay.
    QVERIFY(startGateway(QStringLiteral("allow 50000-50001 192.168.77.0/24 50000-50001")));
    SocketManager sockets;
    sockets.setStunServer(kLan, 3478);
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    QCOMPARE(binded.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(newLog().contains("SocketManager - Requesting STUN"), 10000);
    QString log = newLog();
    QRegularExpression refused("SocketManager - UPNP could not map ports: 0 0 (\\d+)\nSocketManager - Requesting STUN\n");
    const QRegularExpressionMatch match = refused.match(log);
    QVERIFY2(match.hasMatch(), qPrintable(log));
    QVERIFY(match.captured(1).toInt() != 0);

    QTRY_COMPARE_WITH_TIMEOUT(binded.count(), 1, 15000);
    QCOMPARE(binded.first().first().toBool(), true);
    // STUN with automatic forwarding: each socket keeps the port the system gave it, and its
    // public port is the mapped port of its own reply (no NAT in between, so the same).
    QCOMPARE(sockets.localAddress(), QString(kLan));
    QCOMPARE(sockets.publicAddress(), QString(kLan));
    QCOMPARE(sockets.localAudioPort(), int(sockets.audioSocket()->localPort()));
    QCOMPARE(sockets.publicAudioPort(), sockets.localAudioPort());
    QCOMPARE(sockets.publicControlPort(), sockets.localControlPort());
    QVERIFY(sockets.localAudioPort() != 50000);
    QVERIFY(sockets.localVideoPort() != sockets.localAudioPort());
    log = newLog();
    QVERIFY(log.contains(QStringLiteral("SocketManager - mapped to: %1:%2").arg(kLan).arg(sockets.publicVideoPort())));

    const QString rules = ruleset();
    QVERIFY2(rules.contains("dport 50000") && rules.contains("dport 50001"), qPrintable(rules));
    QVERIFY(!rules.contains("dport 50002"));
}

void tst_Upnp::mappedPortThatCannotBeBoundFailsTheRequest()
{
    QVERIFY(startGateway(QStringLiteral("allow 1024-65535 192.168.77.0/24 1024-65535")));
    // Someone else holds the mapped video port exclusively.
    QUdpSocket squatter;
    QVERIFY(squatter.bind(QHostAddress(kLan), 50001, QUdpSocket::DontShareAddress));
    SocketManager sockets;
    sockets.setStunServer(kLan, 3478);
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    // The mapping succeeded, but a session on a socket without its port would be silent.
    QVERIFY(binded.wait(10000));
    QCOMPARE(binded.count(), 1);
    QCOMPARE(binded.first().first().toBool(), false);
    QVERIFY(!sockets.requesting());
    const QString log = newLog();
    QVERIFY2(log.contains("SocketManager - Request failed"), qPrintable(log));
    QTest::qWait(300);
    QCOMPARE(binded.count(), 1);
}

void tst_Upnp::noGatewayFallsBackToStun()
{
    SocketManager sockets;
    sockets.setStunServer(kLan, 3478);
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    QTRY_VERIFY_WITH_TIMEOUT(newLog().contains("SocketManager - Requesting STUN"), 10000);
    QVERIFY2(newLog().contains("SocketManager - Requesting UPNP\n"
                               "SocketManager - UPNP failed: could not discover UPNP device\n"
                               "SocketManager - Requesting STUN\n"),
             qPrintable(newLog()));
    QTRY_COMPARE_WITH_TIMEOUT(binded.count(), 1, 15000);
    QCOMPARE(binded.first().first().toBool(), true);
    QCOMPARE(sockets.publicAddress(), QString(kLan));
}

void tst_Upnp::stunPortsWithAutomaticForwarding_data()
{
    QTest::addColumn<bool>("mapped");
    QTest::newRow("mapped address") << true;
    QTest::newRow("no mapped address") << false;
}

void tst_Upnp::stunPortsWithAutomaticForwarding()
{
    // No gateway: STUN follows discovery. A scripted server gives each socket its own mapped port
    // (61000, 61001, 61002 in the order the requests come), or no mapped address at all.
    QFETCH(bool, mapped);
    ScriptedStunServer server(
        [mapped](const QByteArray &request, int number) {
            const QByteArray attributes =
                mapped ? ScriptedStunServer::xorMappedAddress("198.51.100.7", 61000 + number)
                       : QByteArray::fromHex("80220004") + "test";
            return QList<QByteArray>{ScriptedStunServer::reply(request, STUN_BINDING_RESPONSE, attributes)};
        },
        QHostAddress(kLan));
    SocketManager sockets;
    sockets.setStunServer(kLan, server.port());
    QSignalSpy binded(&sockets, &SocketManager::binded);
    sockets.request();
    QVERIFY(binded.wait(15000));
    QCOMPARE(binded.first().first().toBool(), true);
    const QList<int> local{sockets.localAudioPort(), sockets.localVideoPort(), sockets.localControlPort()};
    const QList<int> bound{sockets.audioSocket()->localPort(), sockets.videoSocket()->localPort(),
                           sockets.controlSocket()->localPort()};
    QCOMPARE(local, bound); // each keeps the port the system gave it
    const QList<int> published{sockets.publicAudioPort(), sockets.publicVideoPort(), sockets.publicControlPort()};
    if (mapped) {
        QCOMPARE(sockets.publicAddress(), QStringLiteral("198.51.100.7"));
        QCOMPARE(published, (QList<int>{61000, 61001, 61002}));
    } else {
        // The public address stays as it was (never set), the public port is the server's.
        QCOMPARE(sockets.publicAddress(), QString());
        QCOMPARE(published, (QList<int>{server.port(), server.port(), server.port()}));
    }
}

QTEST_GUILESS_MAIN(tst_Upnp)
#include "tst_upnp.moc"
