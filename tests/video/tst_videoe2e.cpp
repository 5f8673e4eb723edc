// Two whole clients see each other. Inside a network namespace of the test's own (only
// loopback): the stand-in service, coturn, and per client a JACK dummy server and a client
// process (tests/session/session_client.cpp) whose camera is the test camera. Each side reads the
// frame stamps of the pictures it shows, which gives the rate and the capture-to-display delay.
//
// For part of the run a user-space relay stands between the first client's video and the
// second's: the kernel's stateless rewrite (nftables, no connection tracking) sends the first
// client's video datagrams to the relay, and the relay's own datagrams onward as if they came
// from the first client, so the receiver attributes them to it. The relay drops and reorders,
// then passes cleanly (video recovers at the next key frame), then adds forged datagrams.

#include "ClientHome.h"
#include "CoturnServer.h"
#include "JackServer.h"
#include "LineProcess.h"
#include "NetworkNamespace.h"
#include "StandInService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QJsonObject cmd(const QString &name, const QJsonObject &more = QJsonObject())
{
    QJsonObject command = more;
    command.insert(QStringLiteral("cmd"), name);
    return command;
}

struct Side {
    JackServer jack;
    QTemporaryDir home;
    LineProcess client;
    QString id;
    QString name;
    QString token;

    bool start(QString *why)
    {
        // For a look at a failed run: the clients' logs stay where they were.
        if (qEnvironmentVariableIsSet("TALLOWMERE_KEEP_TEST_HOMES")) {
            home.setAutoRemove(false);
            qInfo("%s's home: %s", qPrintable(name), qPrintable(home.path()));
        }
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            up = jack.start(2, 2);
            if (!up)
                jack.stop();
        }
        if (!up) {
            *why = QStringLiteral("no JACK server");
            return false;
        }
        const QProcessEnvironment env = ClientHome::environment(home.path(), jack.name());
        if (!client.start(QStringLiteral(TALLOWMERE_BINARY_DIR "/tests/session/tallowmere_session_client"), {}, env,
                          home.path() + QStringLiteral("/client.txt"))
            || client.waitForEvent(QStringLiteral("ready"), 0, 30000).isEmpty()) {
            *why = QStringLiteral("no client: ") + client.stderrText();
            return false;
        }
        // The session stage (which reads the video socket) runs in the audio callback.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 40000) {
            if (command(cmd(QStringLiteral("state"))).value(QStringLiteral("inputDevice")).toString() == QLatin1String("system"))
                return true;
            QTest::qWait(300);
        }
        *why = QStringLiteral("the client opened no audio device: ") + client.stderrText().right(2000);
        return false;
    }

    QJsonObject command(const QJsonObject &command)
    {
        const int from = client.mark();
        client.send(command);
        return client.waitForEvent(QStringLiteral("state"), from, 10000);
    }

    QJsonObject ask(const QJsonObject &command, const QString &event)
    {
        const int from = client.mark();
        client.send(command);
        return client.waitForEvent(event, from, 10000);
    }

    // The peer's ports as this client chose them (its log line of the chosen endpoint).
    bool peerPorts(int *audio, int *video) const
    {
        static const QRegularExpression line(QStringLiteral("Participant is on a \\w+ network: [^:]+:\\[(\\d+)\\|(\\d+)\\|(\\d+)\\]"));
        QRegularExpressionMatchIterator it = line.globalMatch(client.stderrText());
        QRegularExpressionMatch last;
        while (it.hasNext())
            last = it.next();
        if (!last.hasMatch())
            return false;
        *audio = last.captured(1).toInt();
        *video = last.captured(2).toInt();
        return true;
    }
};

// What one side showed of the other over a stretch of time.
struct Watched {
    QList<int> frames;
    QList<int> ages;
    int unreadable = 0;
    double skippedBlocks = 0;
    QString selfFormat;
    QString selfResolution;

    int distinctFrames() const
    {
        QList<int> sorted = frames;
        std::sort(sorted.begin(), sorted.end());
        return int(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    }
    int percentile(double p) const
    {
        if (ages.isEmpty())
            return -1;
        QList<int> sorted = ages;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(int(sorted.size()) - 1, int(p * sorted.size()))];
    }
};

Watched watch(Side &viewer, const Side &peer, int milliseconds)
{
    const QJsonObject start = viewer.ask(cmd(QStringLiteral("videostats"), {{QStringLiteral("id"), peer.id}}),
                                         QStringLiteral("videostats"));
    QTest::qWait(milliseconds);
    const QJsonObject end = viewer.ask(cmd(QStringLiteral("videostats"), {{QStringLiteral("id"), peer.id}}),
                                       QStringLiteral("videostats"));
    Watched w;
    for (const QJsonValue &v : end.value(QStringLiteral("frames")).toArray())
        w.frames.append(v.toInt());
    for (const QJsonValue &v : end.value(QStringLiteral("ages")).toArray())
        w.ages.append(v.toInt());
    w.unreadable = end.value(QStringLiteral("unreadable")).toInt() - start.value(QStringLiteral("unreadable")).toInt();
    w.skippedBlocks = end.value(QStringLiteral("skippedBlocks")).toDouble() - start.value(QStringLiteral("skippedBlocks")).toDouble();
    w.selfFormat = end.value(QStringLiteral("selfFormat")).toString();
    w.selfResolution = end.value(QStringLiteral("selfResolution")).toString();
    return w;
}

// The relay between the first client's video socket and the second's (see the top).
class VideoRelay
{
public:
    enum Mode { Pass, Lossy, Hostile };

    ~VideoRelay() { stop(); }

    bool start(NetworkNamespace &ns, int fromPort, int toPort)
    {
        m_in = bound(&m_inPort);
        m_out = bound(&m_outPort);
        m_toPort = toPort;
        if (m_in < 0 || m_out < 0)
            return false;
        const QString rules = QStringLiteral(
            "table ip tallowmere_relay {\n"
            " chain out {\n"
            "  type filter hook output priority raw; policy accept;\n"
            "  udp sport %1 udp dport %2 notrack udp dport set %3\n"
            "  udp sport %4 udp dport %2 notrack udp sport set %1\n"
            " }\n"
            "}\n").arg(fromPort).arg(toPort).arg(m_inPort).arg(m_outPort);
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/relay.nft");
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(rules.toUtf8()) < 0)
            return false;
        out.close();
        QString said;
        if (!ns.run({QStringLiteral("nft"), QStringLiteral("-f"), file}, &said)) {
            qWarning("nft: %s", qPrintable(said));
            return false;
        }
        m_ns = &ns;
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        if (m_ns) {
            m_ns->run({QStringLiteral("nft"), QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("ip"),
                       QStringLiteral("tallowmere_relay")});
            m_ns = nullptr;
        }
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        for (int *fd : {&m_in, &m_out}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    void setMode(Mode mode) { m_mode = mode; }
    int passed() const { return m_passed; }
    int dropped() const { return m_dropped; }
    int forged() const { return m_forged; }

private:
    static int bound(int *port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return -1;
        *port = ntohs(address.sin_port);
        return fd;
    }

    void send(const char *data, int length)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(quint16(m_toPort));
        ::sendto(m_out, data, size_t(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    static QByteArray header(qint32 index, qint32 type, qint32 count, qint32 length, int size = 1500)
    {
        QByteArray d(size, '\0');
        if (size >= 16) {
            qToLittleEndian(index, d.data());
            qToLittleEndian(type, d.data() + 4);
            qToLittleEndian(count, d.data() + 8);
            qToLittleEndian(length, d.data() + 12);
        }
        for (int i = 16; i < size; ++i)
            d[i] = char(QRandomGenerator::global()->generate());
        return d;
    }

    void forge()
    {
        QRandomGenerator *random = QRandomGenerator::global();
        QByteArray d;
        switch (random->bounded(9)) {
        case 0: d = header(5, 2, 3, 100); break;                      // index past count
        case 1: d = header(0, 2, 0, 100); break;                      // no fragments
        case 2: d = header(0, 1, 1, 2000); break;                     // payload longer than a datagram
        case 3: d = header(0, 2, 0x7fffffff, 1484); break;            // a frame of 3 TB
        case 4: d = header(0, 2, 1024, 1484); break;                  // a big frame that never ends
        case 5: d = header(0, 2, 1, 1484); break;                     // one "complete" frame of noise
        case 6: d = header(0, 1, 1, 1484); break;                     // a JPEG of noise
        case 7: d = header(0, 0, 0, 0, int(random->bounded(20))); break; // short
        default: d = header(random->bounded(4), random->generate() % 4, random->bounded(5), random->bounded(1600)); break;
        }
        send(d.constData(), d.size());
        ++m_forged;
    }

    void run()
    {
        char buffer[2048];
        QByteArray held;
        int count = 0;
        while (m_running) {
            pollfd fd{m_in, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(m_in, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            ++count;
            switch (m_mode.load()) {
            case Lossy:
                if (count % 9 == 0) { // lost
                    ++m_dropped;
                    break;
                }
                if (count % 5 == 0 && held.isEmpty()) { // overtaken by the next one
                    held = QByteArray(buffer, int(n));
                    break;
                }
                send(buffer, int(n));
                ++m_passed;
                if (!held.isEmpty()) {
                    send(held.constData(), held.size());
                    held.clear();
                    ++m_passed;
                }
                break;
            case Hostile:
                forge();
                send(buffer, int(n));
                ++m_passed;
                forge();
                break;
            case Pass:
                if (!held.isEmpty()) {
                    send(held.constData(), held.size());
                    held.clear();
                }
                send(buffer, int(n));
                ++m_passed;
                break;
            }
        }
    }

    NetworkNamespace *m_ns = nullptr;
    int m_in = -1;
    int m_out = -1;
    int m_inPort = 0;
    int m_outPort = 0;
    int m_toPort = 0;
    std::atomic<bool> m_running{false};
    std::atomic<Mode> m_mode{Pass};
    std::atomic<int> m_passed{0};
    std::atomic<int> m_dropped{0};
    std::atomic<int> m_forged{0};
    std::thread m_thread;
};

} // namespace

class TestVideoEndToEnd : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<NetworkNamespace> m_namespace;
    std::unique_ptr<CoturnServer> m_stun;
    std::unique_ptr<StandInService> m_service;
    Side m_a;
    Side m_b;

    bool establish(bool video)
    {
        m_a.command(cmd(QStringLiteral("queue"), {{QStringLiteral("id"), m_b.id}, {QStringLiteral("name"), m_b.name}}));
        const int bFrom = m_b.client.mark();
        m_a.command(cmd(QStringLiteral("create"), {{QStringLiteral("title"), QStringLiteral("Rehearsal")},
                                                   {QStringLiteral("video"), video}}));
        if (m_b.client.waitForEvent(QStringLiteral("invitationReceived"), bFrom, 15000).isEmpty())
            return false;
        m_b.command(cmd(QStringLiteral("accept"), {{QStringLiteral("video"), video}}));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            const int a = m_a.command(cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray().size();
            const int b = m_b.command(cmd(QStringLiteral("state"))).value(QStringLiteral("participants")).toArray().size();
            if (a == 1 && b == 1)
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    void leave()
    {
        m_a.command(cmd(QStringLiteral("leave")));
        m_b.command(cmd(QStringLiteral("leave")));
        m_a.command(cmd(QStringLiteral("clearqueue")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_a.command(cmd(QStringLiteral("state"))).value(QStringLiteral("active")).toBool(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_b.command(cmd(QStringLiteral("state"))).value(QStringLiteral("active")).toBool(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->state().value(QStringLiteral("sessions")).toArray().isEmpty(), 10000);
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Tallowmere"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_videoe2e"));
        // Each camera serves 640x480 at 30 frames a second, unless the run asks for other caps
        // (to measure the delay at another size).
        if (!qEnvironmentVariableIsSet("TALLOWMERE_VIDEO_E2E_CAPS"))
            qputenv("TALLOWMERE_TEST_CAMERA_CAPS", "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1");
        else
            qputenv("TALLOWMERE_TEST_CAMERA_CAPS", qgetenv("TALLOWMERE_VIDEO_E2E_CAPS"));
        m_namespace = std::make_unique<NetworkNamespace>();
        QString why;
        if (!m_namespace->create(&why))
            QSKIP(qPrintable(QStringLiteral("the end-to-end video test needs a network namespace of its own: ") + why));
        QVERIFY2(m_namespace->enter(), "cannot enter the test's network namespace");
        m_stun = std::make_unique<CoturnServer>();
        QVERIFY2(m_stun->start(), qPrintable(m_stun->log()));
        m_service = std::make_unique<StandInService>();
        QVERIFY(m_service->start({QStringLiteral("--stun-port"), QString::number(m_stun->port())}));
        m_service->configureClient();
        m_a.name = QStringLiteral("anna");
        m_b.name = QStringLiteral("ben");
        for (Side *side : {&m_a, &m_b}) {
            side->id = m_service->createUser(side->name, side->name + QStringLiteral("@example.org"),
                                             QStringLiteral("pw-") + side->name + QStringLiteral("-1"));
            side->token = m_service->tokenFor(side->id);
            QVERIFY2(side->start(&why), qPrintable(why));
        }
        m_service->makeContacts(m_a.id, m_b.id);
        for (Side *side : {&m_a, &m_b}) {
            side->command(cmd(QStringLiteral("signin"), {{QStringLiteral("id"), side->id},
                                                         {QStringLiteral("name"), side->name},
                                                         {QStringLiteral("token"), side->token}}));
            const QJsonObject camera = side->ask(cmd(QStringLiteral("camera")), QStringLiteral("camera"));
            QVERIFY2(!camera.value(QStringLiteral("name")).toString().isEmpty(), "no test camera listed");
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_service->state().value(QStringLiteral("channels")).toArray().size(), 2, 15000);
    }

    void cleanupTestCase()
    {
        for (Side *side : {&m_a, &m_b}) {
            side->client.stop();
            const QString errors = side->client.stderrText();
            QVERIFY2(!errors.contains(QStringLiteral("Sanitizer")) && !errors.contains(QStringLiteral("runtime error")),
                     qPrintable(errors.right(4000)));
            QVERIFY2(side->client.finishedCleanly(), qPrintable(side->client.exitText().right(4000)));
            side->jack.stop();
        }
        m_service.reset();
        m_stun.reset();
        if (m_namespace)
            m_namespace->leave();
        m_namespace.reset();
    }

    void twoClientsSeeEachOther()
    {
        // Without video first: what the audio side loses on this machine anyway.
        QVERIFY(establish(false));
        QTest::qWait(1000);
        const Watched quiet = watch(m_b, m_a, 4000);
        QCOMPARE(quiet.frames.size(), 0);
        leave();

        QVERIFY(establish(true));
        // The camera starts a second after the session does.
        QTRY_VERIFY_WITH_TIMEOUT(!watch(m_b, m_a, 500).frames.isEmpty(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!watch(m_a, m_b, 500).frames.isEmpty(), 20000);

        const Watched atB = watch(m_b, m_a, 4000);
        const Watched atA = watch(m_a, m_b, 100);
        QCOMPARE(atB.selfFormat, QStringLiteral("YUYV"));
        if (!qEnvironmentVariableIsSet("TALLOWMERE_VIDEO_E2E_CAPS"))
            QCOMPARE(atB.selfResolution, QStringLiteral("640x480"));
        qInfo("B shows A: %d pictures, %d distinct, delay median %d ms, 95th %d ms, %d unreadable",
              int(atB.frames.size()), atB.distinctFrames(), atB.percentile(0.5), atB.percentile(0.95), atB.unreadable);
        // 30 frames a second at the camera; a loaded machine under the sanitizers shows fewer.
        QVERIFY2(atB.distinctFrames() >= 4 * 12, qPrintable(QString::number(atB.distinctFrames())));
        QCOMPARE(atB.unreadable, 0);
        QVERIFY(atB.percentile(0.5) >= 0 && atB.percentile(0.5) < 2000);
        QVERIFY(!atA.frames.isEmpty() || !watch(m_a, m_b, 1000).frames.isEmpty());
        // Audio does not suffer from video: no more session blocks skipped than without it.
        QVERIFY2(atB.skippedBlocks <= quiet.skippedBlocks + 20,
                 qPrintable(QStringLiteral("%1 with video, %2 without").arg(atB.skippedBlocks).arg(quiet.skippedBlocks)));

        // The relay between A's video and B.
        int audioPort = 0, bVideo = 0, aVideo = 0;
        QVERIFY(m_a.peerPorts(&audioPort, &bVideo));
        QVERIFY(m_b.peerPorts(&audioPort, &aVideo));
        VideoRelay relay;
        QVERIFY(relay.start(*m_namespace, aVideo, bVideo));
        const Watched relayed = watch(m_b, m_a, 2000);
        QVERIFY2(relay.passed() > 0, "the relay sees nothing");
        QVERIFY(relayed.distinctFrames() >= 2 * 12);

        // Loss and reordering. Without a frame number on the wire a late fragment can still
        // complete the wrong frame now and then; the decoder refuses most such pictures.
        relay.setMode(VideoRelay::Lossy);
        const Watched lossy = watch(m_b, m_a, 4000);
        QVERIFY(relay.dropped() > 0);
        qInfo("Through loss: %d pictures, %d damaged", int(lossy.frames.size()), lossy.unreadable);

        // Clean again: video is back within a key frame's interval.
        relay.setMode(VideoRelay::Pass);
        QTest::qWait(1000);
        const Watched recovered = watch(m_b, m_a, 3000);
        QVERIFY2(recovered.distinctFrames() >= 3 * 12, qPrintable(QString::number(recovered.distinctFrames())));
        QCOMPARE(recovered.unreadable, 0);

        // Forged datagrams that seem to come from A: nothing breaks, video goes on.
        relay.setMode(VideoRelay::Hostile);
        watch(m_b, m_a, 3000);
        QVERIFY(relay.forged() > 100);
        relay.setMode(VideoRelay::Pass);
        QTest::qWait(1000);
        const Watched afterwards = watch(m_b, m_a, 3000);
        QVERIFY2(afterwards.distinctFrames() >= 3 * 12, qPrintable(QString::number(afterwards.distinctFrames())));
        QCOMPARE(afterwards.unreadable, 0);
        relay.stop();

        // Noise from a stranger at B's video port is not even attributed.
        const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(quint16(bVideo));
        const QByteArray noise(1500, '\x01');
        for (int i = 0; i < 2000; ++i)
            ::sendto(stranger, noise.constData(), size_t(noise.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ::close(stranger);
        const Watched last = watch(m_b, m_a, 2000);
        QVERIFY(last.distinctFrames() >= 2 * 12);
        QCOMPARE(last.unreadable, 0);
        leave();
    }
};

QTEST_GUILESS_MAIN(TestVideoEndToEnd)
#include "tst_videoe2e.moc"
